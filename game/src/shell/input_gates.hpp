#pragma once

// The three gates of the room's input. The chat line, the settings panel and the pause menu each
// own one; every system that turns keys or clicks into movement, camera turns or requests in the
// room consults all three and stands still while any of them is set. A gate that is not
// registered counts as not set.
#include "engine/ecs.hpp"

// True while the chat input line is open: typing must not walk the avatar or turn the camera.
struct ChatInputActive {
    bool active = false;
};

// The settings panel's working copy. `open` is true while the settings window is shown.
struct SettingsState {
    bool open = false;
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
