#pragma once

// The three hats and five colours an avatar can wear. The numbers travel in messages and the ids
// are stored in config.toml, so neither may change.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

enum class HatKind : std::uint8_t {
    TopHat = 0,
    Beanie = 1,
    BaseballCap = 2,
};

enum class HatColor : std::uint8_t {
    Pink = 0,
    Lavender = 1,
    Mint = 2,
    Peach = 3,
    SkyBlue = 4,
};

struct HatKindInfo {
    HatKind kind;
    std::string_view name;
    std::string_view id;
};

struct HatColorInfo {
    HatColor color;
    std::string_view name;
    std::string_view id;
    std::array<std::uint8_t, 3> srgb_bytes;  // swatches in the inventory window
    std::array<float, 3> srgb;               // the 3D hat
};

inline constexpr std::array<HatKindInfo, 3> HAT_KINDS{{
    {HatKind::TopHat, "Top Hat", "top_hat"},
    {HatKind::Beanie, "Beanie", "beanie"},
    {HatKind::BaseballCap, "Baseball Cap", "baseball_cap"},
}};

inline constexpr std::array<HatColorInfo, 5> HAT_COLORS{{
    {HatColor::Pink, "Pink", "pink", {255, 179, 198}, {1.0f, 0.702f, 0.776f}},
    {HatColor::Lavender, "Lavender", "lavender", {201, 184, 255}, {0.788f, 0.722f, 1.0f}},
    {HatColor::Mint, "Mint", "mint", {184, 240, 224}, {0.722f, 0.941f, 0.878f}},
    {HatColor::Peach, "Peach", "peach", {255, 212, 168}, {1.0f, 0.831f, 0.659f}},
    {HatColor::SkyBlue, "Sky Blue", "sky_blue", {173, 216, 230}, {0.678f, 0.847f, 0.902f}},
}};

inline const HatKindInfo& hat_kind_info(HatKind kind) { return HAT_KINDS[std::size_t(kind)]; }
inline const HatColorInfo& hat_color_info(HatColor color) { return HAT_COLORS[std::size_t(color)]; }

// Bytes from the network: 0 is the top hat, 1 the beanie and any other kind byte the baseball
// cap; an unknown colour becomes sky blue. Whatever a peer sends, its avatar wears a hat of these
// tables.
inline HatKind hat_kind_from_byte(std::uint8_t b) {
    switch (b) {
        case 0: return HatKind::TopHat;
        case 1: return HatKind::Beanie;
        default: return HatKind::BaseballCap;
    }
}
inline HatColor hat_color_from_byte(std::uint8_t b) { return b <= 3 ? HatColor(b) : HatColor::SkyBlue; }
