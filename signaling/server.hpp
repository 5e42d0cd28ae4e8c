#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace signaling {

// The request header with which a peer that lost its connection takes its id back, giving the
// secret that came with its first welcome.
inline constexpr const char* RESUME_HEADER = "Pellwick-Resume";

// Every limit protects the server and the other peers of a room from one misbehaving connection.
struct Limits {
    // Largest websocket message accepted from a client; a larger one closes that connection.
    std::size_t max_message_bytes = 64 * 1024;
    // A room that already holds this many peers turns newcomers away.
    std::size_t max_peers_per_room = 64;
    // Bytes queued for one connection that it has not read yet; past this it is dropped as too slow.
    std::size_t max_pending_bytes = 1024 * 1024;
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
};

// The cap on connections when none is given: well below the process's descriptor limit (soft,
// after raising it to the hard one), since each connection holds one descriptor and the server
// needs some of its own.
std::size_t default_max_connections(std::uint64_t descriptor_limit);

// Raises the soft limit on open descriptors to the hard limit; returns the limit now in force.
std::uint64_t raise_descriptor_limit();

class Session;

// The rendezvous of peers: one websocket per peer, grouped into rooms by the URL path. It assigns
// ids, announces arrivals and departures, and relays offers, answers and ICE candidates between
// the peers of one room. Single-threaded: every member runs on the io_context's thread, and that
// io_context runs out of work (or is destroyed) before the server is.
class Server {
public:
    Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The address actually bound (the chosen port when asked for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Stops accepting and closes every connection; the io_context then runs out of work.
    void stop();

    std::size_t room_count() const { return rooms_.size(); }

private:
    friend class Session;
    using Room = std::unordered_map<std::string, std::shared_ptr<Session>>;

    void accept();
    void accepted(boost::asio::ip::tcp::socket socket);
    // Adds the session to its room and announces it; false when the room is full. A session that
    // resumes the id of one still in the room takes its place without any announcement.
    bool join(const std::shared_ptr<Session>& session);
    void leave(Session& session);
    void relay(Session& from, const std::string& text);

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
    bool stopped_ = false;
};

}  // namespace signaling
