#pragma once

// The pause menu: in a room, Escape opens a small window to go back to the game, open the
// settings, leave the room or quit. The room goes on meanwhile; only the local player's input
// stands still (`PauseMenuOpen` is one of the room's input gates and lives with the others).
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "engine/state.hpp"
#include "menus/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/input_gates.hpp"
#include "shell/sound.hpp"

// Flips the menu on Escape, unless the settings panel or the chat line was open when the frame
// began: then the Escape is theirs to close them.
void toggle_pause_on_escape(engine::Res<engine::ButtonInput<engine::KeyCode>> keys,
                            engine::Option<engine::Res<SettingsState>> settings,
                            engine::Option<engine::Res<ChatInputActive>> chat, engine::ResMut<PauseMenuOpen> pause);

void pause_menu_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<PauseMenuOpen> pause,
                   engine::ResMut<engine::NextState<AppState>> next_state,
                   engine::EventWriter<OpenSettingsEvent> open_settings, engine::EventWriter<UiSound> sounds,
                   engine::EventWriter<engine::AppExit> exit);

struct PauseMenuPlugin {
    void build(engine::App& app) const;
};
