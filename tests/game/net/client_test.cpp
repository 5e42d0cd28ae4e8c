// The client's connection, its handling of every host message and the remote avatars, on a
// scripted socket in a windowless app.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "client_harness.hpp"
#include "world/hat_model.hpp"
#include "net/handover.hpp"
#include "world/world_layout.hpp"

using namespace std::chrono_literals;
using test_support::ClientHarness;
using test_support::client_peer;
using test_support::the_host;
namespace cm = net::client_message;
namespace sm = net::server_message;

namespace {

// Flattens the history for comparison: a system line becomes "system: Ola joined", a player's line
// "Ola: one". The sender id is dropped, so a test that cares about it has to look at the line
// itself.
std::vector<std::string> chat_texts(ClientHarness& h) {
    std::vector<std::string> out;
    for (const auto& line : h.res<ChatHistory>()->lines) {
        if (const auto* s = std::get_if<ChatLine::System>(&line.line)) out.push_back("system: " + s->text);
        if (const auto* p = std::get_if<ChatLine::Player>(&line.line)) out.push_back(p->sender_name + ": " + p->text);
    }
    return out;
}

// Throws when the player has no avatar, which fails the test at the lookup.
engine::Entity avatar_of(ClientHarness& h, std::uint64_t id) { return h.res<net::RemotePlayers>()->avatars.at(id); }

// The entity must have a Transform, as the pointer is not checked. The result refers to the
// world's own component, so a test that compares before and after has to keep a copy.
const engine::Transform& transform_of(ClientHarness& h, engine::Entity e) { return *h.world().get<engine::Transform>(e); }

// Walks the tree with a stack, so the last child of a node is visited first and the order is not
// that of spawning. The root is left out even if marked. Each marked part counts once, because the
// shells under the parts carry no marker.
std::vector<engine::Entity> descendants_with_hat(ClientHarness& h, engine::Entity root) {
    std::vector<engine::Entity> out;
    std::vector<engine::Entity> pending{root};
    while (!pending.empty()) {
        engine::Entity e = pending.back();
        pending.pop_back();
        if (e != root && h.world().get<HatMarker>(e)) out.push_back(e);
        if (const auto* kids = h.world().get<engine::Children>(e))
            pending.insert(pending.end(), kids->entities.begin(), kids->entities.end());
    }
    return out;
}

// Follows the part's material handle into the asset store and drops alpha. Handle and material
// must exist; callers check the number of parts first.
glm::vec3 hat_colour(ClientHarness& h, engine::Entity part) {
    const auto* handle = h.world().get<engine::MeshMaterial3d>(part);
    const auto* material = h.res<engine::Assets<engine::StandardMaterial>>()->get(handle->material);
    return glm::vec3(material->base_color.to_srgba());
}

// Which hat an avatar wears, told by the squash of its crown: a beanie's 0.6, a cap's 0.45, none
// on a top hat.
std::optional<HatKind> worn_hat(ClientHarness& h, engine::Entity root) {
    // Anything but two parts gives no answer, so a bare head and an old hat left under a new one
    // (four parts) both differ from every kind.
    const auto parts = descendants_with_hat(h, root);
    if (parts.size() != 2) return std::nullopt;
    for (auto p : parts) {
        // The exact comparison works because the scale is a stored constant, not a computed value;
        // changing a crown's squash means changing it here too.
        if (transform_of(h, p).scale.y == 0.6f) return HatKind::Beanie;
        if (transform_of(h, p).scale.y == 0.45f) return HatKind::BaseballCap;
    }
    // Reached by elimination: two parts, neither with a known squash.
    return HatKind::TopHat;
}

// Returns a count and not a yes or no, so that a second flower with the same id is noticed.
std::size_t flower_entities(ClientHarness& h, std::uint32_t id) {
    std::size_t n = 0;
    for (engine::Entity e : h.world().alive_entities())
        if (const auto* f = h.world().get<FlowerId>(e); f && f->value == id) ++n;
    return n;
}

// The model the avatar builder makes needs only its scene handle here; the anchor is what hats use.
void give_avatar_models(ClientHarness& h) { h.world().insert_resource(QuibbitModelAssets{}); }

}  // namespace

// ---- connection ----

TEST(ClientConnection, NoTargetOpensNothingAndNeverTimesOut) {
    ClientHarness::Options o;
    o.url = std::nullopt;
    ClientHarness h(o);
    h.request(AppState::Connecting);
    // Eight frames of a second each go well past the five seconds after which an attempt with a
    // socket fails; without a socket that time does not run.
    h.set_step(1s);
    h.frame(8);
    EXPECT_EQ(h.sockets_opened(), 0);
    EXPECT_FALSE(h.connected());
    EXPECT_EQ(h.state(), AppState::Connecting);
    EXPECT_FALSE(h.res<net::ConnectionError>()->message);
}

TEST(ClientConnection, OpensTheRoomUrlAndSendsOneHelloAfterTheHostAnnounces) {
    ClientHarness h;
    h.request(AppState::Connecting);
    // The socket is opened on entering Connecting, which the single frame inside request() already
    // covers.
    ASSERT_TRUE(h.connected());
    ASSERT_TRUE(h.socket().settings);
    EXPECT_EQ(h.socket().settings->room_url, "ws://signal.test/room-1");
    // Channel 0 is ordered with no limit on retransmits, so its messages arrive, and in order.
    // Channel 1 is unordered with zero retransmits: a lost position is not sent again, since a
    // newer one follows anyway.
    ASSERT_EQ(h.socket().settings->channels.size(), 2u);
    EXPECT_TRUE(h.socket().settings->channels[0].ordered);
    EXPECT_FALSE(h.socket().settings->channels[0].max_retransmits);
    EXPECT_FALSE(h.socket().settings->channels[1].ordered);
    EXPECT_EQ(h.socket().settings->channels[1].max_retransmits, std::optional<std::uint16_t>(0));
    // The signalling server being away never ends a visit by itself.
    EXPECT_EQ(h.socket().settings->signaling_attempts, 0);
    EXPECT_FALSE(h.socket().settings->claim_host);
    EXPECT_TRUE(h.socket().settings->host_only) << "a player connects to its host alone";

    // Frames alone must not bring out a Hello: until a host is accepted there is no one to address
    // it to.
    h.frame(3);
    EXPECT_TRUE(h.socket().take_sent().empty()) << "no Hello before the host is known";

    h.from_host(ClientHarness::announce(the_host()));
    h.frame();
    EXPECT_TRUE(h.socket().take_sent().empty()) << "the Hello leaves in the frame after the announcement";
    h.frame();
    auto sent = h.socket().take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, the_host());
    EXPECT_EQ(sent[0].channel, 0u);
    // The configured ids have become numbers: avatar 2, beanie as kind 1 and mint as colour 2. The
    // name is the session's.
    EXPECT_EQ(net::decode_client_message(sent[0].bytes),
              std::optional<net::ClientMessage>(cm::Hello{"Tess", 2, net::WireHat{1, 2}}));

    // The host announces itself again: still only one Hello on this socket.
    h.from_host(ClientHarness::announce(the_host()));
    // Several frames, so that a Hello delayed by a frame, as the first one was, would be caught
    // too.
    h.frame(3);
    EXPECT_TRUE(h.socket().take_sent().empty());
}

TEST(ClientConnection, HelloNameAndHatComeFromTheSessionAndTheConfiguration) {
    struct Case {
        const char* name;
        std::string session;
        std::optional<std::string> color;
        cm::Hello hello;
    };
    // Each row changes one input. An unknown colour drops the whole hat; the valid kind "beanie"
    // is not sent with a substitute colour.
    const Case cases[] = {
        {"session name wins", "Tess", "mint", {"Tess", 2, net::WireHat{1, 2}}},
        {"empty session name: the configured one", "", "mint", {"Configured", 2, net::WireHat{1, 2}}},
        {"unknown colour id: no hat", "Tess", "teal", {"Tess", 2, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness::Options o;
        o.session_name = c.session;
        o.config.hat_color = c.color;
        ClientHarness h(o);
        h.request(AppState::Connecting);
        h.from_host(ClientHarness::announce(the_host()));
        // One frame accepts the host and the next sends the Hello.
        h.frame(2);
        auto sent = h.sent_messages(0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], net::ClientMessage(c.hello));
    }
}

TEST(ClientConnection, FiveSilentSecondsFailTheConnection) {
    ClientHarness h;
    h.set_step(1s);
    h.request(AppState::Connecting);  // the first frame with the socket counts a second
    // The request's frame and these three make four seconds, one short of the limit. The next
    // frame reaches five and fails the attempt.
    h.frame(3);
    EXPECT_EQ(h.state(), AppState::Connecting);
    EXPECT_TRUE(h.connected());
    h.frame();
    h.frame();  // the requested state is entered in the next frame
    EXPECT_EQ(h.state(), AppState::ConnectScreen);
    EXPECT_FALSE(h.connected());
    // The timer and the Hello flag go together with the socket; left behind, they would carry five
    // spent seconds and a Hello marked as sent into the next attempt.
    EXPECT_FALSE(h.world().has_resource<net::ConnectionTimer>());
    EXPECT_FALSE(h.world().has_resource<net::HelloSent>());
    EXPECT_EQ(h.res<net::ConnectionError>()->message, std::optional<std::string>("Connection failed"));

    // A new attempt starts afresh.
    h.set_step(16ms);
    h.request(AppState::Connecting);
    // The count includes the failed attempt, so 2 means that a fresh socket was opened and the old
    // one not reused.
    EXPECT_EQ(h.sockets_opened(), 2);
    // Two frames of 16 ms at the most can have been counted here; a timer that was not reset would
    // stand at five seconds or more.
    EXPECT_LT(h.res<net::ConnectionTimer>()->elapsed, 1s);
    EXPECT_FALSE(h.res<net::HelloSent>()->sent);
}

TEST(ClientConnection, TheTimeOutWinsOverAYouAreOfTheSameFrame) {
    ClientHarness h;
    h.request(AppState::Connecting);
    h.from_host(ClientHarness::announce(the_host()));
    h.frame();
    // A single frame of five seconds uses up the whole limit, so the time-out falls due in the
    // very frame that finds YouAre in the inbox. The second frame enters the join screen.
    h.set_step(5s);
    h.from_host(sm::YouAre{4});
    h.frame(2);
    EXPECT_EQ(h.state(), AppState::ConnectScreen);
    // The id from the late YouAre must not remain, or the client would hold a player id without
    // being in a room.
    EXPECT_FALSE(h.res<net::LocalPlayerId>()->id);
}

TEST(ClientConnection, AClosedChannelSendsTheClientBackFromEitherState) {
    for (AppState where : {AppState::Connecting, AppState::InGame}) {
        SCOPED_TRACE(app_state_name(where));
        ClientHarness h;
        if (where == AppState::Connecting)
            h.request(AppState::Connecting);
        else {
            // In the room another player joins first, so that the checks for empty names and
            // avatars below have something to be cleared.
            h.enter_room(1);
            h.from_host(sm::PlayerJoined{2, "Ola", 0, std::nullopt});
            h.frame();
        }
        ASSERT_EQ(h.state(), where);
        h.socket().closed = true;
        // One frame notices the closed channel and requests the change of state, the next carries
        // it out.
        h.frame(2);
        EXPECT_EQ(h.state(), AppState::ConnectScreen);
        EXPECT_FALSE(h.connected());
        EXPECT_EQ(h.res<net::ConnectionError>()->message,
                  std::optional<std::string>("Connection lost. Please reconnect."));
        // Checked for both starting states: clearing must not depend on how far the client had
        // got.
        EXPECT_TRUE(h.res<net::RemotePlayers>()->avatars.empty());
        EXPECT_TRUE(h.res<net::RemotePlayers>()->names.empty());
        EXPECT_FALSE(h.res<net::LocalPlayerId>()->id);
    }
}

TEST(ClientConnection, LeavingTheRoomForgetsItAndTheNextRoomStartsClean) {
    ClientHarness h;
    h.enter_room(7);
    ASSERT_EQ(h.state(), AppState::InGame);
    h.from_host(sm::PlayerJoined{3, "Ola", 1, std::nullopt});
    h.from_host(sm::FlowerState{{1, 2}});
    h.frame();
    // A hat change that arrives after the avatars' last pass in this room.
    h.res<net::RemoteHatChangeQueue>()->changes.push_back({3, net::WireHat{0, 0}});
    // Set by hand, like the hat change above, so that leaving finds unread work in both places.
    // Otherwise the next room would receive a flower list and a hat meant for this one.
    h.res<PendingFlowerState>()->ids = std::vector<std::uint32_t>{1};

    h.request(AppState::HomeScreen);
    EXPECT_FALSE(h.connected());
    EXPECT_FALSE(h.world().has_resource<net::HostPeerId>());
    EXPECT_TRUE(h.res<net::RemotePlayers>()->avatars.empty());
    EXPECT_FALSE(h.res<net::LocalPlayerId>()->id);
    EXPECT_FALSE(h.res<PendingFlowerState>()->ids);
    EXPECT_TRUE(h.res<net::RemoteHatChangeQueue>()->changes.empty());
    // The target outlives the room on purpose: it is what the next attempt connects to, while
    // everything learnt from the host is dropped.
    EXPECT_EQ(h.res<net::ConnectTarget>()->url, std::optional<std::string>("ws://signal.test/room-1"));
    EXPECT_FALSE(h.world().contains(engine::Entity{}));
    // Counts over the whole world instead of the avatar map, which is already empty and could not
    // show an entity left standing.
    std::size_t scoped = 0;
    for (auto e : h.world().alive_entities())
        if (h.world().get<engine::StateScoped<AppState>>(e)) ++scoped;
    EXPECT_EQ(scoped, 0u) << "the remote avatars go with the room";
}

TEST(ClientConnection, PeersComingAndGoingLeaveTheClientInTheRoom) {
    ClientHarness h;
    h.enter_room(1);
    // Both events concern peer 4, which is not the host. A disconnect ends the visit only when it
    // names the host's id.
    h.socket().changes.push_back({client_peer(4), engine::net::PeerState::Connected});
    h.socket().changes.push_back({client_peer(4), engine::net::PeerState::Disconnected});
    h.frame(3);
    EXPECT_EQ(h.state(), AppState::InGame);
    EXPECT_TRUE(h.connected());
    EXPECT_TRUE(h.world().has_resource<net::HostPeerId>());
    EXPECT_FALSE(h.res<net::ConnectionError>()->message);
}

// When the host is gone nothing the room does reaches this client any more: its peer connection
// ended, or the signalling server names another peer as the room's host.
TEST(ClientConnection, TheHostGoingSendsTheClientBackToTheJoinScreen) {
    struct Case {
        const char* what;
        std::function<void(ClientHarness&)> lose_host;
    };
    // Each case takes away one sign of the host and leaves the rest as they are, so each must be
    // enough by itself.
    const std::vector<Case> cases{
        {"its connection ends",
         [](ClientHarness& h) {
             h.socket().changes.push_back({the_host(), engine::net::PeerState::Disconnected});
         }},
        {"the server names another host", [](ClientHarness& h) { h.socket().host = client_peer(6); }},
        {"it sends nothing for ten seconds (it died while the server could not say so)",
         [](ClientHarness& h) {
             // One frame as long as the whole limit, with nothing in the inbox, stands for the
             // full silence.
             h.set_step(net::HOST_SILENCE_LIMIT);
             h.frame();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientHarness h;
        h.enter_room(1);
        h.from_host(sm::PlayerJoined{2, "Ola", 0, std::nullopt});
        // The server naming no host at all (it restarted and knows none yet) is no loss.
        h.socket().host.reset();
        // Two frames are enough for a wrong reaction to reach the state, since a loss is noticed
        // in one and acted on in the next.
        h.frame(2);
        ASSERT_EQ(h.state(), AppState::InGame);
        // Puts the named host back, so that the case below is the only thing wrong when it runs.
        h.socket().host = the_host();
        c.lose_host(h);
        // The message and the emptied names are the same for the three cases: the player is told
        // of a lost connection, whatever showed it.
        h.frame(2);
        EXPECT_EQ(h.state(), AppState::ConnectScreen);
        EXPECT_FALSE(h.connected());
        EXPECT_EQ(h.res<net::ConnectionError>()->message,
                  std::optional<std::string>("Connection lost. Please reconnect."));
        EXPECT_TRUE(h.res<net::RemotePlayers>()->names.empty());
    }
}

TEST(ClientConnection, OnlyTheHostsOwnPacketsShowThatItIsThere) {
    ClientHarness h;
    h.enter_room(1);
    // Each call brings one long frame, a second short of the limit, then two short ones in which a
    // requested change of state would take effect. With a limit of ten seconds that is 9.032
    // seconds a call.
    const auto nearly = [&](std::optional<engine::net::PeerId> talker) {
        h.set_step(net::HOST_SILENCE_LIMIT - 1s);
        if (talker) h.raw(*talker, 1, {0xFF});
        h.frame();
        h.set_step(16ms);
        h.frame(2);
    };
    // Another peer's packets do not count; what comes from the host does, even what decodes as nothing.
    nearly(client_peer(6));
    EXPECT_EQ(h.state(), AppState::InGame);
    // By now two long frames add up to about 18 seconds. The client stays because the host's
    // packet, read in that same long frame, restarts the count before the limit is applied.
    nearly(the_host());
    // Nothing arrives this time, so the silence grows to a little over nine seconds, still within
    // the limit.
    nearly(std::nullopt);
    EXPECT_EQ(h.state(), AppState::InGame);
    // The first of these seconds takes the silence past ten; the remaining frames allow for the
    // change of state.
    h.set_step(1s);
    h.frame(3);
    EXPECT_EQ(h.state(), AppState::ConnectScreen);
    EXPECT_EQ(h.res<net::ConnectionError>()->message, std::optional<std::string>("Connection lost. Please reconnect."));
}

// ---- who is believed ----

TEST(ClientDispatch, OnlyTheAnnouncedHostIsBelieved) {
    const engine::net::PeerId other = client_peer(5);
    ClientHarness h;
    h.request(AppState::Connecting);

    // Before any announcement nothing counts, not even from the later host.
    h.from_host(sm::Chat{1, "early", "hi"});
    // A peer naming someone else is not believed.
    h.from(other, ClientHarness::announce(the_host()));
    // Both packets are used up without effect. The early chat is dropped and not kept until its
    // sender turns out to be the host, as the empty history shows.
    h.frame(2);
    EXPECT_FALSE(h.world().has_resource<net::HostPeerId>());
    EXPECT_TRUE(h.res<ChatHistory>()->lines.empty());

    h.from_host(ClientHarness::announce(the_host()));
    h.frame();
    // Once the host is known, another peer announcing itself changes nothing.
    h.from(other, ClientHarness::announce(other));
    // Peer 5 tries a chat line, which would show in the history, and a YouAre, which would move
    // the client into the room. Neither happens.
    h.from(other, sm::Chat{9, "Mallory", "I am the host now"});
    h.from(other, sm::YouAre{9});
    h.frame(2);
    ASSERT_TRUE(h.world().has_resource<net::HostPeerId>());
    EXPECT_EQ(h.res<net::HostPeerId>()->id, the_host());
    EXPECT_TRUE(h.res<ChatHistory>()->lines.empty());
    EXPECT_EQ(h.state(), AppState::Connecting);
    auto hellos = h.socket().take_sent();
    // A second accepted announcement would have brought a second Hello or another addressee.
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].to, the_host());
}

// A peer of the room that announces itself before the real host does (a newcomer hears every peer
// of the room at once) is believed in nothing: only the peer that the signalling server names as
// the room's host is.
TEST(ClientDispatch, APeerTheServerDoesNotNameIsNeverTheHost) {
    // Unlike the peer in the test before, this one names itself, so sender and announced id agree.
    // What rules it out is the comparison with the host named by the signalling server.
    const engine::net::PeerId impostor = client_peer(5);
    ClientHarness h;
    h.request(AppState::Connecting);
    h.from(impostor, ClientHarness::announce(impostor));
    h.from(impostor, sm::YouAre{9});
    h.from(impostor, sm::Chat{9, "Mallory", "welcome, I am the host"});
    h.frame(2);
    EXPECT_FALSE(h.world().has_resource<net::HostPeerId>());
    EXPECT_TRUE(h.socket().take_sent().empty()) << "no Hello to the impostor";

    // Nor while the server names no host at all.
    h.socket().host.reset();
    // Here even the real host is refused: an announcement needs the server's word to be checked
    // against, and "no host named" does not count as agreement.
    h.from_host(ClientHarness::announce(the_host()));
    h.frame(2);
    EXPECT_FALSE(h.world().has_resource<net::HostPeerId>());

    h.socket().host = the_host();
    // Both announcements arrive in one frame with the false one first, so accepting whichever
    // comes first would pick the wrong peer.
    h.from(impostor, ClientHarness::announce(impostor));
    h.from_host(ClientHarness::announce(the_host()));
    h.frame(2);
    ASSERT_TRUE(h.world().has_resource<net::HostPeerId>());
    EXPECT_EQ(h.res<net::HostPeerId>()->id, the_host());
    auto hellos = h.socket().take_sent();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].to, the_host());
    // From here the ordinary entry must work, showing that the refused announcements left nothing
    // behind that blocks it.
    h.from_host(sm::YouAre{3});
    h.frame(2);
    EXPECT_EQ(h.res<net::LocalPlayerId>()->id, std::optional<std::uint64_t>(3));
    EXPECT_TRUE(h.res<ChatHistory>()->lines.empty());
}

// Three messages wait in one inbox and are handled in order. If the host were recorded only at the
// end of the frame, YouAre and PlayerJoined would still count as coming from an unknown peer and
// be lost.
TEST(ClientDispatch, AnAnnouncementCountsForTheRestOfItsFrame) {
    ClientHarness h;
    h.request(AppState::Connecting);
    h.from_host(ClientHarness::announce(the_host()));
    h.from_host(sm::YouAre{12});
    h.from_host(sm::PlayerJoined{3, "Ola", 0, std::nullopt});
    // The first frame handles the three messages, the second enters InGame.
    h.frame(2);
    EXPECT_EQ(h.state(), AppState::InGame);
    EXPECT_EQ(h.res<net::LocalPlayerId>()->id, std::optional<std::uint64_t>(12));
    EXPECT_EQ(h.res<net::RemotePlayers>()->names.count(3), 1u);
}

TEST(ClientDispatch, WrongChannelsAndBrokenPacketsAreDropped) {
    ClientHarness h;
    h.enter_room(1);
    h.from_host(sm::PlayerJoined{2, "Ola", 0, std::nullopt});
    h.frame();
    // Plain auto makes a copy here; a reference would follow the avatar, and the comparison below
    // would always hold.
    const auto before = transform_of(h, avatar_of(h, 2));

    h.from_host(sm::Chat{2, "Ola", "one"});
    auto truncated = net::encode_server_message(sm::Chat{2, "Ola", "two"});
    // Without its last byte the text is shorter than its length says, so decoding fails.
    truncated.pop_back();
    h.raw(the_host(), 0, truncated);
    h.from_host(sm::Chat{2, "Ola", "three"});
    h.from_host(sm::Chat{2, "Ola", "on the wrong channel"}, 1);
    // Snapshots belong on channel 1. This one would move the avatar to (5, 1, 5) if channel 0
    // accepted it.
    h.from_host(sm::Snapshot{{{2, 5.0f, 1.0f, 5.0f, 0.0f}}}, 0);
    h.frame(2);
    // "three" follows the broken packet on the same channel: one bad packet is skipped and does
    // not hold up those behind it.
    EXPECT_EQ(chat_texts(h), (std::vector<std::string>{"system: Ola joined", "Ola: one", "Ola: three"}));
    EXPECT_EQ(transform_of(h, avatar_of(h, 2)), before);
    // An avatar has no target until a snapshot has been accepted for it, so null shows that the
    // misplaced one had no effect at all.
    EXPECT_EQ(h.world().get<net::RemotePlayerTarget>(avatar_of(h, 2)), nullptr);
}

// ---- each host message ----

TEST(ClientDispatch, EachMessageLandsWhereItsFeatureReadsIt) {
    // Each row runs in a room of its own, with its messages sent together and handled in one
    // frame. The checks therefore also cover the order within a frame.
    struct Case {
        const char* name;
        std::vector<net::ServerMessage> messages;
        std::function<void(ClientHarness&)> check;
    };
    const std::vector<Case> cases = {
        {"YouAre in the room changes the id, not the state",
         {sm::YouAre{40}},
         [](ClientHarness& h) {
             EXPECT_EQ(h.res<net::LocalPlayerId>()->id, std::optional<std::uint64_t>(40));
             EXPECT_EQ(h.state(), AppState::InGame);
         }},
        {"FlowerState replaces the pending list",
         {sm::FlowerState{{4, 5}}, sm::FlowerState{{9}}},
         [](ClientHarness& h) { EXPECT_EQ(h.res<PendingFlowerState>()->ids, std::optional(std::vector<std::uint32_t>{9})); }},
        {"minigame news in arrival order",
         {sm::GameProposed{"Ola", net::MinigameKind::ScavengerHunt, 30}, sm::GameCancelled{net::CancelReason::TimedOut},
          sm::GameStarting{net::MinigameKind::HideAndSeek}},
         [](ClientHarness& h) {
             // The queue holds plain numbers where the message has enums: ScavengerHunt becomes 1,
             // HideAndSeek 0 and the TimedOut reason 1. Reordering those enums breaks this
             // mapping.
             EXPECT_EQ(h.res<GameMessageQueue>()->messages,
                       (std::vector<GameMessage>{game_message::Proposed{"Ola", 1, 30}, game_message::Cancelled{1},
                                                 game_message::Starting{0}}));
         }},
        {"flower progress leaves the celebration alone",
         {sm::RoomFlowerProgress{12, 100}},
         [](ClientHarness& h) {
             // Progress and celebration are separate fields. A count such as 12 of 100 must not
             // set off the celebration, and in the next case the goal must not invent a count.
             EXPECT_EQ(h.res<RoomFlowerGoal>()->progress, std::optional(std::pair<std::uint64_t, std::uint64_t>{12, 100}));
             EXPECT_FALSE(h.res<RoomFlowerGoal>()->celebrate);
         }},
        {"the goal reached twice: two lines, celebrate set",
         {sm::GoalReached{}, sm::GoalReached{}},
         [](ClientHarness& h) {
             // The line is added for each GoalReached; a repeat is not filtered out.
             const std::string line = "system: 🌸 Everyone reached the goal! The meadow blooms!";
             EXPECT_EQ(chat_texts(h), (std::vector<std::string>{line, line}));
             EXPECT_TRUE(h.res<RoomFlowerGoal>()->celebrate);
             EXPECT_FALSE(h.res<RoomFlowerGoal>()->progress);
         }},
        {"hunt news in arrival order",
         {sm::HuntStarted{{{1.0f, 2.0f, 3.0f}}}, sm::HuntFlowerPicked{0, 7}, sm::HuntResults{{{"Ola", 3}}}},
         [](ClientHarness& h) {
             EXPECT_EQ(h.res<ScavengerHuntQueue>()->messages,
                       (std::vector<HuntMessage>{hunt_message::Started{{{1.0f, 2.0f, 3.0f}}}, hunt_message::Picked{0, 7},
                                                 hunt_message::Ended{{{"Ola", 3}}}}));
         }},
        {"fish scatter twice; a pond that does not exist is dropped",
         {sm::FishScatter{3}, sm::FishScatter{200}, sm::FishScatter{3}},
         [](ClientHarness& h) { EXPECT_EQ(h.res<FishScatterQueue>()->ponds, (std::vector<std::uint8_t>{3, 3})); }},
        {"hide-and-seek news in arrival order",
         {sm::HideSeekStarted{2, net::SeekPhase::Hiding, 20}, sm::HideSeekPhase{net::SeekPhase::Seeking, 180},
          sm::HideSeekEnded{std::nullopt, "Ola"}},
         [](ClientHarness& h) {
             EXPECT_EQ(h.res<HideSeekQueue>()->messages,
                       (std::vector<HideSeekMessage>{sm::HideSeekStarted{2, net::SeekPhase::Hiding, 20},
                                                     sm::HideSeekPhase{net::SeekPhase::Seeking, 180},
                                                     sm::HideSeekEnded{std::nullopt, "Ola"}}));
             EXPECT_TRUE(h.res<ChatHistory>()->lines.empty()) << "the game's own box tells of it";
         }},
        {"a player line is kept as relayed, whoever the sender id",
         {sm::Chat{999, "Ghost", "boo"}},
         [](ClientHarness& h) {
             // No player 999 has joined. The name is taken from the message itself, not looked up
             // in the list of players.
             ASSERT_EQ(h.res<ChatHistory>()->lines.size(), 1u);
             EXPECT_EQ(h.res<ChatHistory>()->lines[0], (ChatLine{ChatLine::Player{"Ghost", "boo", 999}}));
         }},
        {"hat changes are queued as received",
         {sm::HatChanged{5, net::WireHat{7, 9}}, sm::HatChanged{6, std::nullopt}},
         [](ClientHarness& h) {
             // No avatar exists, so the avatars' pass of the same frame may already have emptied it.
             EXPECT_LE(h.res<net::RemoteHatChangeQueue>()->changes.size(), 2u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        h.enter_room(1);
        for (const auto& m : c.messages) h.from_host(m);
        h.frame();
        c.check(h);
    }
}

TEST(ClientDispatch, TheChatHistoryKeepsTheNewestFiftyLines) {
    ClientHarness h;
    h.enter_room(1);
    for (int i = 0; i < 50; ++i) push_system_chat_line(*h.res<ChatHistory>(), "line " + std::to_string(i));
    h.from_host(sm::Chat{2, "Ola", "newest"});
    h.frame();
    const auto texts = chat_texts(h);
    ASSERT_EQ(texts.size(), 50u);
    EXPECT_EQ(texts.front(), "system: line 1");
    EXPECT_EQ(texts.back(), "Ola: newest");
}

TEST(ClientDispatch, FlowerPickedDespawnsTheFlowerAndSettlesOnlyTheMatchingPickup) {
    const auto flowers = flower_spawn_points();
    ASSERT_GT(flowers.size(), 3u);
    // Must be a valid index into the spawn list, which the assertion above guarantees; the
    // flower's kind is read from there.
    const std::uint32_t picked = 3;
    const FlowerKind kind = flowers[picked].kind;
    // The first id past the list, so it and everything above it name no flower.
    const auto list_end = static_cast<std::uint32_t>(flowers.size());
    struct Case {
        const char* name;
        std::uint32_t message_id;
        std::optional<std::uint32_t> pending;
        bool flower_stands;
        std::vector<InventoryEntry> inventory;
        bool pending_after;
    };
    // The pending pickup decides, not the flower: a match adds one to the inventory even if the
    // flower is already gone. A pick by someone else removes the flower but leaves our request
    // waiting. An id past the list has no kind to add, yet still ends the wait.
    const Case cases[] = {
        {"our pickup confirmed", picked, picked, true, {{1, kind}}, false},
        {"someone else's pick", picked, picked + 1, true, {}, true},
        {"no pickup pending", picked, std::nullopt, true, {}, false},
        {"our flower already gone", picked, picked, false, {{1, kind}}, false},
        {"an id past the list still settles the pickup", list_end + 5, list_end + 5, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        h.enter_room(1);
        h.world().insert_resource(FlowerAssets{});
        if (c.flower_stands) {
            // Commands only record the spawn; the flower stands once the queue is applied, which
            // must come before the message is handled.
            engine::CommandQueue queue;
            engine::Commands commands(h.world(), queue);
            spawn_flower(commands, *h.res<FlowerAssets>(), flowers[picked]);
            queue.apply(h.world());
        }
        // The stored id is compared with the one in the message; picked + 1 stands for a request
        // for a different flower.
        if (c.pending) h.res<PendingPickup>()->pickup = PendingPickupRequest{*c.pending, std::chrono::steady_clock::now()};
        h.from_host(sm::FlowerPicked{c.message_id});
        h.frame();
        // Holds in every row, including those where no flower stood to begin with.
        EXPECT_EQ(flower_entities(h, picked), 0u);
        EXPECT_EQ(h.res<Inventory>()->entries, c.inventory);
        EXPECT_EQ(h.res<PendingPickup>()->pickup.has_value(), c.pending_after);
    }
}

TEST(ClientDispatch, InventoryCountsPerKindInFirstPickOrder) {
    Inventory inventory;
    inventory.add(FlowerKind(0));
    inventory.add(FlowerKind(5));
    inventory.add(FlowerKind(0));
    // An entry is a count followed by a kind. The second pick of kind 0 raises its first entry to
    // 2 and does not move it behind kind 5.
    EXPECT_EQ(inventory.entries, (std::vector<InventoryEntry>{{2, FlowerKind(0)}, {1, FlowerKind(5)}}));
}

TEST(ClientDispatch, FlowerRespawnedPlantsAFlowerOnlyWhereNoneStands) {
    const auto list_end = static_cast<std::uint32_t>(flower_spawn_points().size());
    ClientHarness h;
    h.enter_room(1);
    h.from_host(sm::FlowerRespawned{8});
    h.frame();
    // Without the assets a respawn is dropped, not postponed: the flower below comes from a second
    // message.
    EXPECT_EQ(flower_entities(h, 8), 0u) << "no flower assets yet";

    h.world().insert_resource(FlowerAssets{});
    h.from_host(sm::FlowerRespawned{8});
    // One past the last spawn point, so there is no place or kind to plant; the valid respawn in
    // the same frame must still work.
    h.from_host(sm::FlowerRespawned{list_end});
    h.frame();
    EXPECT_EQ(flower_entities(h, 8), 1u);
    EXPECT_EQ(flower_entities(h, list_end), 0u);

    h.from_host(sm::FlowerRespawned{8});
    h.frame();
    EXPECT_EQ(flower_entities(h, 8), 1u) << "a respawn of a standing flower plants no second one";
}

// Despawning and planting take effect through the world, while several messages may be handled
// before that happens. Each message must therefore reckon with the ones before it in the frame,
// not just with what stood at the start.
TEST(ClientDispatch, APickAndARespawnOfOneFlowerInOneFrameCountInTheirOrder) {
    using Message = std::variant<sm::FlowerPicked, sm::FlowerRespawned>;
    struct Case {
        const char* name;
        bool stands_before;
        std::vector<Message> messages;  // all in one frame
        std::size_t standing_after;
    };
    // The last message decides the result, whatever stood before. The rows with three messages
    // also catch a handler that remembers just one earlier change.
    const Case cases[] = {
        {"picked, then respawned", true, {sm::FlowerPicked{8}, sm::FlowerRespawned{8}}, 1},
        {"respawned, then picked", false, {sm::FlowerRespawned{8}, sm::FlowerPicked{8}}, 0},
        {"picked, respawned, picked", true, {sm::FlowerPicked{8}, sm::FlowerRespawned{8}, sm::FlowerPicked{8}}, 0},
        {"respawned, picked, respawned", false,
         {sm::FlowerRespawned{8}, sm::FlowerPicked{8}, sm::FlowerRespawned{8}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        h.enter_room(1);
        h.world().insert_resource(FlowerAssets{});
        if (c.stands_before) {
            // The flower is planted by a message in an earlier frame, so that it truly stands when
            // the frame under test begins.
            h.from_host(sm::FlowerRespawned{8});
            h.frame();
            ASSERT_EQ(flower_entities(h, 8), 1u);
        }
        // The Case uses a narrower variant than from_host() accepts, so visit hands over the
        // alternative held, which then converts to a ServerMessage.
        for (const Message& m : c.messages) std::visit([&](const auto& message) { h.from_host(message); }, m);
        h.frame();
        EXPECT_EQ(flower_entities(h, 8), c.standing_after);
        // A further frame without messages would reveal a spawn or despawn that was still queued.
        h.frame();
        EXPECT_EQ(flower_entities(h, 8), c.standing_after) << "and it stays so";
    }
}

TEST(ClientDispatch, GarbageFromTheHostNeverBreaksTheClient) {
    ClientHarness h;
    h.enter_room(1);
    give_avatar_models(h);
    h.world().insert_resource(FlowerAssets{});
    // The fixed seed gives the same packets on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 63, so the empty packet is possible as well.
        std::vector<std::uint8_t> bytes(random() % 64);
        for (auto& b : bytes) b = std::uint8_t(random());
        // Half the packets carry a real tag so that they get past the first check.
        if (bytes.size() >= 4 && round % 2 == 0) bytes[0] = std::uint8_t(random() % 22), bytes[1] = bytes[2] = bytes[3] = 0;
        // Even rounds go to channel 0 and odd ones to channel 1, so the packets given a real tag
        // arrive on the reliable channel, where nearly every kind of message is read.
        h.raw(the_host(), round % 2, bytes);
    }
    // A list far longer than any room, and ids nobody has.
    sm::Snapshot big;
    for (std::uint64_t i = 0; i < 20000; ++i) big.players.push_back({i * 7919, 1.0f, 2.0f, 3.0f, 0.5f});
    h.from_host(big);
    // These messages are well formed, so they pass the decoder and test the handlers: ids that are
    // no index into the flower list, players without an avatar, and hat bytes outside the tables.
    h.from_host(sm::FlowerState{std::vector<std::uint32_t>(50000, 0xFFFFFFFFu)});
    h.from_host(sm::FlowerPicked{0xFFFFFFFFu});
    h.from_host(sm::FlowerRespawned{0xFFFFFFFFu});
    h.from_host(sm::PlayerLeft{123456});
    h.from_host(sm::HatChanged{123456, net::WireHat{255, 255}});
    h.from_host(sm::PlayerJoined{8, std::string(10000, 'x'), 255, net::WireHat{255, 255}});
    h.frame(3);
    // What the garbage may have put into queues or chat is left open; the client has to stay
    // connected and in the room.
    EXPECT_EQ(h.state(), AppState::InGame);
    EXPECT_TRUE(h.connected());
}

// ---- remote avatars ----

TEST(RemoteAvatars, AJoinedPlayerGetsAnAvatarWithNameTintAndHat) {
    ClientHarness h;
    h.enter_room(1);
    give_avatar_models(h);
    h.from_host(sm::PlayerJoined{9, "Ola", 6, net::WireHat{1, 2}});
    h.frame();
    ASSERT_EQ(h.res<net::RemotePlayers>()->avatars.count(9), 1u);
    EXPECT_EQ(h.res<net::RemotePlayers>()->names.at(9), "Ola");
    const engine::Entity root = avatar_of(h, 9);
    // This is the place of an avatar until its first snapshot arrives.
    EXPECT_EQ(transform_of(h, root), engine::Transform::from_xyz(0.0f, 0.5f, 0.0f));
    EXPECT_EQ(h.world().get<PlayerName>(root)->name, "Ola");
    ASSERT_NE(h.world().get<engine::StateScoped<AppState>>(root), nullptr);
    // Tied to InGame, the avatar is removed by the engine on leaving that state, which the test of
    // leaving a room relies on.
    EXPECT_EQ(h.world().get<engine::StateScoped<AppState>>(root)->value, AppState::InGame);
    const auto* model = h.world().get<engine::Children>(root);
    ASSERT_NE(model, nullptr);
    // The model is a single child of the root, and the tint sits on that child, while name and
    // state scope are on the root.
    ASSERT_EQ(model->entities.size(), 1u);
    const auto* tint = h.world().get<QuibbitTintColor>(model->entities[0]);
    ASSERT_NE(tint, nullptr);
    // Avatar index 6 gives this tint. It happens to equal the mint of the hat checked below, so
    // the two are read from different entities.
    EXPECT_EQ(glm::vec3(tint->color.to_srgba()), glm::vec3(0.722f, 0.941f, 0.878f));
    // A mint beanie: its cap is the squashed sphere.
    const auto parts = descendants_with_hat(h, root);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(hat_colour(h, parts[0]), glm::vec3(0.722f, 0.941f, 0.878f));
    EXPECT_EQ(worn_hat(h, root), HatKind::Beanie);
    EXPECT_EQ(chat_texts(h), (std::vector<std::string>{"system: Ola joined"}));
}

TEST(RemoteAvatars, JoinsAndLeavesOfTheLocalPlayerTheEmptyNameAndRepeats) {
    ClientHarness h;
    h.enter_room(1);
    // Id 1 is the id given by enter_room(), so this announces the client's own player.
    h.from_host(sm::PlayerJoined{1, "Me", 0, std::nullopt});
    h.from_host(sm::PlayerJoined{4, "", 0, std::nullopt});
    h.from_host(sm::PlayerJoined{5, "Ola", 0, std::nullopt});
    h.frame();
    EXPECT_EQ(h.res<net::RemotePlayers>()->avatars.count(1), 0u) << "no avatar for ourselves";
    // Our own name is recorded although no avatar is built, so a missing avatar does not mean a
    // missing name.
    EXPECT_EQ(h.res<net::RemotePlayers>()->names.at(1), "Me");
    const engine::Entity first = avatar_of(h, 5);

    // Announced again: one avatar stands, not two.
    h.from_host(sm::PlayerJoined{5, "Ola", 1, std::nullopt});
    h.frame();
    // The repeated join replaces the avatar instead of keeping it: the old entity is gone and the
    // map points to a new one.
    EXPECT_FALSE(h.world().contains(first));
    EXPECT_TRUE(h.world().contains(avatar_of(h, 5)));

    h.from_host(sm::PlayerLeft{4});
    h.from_host(sm::PlayerLeft{5});
    // Nobody with id 77 ever joined; the message must pass without a chat line.
    h.from_host(sm::PlayerLeft{77});
    h.frame();
    EXPECT_TRUE(h.res<net::RemotePlayers>()->avatars.empty());
    // What remains is our own name under id 1.
    EXPECT_EQ(h.res<net::RemotePlayers>()->names.size(), 1u);
    // Searches the world for name components, since an avatar dropped from the map but not
    // despawned would not show in the counts above.
    std::size_t named = 0;
    for (auto e : h.world().alive_entities())
        if (h.world().get<PlayerName>(e)) ++named;
    EXPECT_EQ(named, 0u);
    // The unnamed player 4 gets a line on joining, with nothing between the two spaces, but none
    // on leaving. The repeated join of player 5 is told twice.
    EXPECT_EQ(chat_texts(h), (std::vector<std::string>{"system: Me joined", "system:  joined", "system: Ola joined",
                                                       "system: Ola joined", "system: Ola left"}));
}

TEST(RemoteAvatars, TheFirstSnapshotPlacesTheAvatarAndLaterOnesAreFollowed) {
    ClientHarness h;
    h.enter_room(1);
    h.from_host(sm::PlayerJoined{2, "Ola", 0, std::nullopt});
    h.frame();
    // Besides player 2 the snapshot lists ourselves and an unknown id 77; both entries are passed
    // over without disturbing the one between them.
    h.from_host(sm::Snapshot{{{1, 50.0f, 0.0f, 0.0f, 0.0f}, {2, 10.0f, 2.0f, -4.0f, 1.0f}, {77, 1.0f, 1.0f, 1.0f, 0.0f}}});
    h.frame();
    const engine::Entity a = avatar_of(h, 2);
    // No gliding yet: the first position is taken over at once, or each newcomer would slide in
    // from the spawn point.
    EXPECT_EQ(transform_of(h, a).translation, glm::vec3(10.0f, 2.0f, -4.0f));
    EXPECT_NEAR(net::yaw_of(transform_of(h, a).rotation), 1.0f, 1e-5f);

    // At 60 frames per second a quarter of the remaining way per frame.
    h.set_step(std::chrono::nanoseconds(16'666'667));
    h.from_host(sm::Snapshot{{{2, 11.0f, 2.0f, -4.0f, 1.0f}}});
    h.frame();  // the new target is set by the end of this frame; it may or may not have moved yet
    const float x0 = transform_of(h, a).translation.x;
    h.frame();
    const float x1 = transform_of(h, a).translation.x;
    // Tests the ratio and not a position, so it holds in either case: from x = 10 the next frame
    // gives 10.25, and from 10.25 it gives 10.4375. Each time three quarters of the gap to 11
    // remain.
    EXPECT_NEAR(11.0f - x1, (11.0f - x0) * 0.75f, 1e-4f);

    // A long frame lands it exactly.
    h.from_host(sm::Snapshot{{{2, -3.0f, 1.0f, 8.0f, -2.0f}}});
    // Takes in the new target at the ordinary frame length, so that the long frame afterwards has
    // a gap to close.
    h.frame();
    // A quarter per 16.67 ms, scaled up in proportion, would be one and a half times the gap at
    // 100 ms. The share has to stop at 1, or the avatar would shoot past its target.
    h.set_step(100ms);
    h.frame();
    EXPECT_EQ(transform_of(h, a).translation, glm::vec3(-3.0f, 1.0f, 8.0f));
    EXPECT_NEAR(net::yaw_of(transform_of(h, a).rotation), -2.0f, 1e-5f);
}

TEST(RemoteAvatars, HatChangesRebuildTheHatUnderTheAnchor) {
    ClientHarness h;
    h.enter_room(1);
    give_avatar_models(h);
    h.from_host(sm::PlayerJoined{2, "Ola", 0, std::nullopt});
    h.from_host(sm::PlayerJoined{3, "Bea", 0, std::nullopt});
    h.frame();
    // The root is kept across the changes below: a hat change works on the children and leaves the
    // avatar entity in place.
    const engine::Entity ola = avatar_of(h, 2);

    h.from_host(sm::HatChanged{2, net::WireHat{0, 1}});
    h.frame(2);
    auto parts = descendants_with_hat(h, ola);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(worn_hat(h, ola), HatKind::TopHat);
    EXPECT_EQ(hat_colour(h, parts[0]), glm::vec3(0.788f, 0.722f, 1.0f)) << "lavender";
    // Bea stands in the same room with a model of her own, so a change applied to every anchor
    // would be seen.
    EXPECT_TRUE(descendants_with_hat(h, avatar_of(h, 3)).empty());

    // Two changes in one frame: only the last shows.
    h.from_host(sm::HatChanged{2, net::WireHat{0, 0}});
    h.from_host(sm::HatChanged{2, net::WireHat{1, 3}});
    h.frame(2);
    parts = descendants_with_hat(h, ola);
    // Two parts, not four: the lavender hat was taken off and the first of the two new ones left
    // nothing behind.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(hat_colour(h, parts[0]), glm::vec3(1.0f, 0.831f, 0.659f)) << "peach";

    h.from_host(sm::HatChanged{2, std::nullopt});
    h.frame(2);
    // No hat in the message means taking off the present one; it is not read as "unchanged".
    EXPECT_TRUE(descendants_with_hat(h, ola).empty());
}

// The wire bytes can hold values that the tables of kinds and colours do not have. They fall back
// to fixed defaults, so that both ways of learning of a hat, joining and changing, show the same
// one.
TEST(RemoteAvatars, HatBytesBeyondTheTablesShowASkyBlueCapOnJoinAndOnChange) {
    struct Case {
        const char* name;
        std::vector<net::ServerMessage> messages;
    };
    // The second row starts with a valid hat and the third with none, so the fallback is tried
    // both when replacing and when adding.
    const Case cases[] = {
        {"joined with kind 7, colour 9", {sm::PlayerJoined{2, "Ola", 0, net::WireHat{7, 9}}}},
        {"changed to kind 7, colour 9",
         {sm::PlayerJoined{2, "Ola", 0, net::WireHat{0, 0}}, sm::HatChanged{2, net::WireHat{7, 9}}}},
        {"changed to kind 255, colour 255",
         {sm::PlayerJoined{2, "Ola", 0, std::nullopt}, sm::HatChanged{2, net::WireHat{255, 255}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        h.enter_room(1);
        give_avatar_models(h);
        for (const auto& m : c.messages) {
            h.from_host(m);
            // Each message gets frames of its own, so the earlier hat is really built before the
            // change arrives.
            h.frame(2);
        }
        const engine::Entity ola = avatar_of(h, 2);
        EXPECT_EQ(worn_hat(h, ola), HatKind::BaseballCap);
        const auto parts = descendants_with_hat(h, ola);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(hat_colour(h, parts[0]), glm::vec3(0.678f, 0.847f, 0.902f)) << "sky blue";
    }
}

TEST(RemoteAvatars, HatChangesWithoutAvatarsAreDiscarded) {
    ClientHarness h;
    h.enter_room(1);
    h.from_host(sm::HatChanged{2, net::WireHat{0, 0}});
    h.frame(2);
    // The change is thrown away although player 2 has no avatar. Kept in the queue, it would put a
    // hat on whoever joins later with that id.
    EXPECT_TRUE(h.res<net::RemoteHatChangeQueue>()->changes.empty());

    // An avatar without a model: nothing to take off, nowhere to put a hat.
    h.from_host(sm::PlayerJoined{2, "Ola", 0, std::nullopt});
    // The model assets were not provided, so the avatar is a root without an anchor. The hat
    // change must then come to nothing without failing.
    h.frame();
    h.from_host(sm::HatChanged{2, net::WireHat{0, 0}});
    h.frame(2);
    EXPECT_TRUE(descendants_with_hat(h, avatar_of(h, 2)).empty());
}

TEST(RemoteAvatars, TheLocalPositionGoesOutEveryFrameOnceThereIsAPlayer) {
    ClientHarness h;
    h.enter_room(1);
    h.frame(2);
    EXPECT_TRUE(h.sent_messages(1).empty()) << "no local player yet";

    engine::Transform pose = engine::Transform::from_xyz(1.5f, 0.5f, -2.0f);
    // A turn about the vertical axis alone, so the yaw sent should be the angle put in.
    pose.rotation = glm::angleAxis(0.75f, glm::vec3(0.0f, 1.0f, 0.0f));
    const engine::Entity me = h.world().spawn();
    h.world().insert(me, pose);
    // The marker is what makes this entity the source of the positions; until it exists, nothing
    // goes out on channel 1.
    h.world().insert(me, LocalPlayer{});
    h.frame(3);
    const auto sent = h.sent_messages(1);
    // Three frames, three messages, though the player stands still. Repeating the position makes
    // up for packets lost on a channel that does not resend.
    ASSERT_EQ(sent.size(), 3u);
    const auto& p = std::get<cm::Position>(sent[0]);
    EXPECT_EQ(glm::vec3(p.x, p.y, p.z), glm::vec3(1.5f, 0.5f, -2.0f));
    EXPECT_NEAR(p.yaw, 0.75f, 1e-5f);
}

TEST(RemoteAvatars, YawIsTheHeadingAboutTheVerticalAxis) {
    // The angles lie between -π and π, where a heading has one value and can be compared directly;
    // -2.5 and 3 cover turns of more than a quarter circle either way.
    for (float yaw : {0.0f, 1.0f, -2.5f, 3.0f}) {
        SCOPED_TRACE(yaw);
        // A tilt about x taken after the heading leaves the heading as it was.
        const glm::quat q = glm::angleAxis(yaw, glm::vec3(0, 1, 0)) * glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
        EXPECT_NEAR(net::yaw_of(q), yaw, 1e-5f);
    }
}

// ---- hats ----

TEST(Hats, EveryKindIsTwoMarkedPartsEachWithAnUnmarkedShell) {
    for (HatKind kind : {HatKind::TopHat, HatKind::Beanie, HatKind::BaseballCap}) {
        SCOPED_TRACE(int(kind));
        // A bare world and two asset stores are enough, since spawn_hat() takes what it needs as
        // arguments; no app or plugin is involved.
        engine::World world;
        engine::Assets<engine::Mesh> meshes;
        engine::Assets<engine::StandardMaterial> materials;
        const engine::Entity anchor = world.spawn();
        engine::CommandQueue queue;
        engine::ChildBuilder builder(world, queue, anchor);
        spawn_hat(builder, meshes, materials, kind, HatColor::Pink);
        // The builder records its spawns in the queue, so the anchor has no children to inspect
        // before this.
        queue.apply(world);
        const auto* parts = world.get<engine::Children>(anchor);
        ASSERT_NE(parts, nullptr);
        ASSERT_EQ(parts->entities.size(), 2u);
        for (engine::Entity part : parts->entities) {
            EXPECT_NE(world.get<HatMarker>(part), nullptr);
            const auto* shell = world.get<engine::Children>(part);
            ASSERT_NE(shell, nullptr);
            ASSERT_EQ(shell->entities.size(), 1u);
            // The shell must stay unmarked: the searches for hat parts count markers, and a marked
            // shell would turn a hat of two parts into one of four.
            EXPECT_EQ(world.get<HatMarker>(shell->entities[0]), nullptr);
            EXPECT_EQ(world.get<engine::Transform>(shell->entities[0])->scale, glm::vec3(1.07f));
            // The shell reuses the mesh of its part and gets its size from the scale of 1.07, so
            // both keep the same shape.
            EXPECT_EQ(world.get<engine::Mesh3d>(shell->entities[0])->mesh, world.get<engine::Mesh3d>(part)->mesh);
            const auto* outline = materials.get(world.get<engine::MeshMaterial3d>(shell->entities[0])->material);
            // With front faces culled, only the inside of the slightly larger shell is drawn. It
            // shows around the edge of the part as an outline instead of covering it.
            EXPECT_EQ(outline->cull_mode, std::optional(engine::Face::Front));
            const auto* hat = materials.get(world.get<engine::MeshMaterial3d>(part)->material);
            EXPECT_EQ(glm::vec3(hat->base_color.to_srgba()), glm::vec3(1.0f, 0.702f, 0.776f));
            EXPECT_EQ(hat->perceptual_roughness, 1.0f);
        }
        if (kind == HatKind::BaseballCap) {
            // A rotation by an angle t about x has the parts sin(t/2) and cos(t/2). For a visor
            // tilted by -0.04 radians that is sin(-0.02) = -0.0199987 and cos(0.02) = 0.9998.
            const glm::quat visor = world.get<engine::Transform>(parts->entities[1])->rotation;
            EXPECT_NEAR(visor.x, -0.0199987f, 1e-6f);
            EXPECT_NEAR(visor.w, 0.9998f, 1e-4f);
        }
    }
}

TEST(Hats, TheAnchorIsTheShallowestEarliestMarkedDescendant) {
    engine::World world;
    // Children are added in the order of the calls, which is what "earliest" depends on in this
    // test.
    auto child = [&](engine::Entity parent, bool anchor) {
        engine::Entity e = world.spawn();
        if (anchor) world.insert(e, HatAnchor{});
        world.add_child(parent, e);
        return e;
    };
    engine::CommandQueue queue;
    // The queries are built anew for each search with a fresh change tick, because the tree is
    // altered between the searches.
    auto find = [&](engine::Entity root) {
        engine::QueryContext ctx{&world, 0, world.increment_change_tick()};
        return find_hat_anchor(root, engine::Query<const engine::Children&>(ctx),
                               engine::Query<engine::Entity, engine::With<HatAnchor>>(ctx));
    };
    const engine::Entity lonely = world.spawn();
    world.insert(lonely, HatAnchor{});
    EXPECT_EQ(find(lonely), std::nullopt) << "the root itself does not count";

    const engine::Entity root = world.spawn();
    const engine::Entity a = child(root, false);
    const engine::Entity b = child(root, false);
    child(a, true);                         // depth 2, first
    const engine::Entity b1 = child(b, true);  // depth 2, second
    // An anchor at depth 3, below another anchor; it must lose to those nearer the root.
    const engine::Entity deep = child(b1, true);
    (void)deep;
    // Both a and b have a marked child at depth 2; the one under a wins because a was added to the
    // root first.
    EXPECT_EQ(find(root), world.get<engine::Children>(a)->entities[0]);
    // Added last and yet found first: depth counts before order. A search going down each branch
    // in turn would still return the child of a.
    const engine::Entity c = child(root, true);  // depth 1
    EXPECT_EQ(find(root), c);
}
