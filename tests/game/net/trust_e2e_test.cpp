// Whom the players of a room believe, end to end on 127.0.0.1: the signalling server and a real
// host in processes of their own, clients as the game assembles them and hostile peers on the
// engine's WebRTC socket in this process.
#include <csignal>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/net/peer_socket.hpp"
#include "loopback_room.hpp"
#include "net/messages.hpp"
#include "room_client.hpp"
#include "scripted_player.hpp"

using namespace std::chrono_literals;
using engine::net::PeerId;
using test_support::Client;
using test_support::connect_until_in;
using test_support::loopback_settings;
using test_support::LoopbackRoom;
using test_support::PATIENCE;
using test_support::run_until;
namespace sm = net::server_message;

namespace {

// A peer of the room that greets everyone who connects to it as the host would: it announces
// itself, hands out a player id and speaks in the host's name.
struct Impostor {
    explicit Impostor(const std::string& url) : socket(engine::net::open_peer_socket(loopback_settings(url))) {}

    void pump() {
        const auto self = socket->id();
        for (const auto& change : socket->update_peers()) {
            if (change.state != engine::net::PeerState::Connected || !self) continue;
            for (const net::ServerMessage& m :
                 {net::ServerMessage(sm::HostAnnounce{self->bytes}), net::ServerMessage(sm::YouAre{IMPOSTOR_PLAYER}),
                  net::ServerMessage(sm::Chat{IMPOSTOR_PLAYER, "Host", "I am the host"})}) {
                socket->send(change.peer, 0, net::encode_server_message(m));
            }
        }
        for (std::size_t channel = 0; channel < 2; ++channel) socket->receive(channel);
    }

    static constexpr std::uint64_t IMPOSTOR_PLAYER = 999;
    std::unique_ptr<engine::net::PeerSocket> socket;
};

}  // namespace

TEST(RoomTrust, APeerPosingAsTheHostNeverWinsAJoinNorTheHostRole) {
    LoopbackRoom room("trust-room");
    ASSERT_TRUE(room.url) << "the signalling server or the host did not start";

    Impostor impostor(*room.url);
    ASSERT_TRUE(test_support::poll_until(PATIENCE, [&] {
        impostor.pump();
        return impostor.socket->id().has_value() && impostor.socket->host().has_value();
    })) << "the impostor never joined, or never heard of the host";
    const PeerId impostor_id = *impostor.socket->id();

    // Its claim of the host role on the signalling server is turned away, and it keeps no place in
    // the room.
    auto settings = loopback_settings(*room.url);
    settings.claim_host = true;
    auto claimant = engine::net::open_peer_socket(settings);
    bool refused = false;
    ASSERT_TRUE(test_support::poll_until(PATIENCE, [&] {
        impostor.pump();
        for (const auto& change : claimant->signaling_changes())
            if (change.state == engine::net::SignalingState::HostRefused) refused = true;
        return refused;
    })) << "a second claim of the host role was not refused";
    EXPECT_FALSE(claimant->id().has_value());
    claimant.reset();

    // Every newcomer joins a room that holds the impostor, which greets anyone it connects to as
    // the host would. Nobody meets it (the server introduces a player to the host alone, and a
    // player's socket connects to nobody else), and each newcomer takes its player id from the
    // real host.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        Client player(*room.url, "Player", 1);
        player.request(AppState::Connecting);
        ASSERT_TRUE(run_until(PATIENCE, {&player}, [&] {
            impostor.pump();
            if (player.state() == AppState::ConnectScreen) player.request(AppState::Connecting);
            return player.state() == AppState::InGame;
        })) << "the player never got in";
        ASSERT_TRUE(player.res<net::HostPeerId>());
        EXPECT_NE(player.res<net::HostPeerId>()->id, impostor_id);
        EXPECT_NE(player.res<net::LocalPlayerId>()->id, std::optional<std::uint64_t>(Impostor::IMPOSTOR_PLAYER));
        for (const auto& line : player.res<ChatHistory>()->lines)
            EXPECT_NE(line, (ChatLine{ChatLine::Player{"Host", "I am the host", Impostor::IMPOSTOR_PLAYER}}));
        player.request(AppState::HomeScreen);
        player.frame();
    }
}

TEST(RoomTrust, WhenTheHostGoesThePlayersAreSentBackWithConnectionLost) {
    LoopbackRoom room("gone-room");
    ASSERT_TRUE(room.url) << "the signalling server or the host did not start";
    Client ana(*room.url, "Ana", 1);
    ASSERT_TRUE(connect_until_in(ana, PATIENCE)) << "Ana never got in";
    ana.res<net::ConnectionError>()->message.reset();  // from an attempt that took too long, if any

    // The host dies without a word; the signalling server sees its connection end.
    room.host->kill(SIGKILL);
    ASSERT_TRUE(run_until(PATIENCE, {&ana}, [&] { return ana.state() == AppState::ConnectScreen; }))
        << "Ana stayed in a room without a host";
    EXPECT_EQ(ana.res<net::ConnectionError>()->message, std::optional<std::string>("Connection lost. Please reconnect."));
    EXPECT_FALSE(ana.app.world().has_resource<net::ClientSocket>());
}
