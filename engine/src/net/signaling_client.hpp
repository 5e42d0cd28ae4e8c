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
    };

    SignalingClient(boost::asio::io_context& io, RoomUrl url, RetryPolicy retry,
                    std::chrono::milliseconds keep_alive_interval, Callbacks callbacks);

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
    void retry_or_close(const std::string& reason);
    void on_open();
    void read();
    void write_next();
    void schedule_ping();
    // The open connection failed: report it and start a series of reconnection tries.
    void lost(const std::string& reason);
    void close_socket();

    boost::asio::io_context& io_;
    RoomUrl url_;
    RetryPolicy retry_;
    int attempts_made_ = 0;  // in the current series
    bool ever_open_ = false;
    std::chrono::milliseconds keep_alive_interval_;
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
    bool writing_ = false;
    bool pinging_ = false;
    bool done_ = false;
};

}  // namespace engine::net::detail
