// The two message sets exchanged between a client and the host of a room, and their byte encoding.
//
// Every message travels alone in one packet: a 32-bit tag (the variant's number, which is also its
// index in the std::variant below), then the variant's fields in declaration order. Integers and
// floats are little-endian with no padding; a string or list is a 64-bit count followed by its
// bytes or elements; an optional value is a presence byte 0 or 1 followed by the value when 1.
// There is no version, sequence number or framing: the packet boundary is the message boundary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace net {

// The two minigames; a 32-bit value on the wire.
enum class MinigameKind : std::uint32_t {
    HideAndSeek = 0,
    ScavengerHunt = 1,
};

// Why a proposal ended without a game; a 32-bit value on the wire.
enum class CancelReason : std::uint32_t {
    Declined = 0,
    TimedOut = 1,
    NotEnoughPlayers = 2,
};

// The phase of a game of hide and seek; a 32-bit value on the wire.
enum class SeekPhase : std::uint32_t {
    Hiding = 0,
    Seeking = 1,
};

// A hat as it travels: the kind byte and the colour byte, kept exactly as received. A receiver maps
// out-of-range bytes to a hat it can show; the codec never does, so that a decoded message
// re-encodes to the bytes it came from.
struct WireHat {
    std::uint8_t kind = 0;
    std::uint8_t color = 0;
    bool operator==(const WireHat&) const = default;
};

// A peer id on the wire: the 16 bytes of the peer's UUID, in the order its hyphenated text form
// lists them.
using PeerIdBytes = std::array<std::uint8_t, 16>;

// The longest display name and chat text the host stores or relays, in bytes of UTF-8: it cuts
// what a peer sends to that length at a character boundary. 24 is the character setup's limit; a
// chat line stays far below the data channel's 64 KiB even with the sender's name around it.
inline constexpr std::size_t NAME_MAX_BYTES = 24;
inline constexpr std::size_t CHAT_TEXT_MAX_BYTES = 1000;

namespace client_message {

// Sent once per connection; `avatar` is the avatar colour index.
struct Hello {
    std::string name;
    std::uint8_t avatar = 0;
    std::optional<WireHat> hat;
    bool operator==(const Hello&) const = default;
};

struct Chat {
    std::string text;
    bool operator==(const Chat&) const = default;
};

// The avatar's position and its heading about the vertical axis, in radians. Channel 1.
struct Position {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float yaw = 0.0f;
    bool operator==(const Position&) const = default;
};

// `flower_id` is an index in the flower list every peer computes alike.
struct PickFlower {
    std::uint32_t flower_id = 0;
    bool operator==(const PickFlower&) const = default;
};

struct ProposeGame {
    MinigameKind game = MinigameKind::HideAndSeek;
    bool operator==(const ProposeGame&) const = default;
};

struct Vote {
    bool yes = false;
    bool operator==(const Vote&) const = default;
};

// `hunt_flower` is an index in the current hunt's position list.
struct PickHuntFlower {
    std::uint64_t hunt_flower = 0;
    bool operator==(const PickHuntFlower&) const = default;
};

struct HatChange {
    std::optional<WireHat> hat;
    bool operator==(const HatChange&) const = default;
};

}  // namespace client_message

// Client to host. The alternatives stand in tag order: index() is the tag on the wire.
using ClientMessage = std::variant<client_message::Hello,           // 0
                                   client_message::Chat,            // 1
                                   client_message::Position,        // 2
                                   client_message::PickFlower,      // 3
                                   client_message::ProposeGame,     // 4
                                   client_message::Vote,            // 5
                                   client_message::PickHuntFlower,  // 6
                                   client_message::HatChange>;      // 7

namespace server_message {

struct HostAnnounce {
    PeerIdBytes host_peer_id{};
    bool operator==(const HostAnnounce&) const = default;
};

// The receiver's own player id.
struct YouAre {
    std::uint64_t player_id = 0;
    bool operator==(const YouAre&) const = default;
};

struct PlayerJoined {
    std::uint64_t player_id = 0;
    std::string name;
    std::uint8_t avatar = 0;
    std::optional<WireHat> hat;
    bool operator==(const PlayerJoined&) const = default;
};

struct PlayerLeft {
    std::uint64_t player_id = 0;
    bool operator==(const PlayerLeft&) const = default;
};

struct Chat {
    std::uint64_t sender_id = 0;
    std::string sender_name;
    std::string text;
    bool operator==(const Chat&) const = default;
};

// The last position and heading the host holds for one player; 24 bytes on the wire.
struct SnapshotEntry {
    std::uint64_t player_id = 0;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float yaw = 0.0f;
    bool operator==(const SnapshotEntry&) const = default;
};

// Channel 1.
struct Snapshot {
    std::vector<SnapshotEntry> players;
    bool operator==(const Snapshot&) const = default;
};

struct FlowerState {
    std::vector<std::uint32_t> picked_ids;
    bool operator==(const FlowerState&) const = default;
};

struct FlowerPicked {
    std::uint32_t flower_id = 0;
    bool operator==(const FlowerPicked&) const = default;
};

struct FlowerRespawned {
    std::uint32_t flower_id = 0;
    bool operator==(const FlowerRespawned&) const = default;
};

// `seconds` is the time left to vote.
struct GameProposed {
    std::string proposer_name;
    MinigameKind game = MinigameKind::HideAndSeek;
    std::uint8_t seconds = 0;
    bool operator==(const GameProposed&) const = default;
};

struct GameCancelled {
    CancelReason reason = CancelReason::Declined;
    bool operator==(const GameCancelled&) const = default;
};

struct GameStarting {
    MinigameKind game = MinigameKind::HideAndSeek;
    bool operator==(const GameStarting&) const = default;
};

// Flowers picked in the room so far, and the room's goal.
struct RoomFlowerProgress {
    std::uint64_t picked = 0;
    std::uint64_t goal = 0;
    bool operator==(const RoomFlowerProgress&) const = default;
};

struct GoalReached {
    bool operator==(const GoalReached&) const = default;
};

struct HuntPoint {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool operator==(const HuntPoint&) const = default;
};

// A hunt flower's index is its position in `positions`.
struct HuntStarted {
    std::vector<HuntPoint> positions;
    bool operator==(const HuntStarted&) const = default;
};

struct HuntFlowerPicked {
    std::uint64_t hunt_flower = 0;
    std::uint64_t picker_id = 0;
    bool operator==(const HuntFlowerPicked&) const = default;
};

struct HuntResultRow {
    std::string name;
    std::uint32_t count = 0;
    bool operator==(const HuntResultRow&) const = default;
};

struct HuntResults {
    std::vector<HuntResultRow> results;
    bool operator==(const HuntResults&) const = default;
};

struct HideSeekStarted {
    std::uint64_t hider_id = 0;
    SeekPhase phase = SeekPhase::Hiding;
    std::uint32_t seconds = 0;
    bool operator==(const HideSeekStarted&) const = default;
};

struct HideSeekPhase {
    SeekPhase phase = SeekPhase::Hiding;
    std::uint32_t seconds = 0;
    bool operator==(const HideSeekPhase&) const = default;
};

// No finder means the hider won.
struct HideSeekEnded {
    std::optional<std::string> finder_name;
    std::string hider_name;
    bool operator==(const HideSeekEnded&) const = default;
};

// `pond` is the pond's index, 0 to 4.
struct FishScatter {
    std::uint8_t pond = 0;
    bool operator==(const FishScatter&) const = default;
};

struct HatChanged {
    std::uint64_t player_id = 0;
    std::optional<WireHat> hat;
    bool operator==(const HatChanged&) const = default;
};

}  // namespace server_message

// Host to client. The alternatives stand in tag order: index() is the tag on the wire.
using ServerMessage = std::variant<server_message::HostAnnounce,        // 0
                                   server_message::YouAre,              // 1
                                   server_message::PlayerJoined,        // 2
                                   server_message::PlayerLeft,          // 3
                                   server_message::Chat,                // 4
                                   server_message::Snapshot,            // 5
                                   server_message::FlowerState,         // 6
                                   server_message::FlowerPicked,        // 7
                                   server_message::FlowerRespawned,     // 8
                                   server_message::GameProposed,        // 9
                                   server_message::GameCancelled,       // 10
                                   server_message::GameStarting,        // 11
                                   server_message::RoomFlowerProgress,  // 12
                                   server_message::GoalReached,         // 13
                                   server_message::HuntStarted,         // 14
                                   server_message::HuntFlowerPicked,    // 15
                                   server_message::HuntResults,         // 16
                                   server_message::HideSeekStarted,     // 17
                                   server_message::HideSeekPhase,       // 18
                                   server_message::HideSeekEnded,       // 19
                                   server_message::FishScatter,         // 20
                                   server_message::HatChanged>;         // 21

// Encoding never fails. The result holds exactly the message's bytes, allocated once; a message
// for several peers is encoded once and the bytes copied per destination.
std::vector<std::uint8_t> encode_client_message(const ClientMessage& message);
std::vector<std::uint8_t> encode_server_message(const ServerMessage& message);

// Decodes one packet. Nothing when the bytes are too short for a field, the tag is unknown, a bool
// or presence byte is neither 0 nor 1, an enumerated value is out of range or a string is not
// UTF-8. Bytes after the message's last field are ignored.
std::optional<ClientMessage> decode_client_message(std::span<const std::uint8_t> bytes);
std::optional<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes);

// Appends a hat field: 0 without a hat, or 1, the kind byte and the colour byte.
void encode_hat(std::vector<std::uint8_t>& out, const std::optional<WireHat>& hat);

}  // namespace net
