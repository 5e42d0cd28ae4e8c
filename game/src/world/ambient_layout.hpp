// Where the meadow's ambient life starts and how it moves: the bees over the flowers, the fish of
// the ponds and the leaves falling from the small trees.
//
// Nothing of it is sent and the host has none, yet every client shows the same bees, fish and
// leaves: each one's parameters are fixed functions of the shared layout and the world's hashes.
// So this code keeps the rules of world_layout.hpp (32-bit floats in the written order,
// sinf/cosf/sqrtf, wrapping hash arithmetic) and is built with the same flags. The components are
// plain data here; the plugins that spawn and animate them live in bees, fish and leaves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "world/decoration_layout.hpp"
#include "world/world_layout.hpp"

// ---- Bees -------------------------------------------------------------------------------------

inline constexpr std::uint32_t BEE_COUNT = 12;
inline constexpr float BEE_CIRCLE_RADIUS = 0.55f;
inline constexpr float BEE_HEIGHT = 0.35f;  // above the ground under the bee

// One per bee, on its root entity: the flower it circles and its fixed flight.
struct Bee {
    float center_x = 0.0f;
    float center_z = 0.0f;
    float base_angle = 0.0f;  // on the circle at clock time 0, radians
    float speed = 0.0f;       // radians per second, 0.7 to 1.15
    float bob_phase = 0.0f;   // radians, 0 to π
};

struct BeeStart {
    Bee bee;
    std::uint32_t flower = 0;  // index in the flower list
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Twelve bees, each circling a flower of the list; none when the list is empty.
std::vector<BeeStart> bee_layout(std::span<const FlowerRecord> flowers);

// ---- Fish -------------------------------------------------------------------------------------

// Indexed like PONDS: the large basin has 5 fish, the small ponds 3 each.
inline constexpr std::array<std::uint32_t, PONDS.size()> FISH_PER_POND = {5, 3, 3, 3, 3};
inline constexpr float FISH_DEPTH = 0.08f;  // below the water surface

struct Fish {
    // Seconds until a scattered fish shows again; empty while it swims.
    std::optional<float> scatter_timer;
    float radius_x = 0.0f;  // semi-axes of its ellipse
    float radius_z = 0.0f;
    float speed = 0.0f;  // of the path angle, radians per second, 0.075 to 0.2
    float phase = 0.0f;  // path angle at clock time 0, radians
    float center_x = 0.0f;
    float center_z = 0.0f;
    float water_level = 0.0f;
    std::uint8_t pond = 0;  // row of PONDS; a scatter names its pond by this
};

struct FishStart {
    Fish fish;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// The fish of every pond, pond by pond in the order of PONDS.
std::vector<FishStart> fish_layout();

// ---- Falling leaves ---------------------------------------------------------------------------

inline constexpr std::uint32_t LEAF_COUNT = 100;
inline constexpr std::size_t LEAF_COLOR_COUNT = 5;

// sRGB. The hash reaches only the first three rows; all five are made, in this order.
inline constexpr std::array<std::array<float, 3>, LEAF_COLOR_COUNT> LEAF_COLORS{{
    {0.55f, 0.78f, 0.40f},
    {0.72f, 0.82f, 0.35f},
    {0.85f, 0.80f, 0.30f},
    {0.78f, 0.65f, 0.25f},
    {0.60f, 0.75f, 0.45f},
}};

struct FallingLeaf {
    float tree_x = 0.0f;
    float tree_z = 0.0f;
    float top_y = 0.0f;  // where every fall after the first starts
    float offset_x = 0.0f;  // of the leaf's column from the tree
    float offset_z = 0.0f;
    float sway_phase_x = 0.0f;
    float sway_phase_z = 0.0f;
    float sway_rate = 0.0f;  // 0.7 to 1.1
    float spin = 0.0f;       // about its own vertical axis, radians per second, -2.88 to -1.44
};

struct LeafStart {
    FallingLeaf leaf;
    std::uint32_t tree = 0;         // index in the decoration list
    std::uint32_t color_index = 0;  // row of LEAF_COLORS
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// A hundred leaves, each under one of the trees; none when there are no trees.
std::vector<LeafStart> leaf_layout(std::span<const DecorationRecord> trees);
