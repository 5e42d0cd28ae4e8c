// End to end on 127.0.0.1: the signalling server and a real `pellwick --server` in processes of
// their own, and two windowless clients in this process on the engine's WebRTC socket. They
// connect, see each other move, exchange a hat change, and one leaves.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "loopback_room.hpp"
#include "engine/ecs.hpp"
#include "world/hat_model.hpp"
#include "net/client.hpp"
#include "room_client.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::Client;
using test_support::PATIENCE;
using test_support::run_until;

namespace {


double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// The phases build on one another: the moves and the hat need the avatars of the meeting phase,
// and Ana's departure comes last because it takes away the avatar that the earlier waits look up.
// Steps that later lines depend on are ASSERTs, so a failed wait ends the test before an empty
// optional is dereferenced.
TEST(ClientEndToEnd, TwoClientsMeetMoveChangeHatsAndPart) {
    test_support::LoopbackRoom room("client-e2e", {"--room-name", "Clients"});
    ASSERT_TRUE(room.url) << "the signalling server or the host did not start";
    const std::string url = *room.url;
    // With a start position of 0, rfind can match at index 0 alone, so this is a prefix test; the
    // port that follows is left open.
    ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u);

    Client ana(url, "Ana", 1);
    Client bo(url, "Bo", 2);

    // "Connect" to the room: the time until each client stands in it.
    const auto ana_start = Clock::now();
    ASSERT_TRUE(test_support::connect_until_in(ana, PATIENCE)) << "Ana never got in";
    const double ana_connect_ms = ms_between(ana_start, Clock::now());
    const auto bo_start = Clock::now();
    // Bo's clock starts after Ana is in, so the two connect times do not overlap. Ana is handed
    // over as a client already in the room.
    ASSERT_TRUE(test_support::connect_until_in(bo, PATIENCE, {&ana})) << "Bo never got in";
    const double bo_connect_ms = ms_between(bo_start, Clock::now());

    // Both optionals are dereferenced unchecked, which relies on the two connects asserted above.
    const std::uint64_t ana_id = *ana.res<net::LocalPlayerId>()->id;
    const std::uint64_t bo_id = *bo.res<net::LocalPlayerId>()->id;
    EXPECT_NE(ana_id, bo_id);
    ana.place_local_player({0.0f, 0.5f, 0.0f});
    bo.place_local_player({-2.0f, 0.5f, 1.0f});
    // Both directions are awaited together, since one client may build its avatar some frames
    // before the other.
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return ana.avatar(bo_id) && bo.avatar(ana_id); }))
        << "the clients do not see each other";
    EXPECT_EQ(bo.res<net::RemotePlayers>()->names.at(ana_id), "Ana");
    EXPECT_EQ(ana.res<net::RemotePlayers>()->names.at(bo_id), "Bo");

    // Ana moves; Bo sees the move through the host's snapshots, and the avatar glides there.
    const glm::vec3 there{6.0f, 0.5f, -3.0f};
    // Two things must hold: the target, which is the position last received, equals the spot to
    // within 1e-4, and the drawn Transform has come within the looser distance. A missing avatar
    // or component gives null and counts as "not yet", so the lambda can be polled from the start.
    auto bo_sees = [&](glm::vec3 at, float within) {
        auto a = bo.avatar(ana_id);
        const auto* target = a ? bo.app.world().get<net::RemotePlayerTarget>(*a) : nullptr;
        const auto* shown = a ? bo.app.world().get<engine::Transform>(*a) : nullptr;
        return target && shown && glm::distance(target->position, at) < 1e-4f &&
               glm::distance(shown->translation, at) < within;
    };
    std::vector<double> target_delays;
    std::vector<double> view_delays;
    // The spots lie one unit apart, x running from 6 to 10 at z = -3. That is far more than the
    // 1e-4 tolerance, so the target left by the previous round cannot satisfy the next one.
    for (int i = 0; i < 5; ++i) {
        const glm::vec3 at = there + glm::vec3(float(i), 0.0f, 0.0f);
        // Taken before the move, and used for both delays of this round: the view delay therefore
        // includes the target delay and is not the gliding time alone.
        const auto moved = Clock::now();
        ana.place_local_player(at);
        ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] {
            auto a = bo.avatar(ana_id);
            const auto* target = a ? bo.app.world().get<net::RemotePlayerTarget>(*a) : nullptr;
            return target && glm::distance(target->position, at) < 1e-4f;
        })) << "Bo never learnt of Ana's move";
        target_delays.push_back(ms_between(moved, Clock::now()));
        ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return bo_sees(at, 0.01f); })) << "Bo's view never arrived";
        view_delays.push_back(ms_between(moved, Clock::now()));
    }

    // A hat for Ana: Bo's view of her puts it on; taking it off removes it.
    ana.send_hat_change(net::WireHat{0, 3});
    // A hat consists of two marked parts, hence 2. The avatar is looked up anew at each poll, and
    // the dereference relies on Ana still being in the room.
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return bo.hat_parts_under(*bo.avatar(ana_id)) == 2; }))
        << "Bo never saw Ana's hat";
    ana.send_hat_change(std::nullopt);
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return bo.hat_parts_under(*bo.avatar(ana_id)) == 0; }))
        << "Ana's hat never came off";
    // Ana's view of Bo is checked as well, so a hat change applied to the wrong avatar would show
    // up here.
    EXPECT_EQ(ana.hat_parts_under(*ana.avatar(bo_id)), 0u) << "the change was Ana's alone";

    // Ana leaves the room; Bo sees her go.
    ana.request(AppState::HomeScreen);
    // The wait is on Bo's side, because the departure has to travel through the host before his
    // avatar of Ana goes.
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return !bo.avatar(ana_id); })) << "Ana never left Bo's room";
    EXPECT_FALSE(ana.app.world().has_resource<net::ClientSocket>());
    EXPECT_EQ(bo.res<net::RemotePlayers>()->names.count(ana_id), 0u);
    const auto& lines = bo.res<ChatHistory>()->lines;
    // Calling back() on an empty vector is undefined, so this has to stop the test and not merely
    // record a failure.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (ChatLine{ChatLine::System{"Ana left"}}));
    EXPECT_EQ(bo.state(), AppState::InGame);

    // An empty list gives 0 instead of a division by zero.
    auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0.0 : s / double(v.size());
    };
    // Starting from 0 suits these values, since steady_clock does not run backwards and no delay
    // is negative.
    auto max = [](const std::vector<double>& v) {
        double m = 0;
        for (double x : v) m = std::max(m, x);
        return m;
    };
    // The timings are reported and not judged: a slow machine fails this test only when a wait
    // runs out of PATIENCE.
    std::printf("connect to InGame: %.1f ms (first client), %.1f ms (second)\n", ana_connect_ms, bo_connect_ms);
    std::printf("move to target on the other client: mean %.1f ms, max %.1f ms\n", mean(target_delays), max(target_delays));
    std::printf("move to view within 0.01: mean %.1f ms, max %.1f ms\n", mean(view_delays), max(view_delays));
    // RecordProperty puts the values into GoogleTest's result output under these keys. A key used
    // again within a test replaces the earlier value, so each figure needs its own.
    RecordProperty("connect_ms_first", std::to_string(ana_connect_ms));
    RecordProperty("connect_ms_second", std::to_string(bo_connect_ms));
    RecordProperty("move_to_target_ms_mean", std::to_string(mean(target_delays)));
    RecordProperty("move_to_view_ms_mean", std::to_string(mean(view_delays)));
}

TEST(ClientEndToEnd, ARoomIsAStarEachPlayerConnectedToTheHostAloneAndAllSeeEachOtherMove) {
    test_support::LoopbackRoom room("star-room");
    ASSERT_TRUE(room.url) << "the signalling server or the host did not start";
    const std::string url = *room.url;

    Client ana(url, "Ana", 1);
    Client bo(url, "Bo", 2);
    Client cy(url, "Cy", 3);
    // The order matters: the index into this list is also the index into the list of places below.
    std::vector<Client*> everyone{&ana, &bo, &cy};
    for (std::size_t i = 0; i < everyone.size(); ++i) {
        // Holds the players before number i: none for Ana, Ana alone for Bo, Ana and Bo for Cy.
        std::vector<Client*> in_already(everyone.begin(), everyone.begin() + std::ptrdiff_t(i));
        ASSERT_TRUE(test_support::connect_until_in(*everyone[i], PATIENCE, in_already)) << "player " << i << " never got in";
    }

    // Each moves somewhere of its own; each sees the two others there.
    const std::vector<glm::vec3> places{{3.0f, 0.5f, 1.0f}, {-4.0f, 0.5f, 2.0f}, {1.0f, 0.5f, -5.0f}};
    for (std::size_t i = 0; i < everyone.size(); ++i) everyone[i]->place_local_player(places[i]);
    // Each lookup may still come up empty while the room settles; that counts as not seen, and the
    // next poll tries again.
    auto sees = [&](Client& viewer, std::size_t other) {
        const auto id = everyone[other]->res<net::LocalPlayerId>()->id;
        const auto avatar = id ? viewer.avatar(*id) : std::nullopt;
        const auto* target = avatar ? viewer.app.world().get<net::RemotePlayerTarget>(*avatar) : nullptr;
        return target && glm::distance(target->position, places[other]) < 1e-4f;
    };
    // An EXPECT, so the check of the peer connections below still runs when a player is not seen
    // in time.
    EXPECT_TRUE(run_until(PATIENCE, everyone, [&] {
        // Three players make six ordered pairs, and all six must hold in the same poll; being seen
        // one way does not stand for the other.
        for (std::size_t viewer = 0; viewer < everyone.size(); ++viewer)
            for (std::size_t other = 0; other < everyone.size(); ++other)
                if (viewer != other && !sees(*everyone[viewer], other)) return false;
        return true;
    })) << "the players do not all see each other where they are";

    // And each holds a single peer connection: to its host.
    for (Client* player : everyone) {
        SCOPED_TRACE(player->res<SessionName>()->name);
        ASSERT_TRUE(player->res<net::HostPeerId>());
        // Comparing with a list of one catches both a missing host and an additional connection to
        // another player.
        EXPECT_EQ(player->res<net::ClientSocket>()->socket->connected_peers(),
                  std::vector<engine::net::PeerId>{player->res<net::HostPeerId>()->id});
    }
}
