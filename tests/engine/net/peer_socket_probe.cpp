// A peer in its own process, for the tests that need one they can kill: it reports on standard
// output what its socket sees and echoes every packet back to its sender on the same channel.
//   peer_socket_probe <room url>
// Lines: "id <uuid>", "connected <uuid>", "disconnected <uuid>", "closed".
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/net/peer_socket.hpp"

using namespace engine::net;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <room url>\n", argv[0]);
        return 2;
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
        }
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (const auto& packet : socket->receive(channel)) {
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
