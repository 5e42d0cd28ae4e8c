// The tests' TCP relay between a peer and a server, on 127.0.0.1 only.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tcp_relay.hpp"

using namespace std::chrono_literals;
using test_support::PATIENCE;
using test_support::poll_until;
using test_support::TcpRelay;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A peer's socket and the server's socket for the same connection through a relay; both
// non-blocking, so that every wait below is a bounded poll.
struct Connection {
    tcp::socket peer;
    tcp::socket server;
};

// The server behind the relay.
class Listener {
public:
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Connects a peer to the relay and takes the connection that comes out of it here.
    std::optional<Connection> connect_through(const TcpRelay& relay) {
        tcp::socket peer(io_);
        error_code ec;
        peer.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()}, ec);
        if (ec) return std::nullopt;
        tcp::socket server(io_);
        acceptor_.non_blocking(true);
        if (!poll_until(PATIENCE, [&] { return !acceptor_.accept(server, ec); })) return std::nullopt;
        peer.non_blocking(true);
        server.non_blocking(true);
        return Connection{std::move(peer), std::move(server)};
    }

private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
};

// Reads what has come so far; the error that ended the stream, if it ended.
std::string read_available(tcp::socket& socket, error_code& ec) {
    std::string received;
    char chunk[64 * 1024];
    for (;;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
        received.append(chunk, n);
        if (ec) {
            if (ec == boost::asio::error::would_block) ec = {};
            return received;
        }
    }
}

// Writes what the socket takes now, from `sent` on; returns the new count sent.
std::size_t write_available(tcp::socket& socket, std::string_view payload, std::size_t sent) {
    error_code ec;
    while (sent < payload.size() && !ec) sent += socket.write_some(boost::asio::buffer(payload.substr(sent)), ec);
    return sent;
}

// Sends `payload` from `from`, its first `sent` bytes already written, and returns what `to`
// received of it: all of it, unless the stream broke or the time was up.
std::string pass(tcp::socket& from, tcp::socket& to, std::string_view payload, std::size_t sent = 0) {
    std::string received;
    error_code ec;
    poll_until(PATIENCE, [&] {
        sent = write_available(from, payload, sent);
        received += read_available(to, ec);
        return ec || received.size() >= payload.size();
    });
    return received;
}

// How the stream ends on `socket`: an end of stream (eof) or a reset (connection_reset).
error_code end_of(tcp::socket& socket) {
    error_code ec;
    poll_until(PATIENCE, [&] {
        read_available(socket, ec);
        return bool(ec);
    });
    return ec;
}

// Bytes that no buffer on the way holds whole, so that they cross the relay in many reads.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char(i % 251);
    return bytes;
}

TEST(TcpRelay, ForwardsBothWaysAndPassesEachHalfClose) {
    Listener server;
    TcpRelay relay(server.port());
    EXPECT_EQ(relay.url(), "ws://127.0.0.1:" + std::to_string(relay.port()));
    auto c = server.connect_through(relay);
    ASSERT_TRUE(c);

    const std::string up = patterned(1 << 20), down = patterned(300'000);
    EXPECT_TRUE(pass(c->peer, c->server, up) == up);
    EXPECT_TRUE(pass(c->server, c->peer, down) == down);

    // The peer is done sending but still reads: the server sees the end and may still answer.
    c->peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(end_of(c->server), boost::asio::error::eof);
    EXPECT_EQ(pass(c->server, c->peer, "last words"), "last words");
    EXPECT_EQ(relay.open_connections(), 1u);
    c->server.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(end_of(c->peer), boost::asio::error::eof);

    EXPECT_TRUE(poll_until(PATIENCE, [&] { return relay.open_connections() == 0; }));
    EXPECT_EQ(relay.accepted(), 1u);
}

TEST(TcpRelay, ServerSeesTheSourceAddress) {
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(source);
        Listener server;
        TcpRelay relay(server.port(), source);
        auto c = server.connect_through(relay);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->server.remote_endpoint().address().to_string(), source);
        EXPECT_EQ(pass(c->peer, c->server, "hello"), "hello");
    }
}

TEST(TcpRelay, CutResetsBothEndsOfEveryConnectionAndLaterOnesAreRelayed) {
    Listener server;
    TcpRelay relay(server.port());
    auto a = server.connect_through(relay);
    auto b = server.connect_through(relay);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pass(a->peer, a->server, "a"), "a");
    EXPECT_EQ(pass(b->server, b->peer, "b"), "b");
    EXPECT_EQ(relay.open_connections(), 2u);

    relay.cut();
    EXPECT_EQ(relay.open_connections(), 0u);
    // A reset, not an end of stream: neither end may take it for an orderly goodbye.
    for (auto* socket : {&a->peer, &a->server, &b->peer, &b->server}) {
        EXPECT_EQ(end_of(*socket), boost::asio::error::connection_reset);
    }

    auto later = server.connect_through(relay);
    ASSERT_TRUE(later);
    EXPECT_EQ(pass(later->peer, later->server, "up"), "up");
    EXPECT_EQ(pass(later->server, later->peer, "down"), "down");
    EXPECT_EQ(relay.open_connections(), 1u);
    EXPECT_EQ(relay.accepted(), 3u);
}

TEST(TcpRelay, StallHoldsDataBothWaysUntilResume) {
    Listener server;
    TcpRelay relay(server.port());
    auto c = server.connect_through(relay);
    ASSERT_TRUE(c);
    EXPECT_EQ(pass(c->peer, c->server, "before"), "before");

    relay.stall();
    // Far more than the sockets on the way buffer when nobody reads, so the peer's writes must
    // come to wait: a stalled link pushes back instead of swallowing what is sent.
    const std::string up = patterned(16 << 20);
    const std::size_t sent = write_available(c->peer, up, 0);
    EXPECT_LT(sent, up.size());
    EXPECT_EQ(write_available(c->server, "pong", 0), 4u);

    // Nothing may cross while stalled; waiting longer would only make the test slower.
    constexpr auto QUIET = 300ms;
    std::string reached_server, reached_peer;
    error_code ec;
    poll_until(QUIET, [&] {
        reached_server += read_available(c->server, ec);
        reached_peer += read_available(c->peer, ec);
        return !reached_server.empty() || !reached_peer.empty();
    });
    ASSERT_EQ(reached_server.size(), 0u);
    ASSERT_EQ(reached_peer, "");
    ASSERT_FALSE(ec);
    EXPECT_EQ(relay.open_connections(), 1u);

    relay.resume();
    std::string pong;
    poll_until(PATIENCE, [&] { return (pong += read_available(c->peer, ec)).size() >= 4 || ec; });
    EXPECT_EQ(pong, "pong");
    const std::string received = pass(c->peer, c->server, up, sent);
    EXPECT_EQ(received.size(), up.size());
    EXPECT_TRUE(received == up);
}

}  // namespace
