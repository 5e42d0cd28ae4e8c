#include "server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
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

// The message kinds a client may address to another peer; anything else is dropped. A host says
// "declined" of an offer that it does not take; it counts with offers and answers.
bool is_relayed_type(std::string_view type) {
    return type == "offer" || type == "answer" || type == "declined" || type == "candidate";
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

// A connection past the cap is answered at once and closed; this many may be in that state at a
// time, and any more are closed without an answer.
constexpr std::size_t MAX_REFUSING = 64;
constexpr std::chrono::milliseconds REFUSAL_TIMEOUT{2'000};
// Refusals of one address's connections past its cap are logged at most this often.
constexpr std::chrono::seconds ADDRESS_REFUSAL_LOG_PERIOD{10};
// Waits after a failed accept: the first, and the longest while it keeps failing.
constexpr std::chrono::milliseconds FIRST_ACCEPT_DELAY{20};
constexpr std::chrono::milliseconds MAX_ACCEPT_DELAY{1'000};
// The cap's default, and how many descriptors of its own the server keeps out of it.
constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 1024;

// A peer's id is derived from the secret the server gives it, so the server can check a resumed
// id without remembering anything, even across its own restarts: whoever holds the secret owns
// the id, and the id (which every peer of the room sees) does not reveal the secret.
constexpr std::size_t SECRET_BYTES = 32;
const boost::uuids::uuid PEER_ID_NAMESPACE = boost::uuids::string_generator{}("6f1d2c3e-5a4b-4c8d-9e0f-7a6b5c4d3e2f");

std::string new_secret() {
    static boost::uuids::random_generator generate;  // the system's cryptographic source
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    while (text.size() < 2 * SECRET_BYTES) {
        const boost::uuids::uuid chunk = generate();
        for (auto byte : chunk) {
            if (text.size() == 2 * SECRET_BYTES) break;
            text.push_back(DIGITS[byte >> 4]);
            text.push_back(DIGITS[byte & 0xF]);
        }
    }
    return text;
}

bool is_secret(std::string_view text) {
    return text.size() == 2 * SECRET_BYTES &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string peer_id_of(const std::string& secret) {
    boost::uuids::name_generator_sha1 derive(PEER_ID_NAMESPACE);
    return boost::uuids::to_string(derive(secret));
}

// A peer id as the server writes it: a UUID in its lower-case hyphenated form.
bool is_peer_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Keeps a rate as the time at which its allowance is whole again (a token bucket): `per_second`
// on average, `burst` at once after a quiet spell.
struct Allowance {
    std::chrono::steady_clock::time_point full_at{};

    // Takes `amount` at `now`; false (and nothing taken) past the rate.
    bool take(std::chrono::steady_clock::time_point now, double amount, double per_second, double burst) {
        using Seconds = std::chrono::duration<double>;
        const auto start = std::max(full_at, now);
        const auto after = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(amount / per_second));
        if (after - now > Seconds(burst / per_second)) return false;
        full_at = after;
        return true;
    }
};

// What one peer may have relayed to one other, by kind: real set-up needs an offer or an answer of
// a few kilobytes per connection (and a connection started over now and then), and a handful of
// ICE candidates of well under a kilobyte each. Past a bound the message is dropped: the sender's
// loss, never the receiver's.
struct RelayBound {
    std::size_t max_bytes;  // the whole message as sent
    double per_second;
    double burst;
};
constexpr RelayBound DESCRIPTION_BOUND{16 * 1024, 0.2, 4};
constexpr RelayBound CANDIDATE_BOUND{1024, 10, 64};
// Nothing larger is relayed.
constexpr std::size_t MAX_RELAYED_BYTES = std::max(DESCRIPTION_BOUND.max_bytes, CANDIDATE_BOUND.max_bytes);

// Everything one connection sends, counted before the server reads into it: far above what a host
// sends while it sets up connections with a whole room at once. Past it the connection is closed
// (1008), so that no connection can keep the server busy reading what it will drop anyway.
constexpr double FRAMES_PER_SECOND = 100;
constexpr double FRAME_BURST = 1'000;
constexpr double BYTES_PER_SECOND = 64 * 1024;
constexpr double BYTE_BURST = 1024 * 1024;

// A websocket close frame with `code` and `reason` as the server sends it: unmasked, the payload
// small enough for the one-byte length.
std::string close_frame(std::uint16_t code, std::string_view reason) {
    constexpr std::size_t MAX_REASON_BYTES = 123;  // the payload of a control frame is at most 125 bytes
    reason = reason.substr(0, MAX_REASON_BYTES);
    std::string frame;
    frame.push_back(char(0x88));  // the final frame, opcode close
    frame.push_back(char(2 + reason.size()));
    frame.push_back(char(code >> 8));
    frame.push_back(char(code & 0xFF));
    frame.append(reason);
    return frame;
}

// How long a connection the server has closed keeps its socket, unread, after the close frame and
// the end of what the server sends (FIN): time for the frame to reach the peer, resent if a
// packet is lost, before closing the socket resets the connection (the peer's unread bytes are
// still in it) and a reset could destroy the frame. Meanwhile the peer's bytes pile up in the
// kernel until TCP's flow control stops it, which costs the server nothing. Each such connection
// still counts against `Limits::max_connections` and its address's share of them.
constexpr std::chrono::milliseconds CLOSE_GRACE{2'000};

// A peer's TCP stream, as the websocket runs over it. When the websocket closes for a fault of the
// peer (a message over the limit, a text frame that is not UTF-8, a protocol error), it sends its
// close frame and then tears the connection down. Over a plain TCP stream that reads what the peer
// sends until it ends its side (Beast 1.74 in fact closes the socket after its first read, which
// resets a connection whose peer sent more, and a reset can destroy the close frame before the
// peer reads it). This one ends the server's sending and reads nothing; the session closes the
// socket after CLOSE_GRACE.
class PeerStream : public beast::tcp_stream {
public:
    using beast::tcp_stream::tcp_stream;
    // The websocket has sent its close frame and ended the server's sending.
    bool shut = false;
};

template <class Handler>
void async_teardown(beast::role_type, PeerStream& stream, Handler&& handler) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.shut = !ec;
    // The error the websocket itself failed with, not the shutdown's, is what the session hears.
    asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

// Addresses whose connection allowance is not whole, at most: past it, connections from new
// addresses wait until some allowances are whole again (a burst from that many machines at once).
constexpr std::size_t MAX_CONNECTION_ALLOWANCES = 65'536;

// Changes of the host roles reach the file at most this often, however fast they come.
constexpr std::chrono::milliseconds HOST_ROLES_SAVE_DELAY{1'000};

void log_line(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

std::string address_group(const asio::ip::address& address) {
    if (!address.is_v6()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::size_t default_max_connections(std::uint64_t descriptor_limit) {
    if (descriptor_limit < 4) return DEFAULT_MAX_CONNECTIONS;  // unknown: getrlimit failed
    return static_cast<std::size_t>(std::min<std::uint64_t>(DEFAULT_MAX_CONNECTIONS, descriptor_limit / 2));
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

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

void Server::accepted(tcp::socket socket) {
    auto expired = [](const std::weak_ptr<Session>& s) { return s.expired(); };
    std::erase_if(sessions_, expired);
    beast::error_code ec;
    const asio::ip::address address = socket.remote_endpoint(ec).address();
    const std::string group = address_group(address);
    const auto now = Clock::now();
    std::optional<http::status> refusal;
    std::string why;
    if (sessions_.size() >= limits_.max_connections) {
        refusal = http::status::service_unavailable;
    } else if (limits_.max_connections_per_address > 0 &&
               std::size_t(std::count_if(sessions_.begin(), sessions_.end(), [&](const std::weak_ptr<Session>& weak) {
                   const auto session = weak.lock();
                   return session && session->group() == group;
               })) >= limits_.max_connections_per_address) {
        // One machine cannot take every place: the others still get in.
        refusal = http::status::too_many_requests;
        why = "it holds " + std::to_string(limits_.max_connections_per_address) + " connections already";
    } else if (!take_connection_allowance(group, now)) {
        refusal = http::status::too_many_requests;
        why = "it opened more than " + std::to_string(limits_.connection_burst) + " connections in a row";
    }
    if (!why.empty() && now - last_address_refusal_log_ >= ADDRESS_REFUSAL_LOG_PERIOD) {
        last_address_refusal_log_ = now;
        log_line("connection from " + address.to_string() + " refused: " + why);
    }
    if (!refusal) {
        auto session = std::make_shared<Session>(std::move(socket), *this, address);
        sessions_.push_back(session);
        session->start();
        return;
    }
    std::erase_if(refusing_, expired);
    if (refusing_.size() < MAX_REFUSING) {
        // Answered once its request is read, so that the client learns why.
        auto session = std::make_shared<Session>(std::move(socket), *this, address, refusal);
        refusing_.push_back(session);
        session->start();
        return;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

bool Server::take_connection_allowance(const std::string& group, Clock::time_point now) {
    if (limits_.connection_interval.count() == 0) return true;
    // An address whose allowance is whole again is as good as one never seen: its entry goes, which
    // keeps the table as small as the addresses that were busy lately.
    if (connection_allowances_.size() >= MAX_CONNECTION_ALLOWANCES) {
        std::erase_if(connection_allowances_, [&](const auto& entry) { return entry.second <= now; });
        if (connection_allowances_.size() >= MAX_CONNECTION_ALLOWANCES) return false;
    }
    auto [it, added] = connection_allowances_.try_emplace(group, now);
    Allowance allowance{it->second};
    const double per_second = 1'000.0 / double(limits_.connection_interval.count());
    if (!allowance.take(now, 1.0, per_second, double(limits_.connection_burst))) return false;
    it->second = allowance.full_at;
    return true;
}

Server::Admission Server::join(const std::shared_ptr<Session>& session) {
    if (stopped_) return Admission::RoomFull;
    // The welcome names the holder of the room's host role. A player then learns that its host is
    // here, as it would on the host's arrival: it offers the host a connection when it has none.
    const auto welcome = [&](const std::optional<std::string>& host) {
        session->send(std::make_shared<const std::string>(json{{"type", "welcome"},
                                                               {"id", session->id()},
                                                               {"secret", session->secret()},
                                                               {"host", host ? json(*host) : json(nullptr)}}
                                                              .dump()));
        if (!host || *host == session->id() || !is_in_room(session->room(), *host)) return;
        session->send(std::make_shared<const std::string>(json{{"type", "peer_joined"}, {"id", *host}}.dump()));
    };
    auto room_it = rooms_.find(session->room());
    const bool in_place = room_it != rooms_.end() && room_it->second.contains(session->id());
    if (!in_place && room_it != rooms_.end() && room_it->second.size() >= limits_.max_peers_per_room) {
        log_line("peer refused: room " + session->room() + " is full");
        return Admission::RoomFull;
    }
    if (!in_place && room_it != rooms_.end() && limits_.max_room_players_per_address > 0 && !session->claims_host()) {
        const auto host = host_of(session->room());
        const auto players = std::count_if(room_it->second.begin(), room_it->second.end(), [&](const auto& entry) {
            return entry.second->group() == session->group() && (!host || entry.first != *host);
        });
        if (std::size_t(players) >= limits_.max_room_players_per_address) {
            log_line("peer refused: room " + session->room() + " holds " + std::to_string(players) +
                     " players from " + session->address().to_string());
            return Admission::AddressFull;
        }
    }
    if (session->claims_host() && !claim_host(session->room(), session->id())) return Admission::HostTaken;
    if (in_place) {
        // The same peer on a new connection (the old one broke, and the server may not have
        // noticed yet): it takes its own place, and the room hears nothing.
        if (auto present = room_it->second.find(session->id()); present != room_it->second.end()) {
            std::shared_ptr<Session> old = std::move(present->second);
            present->second = session;
            old->abort();
            log_line("peer " + session->id() + " resumed in room " + session->room());
            welcome(host_of(session->room()));
            return Admission::Joined;
        }
    }
    const std::string id = session->id();
    Room& room = rooms_[session->room()];
    // Snapshot first: sending may drop a slow peer, which changes the room.
    std::vector<std::shared_ptr<Session>> others;
    for (auto& [other_id, other] : room) others.push_back(other);
    room.emplace(id, session);
    log_line("peer " + id + " joined room " + session->room() + " (" + std::to_string(room.size()) + " peers)");

    // Only now: a role just claimed is held for a host that is in the room.
    const auto host = host_of(session->room());
    welcome(host);
    // A room is a star: its host meets every player, a player meets the host alone. The player of
    // each pair makes the offer, to the host it hears of, and the host answers.
    auto joined = std::make_shared<const std::string>(json{{"type", "peer_joined"}, {"id", id}}.dump());
    if (session->claims_host()) {
        // The host's arrival is told before the arrival itself, so that a player knows whom to
        // believe before any connection to the host exists.
        auto named = std::make_shared<const std::string>(json{{"type", "host"}, {"id", id}}.dump());
        for (auto& other : others) other->send(named);
        for (auto& other : others) other->send(joined);
    } else if (host) {
        for (auto& other : others)
            if (other->id() == *host) other->send(joined);
    }
    return Admission::Joined;
}

void Server::leave(Session& session) {
    // A stopping server has no rooms left to tell.
    if (stopped_ || !session.joined()) return;
    auto room_it = rooms_.find(session.room());
    if (room_it == rooms_.end()) return;
    Room& room = room_it->second;
    auto it = room.find(session.id());
    if (it == room.end() || it->second.get() != &session) return;
    // Keep the session alive until this call returns: the room's entry may be its last owner.
    std::shared_ptr<Session> keep = std::move(it->second);
    room.erase(it);
    log_line("peer " + session.id() + " left room " + session.room() + " (" + std::to_string(room.size()) + " peers)");
    const auto role = host_roles_.find(session.room());
    const bool host_left = role != host_roles_.end() && role->second.peer == session.id();
    // The role waits for its host to come back, which it does with the secret of its id.
    if (host_left) role->second.held_until = Clock::now() + limits_.host_role_hold;
    if (room.empty()) {
        rooms_.erase(room_it);
        return;
    }
    auto left = std::make_shared<const std::string>(json{{"type", "peer_left"}, {"id", session.id()}}.dump());
    // As for arrivals: the host's departure is told to every player, a player's to the host alone.
    // Sending may drop a slow peer, which changes the room: notify a snapshot of it.
    std::vector<std::shared_ptr<Session>> others;
    for (auto& [id, other] : room)
        if (host_left || (role != host_roles_.end() && id == role->second.peer)) others.push_back(other);
    for (auto& other : others) other->send(left);
}

void Server::relay(Session& from, std::string_view text) {
    json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return;
    auto type = message.find("type");
    auto to = message.find("to");
    if (type == message.end() || !type->is_string() || !is_relayed_type(type->get_ref<const std::string&>())) return;
    if (to == message.end() || !to->is_string()) return;
    const std::string target = to->get<std::string>();
    if (target == from.id()) return;
    // Between a player and its host only: what one player addresses to another goes nowhere.
    const auto host = host_of(from.room());
    if (!host || (from.id() != *host && target != *host)) return;
    auto room_it = rooms_.find(from.room());
    if (room_it == rooms_.end()) return;
    auto peer = room_it->second.find(target);
    if (peer == room_it->second.end()) return;
    if (!from.may_relay(target, type->get_ref<const std::string&>() != "candidate", text.size())) return;
    // The receiver learns the sender from the server alone: whatever "from" the client wrote is replaced.
    message.erase("to");
    message["from"] = from.id();
    peer->second->send(std::make_shared<const std::string>(message.dump()), /*relayed=*/true);
}


bool Server::is_in_room(const std::string& room, const std::string& id) const {
    auto it = rooms_.find(room);
    return it != rooms_.end() && it->second.contains(id);
}

std::optional<std::string> Server::host_of(const std::string& room) {
    auto it = host_roles_.find(room);
    if (it == host_roles_.end()) return std::nullopt;
    if (is_in_room(room, it->second.peer) || Clock::now() < it->second.held_until) return it->second.peer;
    log_line("host role of room " + room + " given up: its host " + it->second.peer + " did not come back");
    host_roles_.erase(it);
    host_roles_changed();
    return std::nullopt;
}

bool Server::claim_host(const std::string& room, const std::string& id) {
    if (stopped_) return false;
    if (auto holder = host_of(room)) {
        if (*holder != id) {
            log_line("host claim refused: room " + room + " already has a host");
            return false;
        }
    } else {
        if (!room_for_host_role()) {
            log_line("host claim refused: " + std::to_string(host_roles_.size()) + " host roles held");
            return false;
        }
        host_roles_[room] = HostRole{id, {}};
        log_line("peer " + id + " holds the host role of room " + room);
        host_roles_changed();
    }
    return true;
}

bool Server::room_for_host_role() {
    if (host_roles_.size() < limits_.max_host_roles) return true;
    const auto now = Clock::now();
    auto oldest = host_roles_.end();
    for (auto it = host_roles_.begin(); it != host_roles_.end(); ++it) {
        if (is_in_room(it->first, it->second.peer)) continue;
        if (oldest == host_roles_.end() || it->second.held_until < oldest->second.held_until) oldest = it;
    }
    if (oldest == host_roles_.end()) return false;
    if (oldest->second.held_until > now) {
        log_line("host role of room " + oldest->first + " given up early: too many host roles held");
    }
    host_roles_.erase(oldest);
    host_roles_changed();
    return true;
}

void Server::host_roles_changed() {
    if (host_roles_file_.empty() || save_pending_ || stopped_) return;
    save_pending_ = true;
    save_timer_.expires_after(HOST_ROLES_SAVE_DELAY);
    save_timer_.async_wait([this](beast::error_code ec) {
        if (ec || stopped_) return;
        save_pending_ = false;
        save_host_roles();
    });
}

namespace {

// Writes `text` into a file of its own at `file`, created or emptied, never waiting (a FIFO in
// its place would otherwise hold the server up until something reads it). A file it could not
// write whole is removed; whatever it could not open is left as it was.
std::error_code write_file(const std::filesystem::path& file, std::string_view text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    while (!ec && !text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) text.remove_prefix(static_cast<std::size_t>(n));
        else if (errno != EINTR) ec = {errno, std::generic_category()};
    }
    if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
    if (ec) ::unlink(file.c_str());
    return ec;
}

// Reads the whole of `file` if it is a regular file, never waiting (see write_file): EISDIR for a
// folder, ENXIO for anything else that is not a regular file.
std::error_code read_regular_file(const std::filesystem::path& file, std::string& text) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    struct stat st {};
    if (::fstat(fd, &st) != 0) ec = {errno, std::generic_category()};
    else if (S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::is_a_directory);
    else if (!S_ISREG(st.st_mode)) ec = std::make_error_code(std::errc::no_such_device_or_address);
    char chunk[16 * 1024];
    while (!ec) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR) ec = {errno, std::generic_category()};
    }
    ::close(fd);
    return ec;
}

// Whether a failure to write says that the path can never be written: it or a folder on the way
// is not what it must be, or not the server's to write (denied, read-only, a file system that takes
// no new files there), which only the operator can change. Anything else (a full disk or quota, a
// failing device, descriptors or memory running out) may pass.
bool never_writable(const std::error_code& ec) {
    switch (ec.value()) {
        case EACCES: case EPERM: case EROFS: case ENOTDIR: case EISDIR: case EEXIST: case ENOENT:
        case ENAMETOOLONG: case ELOOP: case ENXIO: case ENODEV:
            return ec.category() == std::generic_category() || ec.category() == std::system_category();
        default:
            return false;
    }
}

}  // namespace

void Server::save_host_roles() {
    if (host_roles_file_.empty()) return;
    const auto now = Clock::now();
    json roles = json::array();
    for (const auto& [room, role] : host_roles_) {
        if (!is_in_room(room, role.peer) && now >= role.held_until) continue;
        roles.push_back(json{{"room", room}, {"peer", role.peer}});
    }
    // Written beside the file and renamed over it, so that a crash leaves the old roles or the new.
    const std::filesystem::path partial = host_roles_file_.string() + ".partial";
    std::error_code ec;
    std::filesystem::create_directories(host_roles_file_.parent_path(), ec);
    if (!ec) ec = write_file(partial, json{{"host_roles", roles}}.dump() + '\n');
    if (!ec) {
        std::filesystem::rename(partial, host_roles_file_, ec);
        if (ec) ::unlink(partial.c_str());
    }
    if (ec) {
        if (!save_failed_) log_line("cannot keep the host roles in " + host_roles_file_.string() + ": " + ec.message());
        save_failed_ = true;
        return;
    }
    save_failed_ = false;
}

std::optional<std::string> Server::keep_host_roles_in(std::filesystem::path file) {
    // Absolute from now on: the same file however the process's working folder changes later.
    std::error_code ec;
    file = std::filesystem::absolute(file, ec);
    if (ec) return "cannot tell the working folder: " + ec.message();
    if (!file.has_filename()) return file.string() + " names a folder";
    std::string text;
    ec = read_regular_file(file, text);
    if (ec == std::errc::is_a_directory) return file.string() + " is a folder";
    if (ec == std::errc::no_such_device_or_address) return file.string() + " is not a regular file";
    // A file that is there but unread would be replaced at the first change, and its roles lost.
    // (A file where a folder of the path should be is said below.)
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return "cannot read " + file.string() + ": " + ec.message();
    const bool kept_before = !ec;

    // A trial write beside the file, so that a path that can never be written is said now, not
    // at the first change once a room depends on it. One that fails for now is tried at each change.
    const std::filesystem::path folder = file.parent_path();
    const std::filesystem::path partial = file.string() + ".partial";
    std::filesystem::create_directories(folder, ec);
    if (ec && never_writable(ec)) return "cannot create the folder " + folder.string() + ": " + ec.message();
    if (!ec) {
        ec = write_file(partial, {});
        if (!ec) ::unlink(partial.c_str());
        if (ec && never_writable(ec)) return "cannot write " + partial.string() + ": " + ec.message();
    }
    if (ec) {
        log_line("cannot keep the host roles in " + file.string() + " for now: " + ec.message() +
                 "; tried again at every change");
    }
    save_failed_ = static_cast<bool>(ec);
    host_roles_file_ = std::move(file);
    if (!kept_before) return std::nullopt;  // none kept yet

    const json data = json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto roles = data.is_object() ? data.find("host_roles") : data.end();
    if (!data.is_object() || roles == data.end() || !roles->is_array()) {
        log_line("host roles in " + host_roles_file_.string() + " ignored: not a list of roles");
        return std::nullopt;
    }
    // Every role waits a full hold from now: its host could not reach the server while it was down.
    const auto held_until = Clock::now() + limits_.host_role_hold;
    for (const json& entry : *roles) {
        if (host_roles_.size() >= limits_.max_host_roles) break;
        if (!entry.is_object()) continue;
        const auto room = entry.find("room");
        const auto peer = entry.find("peer");
        if (room == entry.end() || peer == entry.end() || !room->is_string() || !peer->is_string()) continue;
        const auto& room_id = room->get_ref<const std::string&>();
        const auto& peer_id = peer->get_ref<const std::string&>();
        if (room_from_target("/" + room_id, limits_.max_room_id_bytes) != room_id || !is_peer_id(peer_id)) continue;
        host_roles_[room_id] = HostRole{peer_id, held_until};
    }
    log_line(std::to_string(host_roles_.size()) + " host roles read from " + host_roles_file_.string());
    return std::nullopt;
}

}  // namespace signaling
