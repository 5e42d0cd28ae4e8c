/*
 * Plays WAV assets for entities through SDL_mixer. AudioPlugin::build opens the device, stores the
 * shared state as a resource and registers the loader and three systems. In play_queued_audio,
 * ended channels are cleared, then waiting entities get a channel and an AudioSink that records
 * it; decoded chunks are cached by asset id until the asset changes. The global volume takes a
 * separate path: sync_gain stores it in an atomic that post_mix applies to the finished mix on the
 * mixer's thread. If no device opens, sounds go straight to their finishing step.
 */
#include "engine/audio.hpp"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/log.hpp"

namespace engine {

namespace {
constexpr const char* LOG = "engine::audio";
constexpr int FREQUENCY = 44100;
constexpr int CHUNK_FRAMES = 1024;  // about 23 ms of latency
constexpr int INITIAL_CHANNELS = 32;
}  // namespace

void apply_gain(std::int16_t* samples, std::size_t count, float gain) {
    if (gain == 1.0f) return;
    // Written as a negation so that NaN is silenced too, along with zero and negative gains.
    if (!(gain > 0.0f)) {
        std::memset(samples, 0, count * sizeof(std::int16_t));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        float v = float(samples[i]) * gain;
        // Clamping comes before the cast because an out-of-range float to int16 conversion is
        // undefined: 30000 at gain 2 gives 60000, stored as 32767.
        samples[i] = std::int16_t(std::clamp(v, -32768.0f, 32767.0f));
    }
}

namespace {

// The open device and what plays on it. Lives as a resource; only the main thread touches it,
// except the gain, which the mixer's thread reads.
struct AudioOutput {
    struct State {
        bool open = false;
        std::atomic<float> gain{1.0f};
        std::unordered_map<AssetId, Mix_Chunk*> chunks;
        std::unordered_map<int, Entity> playing;  // channel -> entity
        // The callback is removed while the state it points to still exists, and chunks are freed
        // before the mixer closes. A device that never opened leaves nothing to undo.
        ~State() {
            if (!open) return;
            Mix_HaltChannel(-1);
            Mix_SetPostMix(nullptr, nullptr);
            for (auto& [id, chunk] : chunks) Mix_FreeChunk(chunk);
            Mix_CloseAudio();
            Mix_Quit();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
    };
    // On the heap because post_mix holds the State's raw address, which must stay the same when
    // AudioOutput is moved into the world.
    std::shared_ptr<State> state = std::make_shared<State>();
};

void post_mix(void* user, Uint8* stream, int len) {
    auto* state = static_cast<AudioOutput::State*>(user);
    // len counts bytes over both channels: 1024 stereo frames are 4096 bytes, or 2048 samples.
    // Relaxed order is enough, as no other data depends on the gain.
    apply_gain(reinterpret_cast<std::int16_t*>(stream), std::size_t(len) / 2, state->gain.load(std::memory_order_relaxed));
}

void open_device(AudioOutput::State& state) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        log_warn(LOG, "No audio: {}", SDL_GetError());
        return;
    }
    // Signed 16-bit output whatever the device wants: SDL converts, and the gain above relies on it.
    if (Mix_OpenAudioDevice(FREQUENCY, AUDIO_S16SYS, 2, CHUNK_FRAMES, nullptr, 0) != 0) {
        log_warn(LOG, "No audio: {}", Mix_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    Mix_AllocateChannels(INITIAL_CHANNELS);
    Mix_SetPostMix(post_mix, &state);
    state.open = true;
}

// Decodes on first use and returns null for empty or undecodable bytes. The cache owns the chunk,
// so callers must not free it.
Mix_Chunk* chunk_for(AudioOutput::State& state, AssetId id, const AudioSource& source) {
    auto it = state.chunks.find(id);
    if (it != state.chunks.end()) return it->second;
    Mix_Chunk* chunk = nullptr;
    if (source.bytes && !source.bytes->empty()) {
        SDL_RWops* rw = SDL_RWFromConstMem(source.bytes->data(), int(source.bytes->size()));
        // The 1 makes the mixer close rw, even when decoding fails.
        chunk = Mix_LoadWAV_RW(rw, 1);
        if (!chunk) log_warn(LOG, "cannot decode a sound: {}", Mix_GetError());
    }
    state.chunks[id] = chunk;  // a sound that cannot be decoded is not retried every pass
    return chunk;
}

void finish(Commands& commands, Entity e, PlaybackSettings::Mode mode) {
    switch (mode) {
        case PlaybackSettings::Mode::Despawn:
            commands.entity(e).despawn();
            break;
        case PlaybackSettings::Mode::Remove:
            commands.entity(e).remove<AudioPlayer>().remove<PlaybackSettings>().remove<AudioSink>();
            break;
        case PlaybackSettings::Mode::Once:
            commands.entity(e).remove<AudioSink>();
            break;
    }
}

// Values above 1 amplify, and apply_gain then limits the peaks.
void sync_gain(Res<GlobalVolume> volume, ResMut<AudioOutput> output) {
    output.get().state->gain.store(volume->volume, std::memory_order_relaxed);
}

// Ends what has finished (before anything new starts, so a channel is never taken for two
// sounds), then starts every sound whose source is ready.
void play_queued_audio(Query<Entity, const AudioPlayer&, const PlaybackSettings*, Without<AudioSink>> queued,
                       Query<Entity, const AudioSink&, const PlaybackSettings*> sinks, Res<Assets<AudioSource>> sources,
                       ResMut<AudioOutput> output, Commands commands) {
    auto& state = *output.get().state;
    for (auto [e, sink, settings] : sinks) {
        if (state.open && Mix_Playing(sink.channel)) continue;
        state.playing.erase(sink.channel);
        finish(commands, e, settings ? settings->mode : PlaybackSettings::Mode::Once);
    }
    // Sinks whose entity went away stop sounding.
    for (auto it = state.playing.begin(); it != state.playing.end();) {
        if (!sinks.contains(it->second)) {
            if (state.open) Mix_HaltChannel(it->first);
            it = state.playing.erase(it);
        } else {
            ++it;
        }
    }
    for (auto [e, player, settings] : queued) {
        PlaybackSettings s = settings ? *settings : PlaybackSettings{};
        // A paused entity gets no sink, so it stays queued and is looked at again next pass.
        if (s.paused) continue;
        const AudioSource* source = sources->get(player.source);
        if (!source) continue;  // not loaded yet: next pass
        if (!state.open) {
            // No device: the sound is over at once.
            finish(commands, e, s.mode);
            continue;
        }
        Mix_Chunk* chunk = chunk_for(state, player.source.id(), *source);
        if (!chunk) {
            finish(commands, e, s.mode);
            continue;
        }
        // Passing -1 to Mix_AllocateChannels only reports the count. With all 32 channels busy it
        // grows to 64; otherwise Mix_PlayChannel would find none free and the sound would be
        // dropped.
        if (Mix_Playing(-1) >= Mix_AllocateChannels(-1)) Mix_AllocateChannels(Mix_AllocateChannels(-1) * 2);
        int channel = Mix_PlayChannel(-1, chunk, 0);
        if (channel < 0) {
            log_warn(LOG, "cannot play a sound: {}", Mix_GetError());
            finish(commands, e, s.mode);
            continue;
        }
        // Set at every start, since a channel keeps the volume of its previous sound. A volume of
        // 0.5 becomes 64 of 128.
        Mix_Volume(channel, int(std::lround(std::clamp(s.volume, 0.0f, 1.0f) * MIX_MAX_VOLUME)));
        state.playing[channel] = e;
        commands.entity(e).insert(AudioSink{channel});
    }
}

void forget_removed_sources(EventReader<AssetEvent<AudioSource>> events, ResMut<AudioOutput> output) {
    auto& state = *output.get().state;
    for (const AssetEvent<AudioSource>& e : events.read()) {
        if (e.kind == AssetEvent<AudioSource>::Kind::Added) continue;
        auto it = state.chunks.find(e.id);
        if (it == state.chunks.end()) continue;
        // The entity's sink stays for now; play_queued_audio later finds the channel silent and
        // finishes it.
        if (it->second) Mix_FreeChunk(it->second);  // halts the channels that play it
        // Dropping the entry, even a null one, makes the next play decode the current bytes.
        state.chunks.erase(it);
    }
}

}  // namespace

void AudioPlugin::build(App& app) const {
    init_asset<AudioSource>(app);
    app.init_resource<GlobalVolume>();
    AudioOutput output;
    open_device(*output.state);
    app.insert_resource(std::move(output));
    if (app.world().has_resource<AssetServer>())
        register_asset_loader<AudioSource>(app, {"wav"}, [](std::span<const std::uint8_t> bytes, LoadContext&) {
            // The length test comes first so that neither comparison reads past the end: "RIFF" is
            // at bytes 0 to 3, "WAVE" at 8 to 11. Decoding itself waits for chunk_for.
            if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
                throw AssetLoadError("not a WAV file");
            return AudioSource{std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())};
        });
    app.add_systems(PostUpdate, named(sync_gain, "sync global volume"), named(play_queued_audio, "play queued audio"),
                    named(forget_removed_sources, "forget removed sounds"));
}

}  // namespace engine
