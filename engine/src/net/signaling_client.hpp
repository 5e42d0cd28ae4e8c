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

// The websocket to the signalling server, one text message per JSON message. Runs entirely on
// the io_context's thread; the callbacks are called there too.
class SignalingClient {
public:
    struct Callbacks {
        std::function<void(std::string)> on_message;
        // Called once, when the server could not be reached or the connection is lost.
        std::function<void(std::string reason)> on_closed;
    };

    SignalingClient(boost::asio::io_context& io, RoomUrl url, int attempts,
                    std::chrono::milliseconds keep_alive_interval, Callbacks callbacks);

    void start();
    void send(std::string message);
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
    void fail(const std::string& reason);

    boost::asio::io_context& io_;
    RoomUrl url_;
    int attempts_left_;
    int attempts_made_ = 0;
    std::chrono::milliseconds keep_alive_interval_;
    Callbacks callbacks_;

    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer ping_timer_;
    // Replaced on every attempt; the generation makes the completions of a dropped attempt harmless.
    std::unique_ptr<WebSocket> ws_;
    std::uint64_t generation_ = 0;
    boost::beast::flat_buffer read_buffer_;
    std::deque<std::string> outbox_;
    bool open_ = false;
    bool pinging_ = false;
    bool done_ = false;
};

}  // namespace engine::net::detail
