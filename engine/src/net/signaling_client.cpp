#include "signaling_client.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

namespace engine::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{3'000};
constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{5'000};
// Nothing from the server (not even the pong to our keep-alive) for this many keep-alive periods
// means the connection is gone.
constexpr int IDLE_PERIODS = 3;
// Offers and answers are a few kilobytes; the server refuses anything above 64 KiB anyway.
constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024;
// What waits to be sent while the server is out of reach. The server itself drops a connection
// with more than 1 MiB unread, so there is no use in holding more; past it new messages are
// dropped (a negotiation that loses one times out and is cleaned up).
constexpr std::size_t OUTBOX_LIMIT_BYTES = 1024 * 1024;

}  // namespace

std::optional<RoomUrl> parse_room_url(std::string_view url) {
    constexpr std::string_view SCHEME = "ws://";
    if (url.substr(0, SCHEME.size()) != SCHEME) return std::nullopt;
    url.remove_prefix(SCHEME.size());
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    RoomUrl result;
    result.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));

    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        // An IPv6 literal: "[::1]:3536".
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.host = std::string(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        result.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (result.host.empty()) return std::nullopt;
    if (has_port) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535) {
            return std::nullopt;
        }
        result.port = static_cast<std::uint16_t>(value);
    }
    return result;
}

std::chrono::milliseconds RetryPolicy::delay_after(int made) const {
    auto delay = first_delay;
    for (int i = 1; i < made && delay < max_delay; ++i) delay *= 2;
    return std::min(delay, max_delay);
}

SignalingClient::SignalingClient(asio::io_context& io, RoomUrl url, RetryPolicy retry,
                                 std::chrono::milliseconds keep_alive_interval, bool claim_host, Callbacks callbacks)
    : io_(io),
      url_(std::move(url)),
      retry_(retry),
      keep_alive_interval_(keep_alive_interval),
      claim_host_(claim_host),
      callbacks_(std::move(callbacks)),
      resolver_(io),
      retry_timer_(io),
      ping_timer_(io) {
    if (retry_.attempts < 0) retry_.attempts = 1;
}

void SignalingClient::start() { attempt(); }

void SignalingClient::attempt() {
    ++attempts_made_;
    const auto generation = ++generation_;
    ws_ = std::make_unique<WebSocket>(io_);
    resolver_.async_resolve(
        url_.host, std::to_string(url_.port),
        [this, generation](beast::error_code ec, tcp::resolver::results_type results) {
            if (done_ || generation != generation_) return;
            if (ec) return retry_or_close("cannot resolve " + url_.host + ": " + ec.message());
            auto& stream = beast::get_lowest_layer(*ws_);
            stream.expires_after(CONNECT_TIMEOUT);
            stream.async_connect(results, [this, generation](beast::error_code ec, const tcp::endpoint&) {
                if (done_ || generation != generation_) return;
                if (ec) return retry_or_close("cannot connect: " + ec.message());
                beast::get_lowest_layer(*ws_).expires_never();
                beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true));
                websocket::stream_base::timeout timeouts{};
                timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
                timeouts.idle_timeout = keep_alive_interval_ * IDLE_PERIODS;
                // Beast pings as well when the server has been quiet for half the idle time, and
                // counts any frame from the server, pongs included, as a sign of life.
                timeouts.keep_alive_pings = true;
                ws_->set_option(timeouts);
                ws_->read_message_max(MAX_MESSAGE_BYTES);
                ws_->set_option(websocket::stream_base::decorator(
                    [secret = resume_secret_, claim = claim_host_](websocket::request_type& request) {
                        if (!secret.empty())
                            request.set(beast::string_view(RESUME_HEADER.data(), RESUME_HEADER.size()), secret);
                        if (claim)
                            request.set(beast::string_view(ROLE_HEADER.data(), ROLE_HEADER.size()),
                                        beast::string_view(HOST_ROLE.data(), HOST_ROLE.size()));
                    }));
                const std::string host = url_.host + ":" + std::to_string(url_.port);
                // The server's answer, which says why it declined the upgrade, if it did.
                auto response = std::make_shared<websocket::response_type>();
                ws_->async_handshake(*response, host, url_.target, [this, generation, response](beast::error_code ec) {
                    if (done_ || generation != generation_) return;
                    if (ec == websocket::error::upgrade_declined && response->result() == beast::http::status::not_found &&
                        turned_away(Refusal::BadRoomId, "the server answered 404 (no room) for " + url_.target))
                        return;
                    // A server that is busy (429, 503) may take the next try.
                    if (ec) return retry_or_close("websocket handshake failed: " + ec.message());
                    on_open();
                });
            });
        });
}

void SignalingClient::retry_or_close(const std::string& reason, bool refused) {
    close_socket();
    if (refused) {
        if (callbacks_.on_refused) callbacks_.on_refused(reason);
    } else if (attempts_made_ == 1 && !ever_open_ && callbacks_.on_unreachable) {
        callbacks_.on_unreachable(reason);
    }
    if (done_) return;
    if (retry_.attempts > 0 && attempts_made_ >= retry_.attempts) {
        const std::string why = reason + " (after " + std::to_string(attempts_made_) + " attempts)";
        stop();
        if (callbacks_.on_closed) callbacks_.on_closed(why);
        return;
    }
    retry_timer_.expires_after(retry_.delay_after(attempts_made_));
    retry_timer_.async_wait([this](beast::error_code ec) {
        if (ec || done_) return;
        attempt();
    });
}

void SignalingClient::on_open() {
    open_ = true;
    welcomed_ = false;
    read_buffer_.consume(read_buffer_.size());
    read();
    schedule_ping();
    if (!outbox_.empty()) write_next();
}

void SignalingClient::read() {
    const auto generation = generation_;
    ws_->async_read(read_buffer_, [this, generation](beast::error_code ec, std::size_t) {
        if (done_ || generation != generation_) return;
        if (ec) {
            const auto& frame = ws_->reason();
            const bool closed = ec == websocket::error::closed;
            if (closed && !welcomed_ && frame.code == websocket::close_code::try_again_later) {
                const std::string_view why(frame.reason.data(), frame.reason.size());
                const std::string said = "the server turned this socket away: " + std::string(why);
                if (why == ROOM_FULL_REASON && turned_away(Refusal::RoomFull, said)) return;
                if (why == ADDRESS_FULL_REASON && turned_away(Refusal::AddressFull, said)) return;
            }
            const bool refused = closed && frame.code == HOST_TAKEN_CLOSE_CODE;
            return lost(refused ? "the room already has a host" : "signalling connection lost: " + ec.message(),
                        refused);
        }
        // The first message is the server's welcome: only then has this try succeeded.
        if (!welcomed_) {
            welcomed_ = true;
            ever_open_ = true;
            attempts_made_ = 0;
        }
        std::string text = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.consume(read_buffer_.size());
        if (ws_->got_text()) callbacks_.on_message(std::move(text));
        if (!done_ && generation == generation_) read();
    });
}

void SignalingClient::send(std::string message) {
    if (done_) return;
    if (outbox_bytes_ + message.size() > OUTBOX_LIMIT_BYTES) return;
    outbox_bytes_ += message.size();
    outbox_.push_back(std::move(message));
    if (open_ && !writing_) write_next();
}

void SignalingClient::write_next() {
    writing_ = true;
    const auto generation = generation_;
    ws_->text(true);
    ws_->async_write(asio::buffer(outbox_.front()), [this, generation](beast::error_code ec, std::size_t) {
        if (done_ || generation != generation_) return;
        // Sent or lost with the connection: either way it does not go again, since a second copy
        // of an offer would start its negotiation over.
        outbox_bytes_ -= outbox_.front().size();
        outbox_.pop_front();
        writing_ = false;
        if (ec) return lost("signalling connection lost: " + ec.message());
        if (!outbox_.empty()) write_next();
    });
}

void SignalingClient::schedule_ping() {
    const auto generation = generation_;
    ping_timer_.expires_after(keep_alive_interval_);
    ping_timer_.async_wait([this, generation](beast::error_code ec) {
        if (ec || done_ || generation != generation_) return;
        // One keep-alive at a time: a ping still in flight covers this period too.
        if (!pinging_) {
            pinging_ = true;
            ws_->async_ping({}, [this, generation](beast::error_code ec) {
                if (done_ || generation != generation_) return;
                pinging_ = false;
                if (ec) lost("signalling connection lost: " + ec.message());
            });
        }
        schedule_ping();
    });
}

void SignalingClient::lost(const std::string& reason, bool refused) {
    if (done_ || !open_) return;
    open_ = false;
    writing_ = false;
    pinging_ = false;
    ++generation_;  // what the old connection still has under way completes harmlessly
    ping_timer_.cancel();
    close_socket();
    // Closed before the welcome (the room is full, or its host role is another's): a failed try,
    // which the next one follows after the series' growing wait.
    if (!welcomed_) return retry_or_close(reason, refused);
    if (callbacks_.on_lost) callbacks_.on_lost(reason);
    if (done_) return;
    attempts_made_ = 0;
    retry_timer_.expires_after(retry_.first_delay);
    retry_timer_.async_wait([this](beast::error_code ec) {
        if (ec || done_) return;
        attempt();
    });
}

bool SignalingClient::turned_away(Refusal refusal, const std::string& reason) {
    if (claim_host_ || ever_open_) return false;
    stop();
    if (callbacks_.on_turned_away) callbacks_.on_turned_away(refusal, reason);
    return true;
}

void SignalingClient::close_socket() {
    if (!ws_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
}

void SignalingClient::stop() {
    if (done_) return;
    done_ = true;
    open_ = false;
    resolver_.cancel();
    retry_timer_.cancel();
    ping_timer_.cancel();
    close_socket();
}

}  // namespace engine::net::detail
