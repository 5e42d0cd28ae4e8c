// A peer in its own process, for the tests that need one they can kill or stop: it reports on
// standard output what its socket sees and echoes every packet back to its sender on the same
// channel; with a greeting (hexadecimal bytes) it first sends that on channel 0 to every peer that
// connects, and echoes nothing (a player of a room says Hello and then only listens); with a
// heartbeat as well, it sends that on channel 1 to every connected peer ten times a second (a
// player that keeps sending its position).
//   peer_socket_probe <room url> [greeting [heartbeat]]
// Lines: "id <uuid>", "connected <uuid>", "disconnected <uuid>", "closed".
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <thread>

#include "engine/net/peer_socket.hpp"

using namespace engine::net;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s <room url> [greeting [heartbeat]]\n", argv[0]);
        return 2;
    }
    const auto bytes_of_hex = [](const std::string& hex) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    const std::vector<std::uint8_t> greeting = argc >= 3 ? bytes_of_hex(argv[2]) : std::vector<std::uint8_t>{};
    const std::vector<std::uint8_t> heartbeat = argc >= 4 ? bytes_of_hex(argv[3]) : std::vector<std::uint8_t>{};
    auto next_heartbeat = std::chrono::steady_clock::now();
    PeerSocketSettings settings;
    settings.room_url = argv[1];
    settings.stun_servers.clear();
    settings.ice_addresses = {"127.0.0.1"};
    // A player (it has a greeting) talks to its host alone.
    settings.host_only = !greeting.empty();
    auto socket = open_peer_socket(settings);

    // A bound on its life, should the test that started it die without killing it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool id_printed = false;
    const std::string prefix = "echo:";
    while (std::chrono::steady_clock::now() < deadline) {
        if (!id_printed) {
            if (auto id = socket->id()) {
                std::printf("id %s\n", id->to_string().c_str());
                id_printed = true;
            }
        }
        for (const auto& change : socket->update_peers()) {
            std::printf("%s %s\n", change.state == PeerState::Connected ? "connected" : "disconnected",
                        change.peer.to_string().c_str());
            if (change.state == PeerState::Connected && !greeting.empty()) socket->send(change.peer, 0, greeting);
        }
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (const auto& packet : socket->receive(channel)) {
                if (!greeting.empty()) continue;
                std::vector<std::uint8_t> reply(prefix.begin(), prefix.end());
                reply.insert(reply.end(), packet.bytes.begin(), packet.bytes.end());
                socket->send(packet.from, channel, reply);
            }
        }
        if (!heartbeat.empty() && std::chrono::steady_clock::now() >= next_heartbeat) {
            for (const auto& peer : socket->connected_peers()) socket->send(peer, 1, heartbeat);
            next_heartbeat += std::chrono::milliseconds(100);
        }
        if (socket->closed()) {
            std::printf("closed\n");
            std::fflush(stdout);
            return 0;
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
}
