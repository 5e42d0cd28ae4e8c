#pragma once

// The join-room screen, where the player types a room id and connects, and the screen that holds
// the window while the connection is being made.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_state.hpp"
#include "shell/config.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "net/client.hpp"
#include "menus/settings.hpp"
#include "shell/theme.hpp"
#include "shell/sound.hpp"

// The Room ID field's text, exactly as typed; it stays for the whole run.
struct MainMenuState {
    std::string room_id;
};

// The room URL for the id typed into the field (surrounding white space ignored), or nothing
// when no id is left.
std::optional<std::string> join_room_url(std::string_view signaling_url, std::string_view typed_room_id);

void main_menu_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<MainMenuState> state,
                  engine::ResMut<net::ConnectTarget> connect_target, engine::ResMut<net::ConnectionError> connection_error,
                  engine::EventWriter<OpenSettingsEvent> open_settings,
                  engine::ResMut<engine::NextState<AppState>> next_state, engine::Res<AppConfig> config,
                  engine::Res<SessionName> session_name, engine::EventWriter<UiSound> sounds,
                  engine::EventWriter<engine::AppExit> exit);
void connecting_screen_ui(engine::Res<engine::GuiContext> gui);

struct MainMenuPlugin {
    void build(engine::App& app) const;
};
