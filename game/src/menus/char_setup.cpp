#include "menus/char_setup.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "engine/utf8.hpp"

namespace {

const ImVec2 AVATAR_BUTTON_MIN(100.0f, 60.0f);
constexpr float AVATAR_GRID_SPACING = 12.0f;

// Two columns, Blush and Lavender above Mint and Peach. Returns the index clicked, if any.
std::optional<std::uint8_t> avatar_grid(std::uint8_t chosen, const engine::EventWriter<UiSound>& sounds) {
    std::array<std::string, AVATAR_COLORS.size()> labels;
    std::array<ImVec2, AVATAR_COLORS.size()> sizes;
    float column_width[2] = {0, 0};
    float row_height[2] = {0, 0};
    for (std::size_t i = 0; i < AVATAR_COLORS.size(); ++i) {
        labels[i] = i == chosen ? fmt::format("✓ {}", AVATAR_COLORS[i].name) : std::string(AVATAR_COLORS[i].name);
        ImVec2 natural = menu_button_size(labels[i]);
        sizes[i] = ImVec2(std::max(natural.x, AVATAR_BUTTON_MIN.x), std::max(natural.y, AVATAR_BUTTON_MIN.y));
        column_width[i % 2] = std::max(column_width[i % 2], sizes[i].x);
        row_height[i / 2] = std::max(row_height[i / 2], sizes[i].y);
    }
    float width = column_width[0] + AVATAR_GRID_SPACING + column_width[1];
    center_next(width);
    ImVec2 origin = ImGui::GetCursorPos();
    std::optional<std::uint8_t> clicked;
    for (std::size_t i = 0; i < AVATAR_COLORS.size(); ++i) {
        float x = origin.x + (i % 2 == 0 ? 0.0f : column_width[0] + AVATAR_GRID_SPACING);
        float y = origin.y + (i / 2 == 0 ? 0.0f : row_height[0] + AVATAR_GRID_SPACING);
        ImGui::SetCursorPos(ImVec2(x, y));
        // The same id whether or not the label carries the check mark.
        ImGui::PushID(int(i));
        GuiResponse response =
            last_item_response(menu_button(labels[i] + "###avatar", sizes[i], AVATAR_COLORS[i].color));
        ImGui::PopID();
        play_hover_sound(response, sounds);
        if (response.clicked) clicked = std::uint8_t(i);
    }
    ImGui::SetCursorPos(ImVec2(origin.x, origin.y + row_height[0] + AVATAR_GRID_SPACING + row_height[1]));
    ImGui::Dummy(ImVec2(0, 0));  // ends the grid's block so that the next item follows it
    return clicked;
}

}  // namespace

std::string cut_name(std::string_view name) { return std::string(engine::utf8_prefix(name, MAX_NAME_BYTES)); }

std::string trimmed_name(std::string_view name) { return std::string(engine::trim_whitespace(name)); }

void char_setup_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<CharSetupState> state,
                   engine::ResMut<AppConfig> config, engine::ResMut<SessionName> session_name,
                   engine::ResMut<engine::NextState<AppState>> next_state, engine::EventWriter<UiSound> sounds) {
    CentralPanel panel("##char_setup");
    CharSetupState& setup = *state;

    vertical_space(60.0f);
    centered_label("Welcome to Pellwick!", gui->font(engine::FontStyle::Proportional, engine::TEXT_HEADING));
    vertical_space(24.0f);
    centered_label("Choose a display name:");
    vertical_space(4.0f);
    center_next(TEXT_FIELD_WIDTH);
    // The name is what the screen asks for first: typing goes into the field from the start,
    // without a click, and only then, so that a click elsewhere keeps its focus. ImGui's focus
    // request would take hold two frames later; activating the field as keyboard navigation does
    // gives it the keys in this very frame.
    if (ImGui::IsWindowAppearing()) ImGui::GetCurrentContext()->NavActivateInputId = ImGui::GetID("##display_name");
    text_field("##display_name", setup.name, TEXT_FIELD_WIDTH, nullptr, MAX_NAME_BYTES);
    setup.name = cut_name(setup.name);
    vertical_space(20.0f);
    centered_label("Choose your avatar:");
    vertical_space(8.0f);
    if (auto chosen = avatar_grid(setup.avatar_index, sounds)) setup.avatar_index = *chosen;
    vertical_space(24.0f);

    std::string name = trimmed_name(setup.name);
    const char* start_label = "Start Playing →";
    center_next(menu_button_size(start_label).x);
    ImGui::BeginDisabled(name.empty());
    GuiResponse start = last_item_response(menu_button(start_label));
    ImGui::EndDisabled();
    play_hover_sound(start, sounds);
    if (start.clicked && !name.empty()) {
        config->player_name = name;
        config->avatar_index = setup.avatar_index;
        session_name->name = config.get().player_name;
        save_config(config.get());
        next_state->set(AppState::HomeScreen);
    }
}

void CharSetupPlugin::build(engine::App& app) const {
    app.init_resource<CharSetupState>();
    app.add_systems(engine::Update, engine::into_configs(char_setup_ui).run_if(engine::in_state(AppState::CharSetup)));
}
