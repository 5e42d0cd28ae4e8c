// The client's networking in a windowless app on a scripted socket, stepped frame by frame with a
// fixed frame time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ecs.hpp"
#include "fake_peer_socket.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"

namespace test_support {

// The number goes into the last byte, so different numbers give different ids, and the leading
// 0xC0 keeps them apart from the host's id of 0xEE bytes.
inline PeerId client_peer(std::uint8_t n) {
    PeerId id;
    id.bytes.fill(0);
    id.bytes[0] = 0xC0;
    id.bytes[15] = n;
    return id;
}

inline PeerId the_host() {
    PeerId id;
    id.bytes.fill(0xEE);
    return id;
}

// The test and the app's socket share one FakeSocketState: the test fills its inbox and flags, a
// frame lets the client react, and the test then reads what was sent or what changed in the world.
class ClientHarness {
public:
    struct Options {
        std::optional<std::string> url = "ws://signal.test/room-1";
        std::string session_name = "Tess";
        // "Configured" differs from the session name on purpose of comparison: a Hello shows which
        // of the two was used. Beanie and mint go out as WireHat{1, 2}.
        AppConfig config = [] {
            AppConfig c;
            c.player_name = "Configured";
            c.avatar_index = 2;
            c.hat_kind = "beanie";
            c.hat_color = "mint";
            return c;
        }();
        engine::Duration step = std::chrono::milliseconds(16);
    };

    ClientHarness() : ClientHarness(Options{}) {}
    explicit ClientHarness(Options options) {
        app.add_plugins(engine::MinimalPlugins{engine::ScheduleRunnerPlugin::once()});
        app.insert_resource(engine::TimeUpdateStrategy::manual(options.step));
        app.insert_resource(options.config);
        app.insert_resource(SessionName{options.session_name});
        app.insert_resource(net::ConnectTarget{options.url});
        app.init_state<AppState>(AppState::ConnectScreen);
        // The opener captures copies of the shared pointers and not the harness itself, so the
        // state stays alive for as long as the app holds the opener or a socket.
        auto shared = socket_;
        auto opened = opened_;
        app.insert_resource(net::ClientSocketOpener{[shared, opened](PeerSocketSettings settings) -> std::unique_ptr<PeerSocket> {
            shared->settings = settings;
            *opened += 1;
            return std::make_unique<FakePeerSocket>(shared);
        }});
        app.add_plugins(net::ClientPlugin{});
        frame();
    }

    engine::App app;

    FakeSocketState& socket() { return *socket_; }
    int sockets_opened() const { return *opened_; }
    engine::World& world() { return app.world(); }
    template <class T>
    T* res() {
        return app.world().resource<T>();
    }
    AppState state() { return res<engine::State<AppState>>()->value; }
    bool connected() { return app.world().has_resource<net::ClientSocket>(); }

    void set_step(engine::Duration step) { app.insert_resource(engine::TimeUpdateStrategy::manual(step)); }
    void frame(int n = 1) {
        for (int i = 0; i < n; ++i) app.update();
    }
    void request(AppState s) {
        res<engine::NextState<AppState>>()->set(s);
        frame();
    }

    // Without an explicit channel a Snapshot goes to channel 1 and everything else to channel 0.
    // Passing one lets a test use the wrong channel.
    void from(const PeerId& peer, const net::ServerMessage& message, std::optional<std::size_t> channel = {}) {
        std::size_t ch = channel ? *channel : (std::holds_alternative<net::server_message::Snapshot>(message) ? 1 : 0);
        raw(peer, ch, net::encode_server_message(message));
    }
    void from_host(const net::ServerMessage& message, std::optional<std::size_t> channel = {}) {
        from(the_host(), message, channel);
    }
    void raw(const PeerId& peer, std::size_t channel, std::vector<std::uint8_t> bytes) {
        socket_->inbox[channel].push_back(Packet{peer, std::move(bytes)});
    }

    static net::server_message::HostAnnounce announce(const PeerId& p) { return {p.bytes}; }

    // Connecting, the host announced, the Hello out and YouAre answered: the client is in the room.
    void enter_room(std::uint64_t my_id = 1) {
        request(AppState::Connecting);
        from_host(announce(the_host()));
        frame();
        from_host(net::server_message::YouAre{my_id});
        // The first frame handles YouAre and requests InGame; the second enters it. The Hello sent
        // meanwhile is then taken out, so tests see later traffic alone.
        frame(2);
        socket_->take_sent();
    }

    // Taking the packets empties the whole record, so those of the other channel are lost to later
    // calls. Packets that do not decode are skipped.
    std::vector<net::ClientMessage> sent_messages(std::size_t channel) {
        std::vector<net::ClientMessage> out;
        for (auto& p : socket_->take_sent())
            if (p.channel == channel)
                if (auto m = net::decode_client_message(p.bytes)) out.push_back(*m);
        return out;
    }

private:
    std::shared_ptr<FakeSocketState> socket_ = std::make_shared<FakeSocketState>();
    std::shared_ptr<int> opened_ = std::make_shared<int>(0);
};

}  // namespace test_support
