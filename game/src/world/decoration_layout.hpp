// The meadow's small trees and bushes: where they stand (the decoration list) and the shape of
// each one (its trunk and foliage spheres).
//
// Like the rest of the shared layout this is computed, never sent: every client grows the same
// vegetation, and the falling leaves start from the same list. It keeps the rules of
// world_layout.hpp (32-bit floats in the written order, sinf/cosf, wrapping hash arithmetic,
// saturating conversions) and is built with the same flags.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "world/world_layout.hpp"

// A decoration cluster: a disc of candidates with the kind and foliage colour its records start
// from.
struct DecorationCluster {
    DiscCluster disc;
    std::uint8_t base_kind;
    std::uint64_t base_color;
};

extern const std::array<DecorationCluster, 17> DECORATION_CLUSTERS;

// Streams of the decoration generator.
inline constexpr std::uint32_t DECORATION_ANGLE_STREAM = 2606174492u;
inline constexpr std::uint32_t DECORATION_RADIUS_STREAM = 3620078715u;
inline constexpr std::uint32_t DECORATION_GRID_X_STREAM = 3669526752u;
inline constexpr std::uint32_t DECORATION_GRID_Z_STREAM = 388463679u;
inline constexpr std::uint32_t DECORATION_SCALE_STREAM = 917381688u;
inline constexpr std::uint32_t DECORATION_KIND_STREAM = 1931285911u;
inline constexpr std::uint32_t DECORATION_COLOR_STREAM = 2945190134u;

// The grid phase: 10 x 10 cells of side 10 (the whole meadow), 5 candidates per cell.
inline constexpr std::uint32_t DECORATION_GRID_CELLS = 10;
inline constexpr float DECORATION_GRID_CELL_SIZE = 10.0f;
inline constexpr std::uint32_t DECORATION_GRID_PER_CELL = 5;

inline constexpr std::size_t DECORATION_KIND_COUNT = 3;  // bush, stacked tree, crown
inline constexpr std::size_t FOLIAGE_COLOR_COUNT = 7;

// The foliage colours of decorations and big trees alike, sRGB.
inline constexpr std::array<std::array<float, 3>, FOLIAGE_COLOR_COUNT> FOLIAGE_COLORS{{
    {0.70f, 0.95f, 0.80f},
    {0.72f, 0.85f, 0.68f},
    {0.65f, 0.90f, 0.80f},
    {0.82f, 0.95f, 0.65f},
    {0.88f, 0.98f, 0.72f},
    {0.75f, 0.90f, 0.70f},
    {0.80f, 0.95f, 0.85f},
}};

struct DecorationRecord {
    float x = 0.0f;
    float z = 0.0f;
    float scale = 0.0f;  // 0.8 to 1.1
    std::uint8_t kind = 0;
    std::uint64_t color_index = 0;  // 0 to 6
    bool operator==(const DecorationRecord&) const = default;
};

// The cluster records, then the grid records, each a candidate that the placement test kept.
std::vector<DecorationRecord> scatter_clusters();

// A sphere of foliage and the phase its sway starts from.
struct FoliageSphere {
    float x;
    float y;
    float z;
    float radius;
    float sway_phase;
};

struct DecorationShape {
    // The trunk: a cylinder about its centre, axis up.
    float trunk_x;
    float trunk_y;
    float trunk_z;
    float trunk_radius;
    float trunk_height;
    std::vector<FoliageSphere> spheres;  // 3, 4 or 5 by kind
};

// The trunk and foliage of one decoration; its height and girth vary with the place it stands.
DecorationShape decoration_shape(const DecorationRecord& record);
