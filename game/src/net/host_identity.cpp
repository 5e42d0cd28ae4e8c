#include "net/host_identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/cli.hpp"
#include "shell/config.hpp"

namespace net {

namespace {

constexpr std::size_t SECRET_BYTES = 32;
// Longer names would not fit in a file name (255 bytes) on every file system.
constexpr std::size_t MAX_NAME_BYTES = 200;
// An identity file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t MAX_FILE_BYTES = 4096;
// Tries when the file is replaced under our feet by another host starting at the same moment.
constexpr int CLAIM_TRIES = 5;
const boost::uuids::uuid ROOM_NAME_NAMESPACE = boost::uuids::string_generator{}("3b8f6a52-0c1d-4e7a-9f25-6d4c2b1a0e93");

bool is_secret(std::string_view text) {
    if (text.size() != 2 * SECRET_BYTES) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string error_text(int error) { return std::generic_category().message(error); }

// Whether the open descriptor is still the file at `path` (nobody replaced it since it was opened).
bool is_file_at(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

std::optional<std::string> read_small(int fd) {
    std::string text;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(chunk, std::size_t(n));
        if (text.size() > MAX_FILE_BYTES) return std::nullopt;
    }
}

// The secret kept for `room_id` in the text, if it is an identity of that room.
std::optional<std::string> secret_in(const std::string& text, std::string_view room_id) {
    const auto data = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!data.is_object()) return std::nullopt;
    const auto room = data.find("room");
    const auto secret = data.find("secret");
    if (room == data.end() || secret == data.end() || !room->is_string() || !secret->is_string()) return std::nullopt;
    if (room->get_ref<const std::string&>() != room_id) return std::nullopt;
    const auto& value = secret->get_ref<const std::string&>();
    if (!is_secret(value)) return std::nullopt;
    return value;
}

// Writes a new identity file, readable by its owner only, and puts it in place only where no file
// is: 0, or the error (EEXIST when another host created one first).
int create_identity_file(const std::filesystem::path& file, std::string_view room_id, const std::string& secret) {
    const std::string text = nlohmann::json{{"room", std::string(room_id)}, {"secret", secret}}.dump() + "\n";
    const std::filesystem::path partial = file.string() + "." + std::to_string(::getpid()) + ".new";
    ::unlink(partial.c_str());  // a leftover of an earlier run with the same process id
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = write_all(fd, text) ? 0 : errno;
    // On disk before it is named: a crash leaves the old state or the whole new file.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error == 0 && ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        // A file system that cannot refuse to replace: a hard link can.
        if (error == EINVAL) error = ::link(partial.c_str(), file.c_str()) == 0 ? 0 : errno;
    }
    ::unlink(partial.c_str());
    if (error != 0) return error;
    if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

HostIdentityClaim for_this_run(std::string note) {
    return HostIdentityClaim{HostIdentity::unkept(new_identity_secret()), std::move(note)};
}

}  // namespace

std::filesystem::path host_state_folder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0')
        return std::filesystem::path(state) / "pellwick";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home) / ".local" / "state" / "pellwick";
    return {};
}

std::filesystem::path host_identity_file(const std::filesystem::path& folder, std::string_view room_id) {
    std::string name = percent_encode(room_id);
    if (name.size() > MAX_NAME_BYTES) {
        boost::uuids::name_generator_sha1 hash(ROOM_NAME_NAMESPACE);
        name = boost::uuids::to_string(hash(room_id.data(), room_id.size()));
    }
    return folder / ("host-" + name + ".json");
}

std::string new_identity_secret() {
    std::array<unsigned char, SECRET_BYTES> bytes{};
    system_random_bytes(bytes);
    std::string text;
    for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

HostIdentity::HostIdentity(std::string secret, std::filesystem::path file, int lock_fd)
    : secret_(std::move(secret)), file_(std::move(file)), lock_fd_(lock_fd) {}

HostIdentity HostIdentity::unkept(std::string secret) { return HostIdentity(std::move(secret), {}, -1); }

HostIdentity::HostIdentity(HostIdentity&& other) noexcept
    : secret_(std::move(other.secret_)), file_(std::move(other.file_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

HostIdentity& HostIdentity::operator=(HostIdentity&& other) noexcept {
    if (this != &other) {
        if (lock_fd_ >= 0) ::close(lock_fd_);
        secret_ = std::move(other.secret_);
        file_ = std::move(other.file_);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

HostIdentity::~HostIdentity() {
    // Closing the descriptor lets the lock go.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

HostIdentityClaim claim_host_identity(const std::filesystem::path& folder, std::string_view room_id) {
    const std::string lasts = "; the host's identity lasts this run only, and a restarted host is a new one";
    if (folder.empty()) return for_this_run("No state folder ($XDG_STATE_HOME or $HOME is unset)" + lasts);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return for_this_run(fmt::format("Cannot create {}: {}{}", folder.string(), ec.message(), lasts));

    const std::filesystem::path file = host_identity_file(folder, room_id);
    std::string note;
    for (int attempt = 0; attempt < CLAIM_TRIES; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            const int error = errno;
            if (error != ENOENT)
                return for_this_run(fmt::format("Cannot open {}: {}{}", file.string(), error_text(error), lasts));
            const int created = create_identity_file(file, room_id, new_identity_secret());
            if (created != 0 && created != EEXIST)
                return for_this_run(fmt::format("Cannot write {}: {}{}", file.string(), error_text(created), lasts));
            continue;  // open and lock what is there now
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return HostIdentityClaim{
                    std::nullopt,
                    fmt::format("Another host of room {} is running on this machine (it holds {})", room_id, file.string())};
            return for_this_run(fmt::format("Cannot lock {}: {}{}", file.string(), error_text(error), lasts));
        }
        if (!is_file_at(fd, file)) {
            ::close(fd);
            continue;
        }
        const auto text = read_small(fd);
        if (auto secret = text ? secret_in(*text, room_id) : std::nullopt) {
            // Only its owner may read it: a copy brought from elsewhere may have lost that.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
            return HostIdentityClaim{HostIdentity(std::move(*secret), file, fd), std::move(note)};
        }
        // Not an identity of this room: set aside for the operator, and a new one in its place.
        const std::filesystem::path broken = file.string() + ".broken";
        std::filesystem::rename(file, broken, ec);
        ::close(fd);
        if (ec) return for_this_run(fmt::format("Cannot replace {}: {}{}", file.string(), ec.message(), lasts));
        note = fmt::format("{} held no identity of room {}: kept as {}, and a new identity made", file.string(),
                           room_id, broken.string());
    }
    return for_this_run(fmt::format("{} kept changing while it was read{}", file.string(), lasts));
}

}  // namespace net
