// How a connection that the server closes ends: its close frame goes first, then the end of the
// server's sending, and only after a grace the socket closes, so that the frame reaches a peer
// that reads and no byte more of the peer is read meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>

namespace signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A websocket close frame with `code` and `reason` as the server sends it: unmasked, the payload
// small enough for the one-byte length.
std::string close_frame(std::uint16_t code, std::string_view reason);

// How long a connection the server has closed keeps its socket, unread, after the close frame and
// the end of what the server sends (FIN): time for the frame to reach the peer, resent if a
// packet is lost, before closing the socket resets the connection (the peer's unread bytes are
// still in it) and a reset could destroy the frame. Meanwhile the peer's bytes pile up in the
// kernel until TCP's flow control stops it, which costs the server nothing. Each such connection
// still counts against `Limits::max_connections` and its address's share of them.
inline constexpr std::chrono::milliseconds CLOSE_GRACE{2'000};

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

}  // namespace signaling
