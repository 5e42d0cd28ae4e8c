#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::net {

// A peer's id: the UUID the signalling server gave its socket, as 16 bytes in the order of its
// hyphenated text.
struct PeerId {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts the 36-character hyphenated form, in either case.
    static std::optional<PeerId> parse(std::string_view text);
    // The 36-character hyphenated form, lower case.
    std::string to_string() const;

    friend auto operator<=>(const PeerId&, const PeerId&) = default;
};

// One data channel of every peer connection. Both sides open the same list, so a channel is
// known by its index.
struct ChannelConfig {
    bool ordered = true;
    // No value: retransmit until delivered (reliable). 0: send once.
    std::optional<std::uint16_t> max_retransmits;

    static ChannelConfig reliable() { return {true, std::nullopt}; }
    static ChannelConfig unreliable() { return {false, 0}; }
};

// What one peer may send over all its channels together, each as a token bucket: on average
// `messages_per_second` messages and `bytes_per_second` bytes, up to `message_burst` messages and
// `byte_burst` bytes at once after a quiet spell. A peer that stays above a rate runs its bucket
// dry, the sooner the faster it sends. 0 a second: no limit of that kind.
struct ReceiveLimit {
    std::uint32_t messages_per_second = 0;
    std::uint32_t message_burst = 0;
    std::uint32_t bytes_per_second = 0;
    std::uint32_t byte_burst = 0;
};

struct PeerSocketSettings {
    // "ws://host:port/<room id>": the signalling server and the room on it.
    std::string room_url;
    // Channel 0 carries what must arrive in order; channel 1 what is stale once late.
    std::vector<ChannelConfig> channels{ChannelConfig::reliable(), ChannelConfig::unreliable()};
    // STUN servers for address discovery, "stun://host:port". Only the first is used: the WebRTC
    // stack takes a single one. Empty: no discovery beyond the local addresses.
    std::vector<std::string> stun_servers{"stun://stun.l.google.com:19302", "stun://stun1.l.google.com:19302"};
    // Tries in a row to reach the signalling server, at first and again after losing it, before
    // the socket gives up and reports itself closed. 0: it never gives up.
    int signaling_attempts = 3;
    // The wait before the second try of a series; it doubles with every further try, up to the
    // longest. A lost connection is first tried again after this wait too.
    std::chrono::milliseconds signaling_retry_delay{500};
    std::chrono::milliseconds signaling_max_retry_delay{30'000};
    // A ping to the signalling server this often keeps the connection and its proxies awake.
    std::chrono::milliseconds keep_alive_interval{10'000};
    // The secret with which every connection to the signalling server, the first one included,
    // asks for the peer id that goes with it (the server derives an id from its secret): a socket
    // that is given the same secret after a restart of its process comes back as the same peer.
    // 64 lower-case hexadecimal digits; empty: the server hands out a fresh id and secret.
    std::string identity_secret;
    // Claims the room's host role on the signalling server with every connection to it: the server
    // then names this socket's id as the room's host to every peer, and turns away any other claim
    // while the role is this socket's (see `SignalingState::HostRefused`). A host makes no offers:
    // every other socket offers to the peer the server introduces to it, which in a star is its
    // host, and the host answers. A peer that only sits in the room therefore costs the host
    // nothing; one that offers costs it a connection within `max_unadmitted_peers`.
    bool claim_host = false;
    // Connects to the room's host alone, the peer that the signalling server names as the holder
    // of the room's host role, whoever else the server introduces or whoever else offers: a
    // player's room is a star around its host whatever the server does.
    bool host_only = false;
    // Connections at once with peers that the game has not admitted (see `PeerSocket::admit`),
    // those still being set up included; 0: no limit. Past it, a newcomer (a peer that offers, or
    // for a socket that offers, a peer the server introduces) takes the place of the connection
    // that has made no progress for longest, once that one has made none for `unadmitted_grace`;
    // until then it waits its turn, in order. So peers which only connect can neither make the
    // socket build connections without end nor keep a real newcomer out.
    std::size_t max_unadmitted_peers = 0;
    // How long a connection with a peer the game has not admitted may make no progress (an
    // answer, the ICE connection, all channels open) and still keep its place when a newcomer
    // needs one. A real peer takes well under a second for each of those steps, so one that is
    // getting on is never pushed out.
    std::chrono::milliseconds unadmitted_grace{3'000};
    // What one peer may send, over both channels: past it, the peer is disconnected and reported
    // gone like any departure. A byte burst must take the largest message (65 535 bytes). The
    // default: no limit.
    ReceiveLimit receive_limit;
    // Local addresses on which peer connections are offered. Empty: every interface, loopback
    // included. Tests and benchmarks name 127.0.0.1 to stay on this machine.
    std::vector<std::string> ice_addresses;
    // Called, from whichever thread learnt it, each time something new is ready for the game to
    // read (a peer change, a packet, a change of the signalling connection): a loop that sleeps
    // between passes wakes on it. Must be quick and must not call back into the socket.
    std::function<void()> on_event;
};

enum class PeerState : std::uint8_t { Connected, Disconnected };

struct PeerChange {
    PeerId peer;
    PeerState state;
};

struct Packet {
    PeerId from;
    std::vector<std::uint8_t> bytes;
};

// What became of one send.
enum class SendResult : std::uint8_t {
    // Handed to the transport, or queued behind what it still holds for that peer.
    Sent,
    // An empty packet: the transport carries no such thing, so nothing was sent.
    Empty,
    // Larger than the transport's maximum message size: refused, nothing was sent.
    TooLarge,
    // No such peer or channel, or it is not open (yet, or any more): nothing was sent.
    NotConnected,
    // The peer has fallen so far behind on the reliable channel that it is being disconnected; it
    // is reported gone like any departure.
    PeerTooSlow,
};

// The connection to the signalling server, as it changes. Peers already connected stay
// connected while it is down; only newcomers cannot reach this socket then.
enum class SignalingState : std::uint8_t {
    // Connected (the server has welcomed this socket), at first or again.
    Connected,
    // The first try to reach the server failed; the socket keeps trying.
    Unreachable,
    // An open connection to the server was lost; the socket is trying to get it back.
    Lost,
    // The server turned this socket's claim of the host role away: another peer holds it. The
    // socket keeps trying, as when the server is out of reach.
    HostRefused,
    // The server turned this socket away for good, and the socket has stopped (closed() turns
    // true right after): the room holds as many peers as the server takes (RoomFull), or as many
    // players from this socket's address (AddressFull: a household or a class behind one
    // address), or the room URL has no room id that the server can use (BadRoomId). Only a socket
    // that does not claim the host role stops so, and only before the server has first welcomed
    // it: a host's room waits for it, and a socket coming back to a room keeps trying, as its
    // peer connections hold meanwhile. A server that is only busy (it answers 429 or 503) is
    // tried again like one out of reach.
    RoomFull,
    AddressFull,
    BadRoomId,
};

struct SignalingChange {
    SignalingState state;
    std::string reason;  // why it failed; empty for Connected
};

// The signalling server saying that a peer has left the room does not end a connection to it that
// is open: the server only sees its own websocket to that peer, which may have broken while the
// connection between the two peers is fine. It ends it only once nothing has arrived from the
// peer for this long since (the game's peers send something several times a second). A connection
// still being set up needs the server to go on, and ends at once.
inline constexpr std::chrono::milliseconds LEFT_PEER_SILENCE{2'000};

// Bounds of what one socket holds for one peer beyond what the transport has taken. On the
// reliable channel a peer whose backlog passes either bound is disconnected: it cannot keep up,
// and waiting for it would cost memory without end. On the unreliable channel only the newest
// packets are worth sending, so the oldest are dropped past the bound.
inline constexpr std::size_t RELIABLE_BACKLOG_LIMIT_BYTES = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds RELIABLE_BACKLOG_LIMIT_AGE{5'000};
inline constexpr std::size_t UNRELIABLE_QUEUE_LIMIT_BYTES = 64 * 1024;

// A socket that joins a room through a signalling server and keeps a data connection with every
// other peer in it. The game polls it once per pass from one thread; no call blocks. A peer's
// packets are delivered only after it has been reported connected and never after it has been
// reported disconnected.
class PeerSocket {
public:
    virtual ~PeerSocket() = default;

    // This socket's id, once the signalling server has assigned it.
    virtual std::optional<PeerId> id() = 0;

    // The connects and disconnects seen since the last call, in the order they happened; also
    // brings connected_peers() up to date.
    virtual std::vector<PeerChange> update_peers() = 0;
    // The peers reported connected by update_peers() and not yet reported gone.
    virtual std::vector<PeerId> connected_peers() const = 0;

    // Every packet received on a channel since the last call, oldest first.
    virtual std::vector<Packet> receive(std::size_t channel) = 0;

    // Sends to one peer on one channel; never blocks. A peer or channel that is gone, or not open
    // yet, drops the packet. Packets of one channel leave in the order sent (the unreliable one
    // may lose some); see the backlog bounds above for a peer that falls behind.
    virtual SendResult send(const PeerId& to, std::size_t channel, std::span<const std::uint8_t> bytes) = 0;

    // The game has taken the peer in (it said who it is): its connection no longer counts against
    // `max_unadmitted_peers`.
    virtual void admit(const PeerId& peer) = 0;

    // Ends the connection to one peer, telling that peer over the connection itself; a peer that
    // had been reported connected is then reported disconnected, like any departure. The socket
    // connects to it again only if the signalling server introduces it anew. Nothing happens for
    // a peer without a connection.
    virtual void disconnect(const PeerId& peer) = 0;

    // The changes of the signalling connection since the last call, in the order they happened.
    virtual std::vector<SignalingChange> signaling_changes() { return {}; }

    // The peer that the signalling server names as the holder of the room's host role, as it last
    // said; nothing while it names none. Only the server says it (no peer can), and it says it
    // before it introduces the host, so it is known before any packet of the host arrives.
    virtual std::optional<PeerId> host() { return std::nullopt; }

    // True once the socket has stopped: the signalling server could not be reached, or reached
    // again after a loss, within the allowed attempts, or it turned the socket away for good (the
    // signalling change that says why comes first). Every peer has then been reported
    // disconnected, and nothing more will arrive.
    virtual bool closed() = 0;
};

// Opens a socket on WebRTC data channels. It starts connecting at once, in the background; the
// destructor leaves the room and releases every connection.
std::unique_ptr<PeerSocket> open_peer_socket(PeerSocketSettings settings);

}  // namespace engine::net

template <>
struct std::hash<engine::net::PeerId> {
    std::size_t operator()(const engine::net::PeerId& id) const noexcept {
        std::uint64_t h = 1469598103934665603ull;
        for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};
