#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace engine::net::detail {

// The parts of "ws://host[:port]/path" that a plain websocket connection needs.
struct RoomUrl {
    std::string host;
    std::uint16_t port = 80;
    std::string target;  // the path, with its leading slash
};

std::optional<RoomUrl> parse_room_url(std::string_view url);

// The request header through which a socket that lost its connection takes its peer id back: it
// carries the secret the server gave the socket in its first welcome.
inline constexpr std::string_view RESUME_HEADER = "Pellwick-Resume";
// The request header through which a socket claims its room's host role; the server turns a claim
// of a role that another peer holds away by closing the websocket with HOST_TAKEN_CLOSE_CODE
// before its welcome.
inline constexpr std::string_view ROLE_HEADER = "Pellwick-Role";
inline constexpr std::string_view HOST_ROLE = "host";
inline constexpr std::uint16_t HOST_TAKEN_CLOSE_CODE = 4409;
// The server closes a newcomer's websocket before its welcome with code 1013 ("try again later")
// and one of these reasons when it will not take it into the room.
inline constexpr std::string_view ROOM_FULL_REASON = "room full";
inline constexpr std::string_view ADDRESS_FULL_REASON = "too many players from your address in this room";

// Why the server turned a try away, when it means it for good for now: the room holds as many
// peers as it takes, or as many players from this socket's address, or the URL has no room id that
// it can use (it answers the upgrade with HTTP 404).
enum class Refusal : std::uint8_t { RoomFull, AddressFull, BadRoomId };

// How a series of tries to reach the server goes on.
struct RetryPolicy {
    int attempts = 3;  // tries in a row before giving up; 0: never gives up
    std::chrono::milliseconds first_delay{500};
    std::chrono::milliseconds max_delay{30'000};

    // The wait before try number `made` + 1 of a series, `made` tries having failed.
    std::chrono::milliseconds delay_after(int made) const;
};

// The websocket to the signalling server, one text message per JSON message. A lost connection
// is tried again, with the same backoff as the first connection. Runs entirely on the
// io_context's thread; the callbacks are called there too.
class SignalingClient {
public:
    struct Callbacks {
        std::function<void(std::string)> on_message;
        // The first try of the first connection failed; the client goes on trying.
        std::function<void(const std::string& reason)> on_unreachable;
        // An open connection was lost; the client tries to reconnect.
        std::function<void(const std::string& reason)> on_lost;
        // Called once, when a series of tries has used up its attempts: the client has stopped.
        std::function<void(std::string reason)> on_closed;
        // The server turned a try away because another peer holds the room's host role; the
        // client goes on trying (the role may be given up, or come back to this socket's id).
        std::function<void(const std::string& reason)> on_refused;
        // The server turned the client away for good (see Refusal) before it was ever welcomed:
        // the client has stopped, and on_closed is not called. Only a client that does not claim
        // the host role stops so; a host's room waits for it, and a refusal of a client that has
        // been in the room (coming back after losing the server) is a failed try like any other,
        // since its peer connections hold meanwhile.
        std::function<void(Refusal, const std::string& reason)> on_turned_away;
    };

    // With `claim_host`, every connection claims the room's host role.
    SignalingClient(boost::asio::io_context& io, RoomUrl url, RetryPolicy retry,
                    std::chrono::milliseconds keep_alive_interval, bool claim_host, Callbacks callbacks);

    void start();
    // Queued while the connection is down and sent once it is back, within a bound.
    void send(std::string message);
    // Every later connection presents this secret, so the server gives it the same peer id.
    void set_resume_secret(std::string secret) { resume_secret_ = std::move(secret); }
    // Closes the connection without calling on_closed.
    void stop();

private:
    using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    void attempt();
    void retry_or_close(const std::string& reason, bool refused = false);
    void on_open();
    void read();
    void write_next();
    void schedule_ping();
    // The open connection failed: report it and start a series of reconnection tries (or, before
    // the welcome, count it as a failed try; `refused`: the host role was turned away).
    void lost(const std::string& reason, bool refused = false);
    void close_socket();
    // Stops the client on a refusal it takes for good (see Callbacks::on_turned_away); false when
    // the refusal is a failed try for this client.
    bool turned_away(Refusal refusal, const std::string& reason);

    boost::asio::io_context& io_;
    RoomUrl url_;
    RetryPolicy retry_;
    int attempts_made_ = 0;  // in the current series
    bool ever_open_ = false;
    std::chrono::milliseconds keep_alive_interval_;
    bool claim_host_ = false;
    Callbacks callbacks_;
    std::string resume_secret_;

    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer ping_timer_;
    // Replaced on every attempt; the generation makes the completions of a dropped attempt harmless.
    std::unique_ptr<WebSocket> ws_;
    std::uint64_t generation_ = 0;
    boost::beast::flat_buffer read_buffer_;
    std::deque<std::string> outbox_;
    std::size_t outbox_bytes_ = 0;
    bool open_ = false;
    bool welcomed_ = false;  // the open connection has brought the server's first message
    bool writing_ = false;
    bool pinging_ = false;
    bool done_ = false;
};

}  // namespace engine::net::detail
