// The file that keeps the rooms' host roles across restarts of the server: read once at start,
// keeping only roles whose room id and peer id are ones the server could have given, and written
// anew after changes, beside itself and renamed over it, so that a crash leaves the old roles or
// the new. Neither the reads nor the writes ever wait on what is at its path.
#include "server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <nlohmann/json.hpp>

#include "identity.hpp"
#include "log.hpp"

namespace signaling {

namespace beast = boost::beast;
using json = nlohmann::json;

namespace {

// Changes of the host roles reach the file at most this often, however fast they come.
constexpr std::chrono::milliseconds HOST_ROLES_SAVE_DELAY{1'000};

}  // namespace

void Server::host_roles_changed() {
    if (host_roles_file_.empty() || save_pending_ || stopped_) return;
    save_pending_ = true;
    save_timer_.expires_after(HOST_ROLES_SAVE_DELAY);
    save_timer_.async_wait([this](beast::error_code ec) {
        if (ec || stopped_) return;
        save_pending_ = false;
        save_host_roles();
    });
}

namespace {

// Writes `text` into a file of its own at `file`, created or emptied, never waiting (a FIFO in
// its place would otherwise hold the server up until something reads it). A file it could not
// write whole is removed; whatever it could not open is left as it was.
std::error_code write_file(const std::filesystem::path& file, std::string_view text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    while (!ec && !text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) text.remove_prefix(static_cast<std::size_t>(n));
        else if (errno != EINTR) ec = {errno, std::generic_category()};
    }
    if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
    if (ec) ::unlink(file.c_str());
    return ec;
}

// Reads the whole of `file` if it is a regular file, never waiting (see write_file): EISDIR for a
// folder, ENXIO for anything else that is not a regular file.
std::error_code read_regular_file(const std::filesystem::path& file, std::string& text) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    struct stat st {};
    if (::fstat(fd, &st) != 0) ec = {errno, std::generic_category()};
    else if (S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::is_a_directory);
    else if (!S_ISREG(st.st_mode)) ec = std::make_error_code(std::errc::no_such_device_or_address);
    char chunk[16 * 1024];
    while (!ec) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR) ec = {errno, std::generic_category()};
    }
    ::close(fd);
    return ec;
}

// Whether a failure to write says that the path can never be written: it or a folder on the way
// is not what it must be, or not the server's to write (denied, read-only, a file system that takes
// no new files there), which only the operator can change. Anything else (a full disk or quota, a
// failing device, descriptors or memory running out) may pass.
bool never_writable(const std::error_code& ec) {
    switch (ec.value()) {
        case EACCES: case EPERM: case EROFS: case ENOTDIR: case EISDIR: case EEXIST: case ENOENT:
        case ENAMETOOLONG: case ELOOP: case ENXIO: case ENODEV:
            return ec.category() == std::generic_category() || ec.category() == std::system_category();
        default:
            return false;
    }
}

}  // namespace

void Server::save_host_roles() {
    if (host_roles_file_.empty()) return;
    const auto now = Clock::now();
    json roles = json::array();
    for (const auto& [room, role] : host_roles_) {
        if (!is_in_room(room, role.peer) && now >= role.held_until) continue;
        roles.push_back(json{{"room", room}, {"peer", role.peer}});
    }
    // Written beside the file and renamed over it, so that a crash leaves the old roles or the new.
    const std::filesystem::path partial = host_roles_file_.string() + ".partial";
    std::error_code ec;
    std::filesystem::create_directories(host_roles_file_.parent_path(), ec);
    if (!ec) ec = write_file(partial, json{{"host_roles", roles}}.dump() + '\n');
    if (!ec) {
        std::filesystem::rename(partial, host_roles_file_, ec);
        if (ec) ::unlink(partial.c_str());
    }
    if (ec) {
        if (!save_failed_) log_line("cannot keep the host roles in " + host_roles_file_.string() + ": " + ec.message());
        save_failed_ = true;
        return;
    }
    save_failed_ = false;
}

std::optional<std::string> Server::keep_host_roles_in(std::filesystem::path file) {
    // Absolute from now on: the same file however the process's working folder changes later.
    std::error_code ec;
    file = std::filesystem::absolute(file, ec);
    if (ec) return "cannot tell the working folder: " + ec.message();
    if (!file.has_filename()) return file.string() + " names a folder";
    std::string text;
    ec = read_regular_file(file, text);
    if (ec == std::errc::is_a_directory) return file.string() + " is a folder";
    if (ec == std::errc::no_such_device_or_address) return file.string() + " is not a regular file";
    // A file that is there but unread would be replaced at the first change, and its roles lost.
    // (A file where a folder of the path should be is said below.)
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return "cannot read " + file.string() + ": " + ec.message();
    const bool kept_before = !ec;

    // A trial write beside the file, so that a path that can never be written is said now, not
    // at the first change once a room depends on it. One that fails for now is tried at each change.
    const std::filesystem::path folder = file.parent_path();
    const std::filesystem::path partial = file.string() + ".partial";
    std::filesystem::create_directories(folder, ec);
    if (ec && never_writable(ec)) return "cannot create the folder " + folder.string() + ": " + ec.message();
    if (!ec) {
        ec = write_file(partial, {});
        if (!ec) ::unlink(partial.c_str());
        if (ec && never_writable(ec)) return "cannot write " + partial.string() + ": " + ec.message();
    }
    if (ec) {
        log_line("cannot keep the host roles in " + file.string() + " for now: " + ec.message() +
                 "; tried again at every change");
    }
    save_failed_ = static_cast<bool>(ec);
    host_roles_file_ = std::move(file);
    if (!kept_before) return std::nullopt;  // none kept yet

    const json data = json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto roles = data.is_object() ? data.find("host_roles") : data.end();
    if (!data.is_object() || roles == data.end() || !roles->is_array()) {
        log_line("host roles in " + host_roles_file_.string() + " ignored: not a list of roles");
        return std::nullopt;
    }
    // Every role waits a full hold from now: its host could not reach the server while it was down.
    const auto held_until = Clock::now() + limits_.host_role_hold;
    for (const json& entry : *roles) {
        if (host_roles_.size() >= limits_.max_host_roles) break;
        if (!entry.is_object()) continue;
        const auto room = entry.find("room");
        const auto peer = entry.find("peer");
        if (room == entry.end() || peer == entry.end() || !room->is_string() || !peer->is_string()) continue;
        const auto& room_id = room->get_ref<const std::string&>();
        const auto& peer_id = peer->get_ref<const std::string&>();
        if (room_from_target("/" + room_id, limits_.max_room_id_bytes) != room_id || !is_peer_id(peer_id)) continue;
        host_roles_[room_id] = HostRole{peer_id, held_until};
    }
    log_line(std::to_string(host_roles_.size()) + " host roles read from " + host_roles_file_.string());
    return std::nullopt;
}

}  // namespace signaling
