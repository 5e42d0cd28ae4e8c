// The server's lifetime: it listens, accepts connections for as long as it runs (each is taken or
// refused by connection_bounds.cpp), and stops by closing them all as "going away". The rooms are
// in rooms.cpp, the file that keeps their host roles in host_role_file.cpp.
#include "server.hpp"

#include <algorithm>
#include <utility>

#include "log.hpp"
#include "session.hpp"

namespace signaling {

namespace {

// Waits after a failed accept: the first, and the longest while it keeps failing.
constexpr std::chrono::milliseconds FIRST_ACCEPT_DELAY{20};
constexpr std::chrono::milliseconds MAX_ACCEPT_DELAY{1'000};

}  // namespace

Server::Server(asio::io_context& io, const tcp::endpoint& endpoint, Limits limits)
    : io_(io), acceptor_(io), limits_(limits), accept_retry_(io), save_timer_(io), stop_timer_(io) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept();
}

Server::~Server() { stop(); }

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::stop() {
    if (stopped_) return;
    stopped_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    // The roles are written while the rooms still show which hosts are present.
    save_timer_.cancel();
    save_pending_ = false;
    save_host_roles();
    // Nobody is told that anyone left: every peer sees only its own connection go away, and
    // resumes it with the server that comes back.
    for (auto& weak : refusing_) {
        if (auto session = weak.lock()) session->drop();
    }
    refusing_.clear();
    going_away_ = std::move(sessions_);
    going_away_count_ = going_away_.size();
    if (going_away_count_ > 0) {
        stop_timer_.expires_after(STOP_GRACE);
        stop_timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;
            for (auto& weak : going_away_) {
                if (auto session = weak.lock()) session->drop();
            }
            going_away_.clear();
        });
    }
    // Copied: a session that closes at once calls back into gone_away() meanwhile.
    const auto sessions = going_away_;
    for (const auto& weak : sessions) {
        if (auto session = weak.lock()) {
            session->go_away();
        } else {
            gone_away();
        }
    }
    rooms_.clear();
}

void Server::gone_away() {
    if (going_away_count_ == 0) return;
    if (--going_away_count_ == 0) {
        stop_timer_.cancel();
        going_away_.clear();
    }
}

void Server::accept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
        if (stopped_) return;
        if (!ec) {
            accept_delay_ = std::chrono::milliseconds{0};
            accepted(std::move(socket));
            accept();
            return;
        }
        // Out of descriptors (or memory) the same connection fails again at once: wait instead of
        // spinning, longer while it goes on, until connections close and free some.
        if (accept_delay_.count() == 0) log_line("accept failed: " + ec.message() + "; retrying");
        accept_delay_ = accept_delay_.count() == 0 ? FIRST_ACCEPT_DELAY : std::min(accept_delay_ * 2, MAX_ACCEPT_DELAY);
        accept_retry_.expires_after(accept_delay_);
        accept_retry_.async_wait([this](beast::error_code ec) {
            if (ec || stopped_) return;
            accept();
        });
    });
}

}  // namespace signaling
