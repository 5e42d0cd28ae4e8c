// The host's identity on the signalling server, kept for each room it serves across restarts of
// its process, so that a restarted host is the same peer to the server (and takes its room's host
// role back at once) while nobody else can claim that role in between.
//
// One small file per room in the host's state folder, readable by its owner only:
// {"room": "<room id>", "secret": "<64 hex digits>"}. The server derives the host's peer id from the
// secret, so whoever holds the file is the room's host: moving the file moves the room to another
// machine. A running host keeps an exclusive lock on its file, so that a second host of the same
// room on the same machine is turned away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Where hosts keep their identities: $XDG_STATE_HOME/pellwick, else ~/.local/state/pellwick;
// empty when neither is known.
std::filesystem::path host_state_folder();

// The file that holds the identity of one room in `folder`. The room id is kept readable in the
// name where it can be (letters, digits, '-', '_', '.'; anything else percent-encoded); an id too
// long for a file name is named by a hash of it.
std::filesystem::path host_identity_file(const std::filesystem::path& folder, std::string_view room_id);

// A fresh signalling secret: 256 bits from the system's random source, in 64 lower-case hex digits.
std::string new_identity_secret();

// The identity of one room, held (and its file locked) for as long as this object lives.
class HostIdentity {
public:
    // An identity kept nowhere: it lasts this run only.
    static HostIdentity unkept(std::string secret);

    HostIdentity(HostIdentity&& other) noexcept;
    HostIdentity& operator=(HostIdentity&& other) noexcept;
    HostIdentity(const HostIdentity&) = delete;
    HostIdentity& operator=(const HostIdentity&) = delete;
    ~HostIdentity();

    const std::string& secret() const { return secret_; }
    // The file it is kept in; empty when it could not be kept (it then lasts this run only).
    const std::filesystem::path& file() const { return file_; }

private:
    friend struct HostIdentityClaim claim_host_identity(const std::filesystem::path& folder, std::string_view room_id);
    HostIdentity(std::string secret, std::filesystem::path file, int lock_fd);

    std::string secret_;
    std::filesystem::path file_;
    int lock_fd_ = -1;
};

struct HostIdentityClaim {
    // None: another host of this room on this machine holds the identity now.
    std::optional<HostIdentity> identity;
    // For the operator, one line each, in order: what was changed in the folder (something set
    // aside, a file made private).
    std::vector<std::string> changes;
    // For the operator, one line: why the identity is not kept, or who holds it. Empty when the
    // identity is kept in its file.
    std::string note;
};

// Takes up the identity of `room_id` kept in `folder`, creating it when there is none. Only a
// regular file is read, and its opening never waits. Whatever is in the file's place and is not
// an identity of this room (a file that cannot be read as one, a folder, a FIFO, a link...) is set
// aside, untouched, under the first free name of "<file>.broken", "<file>.broken-2", ... (never
// over an earlier copy) and replaced by a fresh identity. A file that others may read is made
// readable by its owner only. A folder or file that cannot be written leaves a fresh identity for
// this run only.
HostIdentityClaim claim_host_identity(const std::filesystem::path& folder, std::string_view room_id);

}  // namespace net
