/*
 * Turns UiSound events into short-lived audio entities and copies the configured volume into the
 * engine's global volume. SoundAssets is filled once at startup, and play_ui_sounds looks each
 * event's handle up in it.
 */
#include "shell/sound.hpp"

#include <cmath>

void load_sounds(engine::Commands commands, engine::Res<engine::AssetServer> asset_server) {
    SoundAssets assets;
    // The order must follow the UiSound values, because operator[] uses the value as the index:
    // Splash is 2 and so picks the third entry. A new sound needs its enumerator, its entry here
    // and a larger array.
    assets.sounds = {
        asset_server->load<engine::AudioSource>("sounds/button_hover.wav"),
        asset_server->load<engine::AudioSource>("sounds/chat_key.wav"),
        asset_server->load<engine::AudioSource>("sounds/splash.wav"),
        asset_server->load<engine::AudioSource>("sounds/flower_pickup.wav"),
    };
    commands.insert_resource(std::move(assets));
}

void play_ui_sounds(engine::EventReader<UiSound> events, engine::Res<SoundAssets> sound_assets,
                    engine::Commands commands) {
    for (UiSound sound : events.read())
        commands.spawn(engine::AudioPlayer{(*sound_assets)[sound]}, engine::PlaybackSettings::despawn());
}

void sync_global_volume(engine::Res<AppConfig> config, engine::ResMut<engine::GlobalVolume> global_volume) {
    if (!config.is_changed()) return;
    // Written as "greater than zero" so that NaN also gives silence.
    float volume = config->volume > 0.0f ? config->volume : 0.0f;
    global_volume->volume = volume;
}

void SoundPlugin::build(engine::App& app) const {
    app.add_event<UiSound>();
    app.add_systems(engine::Startup, load_sounds);
    app.add_systems(engine::Update, sync_global_volume, play_ui_sounds);
}
