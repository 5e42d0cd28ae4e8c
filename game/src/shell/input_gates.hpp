#pragma once

// The three gates of the room's input. The chat line, the settings panel and the pause menu each
// own one; every system that turns keys or clicks into movement, camera turns or requests in the
// room consults all three and stands still while any of them is set. A gate that is not
// registered counts as not set.
#include <cstdint>

#include "engine/ecs.hpp"
#include "shell/config.hpp"

// True while the chat input line is open: typing must not walk the avatar or turn the camera.
struct ChatInputActive {
    bool active = false;
};

// The settings panel: whether its window is shown, and the working copy it edits, which reaches
// the live settings only through "Apply". Every opening refills the copy from the configuration;
// these start values are the panel's own. `open` comes first so that a gate can be set on its own.
struct SettingsState {
    bool open = false;
    std::uint64_t resolution_index = 0;  // into AvailableResolutions
    float volume = 1.0f;
    float mouse_sensitivity = DEFAULT_MOUSE_SENSITIVITY;
    AppWindowMode window_mode = AppWindowMode::Windowed;
    QualityPreset quality = QualityPreset::Medium;
    friend bool operator==(const SettingsState&, const SettingsState&) = default;
};

// True while the pause menu is shown.
struct PauseMenuOpen {
    bool open = false;
};

// Whether any gate holds the room's input.
inline bool input_gated(const engine::Option<engine::Res<ChatInputActive>>& chat,
                        const engine::Option<engine::Res<SettingsState>>& settings,
                        const engine::Option<engine::Res<PauseMenuOpen>>& pause) {
    return (chat && chat->active) || (settings && settings->open) || (pause && pause->open);
}
