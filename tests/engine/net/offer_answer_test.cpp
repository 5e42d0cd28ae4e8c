// Offers and answers between the socket and peers of other WebRTC stacks, through a scripted
// signalling server on 127.0.0.1: the forms offers come in, the names they carry, the offers the
// socket declines, and what it says of what it cannot take.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "raw_webrtc_peer.hpp"
#include "scripted_peers.hpp"

using namespace engine::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::bytes_of;
using test_support::CapturedLog;
using test_support::local_settings;
using test_support::Observed;
using test_support::PATIENCE;
using test_support::poll_until;
using test_support::RawWebRtcPeer;
using test_support::ScriptedSignaling;
using test_support::SocketAndRawPeer;

namespace {

const std::string SELF = "11111111-1111-4111-8111-111111111111";
const std::string REMOTE = "22222222-2222-4222-8222-222222222222";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The data section of a description of our stack's (RFC 8841's notation over UDP) in the notation
// of the SCTP-over-DTLS draft, as older stacks write it, or over TCP.
std::string in_draft_form(const std::string& sdp) {
    return replaced(replaced(sdp, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"), "a=sctp-port:5000",
                    "a=sctpmap:5000 webrtc-datachannel 65535");
}
std::string over_tcp(const std::string& sdp) { return replaced(sdp, "UDP/DTLS/SCTP", "TCP/DTLS/SCTP"); }
std::string as_it_is(const std::string& sdp) { return sdp; }
// Back from the draft's notation: our stack takes no other as a remote description.
std::string from_draft_form(const std::string& sdp) {
    return replaced(replaced(sdp, "DTLS/SCTP 5000", "UDP/DTLS/SCTP webrtc-datachannel"),
                    "a=sctpmap:5000 webrtc-datachannel 65535", "a=sctp-port:5000");
}

// The session id of a description, from its origin line ("o=- <session id> <version> ...").
std::string session_of(const std::string& sdp) {
    const auto begin = sdp.find(' ', sdp.find("o=")) + 1;
    return sdp.substr(begin, sdp.find(' ', begin) - begin);
}

PeerSocketSettings as_a_host_answers(PeerSocketSettings settings) {
    settings.max_unadmitted_peers = 12;
    return settings;
}

// Our socket, welcomed by a scripted server into a room where it answers the offers of REMOTE, as
// the game's host does.
struct AnsweringSocket {
    AnsweringSocket() : ours(open_peer_socket(as_a_host_answers(local_settings(server.url("offers"))))) {
        welcomed = server.accept(PATIENCE);
        if (welcomed) server.say({{"type", "welcome"}, {"id", SELF}, {"secret", std::string(64, 'a')}, {"host", SELF}});
    }

    void offer(const std::string& sdp, const std::optional<std::string>& offer_id) {
        nlohmann::json message{{"type", "offer"}, {"from", REMOTE}, {"sdp", sdp}};
        if (offer_id) message["offer_id"] = *offer_id;
        server.say(message);
    }
    // The next reply of the socket to an offer of REMOTE ("answer" or "declined"), within the
    // time; candidates that come meanwhile go to `raw`.
    std::optional<nlohmann::json> reply(RawWebRtcPeer* raw = nullptr) {
        std::optional<nlohmann::json> found;
        poll_until(PATIENCE, [&] {
            for (const auto& m : server.heard(10ms)) {
                const std::string type = m.value("type", "");
                if (type == "candidate" && raw != nullptr) raw->add_candidate(m.value("mline", 0u), m.value("candidate", ""));
                if (!found && (type == "answer" || type == "declined")) found = m;
            }
            return found.has_value();
        });
        return found;
    }
    // Relays candidates between the socket and `raw` until both have the connection open.
    bool connect(RawWebRtcPeer& raw) {
        return poll_until(PATIENCE, [&] {
            for (const auto& m : server.heard(10ms))
                if (m.value("type", "") == "candidate") raw.add_candidate(m.value("mline", 0u), m.value("candidate", ""));
            for (const auto& [mline, candidate] : raw.take_candidates())
                server.say({{"type", "candidate"}, {"from", REMOTE}, {"candidate", candidate}, {"mline", mline}});
            ours.pump();
            return raw.all_open() && ours.connected() == std::set<PeerId>{*PeerId::parse(REMOTE)};
        });
    }

    ScriptedSignaling server;
    Observed ours;
    bool welcomed = false;
};

RawWebRtcPeer raw_peer() { return RawWebRtcPeer(PeerSocketSettings{}.channels, 65'535); }

}  // namespace

TEST(OfferAnswer, AnOfferIsAnsweredInItsOwnFormUnderItsOwnNameAndTheOffererGetsIn) {
    // The raw peer writes its offer in each form, and reads the answer as a stack of that form
    // does: it takes the SCTP port from wherever the form puts it.
    struct Case {
        const char* form;
        std::string (*write)(const std::string&);
        std::string (*read)(const std::string&);
        std::vector<std::string> answer_holds;
        std::vector<std::string> answer_lacks;
    };
    const Case cases[] = {
        {"RFC 8841's over UDP", as_it_is, as_it_is,
         {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n"}, {"a=sctpmap"}},
        {"RFC 8841's over TCP", over_tcp, as_it_is,
         {"m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n"}, {"UDP/DTLS/SCTP", "a=sctpmap"}},
        {"the draft's", in_draft_form, from_draft_form,
         {"m=application 9 DTLS/SCTP 5000\r\n", "a=sctpmap:5000 webrtc-datachannel 65535\r\n"},
         {"webrtc-datachannel\r\n", "a=sctp-port"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        AnsweringSocket socket;
        ASSERT_TRUE(socket.welcomed) << "the socket never came";
        auto raw = raw_peer();
        const std::string offer = c.write(raw.offer());
        socket.offer(offer, "offer-" + std::string(c.form).substr(0, 3));
        const auto answer = socket.reply(&raw);
        ASSERT_TRUE(answer && answer->value("type", "") == "answer") << "no answer";
        EXPECT_EQ(answer->value("offer_id", ""), "offer-" + std::string(c.form).substr(0, 3)) << answer->dump();
        EXPECT_EQ(answer->value("offer_session", ""), session_of(offer)) << answer->dump();
        const std::string sdp = answer->value("sdp", "");
        for (const auto& text : c.answer_holds) EXPECT_NE(sdp.find(text), std::string::npos) << text << " not in\n" << sdp;
        for (const auto& text : c.answer_lacks) EXPECT_EQ(sdp.find(text), std::string::npos) << text << " in\n" << sdp;
        raw.take_answer(c.read(sdp));
        EXPECT_TRUE(socket.connect(raw)) << "no connection";
    }
}

TEST(OfferAnswer, AnAnswerToAnOlderOfferIsToldFromTheNewestOnesByTheOffersNameThoughTheirSessionIdsAgree) {
    ScriptedSignaling server;
    // Its set-ups counted, so that the second follows the teardown of the first at once.
    auto settings = local_settings(server.url("crossing"));
    settings.max_unadmitted_peers = 4;
    Observed ours{open_peer_socket(settings)};
    ASSERT_TRUE(server.accept(PATIENCE)) << "the socket never came";
    server.say({{"type", "welcome"}, {"id", SELF}, {"secret", std::string(64, 'a')}, {"host", REMOTE}});
    const auto next_offer = [&] {
        std::optional<nlohmann::json> offer;
        poll_until(PATIENCE, [&] {
            for (const auto& m : server.heard(10ms))
                if (!offer && m.value("type", "") == "offer") offer = m;
            return offer.has_value();
        });
        return offer;
    };

    // The socket offers the peer it is introduced to, gives that set-up up when the server says the
    // peer has left, and offers afresh once the peer is back.
    server.say({{"type", "peer_joined"}, {"id", REMOTE}});
    const auto first = next_offer();
    ASSERT_TRUE(first) << "no first offer";
    server.say({{"type", "peer_left"}, {"id", REMOTE}});
    server.say({{"type", "peer_joined"}, {"id", REMOTE}});
    const auto second = next_offer();
    ASSERT_TRUE(second) << "no second offer";
    const std::string first_id = first->value("offer_id", "");
    const std::string second_id = second->value("offer_id", "");
    EXPECT_FALSE(first_id.empty()) << first->dump();
    EXPECT_NE(first_id, second_id);

    // The answer to the first offer comes only after the second offer went, and the peer gives
    // both answers the same session id (another stack may write one alike into two offers made
    // within the same second): only the offer's name tells them apart.
    auto given_up = raw_peer();
    auto raw = raw_peer();
    const std::string session = session_of(second->value("sdp", ""));
    server.say({{"type", "answer"}, {"from", REMOTE}, {"sdp", given_up.answer(first->value("sdp", ""))},
                {"offer_session", session}, {"offer_id", first_id}});
    server.say({{"type", "answer"}, {"from", REMOTE}, {"sdp", raw.answer(second->value("sdp", ""))},
                {"offer_session", session}, {"offer_id", second_id}});
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        for (const auto& m : server.heard(10ms))
            if (m.value("type", "") == "candidate") raw.add_candidate(m.value("mline", 0u), m.value("candidate", ""));
        for (const auto& [mline, candidate] : raw.take_candidates())
            server.say({{"type", "candidate"}, {"from", REMOTE}, {"candidate", candidate}, {"mline", mline}});
        ours.pump();
        return raw.all_open() && ours.connected() == std::set<PeerId>{*PeerId::parse(REMOTE)};
    })) << "the newest connection never opened";
}

TEST(OfferAnswer, AnOfferOverAYoungOpenConnectionIsDeclinedWithWhenToOfferAgainAndTheConnectionIsKept) {
    CapturedLog log;
    AnsweringSocket socket;
    ASSERT_TRUE(socket.welcomed) << "the socket never came";
    auto raw = raw_peer();
    socket.offer(raw.offer(), "first");
    const auto answer = socket.reply(&raw);
    ASSERT_TRUE(answer && answer->value("type", "") == "answer") << "no answer";
    raw.take_answer(answer->value("sdp", ""));
    ASSERT_TRUE(socket.connect(raw)) << "no connection";
    const PeerId remote = *PeerId::parse(REMOTE);

    // The peer offers again over it, naming its offer and not: the socket says no to each, why,
    // and how long until an offer would replace the connection.
    auto again = raw_peer();
    const std::string offer = again.offer();
    Clock::time_point replaceable_at;
    for (const auto& id : {std::optional<std::string>("again"), std::optional<std::string>()}) {
        SCOPED_TRACE(id.value_or("no name"));
        socket.offer(offer, id);
        const auto reply = socket.reply();
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(reply->value("type", ""), "declined") << reply->dump();
        EXPECT_EQ(reply->value("offer_id", "(none)"), id.value_or("(none)")) << reply->dump();
        EXPECT_EQ(reply->value("reason", ""), "connection open") << reply->dump();
        const auto wait = reply->value("retry_after_ms", -1);
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, 5'000);
        replaceable_at = Clock::now() + std::chrono::milliseconds(wait);
    }
    EXPECT_EQ(log.holding({"peer " + REMOTE + " offered over its open connection", "declined"}).size(), 2u);

    // The connection goes on.
    socket.ours.pump();
    EXPECT_FALSE(socket.ours.saw(remote, PeerState::Disconnected));
    EXPECT_EQ(socket.ours.socket->send(remote, 0, bytes_of("still here")), SendResult::Sent);
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return !raw.take_received(0).empty(); }));

    // Once the time said has passed, an offer is taken: the connection is then old enough to be
    // replaced.
    std::this_thread::sleep_until(replaceable_at);
    socket.offer(offer, "later");
    const auto taken = socket.reply();
    ASSERT_TRUE(taken) << "no reply";
    EXPECT_EQ(taken->value("type", ""), "answer") << taken->dump();
    EXPECT_EQ(taken->value("offer_id", ""), "later") << taken->dump();
}

TEST(OfferAnswer, AnOfferingSocketToldItsOfferWasDeclinedKeepsItsConnection) {
    CapturedLog log;
    SocketAndRawPeer pair;
    ASSERT_TRUE(pair.connect(PATIENCE)) << "no connection";
    const PeerId raw = pair.raw_peer();
    ASSERT_FALSE(pair.offer_id.empty()) << "our offer had no name";

    for (const std::string& named : {std::string("another-offer"), pair.offer_id}) {
        pair.server.say({{"type", "declined"}, {"from", pair.raw_id}, {"offer_id", named}, {"reason", "connection open"},
                         {"retry_after_ms", 3'000}});
    }
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return !log.holding({"declined our offer"}).empty(); }));
    EXPECT_EQ(log.holding({"peer " + pair.raw_id + " declined our offer: connection open"}).size(), 1u);

    pair.ours.pump();
    EXPECT_FALSE(pair.ours.saw(raw, PeerState::Disconnected));
    EXPECT_EQ(pair.ours.connected(), std::set<PeerId>{raw});
    EXPECT_EQ(pair.ours.socket->send(raw, 0, bytes_of("still here")), SendResult::Sent);
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return !pair.raw->take_received(0).empty(); }));
}

TEST(OfferAnswer, WhatTheSocketCannotTakeIsLoggedOnceWithWhyAndLeavesTheNextOfferAlone) {
    const std::string usable = raw_peer().offer();
    const auto offer = [&](const nlohmann::json& offer_id) {
        return nlohmann::json{{"type", "offer"}, {"sdp", usable}, {"offer_id", offer_id}};
    };
    const auto candidate = [](unsigned mline, std::size_t bytes) {
        const std::string line = "candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host";
        return nlohmann::json{
            {"type", "candidate"}, {"candidate", line + std::string(bytes - line.size(), 'x')}, {"mline", mline}};
    };
    const std::string longest_id = std::string(31, 'a') + "-_" + std::string(31, '9');
    struct Case {
        const char* what;
        nlohmann::json message;
        std::string logged;  // after "peer <id> sent "; empty: nothing
        std::string answer_names;  // the offer_id of the answer that comes; empty: none
    };
    const Case cases[] = {
        {"an offer whose sdp is a number", {{"type", "offer"}, {"sdp", 42}}, "an unusable offer: no sdp text", ""},
        {"an offer without sdp", {{"type", "offer"}}, "an unusable offer: no sdp text", ""},
        {"an offer_id of 65 characters", offer(std::string(65, 'a')), "an unusable offer: its offer_id is not 1 to 64", ""},
        {"an empty offer_id", offer(""), "an unusable offer: its offer_id is not 1 to 64", ""},
        {"an offer_id with a blank", offer("a b"), "an unusable offer: its offer_id is not 1 to 64", ""},
        {"an offer_id that is no text", offer(7), "an unusable offer: its offer_id is not 1 to 64", ""},
        {"an offer_id of 64 letters, digits, - and _", offer(longest_id), "", longest_id},
        {"a candidate before any offer", candidate(0, 60), "an ICE candidate before any offer", ""},
        {"a candidate for m-line 99", candidate(99, 60), "an ICE candidate for m-line 99, past the last (15)", ""},
        {"a candidate of 2 000 bytes", candidate(0, 2'000), "an ICE candidate of 2000 bytes, over 1024", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        AnsweringSocket socket;
        ASSERT_TRUE(socket.welcomed) << "the socket never came";
        nlohmann::json message = c.message;
        message["from"] = REMOTE;
        socket.server.say(message);
        // Else an offer after it: the socket answers in the order offered, so the first answer
        // tells whether the message got one.
        if (c.answer_names.empty()) socket.offer(usable, "after");
        const auto answer = socket.reply();
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->value("offer_id", ""), c.answer_names.empty() ? "after" : c.answer_names);
        const std::string said = "peer " + REMOTE + " sent ";
        EXPECT_EQ(log.holding({said}).size(), c.logged.empty() ? 0u : 1u);
        if (!c.logged.empty()) EXPECT_EQ(log.holding({said + c.logged}).size(), 1u);
    }
}
