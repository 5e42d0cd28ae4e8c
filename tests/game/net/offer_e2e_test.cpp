// Offers that another implementation may send the host, end to end on 127.0.0.1: the real
// signalling server and host in processes of their own, and a bare websocket in the room that
// offers as a player would.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operated_room.hpp"
#include "raw_player.hpp"

using test_support::OperatedRoom;
using test_support::PATIENCE;
using test_support::poll_until;
using test_support::RawPlayer;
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

namespace {

// The data section of a description of our stack's in the notation of the SCTP-over-DTLS draft, as
// older stacks write it (aiortc among them), and back: the raw player's stack takes no other as a
// remote description, where a stack of the draft's takes the SCTP port from its a=sctpmap.
const std::pair<std::string, std::string> DRAFT_NOTATION[] = {
    {"UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"},
    {"a=sctp-port:5000", "a=sctpmap:5000 webrtc-datachannel 65535"},
};
std::string rewritten(std::string sdp, bool to_draft) {
    for (const auto& [ours, draft] : DRAFT_NOTATION) {
        const std::string& from = to_draft ? ours : draft;
        if (auto at = sdp.find(from); at != std::string::npos) sdp.replace(at, from.size(), to_draft ? draft : ours);
    }
    return sdp;
}

// Whether the room's host has taken its role, so that a player's welcome names it.
bool hosted(OperatedRoom& room) {
    return !room.url.empty() &&
           poll_until(PATIENCE, [&] { return room.signaling->said("holds the host role of room " + room.name); });
}

// Steps the player until the host has said who it is, and once more until it has a snapshot.
bool get_in(RawPlayer& player) {
    return poll_until(PATIENCE, [&] { return player.step() && player.snapshots() > 0; });
}

}  // namespace

// A player whose stack writes its data section in the draft's notation gets in, answered in it.
TEST(RoomOffers, APlayerOfferingInTheDraftsNotationGetsInAnsweredInIt) {
    OperatedRoom room("draft-offer-room");
    ASSERT_TRUE(hosted(room)) << "the room never had its host";
    RawPlayer player(room.port, room.name, "Ada");
    ASSERT_TRUE(player.ready()) << "the player never got into the room";
    player.offer(
        "draft-1", [](const std::string& sdp) { return rewritten(sdp, true); },
        [](const std::string& sdp) { return rewritten(sdp, false); });
    EXPECT_TRUE(get_in(player)) << "the player never got in";
    std::printf("a player offering in the draft's notation: in after %.0f ms\n", player.ms_to_get_in());
    EXPECT_EQ(player.undecodable(), 0u);
    EXPECT_EQ(player.you_are(), 1u);
    ASSERT_EQ(player.answers().size(), 1u);
    const std::string& sdp = player.answers().front();
    EXPECT_NE(sdp.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=sctpmap:5000 webrtc-datachannel 65535\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("a=sctp-port"), std::string::npos) << sdp;
}

// Two offers that share a session id, the answer to the first read only after the second went: the
// player tells the answers apart by the offers' names, which the host's answers carry back.
TEST(RoomOffers, APlayerWhoseTwoOffersShareASessionIdGetsInByTheirNames) {
    OperatedRoom room("crossing-offers-room");
    ASSERT_TRUE(hosted(room)) << "the room never had its host";
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        RawPlayer player(room.port, room.name, "Bea" + std::to_string(i));
        ASSERT_TRUE(player.ready()) << "the player never got into the room";
        std::string session;
        player.offer("first-" + std::to_string(i), [&](const std::string& sdp) {
            session = test_support::session_of(sdp);
            return sdp;
        });
        ASSERT_TRUE(poll_until(PATIENCE, [&] { return player.unread("answer") == 1; })) << "no answer to the first";
        player.offer("second-" + std::to_string(i), [&](const std::string& sdp) {
            std::string same = sdp;
            const auto at = same.find(test_support::session_of(sdp));
            return same.replace(at, test_support::session_of(sdp).size(), session);
        });
        player.keep_only_newest();
        EXPECT_TRUE(get_in(player)) << "the player never got in";
        std::printf("a player whose two offers share a session id: in after %.0f ms\n", player.ms_to_get_in());
        EXPECT_EQ(player.you_are(), 1u);
    }
    EXPECT_FALSE(room.host->said("no connection within"));
}

// An offer over a young open connection is declined, with a line in the host's log; the player
// keeps its connection and stays in the room.
TEST(RoomOffers, AnOfferOverAYoungOpenConnectionIsDeclinedAndThePlayerStaysIn) {
    OperatedRoom room("declined-offer-room");
    ASSERT_TRUE(hosted(room)) << "the room never had its host";
    RawPlayer player(room.port, room.name, "Cy");
    ASSERT_TRUE(player.ready()) << "the player never got into the room";
    player.offer("joining");
    ASSERT_TRUE(get_in(player)) << "the player never got in";

    player.offer("again");
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        player.step();
        return !player.declined().empty();
    })) << "no reply to the second offer";
    const auto& reply = player.declined().front();
    EXPECT_EQ(reply.value("offer_id", ""), "again") << reply.dump();
    EXPECT_EQ(reply.value("reason", ""), "connection open") << reply.dump();
    EXPECT_GT(reply.value("retry_after_ms", 0), 0) << reply.dump();
    EXPECT_LE(reply.value("retry_after_ms", 0), 5'000) << reply.dump();
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return room.host->said("offered over its open connection"); }));

    // It keeps the connection it has: a second's worth of snapshots more, and no second YouAre.
    const auto seen = player.snapshots();
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        player.step();
        return player.snapshots() >= seen + 20;
    }));
    EXPECT_EQ(player.you_are(), 1u);
    EXPECT_EQ(room.host->count("offered over its open connection"), 1u);
    EXPECT_FALSE(room.host->said("disconnected"));
}

// What the host cannot take it says in one line, with why.
TEST(RoomOffers, WhatTheHostCannotTakeItSaysWhy) {
    OperatedRoom room("odd-messages-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    boost::asio::io_context io;
    boost::beast::error_code ec;
    auto ws = test_support::open_websocket_from(io, "127.0.0.1", room.port, room.name, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto host = read_until(io, *ws, "peer_joined", PATIENCE);
    ASSERT_TRUE(host) << "the host never came";
    const std::string host_id = host->value("id", "");
    const auto say = [&](nlohmann::json message) {
        message["to"] = host_id;
        ws->write(boost::asio::buffer(message.dump()));
    };
    const std::string line = "candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host";

    say({{"type", "offer"}, {"sdp", 42}});
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return room.host->said("sent an unusable offer: no sdp text"); }));
    say({{"type", "offer"}, {"sdp", USABLE_OFFER}, {"offer_id", "not an id"}});
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return room.host->said("its offer_id is not 1 to 64"); }));
    say({{"type", "candidate"}, {"candidate", line}, {"mline", 99}});
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return room.host->said("an ICE candidate for m-line 99"); }));
    // Lines about candidates come a second apart at most: it is sent until its line comes.
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        say({{"type", "candidate"}, {"candidate", line}, {"mline", 0}});
        return poll_until(std::chrono::milliseconds(500),
                          [&] { return room.host->said("an ICE candidate before any offer"); });
    }));
}
