// One client as the game assembles its networking, without a window, for the end-to-end tests
// that put real clients in a room with a real host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../engine/wait.hpp"
#include "engine/ecs.hpp"
#include "net/client.hpp"
#include "world/hat_model.hpp"

namespace test_support {

// One client as the game assembles its networking, without a window: the world's local player is
// a bare entity the test moves, and the avatar model is the builder's skeleton with its anchor.
class Client {
public:
    Client(const std::string& url, const std::string& name, std::uint8_t avatar) {
        app.add_plugins(engine::MinimalPlugins{engine::ScheduleRunnerPlugin::once()});
        AppConfig config;
        config.player_name = name;
        config.avatar_index = avatar;
        app.insert_resource(config);
        app.insert_resource(SessionName{name});
        app.insert_resource(net::ConnectTarget{url});
        app.init_state<AppState>(AppState::ConnectScreen);
        app.insert_resource(QuibbitModelAssets{});
        app.add_plugins(net::ClientPlugin{});
        // A local player from the start, as in the room of the game: its position goes to the host
        // on every frame, which is how the host knows this player is still there.
        place_local_player(glm::vec3(0.0f, 0.5f, 0.0f));
        app.update();
    }

    engine::App app;

    template <class T>
    T* res() {
        return app.world().resource<T>();
    }
    AppState state() { return res<engine::State<AppState>>()->value; }
    void request(AppState s) { res<engine::NextState<AppState>>()->set(s); }
    void frame() { app.update(); }

    void place_local_player(glm::vec3 at) {
        if (!local_) {
            local_ = app.world().spawn();
            app.world().insert(*local_, LocalPlayer{});
        }
        app.world().insert(*local_, engine::Transform::from_translation(at));
    }

    // What the inventory window does on a hat click, as far as the host is concerned.
    void send_hat_change(std::optional<net::WireHat> hat) { send_to_host(net::client_message::HatChange{hat}); }
    // What the chat line sends on Enter, as far as the host is concerned.
    void send_chat(const std::string& text) { send_to_host(net::client_message::Chat{text}); }
    // Whether the host's relay of a chat line from `sender` has arrived.
    bool heard(const std::string& sender, const std::string& text) {
        for (const ChatLine& line : res<ChatHistory>()->lines)
            if (const auto* said = std::get_if<ChatLine::Player>(&line.line); said && said->sender_name == sender && said->text == text)
                return true;
        return false;
    }

    std::optional<engine::Entity> avatar(std::uint64_t player) {
        const auto& avatars = res<net::RemotePlayers>()->avatars;
        auto it = avatars.find(player);
        if (it == avatars.end() || !app.world().contains(it->second)) return std::nullopt;
        return it->second;
    }

    std::size_t hat_parts_under(engine::Entity root) {
        std::size_t n = 0;
        for (engine::Entity e : app.world().descendants(root))
            if (app.world().get<HatMarker>(e)) ++n;
        return n;
    }

private:
    void send_to_host(const net::ClientMessage& message) {
        auto* socket = res<net::ClientSocket>();
        auto* host = res<net::HostPeerId>();
        ASSERT_TRUE(socket && host);
        socket->socket->send(host->id, 0, net::encode_client_message(message));
    }

    std::optional<engine::Entity> local_;
};

// Steps the clients (about 500 frames a second) until the condition holds or time runs out: a
// condition that must come to hold is given test_support::PATIENCE.
inline bool run_until(std::chrono::nanoseconds timeout, std::vector<Client*> clients, const std::function<bool()>& done) {
    return poll_until(timeout, [&] {
        for (Client* c : clients) c->frame();
        return done();
    });
}

// Connects the client and steps it, with the others, until it is in the room. A connection
// that the client gives up ("Connection failed" after 5 s: a loaded machine can be that slow to
// set up a peer connection) is tried again, as a player would press "Connect" again.
inline bool connect_until_in(Client& client, std::chrono::milliseconds timeout, std::vector<Client*> others = {}) {
    others.push_back(&client);
    client.request(AppState::Connecting);
    return run_until(timeout, others, [&] {
        if (client.state() == AppState::ConnectScreen) client.request(AppState::Connecting);
        return client.state() == AppState::InGame;
    });
}

}  // namespace test_support
