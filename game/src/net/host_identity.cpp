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
#include <vector>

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
// Copies of one room's file set aside, "<file>.broken" to "<file>.broken-100": one that finds them
// all taken leaves the host an identity for this run only rather than replace one.
constexpr int MAX_KEPT_COPIES = 100;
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

// What a file of this mode is, for the operator.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "an unknown kind of file";
}

// The name of the n-th copy of `file` set aside: "<file>.broken", then "<file>.broken-2", ...
std::filesystem::path kept_copy_name(const std::filesystem::path& file, int n) {
    return file.string() + ".broken" + (n == 1 ? "" : "-" + std::to_string(n));
}

struct SetAside {
    int error = 0;
    std::filesystem::path kept;
};

// Moves whatever is at `file` (it is not followed nor opened) to the first name of
// kept_copy_name that names nothing, so that no copy set aside before is ever replaced.
SetAside set_aside(const std::filesystem::path& file) {
    for (int n = 1; n <= MAX_KEPT_COPIES; ++n) {
        const std::filesystem::path kept = kept_copy_name(file, n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return {0, kept};
        int error = errno;
        // A file system that cannot refuse to replace: a hard link can (of all but a folder).
        if (error == EINVAL) {
            error = ::link(file.c_str(), kept.c_str()) == 0 ? 0 : errno;
            if (error == 0) {
                ::unlink(file.c_str());
                return {0, kept};
            }
        }
        if (error != EEXIST) return {error, {}};
    }
    return {EEXIST, {}};
}

HostIdentityClaim for_this_run(std::string note, std::vector<std::string> changes = {}) {
    return HostIdentityClaim{HostIdentity::unkept(new_identity_secret()), std::move(changes), std::move(note)};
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
    std::vector<std::string> changes;
    // Whatever is at `file` is set aside for the operator, and a new identity takes its place.
    const auto put_aside = [&](const std::string& what) -> std::optional<HostIdentityClaim> {
        const SetAside copy = set_aside(file);
        if (copy.error == ENOENT) return std::nullopt;  // gone meanwhile: nothing to keep
        if (copy.error == EEXIST)
            return for_this_run(fmt::format("{} {}, and cannot be set aside: {} to {} are all taken{}", file.string(),
                                            what, kept_copy_name(file, 1).string(),
                                            kept_copy_name(file, MAX_KEPT_COPIES).string(), lasts),
                                std::move(changes));
        if (copy.error != 0)
            return for_this_run(fmt::format("{} {}, and cannot be set aside: {}{}", file.string(), what,
                                            error_text(copy.error), lasts),
                                std::move(changes));
        changes.push_back(fmt::format("{} {}: kept as {}, and a new identity made", file.string(), what,
                                      copy.kept.string()));
        return std::nullopt;
    };
    for (int attempt = 0; attempt < CLAIM_TRIES; ++attempt) {
        // Never waits: a FIFO or a device in the file's place would otherwise hold the host up.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        struct stat st {};
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT) {
                const int created = create_identity_file(file, room_id, new_identity_secret());
                if (created != 0 && created != EEXIST)
                    return for_this_run(fmt::format("Cannot write {}: {}{}", file.string(), error_text(created), lasts),
                                        std::move(changes));
                continue;  // open and lock what is there now
            }
            // Not opened: a symbolic link (never followed), a socket, or a file that is not ours to read.
            if (::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode))
                return for_this_run(fmt::format("Cannot open {}: {}{}", file.string(), error_text(error), lasts),
                                    std::move(changes));
            if (auto refused = put_aside(fmt::format("is {}, not a regular file", kind_of(st.st_mode))))
                return std::move(*refused);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return HostIdentityClaim{
                    std::nullopt, std::move(changes),
                    fmt::format("Another host of room {} is running on this machine (it holds {})", room_id, file.string())};
            return for_this_run(fmt::format("Cannot lock {}: {}{}", file.string(), error_text(error), lasts),
                                std::move(changes));
        }
        if (::fstat(fd, &st) != 0 || !is_file_at(fd, file)) {
            ::close(fd);
            continue;
        }
        // Only a regular file is read. Whatever else is set aside while still locked, so that no
        // other host of the room sets aside the identity that replaced it.
        if (!S_ISREG(st.st_mode)) {
            auto refused = put_aside(fmt::format("is {}, not a regular file", kind_of(st.st_mode)));
            ::close(fd);
            if (refused) return std::move(*refused);
            continue;
        }
        const auto text = read_small(fd);
        if (auto secret = text ? secret_in(*text, room_id) : std::nullopt) {
            // Only its owner may read it: a copy brought from elsewhere may have lost that.
            if ((st.st_mode & 077) != 0) {
                const unsigned mode = st.st_mode & 0777;
                const int error = ::fchmod(fd, mode & 0700) == 0 ? 0 : errno;
                changes.push_back(error == 0 ? fmt::format("{} was open to other users (mode {:04o}): now to its "
                                                           "owner only (mode {:04o})",
                                                           file.string(), mode, mode & 0700)
                                             : fmt::format("{} is open to other users (mode {:04o}) and cannot be "
                                                           "made private: {}",
                                                           file.string(), mode, error_text(error)));
            }
            return HostIdentityClaim{HostIdentity(std::move(*secret), file, fd), std::move(changes), {}};
        }
        // Not an identity of this room: set aside while still locked, as above.
        auto refused = put_aside(fmt::format("held no identity of room {}", room_id));
        ::close(fd);
        if (refused) return std::move(*refused);
    }
    return for_this_run(fmt::format("{} kept changing while it was read{}", file.string(), lasts), std::move(changes));
}

}  // namespace net
