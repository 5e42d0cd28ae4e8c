// The host of a room as a client on the tests' scripted socket sees it: it announces itself,
// admits the client and keeps sending the room's positions, as a host does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "fake_peer_socket.hpp"
#include "net/messages.hpp"
#include "net/server.hpp"
#include "world/world_layout.hpp"

namespace test_support {

class StandInHost {
public:
    static PeerId peer() {
        PeerId id;
        id.bytes.fill(0xEE);
        return id;
    }

    // What a host sends a client that joins a room where `avatars` players stand: the avatars on a
    // grid from 3 to 3 + 2·rows units in front of the local player, turned toward the camera.
    StandInHost(FakeSocketState& socket, int avatars) : socket_(socket) {
        constexpr float PI = 3.14159265f;
        socket.changes.push_back({peer(), PeerState::Connected});
        net::server_message::HostAnnounce announce;
        announce.host_peer_id = peer().bytes;
        deliver(0, announce);
        deliver(0, net::server_message::YouAre{1});
        deliver(0, net::server_message::FlowerState{});
        for (int i = 0; i < avatars; ++i) {
            const std::uint64_t id = 2 + std::uint64_t(i);
            net::server_message::PlayerJoined joined;
            joined.player_id = id;
            joined.name = "Guest " + std::to_string(i);
            joined.avatar = std::uint8_t(i % 4);
            if (i % 4 == 1) joined.hat = net::WireHat{std::uint8_t(i / 4 % 3), std::uint8_t(i % 5)};
            deliver(0, joined);
            const float x = -3.0f + 2.0f * float(i % 4), z = -3.0f - 2.0f * float(i / 4);
            snapshot_.players.push_back({id, x, terrain_height(x, z) + 0.5f, z, PI + 0.3f * float(i % 3 - 1)});
        }
        deliver(1, snapshot_);
        next_snapshot_ = std::chrono::steady_clock::now() + net::SNAPSHOT_PERIOD;
    }

    // Every snapshot due by now, one for each period that passed, as a host's clock sends them
    // however long the client's frames take: a client leaves a host that falls silent.
    void send_due() {
        const auto now = std::chrono::steady_clock::now();
        for (; next_snapshot_ <= now; next_snapshot_ += net::SNAPSHOT_PERIOD) deliver(1, snapshot_);
    }

private:
    void deliver(std::size_t channel, const net::ServerMessage& message) {
        socket_.inbox[channel].push_back(Packet{peer(), net::encode_server_message(message)});
    }

    FakeSocketState& socket_;
    net::server_message::Snapshot snapshot_;  // the players stand still
    std::chrono::steady_clock::time_point next_snapshot_;
};

}  // namespace test_support
