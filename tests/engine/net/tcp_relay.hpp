#pragma once
// A TCP relay between one peer and the signalling server, for the tests that break or stall that
// peer's link while everything else goes on, or make the peer look like another machine.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "../wait.hpp"

namespace test_support {

// Forwards every TCP connection made to it to a port of this machine, on a thread of its own.
// The sockets, the connections and the stall are the relay thread's alone: a call from the test
// runs there and waits for it, so that what it did holds when it returns.
class TcpRelay {
public:
    // Listens on 127.0.0.1, on a port the system picks, and forwards each connection to
    // 127.0.0.1:`target_port`, connecting from `source` (an address of 127.0.0.0/8), so that the
    // server behind it sees that address.
    explicit TcpRelay(std::uint16_t target_port, std::string source = "127.0.0.1")
        : target_(boost::asio::ip::make_address("127.0.0.1"), target_port),
          source_(boost::asio::ip::make_address(source), 0) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Closes everything and joins its thread: with every socket closed, each operation still
    // pending ends at once as aborted and none starts again, so the loop runs out of work.
    ~TcpRelay() {
        on_loop([this] {
            acceptor_.close();
            for (const auto& link : std::set(links_)) finish(link, false);
            parked_.clear();
        });
        work_.reset();
        thread_.join();
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port>": a signalling URL that leads through this relay.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

    // Resets every connection open through it now, on both sides (the peer and the server each
    // see a reset, as after a network blip, a NAT timeout or a proxy restart); connections made
    // later are relayed as usual.
    void cut() {
        on_loop([this] {
            for (const auto& link : std::set(links_)) finish(link, true);
        });
    }
    // Stops passing data either way while keeping the connections open (a link that stalls
    // instead of resetting); resume() passes what waited and goes on. Once stall() returns, the
    // relay reads nothing more from either side of any connection, so what the peer and the server
    // send waits in their own sockets and TCP back-pressure builds as on a real stalled link; what
    // the relay had read already (one read, at most RELAY_BUFFER_BYTES, per direction) is still
    // delivered. Connections made while stalled are accepted and connected, and stall too.
    void stall() {
        on_loop([this] { stalled_ = true; });
    }
    void resume() {
        on_loop([this] {
            stalled_ = false;
            for (auto& [link, direction] : std::exchange(parked_, {})) pump(link, direction);
        });
    }

    // Connections open through it now, and accepted since it started.
    std::size_t open_connections() const { return open_.load(); }
    std::size_t accepted() const { return accepted_.load(); }

private:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;

    // What one direction of one connection holds between reading and writing: a bound, so that
    // a side that does not read makes the other side's writes wait instead of filling memory.
    static constexpr std::size_t RELAY_BUFFER_BYTES = 64 * 1024;

    struct Link {
        explicit Link(boost::asio::io_context& io) : sides{tcp::socket(io), tcp::socket(io)} {}
        // 0 is the peer that connected to the relay, 1 the server behind it; direction d reads
        // side d and writes the other.
        std::array<tcp::socket, 2> sides;
        std::array<std::array<char, RELAY_BUFFER_BYTES>, 2> buffers{};
        std::array<bool, 2> ended{};  // side d's end of stream passed on to the other side
        bool closed = false;
    };
    using LinkPtr = std::shared_ptr<Link>;

    // Runs `work` on the relay's thread and waits for it; the relay's handlers never block, so the
    // wait is short, and the bound only keeps a broken relay from hanging the test.
    void on_loop(std::function<void()> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        boost::asio::post(io_, [work = std::move(work), done] {
            work();
            done->set_value();
        });
        finished.wait_for(PATIENCE);
    }

    void accept() {
        acceptor_.async_accept([this](error_code ec, tcp::socket peer) {
            if (!acceptor_.is_open()) return;
            if (!ec) start(std::move(peer));
            accept();
        });
    }

    void start(tcp::socket peer) {
        ++accepted_;
        auto link = std::make_shared<Link>(io_);
        link->sides[0] = std::move(peer);
        links_.insert(link);
        open_ = links_.size();
        error_code ec;
        auto& server = link->sides[1];
        server.open(tcp::v4(), ec);
        if (!ec) server.bind(source_, ec);
        if (ec) return finish(link, true);
        server.async_connect(target_, [this, link](error_code ec) {
            if (link->closed) return;
            // Reads follow a wait for readability and must never block the relay's thread.
            for (auto& side : link->sides) side.non_blocking(true, ec);
            if (ec) return finish(link, true);
            pump(link, 0);
            pump(link, 1);
        });
    }

    // Waits until side `direction` has something to read, then reads what is there and writes it
    // to the other side. Waiting for readability before reading is what lets a stall leave the
    // bytes in the sender's socket rather than in the relay.
    void pump(const LinkPtr& link, int direction) {
        if (link->closed) return;
        if (stalled_) {
            parked_.emplace_back(link, direction);
            return;
        }
        link->sides[direction].async_wait(tcp::socket::wait_read, [this, link, direction](error_code ec) {
            if (link->closed) return;
            if (ec) return finish(link, true);
            if (stalled_) {
                parked_.emplace_back(link, direction);
                return;
            }
            auto& from = link->sides[direction];
            auto& to = link->sides[1 - direction];
            auto& buffer = link->buffers[direction];
            const std::size_t n = from.read_some(boost::asio::buffer(buffer), ec);
            if (ec == boost::asio::error::would_block) return pump(link, direction);
            if (ec == boost::asio::error::eof) {
                // A half-close passes on: the other side may still answer the side that ended.
                to.shutdown(tcp::socket::shutdown_send, ec);
                link->ended[direction] = true;
                if (link->ended[1 - direction]) finish(link, false);
                return;
            }
            if (ec) return finish(link, true);
            boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                                     [this, link, direction](error_code ec, std::size_t) {
                                         if (link->closed) return;
                                         if (ec) return finish(link, true);
                                         pump(link, direction);
                                     });
        });
    }

    // Closes both sides of a connection: with `reset`, each sees a reset instead of an end of
    // stream, since SO_LINGER {on, 0} makes close send RST and drop what was not yet sent. A
    // failure on one side resets the other too, as a broken path would show to both ends.
    void finish(const LinkPtr& link, bool reset) {
        if (link->closed) return;
        link->closed = true;
        for (auto& side : link->sides) {
            error_code ignored;
            if (reset) side.set_option(tcp::socket::linger(true, 0), ignored);
            side.close(ignored);
        }
        links_.erase(link);
        open_ = links_.size();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    const tcp::endpoint target_;
    const tcp::endpoint source_;
    const std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
    std::set<LinkPtr> links_;
    std::vector<std::pair<LinkPtr, int>> parked_;  // directions waiting for resume()
    bool stalled_ = false;
};

}  // namespace test_support
