// A peer's connection, from its HTTP upgrade to its end: the upgrade request (answered with a
// refusal for a connection past a cap), the websocket with its queue of outgoing messages, the
// bounds on what the peer sends, and the ways it closes. The server decides which connections it
// takes and what each may join, and relays between them (connection_bounds.cpp, rooms.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "allowance.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "peer_stream.hpp"
#include "relay_bounds.hpp"
#include "server.hpp"

namespace signaling {

namespace http = beast::http;
namespace websocket = beast::websocket;

// The HTTP upgrade request carries no body; its header is small.
inline constexpr std::size_t MAX_UPGRADE_HEADER_BYTES = 8 * 1024;
// A connection past a cap has this long to send its request and take its refusal.
inline constexpr std::chrono::milliseconds REFUSAL_TIMEOUT{2'000};

// One client connection: the HTTP upgrade, then the websocket with its outgoing queue.
class Session : public std::enable_shared_from_this<Session> {
public:
    // With a refusal, the upgrade request is answered with that status and the connection closed.
    Session(tcp::socket socket, Server& server, asio::ip::address address,
            std::optional<http::status> refusal = std::nullopt)
        : stream_(std::move(socket)),
          linger_(stream_.get_executor()),
          server_(server),
          address_(std::move(address)),
          group_(address_group(address_)),
          refusal_(refusal) {}

    const asio::ip::address& address() const { return address_; }
    // The machine it comes from, as the bounds per address count it.
    const std::string& group() const { return group_; }

    const std::string& id() const { return id_; }
    const std::string& room() const { return room_; }
    const std::string& secret() const { return secret_; }
    bool joined() const { return joined_; }
    bool claims_host() const { return claims_host_; }

    void start() {
        parser_.emplace();
        parser_->header_limit(MAX_UPGRADE_HEADER_BYTES);
        parser_->body_limit(0);
        stream_.expires_after(refusal_ ? REFUSAL_TIMEOUT : server_.limits_.handshake_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
    }

    // Queues one text message. A connection that lets too much pile up is dropped, so one slow
    // reader never holds the server's memory hostage; but what other peers address to it (`relayed`)
    // is dropped instead past a lower bound, so that nobody can have it dropped by flooding it.
    void send(std::shared_ptr<const std::string> message, bool relayed = false) {
        if (closing_ || !ws_) return;
        if (relayed && pending_bytes_ + message->size() > server_.limits_.max_pending_relayed_bytes) return;
        pending_bytes_ += message->size();
        if (pending_bytes_ > server_.limits_.max_pending_bytes) {
            log_line("peer " + id_ + " dropped: " + std::to_string(pending_bytes_) + " bytes unread");
            abort();
            return;
        }
        outbox_.push_back(std::move(message));
        if (outbox_.size() == 1) write_next();
    }

    // Closes the websocket as "going away" (the server is stopping): the peer takes it as a lost
    // connection. Tells the server once it is closed.
    void go_away() {
        if (closing_) {
            // Closed already, or waiting out its grace, which a stopping server does not wait for.
            drop();
            server_.gone_away();
            return;
        }
        if (!ws_ || !joined_) {
            // Still in its handshake: nothing to say goodbye to.
            drop();
            server_.gone_away();
            return;
        }
        closing_ = true;
        ws_->async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(*self->ws_).socket().close(ignored);
            self->server_.gone_away();
        });
    }

    // Closes the socket at once, without leaving the room (the server is stopping, and the rooms
    // with it).
    void drop() {
        closing_ = true;
        beast::error_code ignored;
        linger_.cancel();
        lingering_.close(ignored);
        if (ws_) {
            beast::get_lowest_layer(*ws_).socket().close(ignored);
        } else {
            stream_.socket().close(ignored);
        }
    }

    // Ends the connection at once, and with it the session's place in its room.
    void abort() {
        if (closing_) return;
        drop();
        server_.leave(*this);
    }

    // Whether one more message of `bytes` to `to`, a session description or else a candidate, is
    // within what this peer may have relayed to that one.
    bool may_relay(const std::string& to, bool description, std::size_t bytes) {
        const RelayBound& bound = description ? DESCRIPTION_BOUND : CANDIDATE_BOUND;
        if (bytes > bound.max_bytes) return false;
        // Entries for peers long gone are forgotten once they could outnumber a full room.
        if (relayed_to_.size() > 2 * server_.limits_.max_peers_per_room) {
            std::erase_if(relayed_to_, [&](const auto& entry) { return !server_.is_in_room(room_, entry.first); });
        }
        auto& allowances = relayed_to_[to];
        Allowance& allowance = description ? allowances.first : allowances.second;
        return allowance.take(Server::Clock::now(), 1.0, bound.per_second, bound.burst);
    }

private:
    void on_request(beast::error_code ec) {
        if (ec || closing_) return;
        http::request<http::empty_body> request = parser_->release();
        if (refusal_) {
            refuse(*refusal_, request);
            return;
        }
        if (!websocket::is_upgrade(request)) {
            refuse(http::status::bad_request, request);
            return;
        }
        const auto target = request.target();
        auto room = room_from_target({target.data(), target.size()}, server_.limits_.max_room_id_bytes);
        if (!room) {
            refuse(http::status::not_found, request);
            return;
        }
        room_ = std::move(*room);
        if (auto resume = request.find(RESUME_HEADER); resume != request.end()) {
            const auto value = resume->value();
            if (is_secret({value.data(), value.size()})) secret_.assign(value.data(), value.size());
        }
        if (secret_.empty()) secret_ = new_secret();
        id_ = peer_id_of(secret_);
        if (auto role = request.find(ROLE_HEADER); role != request.end() && role->value() == HOST_ROLE) {
            claims_host_ = true;
        }

        ws_.emplace(std::move(stream_));
        beast::get_lowest_layer(*ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = server_.limits_.handshake_timeout;
        timeouts.idle_timeout = server_.limits_.idle_timeout;
        timeouts.keep_alive_pings = true;
        ws_->set_option(timeouts);
        ws_->read_message_max(server_.limits_.max_message_bytes);
        ws_->async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void refuse(http::status status, const http::request<http::empty_body>& request) {
        auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::content_type, "text/plain");
        response->body() = std::string(http::obsolete_reason(status)) + "\n";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    void on_accept(beast::error_code ec) {
        if (ec || closing_) return;
        // Joined from here on, so that being dropped while announced still leaves the room.
        joined_ = true;
        const Server::Admission admission = server_.join(shared_from_this());
        if (admission != Server::Admission::Joined) {
            joined_ = false;
            closing_ = true;
            // Closed before any welcome, with a code that tells the socket why.
            // Nothing else is queued yet, so the frame goes at once.
            if (admission == Server::Admission::HostTaken) {
                close_unread(HOST_TAKEN_CLOSE_CODE, "the room already has a host");
            } else {
                close_unread(websocket::close_code::try_again_later,
                             admission == Server::Admission::AddressFull ? ADDRESS_FULL_REASON : ROOM_FULL_REASON);
            }
            return;
        }
        read();
    }

    void read() {
        ws_->async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            // Closed by the client, timed out, or failed for a fault of the peer: it has left.
            closing_ = true;
            server_.leave(*this);
            // A fault: the websocket has sent its close frame and ended the server's sending (see
            // PeerStream). A close the peer started needs no grace: it sends nothing after it.
            if (beast::get_lowest_layer(*ws_).shut && ec != websocket::error::closed) linger();
            return;
        }
        const std::size_t size = read_buffer_.size();
        const auto now = Server::Clock::now();
        if (!frames_.take(now, 1.0, FRAMES_PER_SECOND, FRAME_BURST) ||
            !bytes_.take(now, double(size), BYTES_PER_SECOND, BYTE_BURST)) {
            log_line("peer " + id_ + " closed: it sent more than " + std::to_string(int(FRAMES_PER_SECOND)) +
                     " messages or " + std::to_string(int(BYTES_PER_SECOND)) + " bytes a second");
            close_unread(websocket::close_code::policy_error, "too much sent");
            return;
        }
        // Nothing larger can be relayed: it is dropped without being read into.
        if (ws_->got_text() && size <= MAX_RELAYED_BYTES) {
            const auto data = read_buffer_.data();
            server_.relay(*this, std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        read_buffer_.consume(read_buffer_.size());
        if (!closing_) read();
    }

    // Ends the connection without reading another byte of it, saying why if the close frame can
    // go at once. A polite close would read (and drop) whatever the peer goes on sending until the
    // close handshake times out, which keeps the server busy for a peer it has given up on. The
    // peer sees the close frame and then the end of the connection, or a reset when the frame
    // could not go.
    void close_unread(std::uint16_t code, std::string_view reason) {
        closing_ = true;
        server_.leave(*this);
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        const std::string frame = close_frame(code, reason);
        beast::error_code ec;
        std::size_t written = 0;
        // Only between frames: a frame of the outbox that is under way must not be broken into.
        if (outbox_.empty()) {
            socket.non_blocking(true, ec);
            if (!ec) written = socket.write_some(asio::buffer(frame), ec);
        }
        if (written == frame.size()) socket.shutdown(tcp::socket::shutdown_send, ec);
        if (written < frame.size() || ec) {
            // With the peer's unread bytes in the socket, closing it resets the connection: the
            // kernel drops them, and whatever else the peer sends, without the server reading any.
            socket.close(ec);
            return;
        }
        linger();
    }

    // Keeps the socket, whose sending has ended, open and unread for CLOSE_GRACE, then closes it.
    // Out of the websocket's hands: nothing of it touches the socket again.
    void linger() {
        lingering_ = beast::get_lowest_layer(*ws_).release_socket();
        linger_.expires_after(CLOSE_GRACE);
        linger_.async_wait([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            self->lingering_.close(ignored);
        });
    }

    void write_next() {
        ws_->text(true);
        ws_->async_write(asio::buffer(*outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_write(ec);
        });
    }

    void on_write(beast::error_code ec) {
        if (ec) {
            abort();
            return;
        }
        pending_bytes_ -= outbox_.front()->size();
        outbox_.pop_front();
        if (!outbox_.empty() && !closing_) write_next();
    }

    PeerStream stream_;
    std::optional<websocket::stream<PeerStream>> ws_;
    // A closed connection's socket while it waits out CLOSE_GRACE.
    tcp::socket lingering_{stream_.get_executor()};
    asio::steady_timer linger_;
    Server& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer read_buffer_;
    std::deque<std::shared_ptr<const std::string>> outbox_;
    std::size_t pending_bytes_ = 0;
    std::string id_;
    std::string secret_;
    std::string room_;
    bool joined_ = false;
    bool closing_ = false;
    bool claims_host_ = false;
    const asio::ip::address address_;
    const std::string group_;
    const std::optional<http::status> refusal_;
    // What it sent, against FRAMES_PER_SECOND and BYTES_PER_SECOND.
    Allowance frames_;
    Allowance bytes_;
    // What it had relayed to each peer: descriptions, candidates.
    std::unordered_map<std::string, std::pair<Allowance, Allowance>> relayed_to_;
};

}  // namespace signaling
