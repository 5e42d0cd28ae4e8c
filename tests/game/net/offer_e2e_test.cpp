// Offers that another implementation may send the host, end to end on 127.0.0.1: the real
// signalling server and host in processes of their own, and a bare websocket in the room that
// offers as a player would.
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operated_room.hpp"

using test_support::OperatedRoom;
using test_support::PATIENCE;
using test_support::poll_until;
using test_support::read_until;
using test_support::Websocket;

namespace {

// A usable offer, as a peer of ours makes it (it never leads to a connection: no candidates).
const std::string USABLE_OFFER =
    "v=0\r\no=- 4435901092286446303 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
    "a=group:BUNDLE application0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\na=ice-ufrag:HFho565UxY6+w2D70TNNPwfitnPJlpoP\r\na=ice-pwd:Nw5429qbDb9O/HO5KVIc1OlF2k7+8XyL\r\n"
    "a=mid:application0\r\na=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 94:F4:86:30:38:7E:93:5C:D9:20:58:3B:C7:3F:95:67:6C:A8:E2:84:8D:FD:1C:9C:5B:0A:94:1E:C2:D0:30:72\r\n"
    "a=max-message-size:65535\r\n";

}  // namespace

// An offer that would set nothing up gets no answer and one line in the host's log, whatever
// GStreamer thinks of it; and the peer may offer again.
TEST(RoomOffers, AnOfferThatSetsNothingUpIsNotAnsweredAndTheHostSaysSoOnce) {
    OperatedRoom room("odd-offers-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    boost::asio::io_context io;
    boost::beast::error_code ec;
    auto ws = test_support::open_websocket_from(io, "127.0.0.1", room.port, room.name, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The server introduces the host to the player once both are in the room.
    const auto host = read_until(io, *ws, "peer_joined", PATIENCE);
    ASSERT_TRUE(host) << "the host never came";
    const std::string host_id = host->value("id", "");

    const std::vector<std::string> unusable{
        "",
        "not a session description at all",
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\na=fingerprint:sha-256 00:11\r\n",
    };
    for (std::size_t i = 0; i < unusable.size(); ++i) {
        SCOPED_TRACE(i);
        ws->write(boost::asio::buffer(nlohmann::json{{"type", "offer"}, {"to", host_id}, {"sdp", unusable[i]}}.dump()));
        EXPECT_TRUE(poll_until(PATIENCE, [&] { return room.host->count("unusable offer") >= i + 1; }))
            << "no line for offer " << i;
    }
    ws->write(boost::asio::buffer(nlohmann::json{{"type", "offer"}, {"to", host_id}, {"sdp", USABLE_OFFER}}.dump()));
    // The host answers in the order offered: the first answer must be the usable offer's.
    const auto answer = read_until(io, *ws, "answer", PATIENCE);
    ASSERT_TRUE(answer) << "the usable offer got no answer";
    const std::string sdp = answer->value("sdp", "");
    EXPECT_NE(sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos)
        << "an answer to an unusable offer: " << sdp;

    EXPECT_EQ(room.host->count("unusable offer"), unusable.size());
    for (const std::string& line : room.host->lines) {
        EXPECT_EQ(line.find("GStreamer"), std::string::npos) << line;
        EXPECT_EQ(line.find("CRITICAL"), std::string::npos) << line;
    }
}
