// A player of a room on a bare peer socket: it says Hello when the host announces itself and keeps
// what the host sends it, for the tests and benchmarks that count what a player receives.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/net/peer_socket.hpp"
#include "net/messages.hpp"

namespace test_support {

// A bare socket's settings for a room on this machine: no STUN server, and only the loopback
// address offered to peers.
inline engine::net::PeerSocketSettings loopback_settings(const std::string& room_url) {
    engine::net::PeerSocketSettings settings;
    settings.room_url = room_url;
    settings.stun_servers.clear();
    settings.ice_addresses = {"127.0.0.1"};
    return settings;
}

// A player on a bare socket: it says Hello when the host announces itself and keeps what the
// host sends it.
struct ScriptedPlayer {
    ScriptedPlayer(const std::string& room_url, std::string name) : name(std::move(name)) {
        auto settings = loopback_settings(room_url);
        settings.host_only = true;
        socket = engine::net::open_peer_socket(settings);
    }

    void pump() {
        socket->update_peers();
        // A client sends its position on every pass; the host takes a player that falls silent
        // for long as gone.
        if (host && id && std::chrono::steady_clock::now() - last_position >= POSITION_PERIOD) {
            socket->send(*host, 1, net::encode_client_message(net::client_message::Position{0.0f, 0.5f, 0.0f, 0.0f}));
            last_position = std::chrono::steady_clock::now();
        }
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (engine::net::Packet& p : socket->receive(channel)) {
                auto m = net::decode_server_message(p.bytes);
                if (!m) continue;
                ++received[m->index()];
                // Only an announcement that names its sender: the sleepy player greets every peer
                // with its Hello, whose bytes may decode as something else here.
                if (auto* a = std::get_if<net::server_message::HostAnnounce>(&*m); a && !host && a->host_peer_id == p.from.bytes) {
                    host = p.from;
                    socket->send(*host, 0, net::encode_client_message(net::client_message::Hello{name, 0, std::nullopt}));
                } else if (auto* y = std::get_if<net::server_message::YouAre>(&*m)) {
                    id = y->player_id;
                } else if (std::holds_alternative<net::server_message::Snapshot>(*m)) {
                    snapshots.push_back(std::chrono::steady_clock::now());
                } else if (auto* j = std::get_if<net::server_message::PlayerJoined>(&*m)) {
                    joined[j->name] = j->player_id;
                } else if (auto* l = std::get_if<net::server_message::PlayerLeft>(&*m)) {
                    left.insert(l->player_id);
                } else if (auto* c = std::get_if<net::server_message::Chat>(&*m)) {
                    chat_bytes += c->text.size();
                    chat_received.push_back({c->text, std::chrono::steady_clock::now()});
                }
            }
        }
    }
    std::size_t chat_lines() const { return chat_received.size(); }
    std::size_t snapshots_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
        return std::count_if(snapshots.begin(), snapshots.end(), [&](auto t) { return t >= from && t < to; });
    }

    static constexpr std::chrono::milliseconds POSITION_PERIOD{100};
    std::chrono::steady_clock::time_point last_position{};
    std::string name;
    std::unique_ptr<engine::net::PeerSocket> socket;
    std::optional<engine::net::PeerId> host;
    std::optional<std::uint64_t> id;
    std::vector<std::chrono::steady_clock::time_point> snapshots;
    std::map<std::string, std::uint64_t> joined;
    std::set<std::uint64_t> left;
    // How many messages of each kind (by the index of its alternative) arrived.
    std::map<std::size_t, std::size_t> received;
    std::size_t chat_bytes = 0;
    // Every chat text received, with when it arrived.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> chat_received;
};

}  // namespace test_support
