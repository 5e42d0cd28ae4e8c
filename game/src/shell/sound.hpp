#pragma once

#include <array>
#include <cstdint>

#include "shell/config.hpp"
#include "engine/assets.hpp"
#include "engine/audio.hpp"
#include "engine/ecs.hpp"

// The interface's four sounds. Any system asks for one by sending the event; each event plays
// its own copy, so sounds overlap.
enum class UiSound : std::uint8_t {
    Hover = 0,
    ChatKey = 1,
    Splash = 2,
    Pickup = 3,
};

// The loaded sounds, one slot per UiSound value.
struct SoundAssets {
    std::array<engine::Handle<engine::AudioSource>, 4> sounds;
    const engine::Handle<engine::AudioSource>& operator[](UiSound s) const { return sounds[std::size_t(s)]; }
};

void load_sounds(engine::Commands commands, engine::Res<engine::AssetServer> asset_server);
void play_ui_sounds(engine::EventReader<UiSound> events, engine::Res<SoundAssets> sound_assets, engine::Commands commands);
void sync_global_volume(engine::Res<AppConfig> config, engine::ResMut<engine::GlobalVolume> global_volume);

struct SoundPlugin {
    void build(engine::App& app) const;
};
