// A peer in its own process, for the tests that need one they can kill or stop: it reports on
// standard output what its socket sees and echoes every packet back to its sender on the same
// channel; with a greeting (hexadecimal bytes) it first sends that on channel 0 to every peer that
// connects, and echoes nothing (a player of a room says Hello and then only listens).
//   peer_socket_probe <room url> [greeting]
// Lines: "id <uuid>", "connected <uuid>", "disconnected <uuid>", "closed".
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <thread>

#include "engine/net/peer_socket.hpp"

using namespace engine::net;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <room url> [greeting]\n", argv[0]);
        return 2;
    }
    std::vector<std::uint8_t> greeting;
    if (argc == 3) {
        const std::string hex = argv[2];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            greeting.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
    }
    PeerSocketSettings settings;
    settings.room_url = argv[1];
    settings.stun_servers.clear();
    settings.ice_addresses = {"127.0.0.1"};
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
