#pragma once

// Sound effects through SDL2_mixer. Spawn an entity with AudioPlayer (and PlaybackSettings) to
// play a sound; it starts as soon as its source has loaded. Sounds overlap freely.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/app.hpp"
#include "engine/assets.hpp"

namespace engine {

// A sound file as loaded (a WAV file's bytes); decoded for the output device on first play.
struct AudioSource {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

struct AudioPlayer {
    Handle<AudioSource> source;
};

struct PlaybackSettings {
    enum class Mode : std::uint8_t {
        Once,     // play once and leave the entity
        Despawn,  // play once, then despawn the entity
        Remove,   // play once, then remove AudioPlayer and PlaybackSettings
    };
    Mode mode = Mode::Once;
    float volume = 1.0f;  // 0..1 on top of the global volume
    float speed = 1.0f;   // only 1 is supported
    bool paused = false;
    bool spatial = false;  // not supported: every sound is heard as is
    static PlaybackSettings once() { return {}; }
    static PlaybackSettings despawn() { return {Mode::Despawn}; }
    static PlaybackSettings remove() { return {Mode::Remove}; }
};

// Present on an entity while its sound plays.
struct AudioSink {
    int channel = -1;
};

// Gain applied to everything that plays; 1 leaves sounds as recorded, 2 doubles them (clipping
// where they exceed full scale), 0 and below silence them.
struct GlobalVolume {
    float volume = 1.0f;
};

// Scales 16-bit samples by a gain, saturating at full scale. The mixer applies GlobalVolume this
// way to its whole output.
void apply_gain(std::int16_t* samples, std::size_t count, float gain);

// Opens the default audio device (a warning and silence when there is none), registers
// AudioSource with its WAV loader, and the systems that start and finish sounds.
struct AudioPlugin {
    void build(App& app) const;
};

}  // namespace engine
