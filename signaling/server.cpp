#include "server.hpp"

#include <deque>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

namespace signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// The HTTP upgrade request carries no body; its header is small.
constexpr std::size_t MAX_UPGRADE_HEADER_BYTES = 8 * 1024;

// The message kinds a client may address to another peer; anything else is dropped.
bool is_relayed_type(std::string_view type) {
    return type == "offer" || type == "answer" || type == "candidate";
}

// A room id is the URL path after its slash, printable ASCII without blanks, so that it can be
// logged as it is.
std::optional<std::string> room_from_target(std::string_view target, std::size_t max_bytes) {
    if (auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
    if (target.size() < 2 || target.front() != '/') return std::nullopt;
    target.remove_prefix(1);
    if (target.size() > max_bytes) return std::nullopt;
    for (char c : target) {
        if (c <= ' ' || c > '~') return std::nullopt;
    }
    return std::string(target);
}

std::string new_peer_id() {
    static boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

void log_line(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

// One client connection: the HTTP upgrade, then the websocket with its outgoing queue.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {}

    const std::string& id() const { return id_; }
    const std::string& room() const { return room_; }
    bool joined() const { return joined_; }

    void start() {
        parser_.emplace();
        parser_->header_limit(MAX_UPGRADE_HEADER_BYTES);
        parser_->body_limit(0);
        stream_.expires_after(server_.limits_.handshake_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
    }

    // Queues one text message. A connection that lets too much pile up is dropped, so one slow
    // reader never holds the server's memory hostage.
    void send(std::shared_ptr<const std::string> message) {
        if (closing_ || !ws_) return;
        pending_bytes_ += message->size();
        if (pending_bytes_ > server_.limits_.max_pending_bytes) {
            log_line("peer " + id_ + " dropped: " + std::to_string(pending_bytes_) + " bytes unread");
            abort();
            return;
        }
        outbox_.push_back(std::move(message));
        if (outbox_.size() == 1) write_next();
    }

    // Ends the connection at once, and with it the session's place in its room.
    void abort() {
        if (closing_) return;
        closing_ = true;
        beast::error_code ignored;
        if (ws_) {
            beast::get_lowest_layer(*ws_).socket().close(ignored);
        } else {
            stream_.socket().close(ignored);
        }
        server_.leave(*this);
    }

private:
    void on_request(beast::error_code ec) {
        if (ec || closing_) return;
        http::request<http::empty_body> request = parser_->release();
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
        id_ = new_peer_id();
        // Joined from here on, so that being dropped while announced still leaves the room.
        joined_ = true;
        if (!server_.join(shared_from_this())) {
            joined_ = false;
            closing_ = true;
            ws_->async_close(websocket::close_reason(websocket::close_code::try_again_later, "room full"),
                             [self = shared_from_this()](beast::error_code) {});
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
            // Closed by the client, timed out, or a message over the limit: the peer has left.
            closing_ = true;
            server_.leave(*this);
            return;
        }
        if (ws_->got_text()) {
            server_.relay(*this, beast::buffers_to_string(read_buffer_.data()));
        }
        read_buffer_.consume(read_buffer_.size());
        if (!closing_) read();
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

    beast::tcp_stream stream_;
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    Server& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer read_buffer_;
    std::deque<std::shared_ptr<const std::string>> outbox_;
    std::size_t pending_bytes_ = 0;
    std::string id_;
    std::string room_;
    bool joined_ = false;
    bool closing_ = false;
};

Server::Server(asio::io_context& io, const tcp::endpoint& endpoint, Limits limits)
    : io_(io), acceptor_(io), limits_(limits) {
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
    // Aborting a session changes the rooms, so walk the list of every connection instead.
    auto sessions = std::move(sessions_);
    for (auto& weak : sessions) {
        if (auto session = weak.lock()) session->abort();
    }
    rooms_.clear();
}

void Server::accept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
        if (stopped_) return;
        if (!ec) {
            std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
            auto session = std::make_shared<Session>(std::move(socket), *this);
            sessions_.push_back(session);
            session->start();
        }
        accept();
    });
}

bool Server::join(const std::shared_ptr<Session>& session) {
    if (stopped_) return false;
    auto room_it = rooms_.find(session->room());
    if (room_it != rooms_.end() && room_it->second.size() >= limits_.max_peers_per_room) {
        log_line("peer refused: room " + session->room() + " is full");
        return false;
    }
    const std::string id = session->id();
    Room& room = rooms_[session->room()];
    // Snapshot first: sending may drop a slow peer, which changes the room.
    std::vector<std::shared_ptr<Session>> others;
    for (auto& [other_id, other] : room) others.push_back(other);
    room.emplace(id, session);
    log_line("peer " + id + " joined room " + session->room() + " (" + std::to_string(room.size()) + " peers)");

    session->send(std::make_shared<const std::string>(json{{"type", "welcome"}, {"id", id}}.dump()));
    // Only the peers already present hear of the newcomer, so each pair has exactly one offerer.
    auto joined = std::make_shared<const std::string>(json{{"type", "peer_joined"}, {"id", id}}.dump());
    for (auto& other : others) other->send(joined);
    return true;
}

void Server::leave(Session& session) {
    if (!session.joined()) return;
    auto room_it = rooms_.find(session.room());
    if (room_it == rooms_.end()) return;
    Room& room = room_it->second;
    auto it = room.find(session.id());
    if (it == room.end() || it->second.get() != &session) return;
    // Keep the session alive until this call returns: the room's entry may be its last owner.
    std::shared_ptr<Session> keep = std::move(it->second);
    room.erase(it);
    log_line("peer " + session.id() + " left room " + session.room() + " (" + std::to_string(room.size()) + " peers)");
    if (room.empty()) {
        rooms_.erase(room_it);
        return;
    }
    auto left = std::make_shared<const std::string>(json{{"type", "peer_left"}, {"id", session.id()}}.dump());
    // Sending may drop a slow peer, which changes the room: notify a snapshot of it.
    std::vector<std::shared_ptr<Session>> others;
    for (auto& [id, other] : room) others.push_back(other);
    for (auto& other : others) other->send(left);
}

void Server::relay(Session& from, const std::string& text) {
    json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return;
    auto type = message.find("type");
    auto to = message.find("to");
    if (type == message.end() || !type->is_string() || !is_relayed_type(type->get_ref<const std::string&>())) return;
    if (to == message.end() || !to->is_string()) return;
    const std::string target = to->get<std::string>();
    if (target == from.id()) return;
    auto room_it = rooms_.find(from.room());
    if (room_it == rooms_.end()) return;
    auto peer = room_it->second.find(target);
    if (peer == room_it->second.end()) return;
    // The receiver learns the sender from the server alone: whatever "from" the client wrote is replaced.
    message.erase("to");
    message["from"] = from.id();
    peer->second->send(std::make_shared<const std::string>(message.dump()));
}

}  // namespace signaling
