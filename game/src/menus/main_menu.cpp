/*
 * Draws the join-room screen and the waiting screen, each as a system tied to one app state.
 * main_menu_ui keeps the typed id in MainMenuState; on Connect, join_room_url turns it into the
 * URL stored in net::ConnectTarget, and the state moves on to Connecting. An empty id leaves a
 * message in net::ConnectionError instead, and the screen shows whatever message it finds there.
 */
#include "menus/main_menu.hpp"

#include <cmath>

#include <fmt/format.h>

#include "engine/utf8.hpp"
#include "shell/cli.hpp"

namespace {

constexpr ImU32 ERROR_TEXT = IM_COL32(204, 68, 68, 255);
constexpr const char* EMPTY_ROOM_ID = "Room ID cannot be empty";

// A button of its natural size in the middle of the column.
GuiResponse column_button(const char* label, const engine::EventWriter<UiSound>& sounds) {
    center_next(menu_button_size(label).x);
    GuiResponse response = last_item_response(menu_button(label));
    play_hover_sound(response, sounds);
    return response;
}

}  // namespace

// Only white space is checked: " abc " gives the URL for "abc", and a field of blanks gives
// nothing. The id's format is not looked at.
std::optional<std::string> join_room_url(std::string_view signaling_url, std::string_view typed_room_id) {
    std::string_view id = engine::trim_whitespace(typed_room_id);
    if (id.empty()) return std::nullopt;
    return room_url(std::string(signaling_url), std::string(id));
}

void main_menu_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<MainMenuState> state,
                  engine::ResMut<net::ConnectTarget> connect_target, engine::ResMut<net::ConnectionError> connection_error,
                  engine::EventWriter<OpenSettingsEvent> open_settings,
                  engine::ResMut<engine::NextState<AppState>> next_state, engine::Res<AppConfig> config,
                  engine::Res<SessionName> session_name, engine::EventWriter<UiSound> sounds,
                  engine::EventWriter<engine::AppExit> exit) {
    CentralPanel panel("##join_room");

    vertical_space(60.0f);
    centered_label("Join a Room", gui->font(engine::FontStyle::Proportional, engine::TEXT_HEADING));
    vertical_space(4.0f);
    // The session's name comes first; the configured one shows only while the session has none.
    const std::string& name = session_name->name.empty() ? config->player_name : session_name->name;
    centered_label(fmt::format("Playing as: {}", name));
    vertical_space(24.0f);
    horizontal_separator();
    vertical_space(16.0f);
    centered_label("Room ID:");
    vertical_space(2.0f);
    center_next(TEXT_FIELD_WIDTH);
    // The field edits a copy, which is written back only when text_field returns true, so the
    // resource is not touched in every pass.
    std::string room_id = state.get().room_id;
    if (text_field("##room_id", room_id, TEXT_FIELD_WIDTH, "Enter room UUID…")) state->room_id = std::move(room_id);
    vertical_space(12.0f);
    // Read before the buttons are handled, so a message set by Connect below appears from the next
    // pass on.
    if (const auto& error = connection_error.get().message) {
        centered_label(*error, nullptr, ERROR_TEXT);
        vertical_space(8.0f);
    }

    if (column_button("Connect", sounds).clicked) {
        if (auto url = join_room_url(config->signaling_url, state.get().room_id)) {
            // The target is filled in before the state change is requested, and the old error is
            // cleared so that it does not greet the player on a later return.
            connect_target->url = std::move(*url);
            connection_error->message.reset();
            next_state->set(AppState::Connecting);
        } else {
            connection_error->message = EMPTY_ROOM_ID;
        }
    }
    vertical_space(8.0f);
    if (column_button("Back", sounds).clicked) next_state->set(AppState::HomeScreen);
    vertical_space(8.0f);
    if (column_button("Settings", sounds).clicked) open_settings.send(OpenSettingsEvent{});
    vertical_space(8.0f);
    if (column_button("Exit Game", sounds).clicked) exit.send(engine::AppExit::success());
}

void connecting_screen_ui(engine::Res<engine::GuiContext> gui) {
    CentralPanel panel("##connecting");
    ImGui::PushFont(gui->font(engine::FontStyle::Proportional, engine::TEXT_HEADING));
    std::string heading = "Connecting…";
    // CalcTextSize measures in the current font, so the heading font has to be pushed already.
    // Rounding down keeps the text on whole points: a heading 101 wide in a region of 800 starts
    // 349 from its left, not 349.5.
    ImVec2 size = ImGui::CalcTextSize(heading.c_str());
    ImVec2 min = ImGui::GetWindowContentRegionMin(), max = ImGui::GetWindowContentRegionMax();
    ImGui::SetCursorPos(ImVec2(std::floor(min.x + (max.x - min.x - size.x) * 0.5f), std::floor(min.y + (max.y - min.y - size.y) * 0.5f)));
    ImGui::TextUnformatted(heading.c_str());
    ImGui::PopFont();
}

void MainMenuPlugin::build(engine::App& app) const {
    app.init_resource<MainMenuState>();
    // Shared with the connection, which registers them too; whoever comes first creates them.
    app.init_resource<net::ConnectTarget>();
    app.init_resource<net::ConnectionError>();
    app.add_systems(engine::Update,
                    engine::into_configs(main_menu_ui).run_if(engine::in_state(AppState::ConnectScreen)),
                    engine::into_configs(connecting_screen_ui).run_if(engine::in_state(AppState::Connecting)));
}
