#pragma once

// The first start: the player picks a display name and an avatar colour, which are saved at once.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <imgui.h>

#include "shell/app_state.hpp"
#include "shell/config.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "menus/settings.hpp"
#include "shell/theme.hpp"
#include "shell/sound.hpp"

struct CharSetupState {
    std::string name;  // what the name field holds, at most MAX_NAME_BYTES once drawn
    std::uint8_t avatar_index = 0;
};

// A display name is kept to this many bytes of UTF-8 (not characters).
inline constexpr std::size_t MAX_NAME_BYTES = 24;

struct AvatarColor {
    std::string_view name;
    ImU32 color;
};
inline constexpr std::array<AvatarColor, 4> AVATAR_COLORS = {{
    {"Blush", BLUSH},
    {"Lavender", LAVENDER},
    {"Mint", MINT},
    {"Peach", PEACH},
}};

// The name as typed, cut to its longest prefix of at most MAX_NAME_BYTES that ends on a character
// boundary.
std::string cut_name(std::string_view name);
// The name that is saved: without leading and trailing white space; empty means no name yet.
std::string trimmed_name(std::string_view name);

void char_setup_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<CharSetupState> state,
                   engine::ResMut<AppConfig> config, engine::ResMut<SessionName> session_name,
                   engine::ResMut<engine::NextState<AppState>> next_state, engine::EventWriter<UiSound> sounds);

struct CharSetupPlugin {
    void build(engine::App& app) const;
};
