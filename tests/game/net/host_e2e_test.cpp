// End to end on 127.0.0.1: the signalling server and a real `pellwick --server` in processes of
// their own, and a scripted peer in this process on the engine's WebRTC socket that goes through
// the handshake and receives snapshots.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "loopback.hpp"
#include "loopback_room_env.hpp"
#include "engine/net/peer_socket.hpp"
#include "net/messages.hpp"
#include "scripted_player.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::PATIENCE;
using test_support::poll_until;
using engine::net::Packet;
using engine::net::PeerId;
namespace cm = net::client_message;
namespace sm = net::server_message;

namespace {


struct Received {
    PeerId from;
    std::size_t channel;
    net::ServerMessage message;
};

}  // namespace

TEST(HostEndToEnd, ScriptedPeerCompletesTheHandshakeAndReceivesSnapshots) {
    test_support::ChildProcess signaling{{PELLWICK_SIGNALING_EXE, "--port", "0", "--state-file", ""}};
    const auto base_url = signaling.wait_for("listening on ", PATIENCE);
    ASSERT_TRUE(base_url.has_value()) << "the signalling server did not start";
    ASSERT_EQ(base_url->rfind("ws://127.0.0.1:", 0), 0u);

    // The host reads no configuration of this machine, discovers no addresses through STUN and
    // offers only the loopback address.
    test_support::LoopbackRoomEnv env("host-e2e");
    test_support::ChildProcess host{
        {PELLWICK_EXE, "--server", "--room", "e2e-room", "--room-name", "End to end", "--signaling-url", *base_url},
        test_support::ChildProcess::Stderr::Apart};
    EXPECT_EQ(host.read_line(PATIENCE), std::optional<std::string>("Room UUID:      e2e-room"));
    EXPECT_EQ(host.read_line(PATIENCE), std::optional<std::string>("Display name:  End to end"));
    EXPECT_EQ(host.read_line(PATIENCE), std::optional<std::string>("Signaling URL: " + *base_url + "/e2e-room"));

    auto socket = engine::net::open_peer_socket(test_support::loopback_settings(*base_url + "/e2e-room"));

    std::vector<Received> inbox;
    auto pump = [&] {
        socket->update_peers();
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (Packet& p : socket->receive(channel)) {
                auto m = net::decode_server_message(p.bytes);
                ASSERT_TRUE(m.has_value()) << "the host sent bytes that do not decode";
                inbox.push_back({p.from, channel, std::move(*m)});
            }
        }
    };

    // HostAnnounce, on channel 0, from the peer it names.
    std::optional<PeerId> host_id;
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        pump();
        for (const auto& r : inbox)
            if (auto* a = std::get_if<sm::HostAnnounce>(&r.message)) {
                EXPECT_EQ(r.channel, 0u);
                EXPECT_EQ(a->host_peer_id, r.from.bytes);
                host_id = r.from;
            }
        return host_id.has_value();
    })) << "no HostAnnounce";
    inbox.clear();

    // Hello: YouAre with id 0, then the (empty) flower state, on channel 0.
    const auto hello = net::encode_client_message(cm::Hello{"Pip", 2, net::WireHat{1, 4}});
    socket->send(*host_id, 0, hello);
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        pump();
        int reliable = 0;
        for (const auto& r : inbox) reliable += r.channel == 0;
        return reliable >= 2;
    })) << "no answer to Hello";
    std::vector<net::ServerMessage> reliable;
    for (const auto& r : inbox)
        if (r.channel == 0) reliable.push_back(r.message);
    ASSERT_GE(reliable.size(), 2u);
    EXPECT_EQ(reliable[0], net::ServerMessage(sm::YouAre{0}));
    EXPECT_EQ(reliable[1], net::ServerMessage(sm::FlowerState{}));
    inbox.clear();

    // The operator sees the player arrive: one line on standard error, with the time.
    const std::regex joined(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  pellwick::net::server: )"
                            R"(Player 'Pip' joined \(id=0, avatar=2, hat=Some\(\(1, 4\)\)\))");
    std::vector<std::string> log;
    const auto log_deadline = Clock::now() + PATIENCE;
    while (Clock::now() < log_deadline && (log.empty() || !std::regex_match(log.back(), joined)))
        if (auto line = host.read_error_line(100ms)) log.push_back(*line);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::regex_match(log.back(), joined)) << ::testing::PrintToString(log);

    // Snapshots on channel 1 with this player's entry, soon showing the position it sends.
    const auto position = net::encode_client_message(cm::Position{1.5f, 2.0f, -3.0f, 0.25f});
    int snapshots = 0;
    bool moved = false;
    auto last_position = Clock::time_point{};
    const auto start = Clock::now();
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        if (Clock::now() - last_position > 20ms) {
            socket->send(*host_id, 1, position);
            last_position = Clock::now();
        }
        pump();
        for (const auto& r : inbox) {
            auto* s = std::get_if<sm::Snapshot>(&r.message);
            if (!s) continue;
            EXPECT_EQ(r.channel, 1u);
            ++snapshots;
            if (s->players.size() == 1 && s->players[0] == sm::SnapshotEntry{0, 1.5f, 2.0f, -3.0f, 0.25f}) moved = true;
        }
        inbox.clear();
        return moved && snapshots >= 10;
    })) << snapshots << " snapshots, moved " << moved;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Twenty a second are sent; channel 1 may lose a few.
    EXPECT_LE(snapshots, seconds * 20 + 3);
    std::printf("%d snapshots in %.2f s\n", snapshots, seconds);

    // A flower picked: everyone (this one player) hears it and the room's progress.
    socket->send(*host_id, 0, net::encode_client_message(cm::PickFlower{4}));
    std::vector<net::ServerMessage> flower;
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        pump();
        for (const auto& r : inbox)
            if (r.channel == 0) flower.push_back(r.message);
        inbox.clear();
        return flower.size() >= 2;
    }));
    EXPECT_EQ(flower[0], net::ServerMessage(sm::FlowerPicked{4}));
    EXPECT_EQ(flower[1], net::ServerMessage(sm::RoomFlowerProgress{1, 100}));

    socket.reset();
    host.kill(SIGKILL);
    host.wait();
    signaling.kill(SIGKILL);
}
