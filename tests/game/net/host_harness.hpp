// The host's plugin in a windowless app on a scripted socket, driven pass by pass with a fixed
// time step: what the host tests and the host benchmark build on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/ecs.hpp"
#include "fake_peer_socket.hpp"
#include "net/messages.hpp"
#include "net/server.hpp"

namespace test_support {

// A peer id whose last byte is n (and whose first byte keeps it apart from the host's).
inline PeerId peer(std::uint8_t n) {
    PeerId id;
    id.bytes.fill(0);
    id.bytes[0] = 0xA0;
    id.bytes[15] = n;
    return id;
}

inline PeerId host_peer_id() {
    PeerId id;
    id.bytes.fill(0xEE);
    return id;
}

// Words for HostRandom: the scripted ones first, then a fixed-seed generator.
struct ScriptedWords {
    std::deque<std::uint64_t> words;
    std::shared_ptr<net::HostRandom> fallback = std::make_shared<net::HostRandom>(net::HostRandom::seeded(7));
};

class HostHarness {
public:
    struct Options {
        std::uint64_t flower_goal = 100;
        engine::Duration step = std::chrono::milliseconds(1);
        bool host_id_known = true;
    };

    HostHarness() : HostHarness(Options{}) {}
    explicit HostHarness(Options options) {
        socket_->record = true;
        if (options.host_id_known) socket_->id = host_peer_id();
        app.add_plugins(engine::MinimalPlugins{engine::ScheduleRunnerPlugin::once()});
        app.insert_resource(engine::TimeUpdateStrategy::manual(options.step));
        auto shared = socket_;
        app.insert_resource(net::HostSocketOpener{[shared](PeerSocketSettings settings) -> std::unique_ptr<PeerSocket> {
            shared->settings = settings;
            return std::make_unique<FakePeerSocket>(shared);
        }});
        auto script = script_;
        app.insert_resource(net::HostRandom{[script]() -> std::uint64_t {
            if (script->words.empty()) return script->fallback->next_u64();
            std::uint64_t w = script->words.front();
            script->words.pop_front();
            return w;
        }});
        app.add_plugins(net::ServerPlugin{"ws://signal.test/room-1", "Meadow", "room-1", options.flower_goal, ""});
    }

    engine::App app;

    FakeSocketState& socket() { return *socket_; }
    net::ServerState& state() { return *app.world().resource<net::ServerState>(); }
    net::RoomInfo& room() { return *app.world().resource<net::RoomInfo>(); }
    net::SnapshotTimer& timer() { return *app.world().resource<net::SnapshotTimer>(); }
    const engine::Time& time() { return *app.world().resource<engine::Time>(); }

    void set_step(engine::Duration step) { app.insert_resource(engine::TimeUpdateStrategy::manual(step)); }
    // The next words HostRandom hands out.
    void script_random(std::vector<std::uint64_t> words) {
        for (auto w : words) script_->words.push_back(w);
    }

    // Every player sends something on every pass, as a client does, unless a test silences them
    // (`players_talk = false`); what they send decodes as nothing, so it changes nothing but the
    // host's view of who is still there.
    void pass(int n = 1) {
        for (int i = 0; i < n; ++i) {
            if (players_talk)
                for (const auto& [player, peer] : state().player_to_peer) send_raw(peer, 1, {0xFF});
            app.update();
        }
    }
    bool players_talk = true;

    void connect(const PeerId& p) { socket_->changes.push_back({p, PeerState::Connected}); }
    void disconnect(const PeerId& p) { socket_->changes.push_back({p, PeerState::Disconnected}); }
    // Queues a packet from the peer on the message's own channel, or on the one given.
    void send(const PeerId& from, const net::ClientMessage& message, std::optional<std::size_t> channel = {}) {
        std::size_t ch = channel ? *channel : (std::holds_alternative<net::client_message::Position>(message) ? 1 : 0);
        send_raw(from, ch, net::encode_client_message(message));
    }
    void send_raw(const PeerId& from, std::size_t channel, std::vector<std::uint8_t> bytes) {
        socket_->inbox[channel].push_back(Packet{from, std::move(bytes)});
    }

    std::vector<SentPacket> take_sent() { return socket_->take_sent(); }
    // What was sent on one channel only (the others are dropped from the record too).
    std::vector<SentPacket> take_sent(std::size_t channel) {
        std::vector<SentPacket> out;
        for (auto& p : socket_->take_sent())
            if (p.channel == channel) out.push_back(std::move(p));
        return out;
    }

    // Connects the peer, lets it say Hello and returns its player id; forgets what was sent.
    std::uint64_t join(const PeerId& p, const std::string& name, std::uint8_t avatar = 0,
                       std::optional<net::WireHat> hat = std::nullopt) {
        connect(p);
        pass();
        send(p, net::client_message::Hello{name, avatar, hat});
        pass();
        take_sent();
        return state().peer_to_player.at(p);
    }

private:
    std::shared_ptr<FakeSocketState> socket_ = std::make_shared<FakeSocketState>();
    std::shared_ptr<ScriptedWords> script_ = std::make_shared<ScriptedWords>();
};

}  // namespace test_support
