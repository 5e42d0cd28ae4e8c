#pragma once

// The meadow's ten named zones: which one the local player stands in, and the banner with the
// zone's name that fades in, holds and fades out each time the player enters one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A circle on the ground plane; height does not count.
struct Zone {
    std::string_view name;
    float x;
    float z;
    float radius;
};

// A zone's index in this table is its identity everywhere (entries, the current zone, stamps).
// Where two circles overlap, the one listed first counts. The first five lie on the five ponds.
inline constexpr std::array<Zone, 10> ZONES{{
    {"Mistveil Lake", -22.0f, -28.0f, 16.0f},
    {"Shimmer Pond", 32.0f, 18.0f, 8.0f},
    {"Fern Pond", -36.0f, 22.0f, 7.0f},
    {"Glacier Pond", 18.0f, -38.0f, 7.0f},
    {"Crystal Pool", 28.0f, -8.0f, 6.0f},
    {"The Mossy Peak", -5.0f, -45.0f, 8.0f},
    {"Lavender Hollow", -20.0f, -15.0f, 8.0f},
    {"Sunflower Ridge", 18.0f, -22.0f, 7.0f},
    {"Whispering Grove", -42.0f, -2.0f, 9.0f},
    {"Amber Glade", 30.0f, -20.0f, 8.0f},
}};

// The first zone whose circle holds (x, z), the circle itself included.
std::optional<std::size_t> zone_at(float x, float z);

// The player has just stepped into this zone (from open ground or from another zone).
struct ZoneEntered {
    std::size_t zone = 0;
};

// The zone the local player stands in; it outlives rooms.
struct CurrentZone {
    std::optional<std::size_t> zone;
};

enum class BannerPhase : std::uint8_t {
    Hidden = 0,
    FadeIn = 1,
    Hold = 2,
    FadeOut = 3,
};

// The banner's text and how far it has come; it outlives rooms, so a banner cut off by leaving
// goes on at the next visit.
struct ZoneHudState {
    std::string name;
    float timer = 0.0f;  // seconds spent in the current phase
    BannerPhase phase = BannerPhase::Hidden;
};

// Moves the banner on by one frame of `dt` seconds and returns its opacity for that frame, 0 to 1.
// A hidden banner stays hidden (opacity 0).
float advance_zone_banner(ZoneHudState& state, float dt);

namespace engine {
class App;
}

struct ZoneHudPlugin {
    void build(engine::App& app) const;
};
