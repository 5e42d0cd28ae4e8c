#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace signaling {

// The request header with which a peer that lost its connection takes its id back, giving the
// secret that came with its first welcome.
inline constexpr const char* RESUME_HEADER = "Pellwick-Resume";
// The request header with which a socket claims the host role of its room: `Pellwick-Role: host`.
inline constexpr const char* ROLE_HEADER = "Pellwick-Role";
inline constexpr const char* HOST_ROLE = "host";
// The websocket close code with which a claim of a host role held by another peer is turned away,
// before any welcome.
inline constexpr std::uint16_t HOST_TAKEN_CLOSE_CODE = 4409;
// The reasons of the 1013 ("try again later") closes with which a newcomer is turned away before
// any welcome. Peers tell the two apart by them, so they stay as they are.
inline constexpr const char* ROOM_FULL_REASON = "room full";
inline constexpr const char* ADDRESS_FULL_REASON = "too many players from your address in this room";
// How long a stopping server waits for its connections to answer their "going away" close before
// it drops the rest.
inline constexpr std::chrono::milliseconds STOP_GRACE{1'000};

// Every limit protects the server and the other peers of a room from one misbehaving connection.
struct Limits {
    // Largest websocket message accepted from a client; a larger one closes that connection.
    std::size_t max_message_bytes = 64 * 1024;
    // A room that already holds this many peers turns newcomers away.
    std::size_t max_peers_per_room = 64;
    // Players of one room from one remote address (the host aside), so that one machine can fill
    // neither the room nor the places its host keeps for newcomers (a household needs a few);
    // 0: no cap. A newcomer past it is closed before any welcome, with code 1013 and a reason
    // that says so.
    std::size_t max_room_players_per_address = 8;
    // New connections one remote address may open: `connection_burst` at once, then one every
    // `connection_interval` (a token bucket), so that one machine cannot have a room's host build
    // connection after connection for peers that come and go; a connection past it is answered
    // "429 Too Many Requests". A zero interval: no limit.
    std::size_t connection_burst = 20;
    std::chrono::milliseconds connection_interval{1'000};
    // Bytes queued for one connection that it has not read yet; past this it is dropped as too slow.
    std::size_t max_pending_bytes = 1024 * 1024;
    // Past this many bytes unread, what other peers address to the connection is dropped instead
    // of queued: their traffic is their own loss and never costs the receiver its connection.
    std::size_t max_pending_relayed_bytes = 256 * 1024;
    // Longest room id (the URL path without its leading slash).
    std::size_t max_room_id_bytes = 128;
    // Time allowed for the HTTP upgrade and the websocket handshake.
    std::chrono::milliseconds handshake_timeout{10'000};
    // A connection from which nothing (not even a pong) arrives for this long is closed. The server
    // pings a quiet connection after half of it, so a live client never reaches it.
    std::chrono::milliseconds idle_timeout{30'000};
    // Connections held at once, joined or still in their handshake. A connection past it is
    // answered "503 Service Unavailable" and closed; a few more than that are closed unanswered.
    std::size_t max_connections = 1024;
    // Connections held at once from one remote address, joined or still in their handshake, so
    // that one machine cannot take every place (a household needs a few); 0: no cap. A connection
    // past it is answered "429 Too Many Requests" and closed.
    std::size_t max_connections_per_address = 32;
    // A room's host role stays with its host's peer id for this long after the host's last
    // connection ended (and after a restart of the server), so that a host that comes back (it
    // keeps its identity across its own restarts) gets it back and nobody else can take it
    // meanwhile. Hours: a host that is away for good costs one held role of `max_host_roles`.
    std::chrono::milliseconds host_role_hold{std::chrono::hours(6)};
    // Rooms whose host role is held at once. Past it, the role held longest for a host that is
    // away is given up first; only a server whose every held role has its host present refuses
    // new claims.
    std::size_t max_host_roles = 4096;
};

// The cap on connections when none is given: well below the process's descriptor limit (soft,
// after raising it to the hard one), since each connection holds one descriptor and the server
// needs some of its own.
std::size_t default_max_connections(std::uint64_t descriptor_limit);

// The machine an address stands for, as the bounds per address count them: an IPv4 address (also
// when mapped into IPv6), or the /64 network of an IPv6 address, since a machine on IPv6 usually
// has a whole /64 to take addresses from.
std::string address_group(const boost::asio::ip::address& address);

// Raises the soft limit on open descriptors to the hard limit; returns the limit now in force.
std::uint64_t raise_descriptor_limit();

class Session;

// The rendezvous of peers: one websocket per peer, grouped into rooms by the URL path. It assigns
// ids, and each room is a star around the holder of its host role: the server announces a
// player's arrivals and departures to the host alone and the host's to every player, and relays
// offers, answers and ICE candidates only between a player and its host. Single-threaded: every
// member runs on the io_context's thread, and that io_context runs out of work (or is destroyed)
// before the server is.
class Server {
public:
    Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The address actually bound (the chosen port when asked for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Stops accepting, keeps the host roles, and closes every connection as "going away" without
    // telling anyone that anyone left: to the peers a stopping server is a lost connection, which
    // they resume once it is back. The io_context then runs out of work, within `STOP_GRACE`.
    void stop();

    std::size_t room_count() const { return rooms_.size(); }

    // Keeps the rooms' host roles in `file` across restarts of the server: reads the roles held
    // there now (each waits a full `host_role_hold` for its host to come back) and writes them
    // again, at most once a second, whenever a role changes hands, and when the server stops. A
    // relative path is taken from the working folder now. Returns why the roles cannot be kept
    // there (one line) when `file` is not a regular file, cannot be read, or can never be written
    // (its folder cannot be created, or is not the server's to write); nothing is kept then.
    [[nodiscard]] std::optional<std::string> keep_host_roles_in(std::filesystem::path file);

private:
    friend class Session;
    using Room = std::unordered_map<std::string, std::shared_ptr<Session>>;
    using Clock = std::chrono::steady_clock;
    enum class Admission { Joined, RoomFull, AddressFull, HostTaken };

    // Who holds a room's host role: a peer id, which only the holder of its secret can take again.
    struct HostRole {
        std::string peer;
        // While no connection with that id is in the room, the role waits for it until then.
        Clock::time_point held_until;
    };

    void accept();
    void accepted(boost::asio::ip::tcp::socket socket);
    // Adds the session to its room and announces it, unless the room is full or the session
    // claims a host role that another peer holds. A session that resumes the id of one still in
    // the room takes its place without any announcement.
    Admission join(const std::shared_ptr<Session>& session);
    // Takes one new connection from the address's allowance; false past it.
    bool take_connection_allowance(const std::string& group, Clock::time_point now);
    void leave(Session& session);
    void relay(Session& from, std::string_view text);
    // The peer id holding the room's host role, if any (a role whose hold ran out is dropped).
    std::optional<std::string> host_of(const std::string& room);
    // A joining connection with that id claims the room's host role: true when the role is free
    // (it is then its own) or already its own.
    bool claim_host(const std::string& room, const std::string& id);
    bool is_in_room(const std::string& room, const std::string& id) const;
    // Makes room for one more held role; false when every held role has its host present.
    bool room_for_host_role();
    void host_roles_changed();
    void save_host_roles();
    // A connection that was asked to go away has closed.
    void gone_away();

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Limits limits_;
    std::unordered_map<std::string, Room> rooms_;
    // Every connection, joined or still in its handshake, so that stop() reaches them all.
    std::vector<std::weak_ptr<Session>> sessions_;
    // Connections past the cap that are being answered and closed.
    std::vector<std::weak_ptr<Session>> refusing_;
    // Waits after a failed accept (out of descriptors, mostly), doubling while it keeps failing.
    boost::asio::steady_timer accept_retry_;
    std::chrono::milliseconds accept_delay_{0};
    Clock::time_point last_address_refusal_log_{};
    // The new connections each address may still open (see `Limits::connection_burst`): when its
    // allowance is whole again. An address whose allowance is whole needs no entry.
    std::unordered_map<std::string, Clock::time_point> connection_allowances_;
    std::unordered_map<std::string, HostRole> host_roles_;
    // Where the roles are kept across restarts (empty: only in memory), and the pending write.
    std::filesystem::path host_roles_file_;
    boost::asio::steady_timer save_timer_;
    bool save_pending_ = false;
    bool save_failed_ = false;
    bool stopped_ = false;
    // While stopping: the connections still closing, and the bound on the wait for them.
    std::vector<std::weak_ptr<Session>> going_away_;
    std::size_t going_away_count_ = 0;
    boost::asio::steady_timer stop_timer_;
};

}  // namespace signaling
