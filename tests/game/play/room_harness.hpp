// The room's features on the engine's windowless core, stepped frame by frame: the GUI runs on a
// primary window entity that no platform window backs, and the connection is a scripted socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <imgui_internal.h>

#include "../driven_client.hpp"
#include "engine/default_plugins.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "client_harness.hpp"
#include "fake_peer_socket.hpp"
#include "menus/settings.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "play/chat.hpp"
#include "play/games_window.hpp"
#include "play/hide_seek_hud.hpp"
#include "play/hud.hpp"
#include "play/inventory.hpp"
#include "play/minigame_vote.hpp"
#include "play/nameplate.hpp"
#include "play/scavenger_hud.hpp"
#include "play/stamps.hpp"
#include "play/zone_hud.hpp"
#include "shell/config.hpp"
#include "shell/sound.hpp"
#include "world/flowers.hpp"
#include "world/player.hpp"

namespace test_support {

// The id the GUI gives a widget: `label` under the window's id and the integer scopes pushed
// before it, hashed as the GUI does.
inline ImGuiID widget_id(engine::App& app, const char* window_name, const std::vector<int>& scopes, const char* label) {
    ImGui::SetCurrentContext(app.world().resource<engine::GuiContext>()->context());
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    if (!window) return 0;
    ImGuiID seed = window->ID;
    for (int scope : scopes) seed = ImHashData(&scope, sizeof scope, seed);
    return ImHashStr(label, 0, seed);
}

// Where the pointer first hovers the widget, walking the GUI window row by row from `inset`
// inside its top left corner in steps of `step`, a frame each.
inline std::optional<glm::vec2> hover_walk(engine::App& app, engine::Entity primary_window, const char* window_name,
                                           ImGuiID id, float inset, glm::vec2 step) {
    ImGuiContext* gui = app.world().resource<engine::GuiContext>()->context();
    ImGui::SetCurrentContext(gui);
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    if (!window || id == 0) return std::nullopt;
    const ImVec2 min = window->Pos, max(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y);
    for (float y = min.y + inset; y < max.y; y += step.y)
        for (float x = min.x + inset; x < max.x; x += step.x) {
            app.world().resource<engine::Events<engine::CursorMoved>>()->send({primary_window, {x, y}});
            app.update();
            if (gui->HoveredId == id) return glm::vec2(x, y);
        }
    return std::nullopt;
}

// Where the widget lies: the pointer walks the GUI window in small steps, a frame each, until the
// GUI says it is over the widget.
inline std::optional<glm::vec2> find_widget(engine::App& app, engine::Entity primary_window, const char* window_name,
                                            ImGuiID id) {
    const auto at = hover_walk(app, primary_window, window_name, id, 2.0f, {8.0f, 5.0f});
    if (!at) return std::nullopt;
    return *at + glm::vec2(3.0f, 2.0f);
}

// Where a button lies, found as find_widget finds a widget but in steps no wider than the
// smallest button (40 × 18), so in fewer frames.
inline std::optional<glm::vec2> find_button(engine::App& app, engine::Entity primary_window, const char* window_name,
                                            ImGuiID id) {
    return hover_walk(app, primary_window, window_name, id, 4.0f, {16.0f, 8.0f});
}

// `connected` puts a scripted socket and a known host in place.
class Room : public DrivenClient {
public:
    explicit Room(bool connected = true, AppConfig config = {}) {
        app.add_plugins(engine::MinimalPlugins{engine::ScheduleRunnerPlugin::once()});
        app.insert_resource(engine::TimeUpdateStrategy::manual(std::chrono::milliseconds(16)));
        app.insert_resource(std::move(config));
        app.add_event<UiSound>();
        app.init_state<AppState>(AppState::HomeScreen);
        app.add_plugins(SettingsPlugin{}, HudPlugin{}, NameplatePlugin{}, InventoryPlugin{}, ChatPlugin{},
                        ZoneHudPlugin{}, StampsPlugin{}, MinigameVotePlugin{}, ScavengerHuntPlugin{},
                        HideSeekHudPlugin{}, GamesWindowPlugin{});
        open_window();
        if (connected) {
            app.insert_resource(net::ClientSocket{std::make_unique<FakePeerSocket>(socket)});
            app.insert_resource(net::HostPeerId{the_host()});
        }
        app.update();
        go(AppState::InGame);
    }

    std::shared_ptr<FakeSocketState> socket = std::make_shared<FakeSocketState>();
    std::uint64_t sound_cursor = 0;

    template <class E>
    void send(E event) {
        res<engine::Events<E>>().send(event);
    }
    // A key pressed in this frame and released in the next.
    void tap(engine::KeyCode key) {
        send(engine::KeyboardInput{key, engine::ButtonState::Pressed, window_entity});
        frames();
        send(engine::KeyboardInput{key, engine::ButtonState::Released, window_entity});
    }
    // One character of UTF-8 text a frame; the sounds sent meanwhile.
    std::vector<UiSound> type(const std::string& utf8) {
        std::vector<UiSound> heard;
        for (std::size_t i = 0; i < utf8.size();) {
            unsigned int c = 0;
            i += std::size_t(ImTextCharFromUtf8(&c, utf8.c_str() + i, utf8.c_str() + utf8.size()));
            send(engine::ReceivedCharacter{window_entity, char32_t(c)});
            frames();
            for (UiSound s : sounds()) heard.push_back(s);
        }
        return heard;
    }
    void point_at(glm::vec2 at) {
        send(engine::CursorMoved{window_entity, at});
        frames();
    }
    void click_at(glm::vec2 at) {
        point_at(at);
        send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Pressed, window_entity});
        send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Released, window_entity});
    }
    std::vector<net::ClientMessage> sent() {
        std::vector<net::ClientMessage> out;
        for (auto& p : socket->take_sent())
            if (p.channel == 0)
                if (auto m = net::decode_client_message(p.bytes)) out.push_back(*m);
        return out;
    }
    std::vector<UiSound> sounds() {
        std::vector<UiSound> out;
        res<engine::Events<UiSound>>().read_from(sound_cursor, [&](UiSound s) { out.push_back(s); });
        return out;
    }
    engine::Entity flower(std::uint32_t id, glm::vec3 at) {
        engine::Entity e = app.world().spawn();
        app.world().insert(e, engine::Transform::from_translation(at));
        app.world().insert(e, FlowerPickup{id, 0});
        app.world().insert(e, FlowerId{id});
        return e;
    }
    engine::Entity player_at(glm::vec3 at) {
        engine::Entity e = app.world().spawn();
        app.world().insert(e, engine::Transform::from_translation(at));
        app.world().insert(e, LocalPlayer{});
        return e;
    }
};

}  // namespace test_support
