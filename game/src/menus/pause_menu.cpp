/*
 * Runs the pause menu as two systems joined by the PauseMenuOpen flag: toggle_pause_on_escape
 * flips it, and pause_menu_ui draws the window while it is set. pause_menu_body only reports which
 * button was clicked; the effect follows once the window has been closed.
 */
#include "menus/pause_menu.hpp"

#include "menus/menu_window.hpp"
#include "shell/theme.hpp"

using engine::Option;
using engine::Res;
using engine::ResMut;

namespace {

constexpr float MENU_MIN_WIDTH = 220.0f;
const ImVec2 BUTTON_SIZE(200.0f, 32.0f);

constexpr const char* RESUME = "\u25B6  Resume";
constexpr const char* SETTINGS = "\u2699  Settings";
constexpr const char* LEAVE_ROOM = "\U0001F6AA  Leave Room";
constexpr const char* EXIT_GAME = "\u2715  Exit Game";

enum class PauseChoice { None, Resume, Settings, LeaveRoom, ExitGame };

PauseChoice pause_menu_body(const engine::EventWriter<UiSound>& sounds) {
    PauseChoice choice = PauseChoice::None;
    // Writes to `choice` through the reference capture, so the result stays None unless a button
    // was clicked.
    auto button = [&](const char* label, PauseChoice meaning) {
        GuiResponse response = last_item_response(menu_button(label, BUTTON_SIZE));
        play_hover_sound(response, sounds);
        if (response.clicked) choice = meaning;
    };
    vertical_space(4.0f);
    button(RESUME, PauseChoice::Resume);
    vertical_space(6.0f);
    button(SETTINGS, PauseChoice::Settings);
    vertical_space(6.0f);
    button(LEAVE_ROOM, PauseChoice::LeaveRoom);
    vertical_space(6.0f);
    button(EXIT_GAME, PauseChoice::ExitGame);
    vertical_space(4.0f);
    return choice;
}

}  // namespace

void toggle_pause_on_escape(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<SettingsState>> settings,
                            Option<Res<ChatInputActive>> chat, ResMut<PauseMenuOpen> pause) {
    // Either resource may be absent, which counts as closed.
    if ((settings && settings->open) || (chat && chat->active)) return;
    // just_pressed reacts to the press alone, so holding Escape does not keep flipping the menu.
    if (keys->just_pressed(engine::KeyCode::Escape)) pause->open = !pause.get().open;
}

void pause_menu_ui(Res<engine::GuiContext> gui, ResMut<PauseMenuOpen> pause,
                   ResMut<engine::NextState<AppState>> next_state, engine::EventWriter<OpenSettingsEvent> open_settings,
                   engine::EventWriter<UiSound> sounds, engine::EventWriter<engine::AppExit> exit) {
    if (!pause.get().open) return;
    PauseChoice choice;
    {
        // The window's destructor pops its styles and calls ImGui::End, so the block must end
        // before the choice is acted on.
        CentredMenuWindow window(*gui, "Paused", MENU_MIN_WIDTH);
        choice = pause_menu_body(sounds);
    }
    switch (choice) {
        case PauseChoice::Resume: pause->open = false; break;
        case PauseChoice::Settings:
            open_settings.send(OpenSettingsEvent{});
            // The settings take the menu's place instead of opening on top of it, and nothing here
            // reopens the menu afterwards.
            pause->open = false;
            break;
        case PauseChoice::LeaveRoom:
            // Leaving the room closes the connection and clears the visit, as a lost connection does.
            pause->open = false;
            next_state->set(AppState::HomeScreen);
            break;
        case PauseChoice::ExitGame: exit.send(engine::AppExit::success()); break;
        case PauseChoice::None: break;
    }
}

void PauseMenuPlugin::build(engine::App& app) const {
    // Inserted only when absent, so a value that was set up earlier is kept.
    if (!app.world().has_resource<PauseMenuOpen>()) app.insert_resource(PauseMenuOpen{false});
    // Before the settings panel and the chat line handle the same Escape, so that an Escape that
    // closes one of them does not also toggle the menu. The chat's systems are registered after
    // this plugin, which puts them after it in the frame.
    const auto in_room = engine::in_state(AppState::InGame);
    app.add_systems(engine::Update,
                    engine::named(toggle_pause_on_escape, "toggle_pause_on_escape").before(open_settings_on_event).run_if(in_room),
                    engine::named(pause_menu_ui, "pause_menu_ui").run_if(in_room));
}
