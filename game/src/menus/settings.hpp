#pragma once

// The settings: the request that opens the panel, the panel itself (window mode, resolution,
// quality, volume, mouse sensitivity), and the plugin that brings the GUI, its theme and the panel
// into the client. The panel edits a working copy (`SettingsState`, which the room's input reads
// as a gate and therefore lives with the other gates) and changes nothing until "Apply"; Apply
// sets the live display and sound settings and the in-memory configuration, which the save on
// exit writes to config.toml.
#include <cstdint>
#include <optional>

#include "engine/audio.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "shell/config.hpp"
#include "shell/input_gates.hpp"
#include "shell/sound.hpp"
#include "shell/window_settings.hpp"

// A menu button asks for the settings panel; each pass that delivers at least one toggles it.
struct OpenSettingsEvent {};

// Opens the panel from anywhere, also while a text field holds the keyboard.
inline constexpr engine::KeyCode SETTINGS_KEY = engine::KeyCode::F11;

// The sliders' ranges.
inline constexpr float MIN_VOLUME = 0.0f;
inline constexpr float MAX_VOLUME = 1.0f;
inline constexpr float MIN_PANEL_SENSITIVITY = 0.001f;
inline constexpr float MAX_PANEL_SENSITIVITY = 0.01f;

// The sensitivity as the panel holds it: within the slider's range, on a multiple of 0.001 (a
// configured value that is no finite number shows as the camera uses it, the default).
float panel_sensitivity(float value);
// The volume as the panel holds it: within the slider's range (not a number: silence, as played).
float panel_volume(float value);

// The entry of the list that matches the resolution, or 0.
std::uint64_t resolution_index_of(const AppResolution& resolution, const AvailableResolutions& available);

// Toggles the panel on a settings request or F11, refilling the working copy from the
// configuration when it opens; Escape closes it without effect.
void open_settings_on_event(engine::EventReader<OpenSettingsEvent> requests,
                            engine::Res<engine::ButtonInput<engine::KeyCode>> keys, engine::Res<AppConfig> config,
                            engine::ResMut<SettingsState> settings, engine::Res<AppResolution> resolution,
                            engine::Res<AvailableResolutions> available);

// What "Apply" writes: the live window mode, quality and volume, and the working copy's values in
// the configuration. Returns the resolution to set, which is also the configured window size,
// when the chosen entry lies in the list (none when the list is empty).
std::optional<AppResolution> apply_settings(const SettingsState& settings, const AvailableResolutions& available,
                                            AppConfig& config, AppWindowMode& window_mode, QualityPreset& quality,
                                            engine::GlobalVolume& volume);

void settings_panel_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<SettingsState> settings,
                       engine::ResMut<AppConfig> config, engine::ResMut<AppWindowMode> window_mode,
                       engine::ResMut<QualityPreset> quality, engine::ResMut<engine::GlobalVolume> volume,
                       engine::EventWriter<UiSound> sounds, engine::Res<AvailableResolutions> available,
                       engine::ResMut<AppResolution> resolution);

struct SettingsPlugin {
    void build(engine::App& app) const;
};
