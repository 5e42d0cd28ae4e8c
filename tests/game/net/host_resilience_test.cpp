// The host as an operator runs it, on 127.0.0.1: a real `pellwick --server` and signalling server in
// processes of their own, and players in this process (the game's own client, or a scripted socket
// where the test counts packets) or in a probe process that the test stops. The host must sleep
// when idle, outlive restarts of its signalling server, wait for one that starts late, and keep
// serving the room while one player stops reading.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "engine/net/peer_socket.hpp"
#include "loopback.hpp"
#include "loopback_room_env.hpp"
#include "net/messages.hpp"
#include "net/server.hpp"
#include "operated_room.hpp"
#include "room_client.hpp"
#include "scripted_player.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::net::Packet;
using engine::net::PeerId;
using test_support::ChildProcess;
using test_support::hex_of;
using test_support::Host;
using test_support::meet;
using test_support::ms_between;
using test_support::OperatedRoom;
using test_support::Signaling;
using test_support::Client;
using test_support::PATIENCE;
using test_support::poll_until;
using test_support::connect_until_in;
using test_support::run_until;
using test_support::ScriptedPlayer;
namespace cm = net::client_message;
namespace sm = net::server_message;

TEST(HostResilience, AnIdleHostSleeps) {
    OperatedRoom room("idle-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";

    // A player comes and goes, so the room has been used before it goes quiet.
    std::uint64_t visitor_id = 0;
    {
        ScriptedPlayer visitor(room.url, "Visitor");
        ASSERT_TRUE(poll_until(PATIENCE, [&] {
            visitor.pump();
            return visitor.id.has_value() && visitor.snapshots.size() >= 3;
        })) << "the visitor never got in";
        visitor_id = *visitor.id;
    }
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        return room.host->said("Player 'Visitor' (id=" + std::to_string(visitor_id) + ") disconnected");
    })) << "the host never saw the visitor go";
    // Its connection is torn down on threads that end by themselves shortly after.
    std::this_thread::sleep_for(1s);

    const auto cpu_before = room.host->process.cpu_time();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(5s);
    const auto cpu = room.host->process.cpu_time() - cpu_before;
    const double wall_ms = ms_between(wall_before, Clock::now());
    std::printf("idle host: %lld ms of processor time in %.0f ms\n", static_cast<long long>(cpu.count()), wall_ms);
    EXPECT_LT(double(cpu.count()), wall_ms * 0.01) << "an idle host uses under 1 % of a core";
}

TEST(HostResilience, PlayersStayAndNewcomersGetInAcrossASignallingRestart) {
    OperatedRoom room("restart-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";

    Client ana(room.url, "Ana", 1);
    ASSERT_TRUE(connect_until_in(ana, PATIENCE)) << "Ana never got in";
    const auto ana_id = *ana.res<net::LocalPlayerId>()->id;
    ana.res<net::ConnectionError>()->message.reset();  // from an attempt that took too long, if any

    // The server goes away; the host says so once and keeps Ana.
    room.signaling.reset();
    ASSERT_TRUE(run_until(PATIENCE, {&ana}, [&] { return room.host->said("Lost the signalling server at " + room.url); }))
        << "the host did not report the loss";
    const auto restarted = Clock::now();
    room.signaling = std::make_unique<Signaling>(room.port);
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start again";
    ASSERT_TRUE(run_until(PATIENCE, {&ana}, [&] { return room.host->said("Back on the signalling server at " + room.url); }))
        << "the host did not come back";
    const double host_back_ms = ms_between(restarted, Clock::now());

    // A newcomer gets in, and each sees the other.
    Client bo(room.url, "Bo", 2);
    ASSERT_TRUE(connect_until_in(bo, PATIENCE, {&ana})) << "Bo never got in";
    const double newcomer_ms = ms_between(restarted, Clock::now());
    const auto bo_id = *bo.res<net::LocalPlayerId>()->id;
    EXPECT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return ana.avatar(bo_id) && bo.avatar(ana_id); }));
    std::printf("signalling restart: host back after %.0f ms, a newcomer in the room after %.0f ms\n", host_back_ms,
                newcomer_ms);

    EXPECT_EQ(ana.state(), AppState::InGame) << "Ana stayed in the room";
    EXPECT_FALSE(ana.res<net::ConnectionError>()->message.has_value());
    EXPECT_EQ(room.host->count("Lost the signalling server"), 1u);
    EXPECT_EQ(room.host->count("Back on the signalling server"), 1u);
}

TEST(HostResilience, AHostStartedBeforeItsSignallingServerServesOnceItIsUp) {
    test_support::LoopbackRoomEnv env("late-signaling");
    const std::string port = test_support::free_loopback_port();
    const std::string base_url = "ws://127.0.0.1:" + port;
    const std::string room_url = base_url + "/late-room";
    Host host(base_url, "late-room");
    const auto started = Clock::now();

    ASSERT_TRUE(poll_until(PATIENCE, [&] { return host.said("Cannot reach the signalling server at " + room_url); }))
        << "the host did not report the missing server";
    std::this_thread::sleep_until(started + 2s);
    Signaling signaling(port);
    ASSERT_FALSE(signaling.url.empty()) << "the signalling server did not start";
    const auto up = Clock::now();
    // The host tries again at most its longest retry delay later.
    ASSERT_TRUE(poll_until(net::HOST_SIGNALING_MAX_RETRY_DELAY + PATIENCE,
                           [&] { return host.said("Reached the signalling server at " + room_url); }))
        << "the host never reached the server";
    EXPECT_EQ(host.count("Cannot reach"), 1u) << "one line, however many tries";

    Client bo(room_url, "Bo", 2);
    ASSERT_TRUE(connect_until_in(bo, PATIENCE)) << "Bo never got in";
    std::printf("late signalling server: a player in the room %.0f ms after it came up\n", ms_between(up, Clock::now()));
}

TEST(HostResilience, APlayerWhoStopsReadingNeitherStopsTheRoomNorGrowsTheHost) {
    OperatedRoom room("flood-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";

    ScriptedPlayer watcher(room.url, "Watcher");
    ScriptedPlayer flooder(room.url, "Flooder");
    // A player in a process of its own, which says Hello and then only listens, until stopped.
    ChildProcess sleepy({PELLWICK_PEER_PROBE_EXE, room.url,
                         hex_of(net::encode_client_message(cm::Hello{"Sleepy", 0, std::nullopt}))});
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        watcher.pump();
        flooder.pump();
        while (sleepy.read_line(0ms)) {
        }
        return watcher.id && flooder.id && watcher.joined.contains("Sleepy") && watcher.joined.contains("Flooder");
    })) << "the three players never met";
    const std::uint64_t sleepy_id = watcher.joined.at("Sleepy");
    const long rss_before = room.host->process.resident_kib();

    // Sleepy stops reading; the flooder sends 4 kB chat lines, 25 a second (as much as a player may
    // send without being taken for a flood), which the host cuts to 1 000 bytes and relays to every player at five a second. How fast the host gets through them
    // depends on the machine's load, so the flood is measured in what the watcher received (each
    // line relayed to sleepy as well): it goes on until sleepy has been dropped and then six
    // seconds more, or until 600 lines.
    sleepy.kill(SIGSTOP);
    const auto line = net::encode_client_message(cm::Chat{std::string(4'000, 'a')});
    const auto start = Clock::now();
    std::optional<Clock::time_point> sleepy_gone;
    std::size_t bytes_when_gone = 0;
    long rss_peak = rss_before;
    auto next_line = start;
    while (watcher.chat_lines() < 600 && (!sleepy_gone || Clock::now() - *sleepy_gone < 6s) &&
           Clock::now() - start < 90s) {
        if (Clock::now() >= next_line) {
            flooder.socket->send(*flooder.host, 0, line);
            next_line += 40ms;
        }
        watcher.pump();
        flooder.pump();
        if (!sleepy_gone && watcher.left.contains(sleepy_id)) {
            sleepy_gone = Clock::now();
            bytes_when_gone = watcher.chat_bytes;
        }
        rss_peak = std::max(rss_peak, room.host->process.resident_kib());
        std::this_thread::sleep_for(2ms);
    }
    const auto end = Clock::now();
    sleepy.kill(SIGKILL);

    std::printf("host memory: %ld KiB before the flood, at most %ld KiB during it; sleepy dropped after %.0f ms, "
                "%zu bytes of chat\n",
                rss_before, rss_peak, sleepy_gone ? ms_between(start, *sleepy_gone) : -1.0, bytes_when_gone);
    ASSERT_TRUE(sleepy_gone.has_value()) << "the player who stopped reading was never dropped";
    // Its backlog bound is 4 MiB; the transport's own buffers hold some more.
    EXPECT_LT(bytes_when_gone, 9'000'000u);
    // The snapshots never stopped for the watcher: some in every two seconds of the flood (40 were
    // sent; a loaded machine delays some, a stuck host none would arrive).
    for (auto from = start; from + 2s <= end; from += 2s) {
        EXPECT_GE(watcher.snapshots_between(from, from + 2s), 5u) << "from second " << (from - start) / 1s;
    }
    EXPECT_FALSE(watcher.left.contains(*flooder.id));
    // The bound on what waits for one peer keeps the host small.
    EXPECT_LT(rss_peak, 160 * 1024) << "host memory in KiB";

    // And the room still takes newcomers.
    ScriptedPlayer newcomer(room.url, "Newcomer");
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        newcomer.pump();
        watcher.pump();
        flooder.pump();
        return newcomer.id.has_value();
    })) << "the room no longer takes newcomers";
}

// ---- restarts of either service, and players that go ----

TEST(RoomRestarts, PlayersStayThroughACleanRestartOfTheSignallingServer) {
    OperatedRoom room("calm-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    Client ana(room.url, "Ana", 1);
    Client bo(room.url, "Bo", 2);
    ASSERT_TRUE(connect_until_in(ana, PATIENCE)) << "Ana never got in";
    ASSERT_TRUE(connect_until_in(bo, PATIENCE, {&ana})) << "Bo never got in";
    ASSERT_TRUE(meet(ana, bo)) << "they never saw each other";
    ana.res<net::ConnectionError>()->message.reset();
    bo.res<net::ConnectionError>()->message.reset();

    // As an operator stops it: SIGTERM, and the same port (and so the same state file) again.
    room.signaling->process.kill(SIGTERM);
    room.signaling->process.wait();
    room.signaling = std::make_unique<Signaling>(room.port);
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start again";
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return room.host->said("Back on the signalling server at " + room.url); }))
        << "the host did not come back";

    ana.send_chat("still here?");
    EXPECT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return bo.heard("Ana", "still here?"); })) << "chat stopped";
    EXPECT_TRUE(meet(ana, bo)) << "they lost sight of each other";
    for (Client* player : {&ana, &bo}) {
        EXPECT_EQ(player->state(), AppState::InGame);
        EXPECT_FALSE(player->res<net::ConnectionError>()->message.has_value());
    }
}

TEST(RoomRestarts, APlayerKilledWhileTheSignallingServerIsDownLeavesTheRoom) {
    OperatedRoom room("ghost-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    Client ana(room.url, "Ana", 1);
    ASSERT_TRUE(connect_until_in(ana, PATIENCE)) << "Ana never got in";
    // Bo in a process of its own, sending its position as a client does, until it is killed.
    ChildProcess bo({PELLWICK_PEER_PROBE_EXE, room.url,
                     hex_of(net::encode_client_message(cm::Hello{"Bo", 0, std::nullopt})),
                     hex_of(net::encode_client_message(cm::Position{1.0f, 0.5f, 1.0f, 0.0f}))});
    std::uint64_t bo_id = 0;
    ASSERT_TRUE(run_until(PATIENCE, {&ana}, [&] {
        while (bo.read_line(0ms)) {
        }
        for (const auto& [id, name] : ana.res<net::RemotePlayers>()->names)
            if (name == "Bo") bo_id = id;
        return ana.avatar(bo_id).has_value();
    })) << "Bo never joined";

    // Nobody can tell the host that Bo went but the silence of Bo itself.
    room.signaling->process.kill(SIGKILL);
    ASSERT_TRUE(run_until(PATIENCE, {&ana}, [&] { return room.host->said("Lost the signalling server"); }));
    bo.kill(SIGKILL);
    const auto killed = Clock::now();
    EXPECT_TRUE(run_until(net::PLAYER_SILENCE_LIMIT + PATIENCE, {&ana}, [&] { return !ana.avatar(bo_id); }))
        << "Bo stayed as a ghost";
    std::printf("a player killed while the signalling server was down left the room after %.0f ms\n",
                ms_between(killed, Clock::now()));
    EXPECT_TRUE(room.host->said("Player id=" + std::to_string(bo_id) + " sent nothing for")) << "gone by its silence";
    EXPECT_EQ(ana.state(), AppState::InGame) << "Ana stays, with the signalling server still away";
}

TEST(RoomRestarts, APlayerWhoLeavesIsGoneAtOnceWithoutTheSignallingServer) {
    OperatedRoom room("leave-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    Client ana(room.url, "Ana", 1);
    Client bo(room.url, "Bo", 2);
    ASSERT_TRUE(connect_until_in(ana, PATIENCE)) << "Ana never got in";
    ASSERT_TRUE(connect_until_in(bo, PATIENCE, {&ana})) << "Bo never got in";
    const auto ids = meet(ana, bo);
    ASSERT_TRUE(ids) << "they never saw each other";

    room.signaling->process.kill(SIGKILL);
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return room.host->said("Lost the signalling server"); }));
    // "Leave Room": the client closes its connection, which tells the host itself.
    const auto left = Clock::now();
    bo.request(AppState::HomeScreen);
    bo.frame();
    EXPECT_TRUE(run_until(PATIENCE, {&ana}, [&] { return !ana.avatar(ids->second); })) << "Bo stayed in Ana's room";
    std::printf("a player who left was gone from the room after %.0f ms\n", ms_between(left, Clock::now()));
    EXPECT_TRUE(room.host->said("Player 'Bo' (id=" + std::to_string(ids->second) + ") disconnected"));
    EXPECT_FALSE(room.host->said("Player id=" + std::to_string(ids->second) + " sent nothing for"))
        << "the host heard of it from the connection, not from its silence";
}

TEST(RoomRestarts, ARestartedHostHasItsRoomBackAtOnceAndNobodyElseCanTakeIt) {
    OperatedRoom room("phoenix-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    Client ana(room.url, "Ana", 1);
    ASSERT_TRUE(connect_until_in(ana, PATIENCE)) << "Ana never got in";

    // A second host of the same room on this machine is turned away, clearly.
    {
        Host second(room.signaling->url, "phoenix-room");
        EXPECT_TRUE(second.process.wait_for("error: Another host of room phoenix-room is running on this machine", PATIENCE));
        const auto status = second.process.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "status " << *status;
    }

    // The host dies: its player is sent back, as ever.
    room.host->process.kill(SIGKILL);
    room.host->process.wait();
    EXPECT_TRUE(run_until(PATIENCE, {&ana}, [&] { return ana.state() == AppState::ConnectScreen; }));
    EXPECT_EQ(ana.res<net::ConnectionError>()->message, std::optional<std::string>("Connection lost. Please reconnect."));

    // Meanwhile a stranger claims the room's host role: refused, the role waits for its host.
    auto settings = test_support::loopback_settings(room.url);
    settings.claim_host = true;
    auto impostor = engine::net::open_peer_socket(settings);
    bool refused = false;
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        for (const auto& change : impostor->signaling_changes())
            refused = refused || change.state == engine::net::SignalingState::HostRefused;
        return refused;
    })) << "a stranger took the room's host role";

    // The host, started again on its room, is the same peer and has its room back: a newcomer is
    // in within seconds, and the stranger is still turned away.
    const auto restarted = Clock::now();
    room.host = std::make_unique<Host>(room.signaling->url, "phoenix-room");
    Client bo(room.url, "Bo", 2);
    ASSERT_TRUE(connect_until_in(bo, PATIENCE)) << "a newcomer never got in";
    std::printf("host restarted: a newcomer in the room after %.0f ms\n", ms_between(restarted, Clock::now()));
    EXPECT_FALSE(room.host->said("The signalling server at")) << "the restarted host was never turned away";
    EXPECT_FALSE(impostor->id().has_value());
    ASSERT_TRUE(connect_until_in(ana, PATIENCE, {&bo})) << "Ana could not come back";
}

TEST(HostResilience, WebsocketsThatSayNothingCostTheHostNothingAndLeaveTheRoomOpen) {
    OperatedRoom room("squat-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    // The host in its room, idle, before anyone comes.
    ASSERT_TRUE(poll_until(PATIENCE, [&] { return room.signaling->said("holds the host role of room squat-room"); }))
        << "the host never took its room";
    const long threads_before = room.host->process.threads();

    // Websockets in the room that never say anything, as many as the server lets each of three
    // machines have there (other loopback addresses are other machines to it).
    boost::asio::io_context io;
    std::vector<std::unique_ptr<test_support::Websocket>> squatters;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 8; ++i) {
            boost::beast::error_code ec;
            squatters.push_back(test_support::open_websocket_from(io, from, room.port, "squat-room", ec));
            ASSERT_FALSE(ec) << from << " #" << i << ": " << ec.message();
        }
    }
    ASSERT_TRUE(poll_until(PATIENCE, [&] { return room.signaling->count("joined room squat-room") >= 24; }));

    // A newcomer gets in on its first try, within the client's own time, while they stay.
    Client ana(room.url, "Ana", 1);
    const auto asked = Clock::now();
    ana.request(AppState::Connecting);
    ASSERT_TRUE(run_until(PATIENCE, {&ana}, [&] { return ana.state() != AppState::Connecting; }));
    EXPECT_EQ(ana.state(), AppState::InGame) << ana.res<net::ConnectionError>()->message.value_or("");
    std::printf("with 24 silent websockets in the room, a newcomer in after %.0f ms\n", ms_between(asked, Clock::now()));
    // The host built a connection for the newcomer alone (a connection costs it about nine threads).
    EXPECT_LT(room.host->process.threads() - threads_before, 14L);
    EXPECT_FALSE(room.host->said("peers not yet admitted"));
}
