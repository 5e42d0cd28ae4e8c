/*
 * Computes the starting state of every bee, fish and leaf from the layout and fixed constants
 * alone, so equal inputs give equal results on every call. Bees and leaves pick their flower or
 * tree by stepping through the list, then draw each property by adding a separate stream constant
 * to a seed made from that position and their own index. Fish are seeded from pond and fish
 * numbers instead and use their own hash. Changing a constant, a stream or the order of a float
 * expression moves what clients see.
 */
#include "world/ambient_layout.hpp"

#include <cmath>

namespace {

constexpr float TURN = 6.2831855f;
// Consecutive bees and leaves on one tree or flower still get seeds far apart.
constexpr std::uint32_t SEED_STEP = 1013904223u;

// The fish use a hash of their own, a residue modulo a prime, so that their paths do not depend
// on where a pond's centre lies to the hundredth.
constexpr std::uint32_t FISH_POND_STEP = 7919u;
constexpr std::uint32_t FISH_STEP = 104729u;
constexpr std::uint32_t FISH_VALUE_STEP = 15485863u;
constexpr std::uint32_t FISH_MODULUS = 10007u;

// The result lies from 0 up to but not including 1, the full range, unlike hash_fraction, which
// stops at 0.5. For seed 0 and k = 1, 15485863 mod 10007 is 5034, giving about 0.503.
float fish_hash(std::uint32_t seed, std::uint32_t k) {
    return static_cast<float>((seed + k * FISH_VALUE_STEP) % FISH_MODULUS) / static_cast<float>(FISH_MODULUS);
}

// The leaf's streams, written as the signed numbers they were chosen as; the addition wraps.
constexpr std::uint32_t stream(std::int32_t k) { return static_cast<std::uint32_t>(k); }
constexpr std::uint32_t LEAF_ANGLE_STREAM = stream(1834763376);
// Negative constants convert modulo 2^32, so this one becomes 2848667599. Each property needs a
// stream of its own; two that shared one would always get the same fraction.
constexpr std::uint32_t LEAF_RADIUS_STREAM = stream(-1446299697);
constexpr std::uint32_t LEAF_HEIGHT_STREAM = stream(-432395474);
constexpr std::uint32_t LEAF_COLOR_STREAM = stream(1356062568);
constexpr std::uint32_t LEAF_SPIN_STREAM = stream(-671745878);
constexpr std::uint32_t LEAF_SWAY_X_STREAM = stream(581508749);
constexpr std::uint32_t LEAF_SWAY_Z_STREAM = stream(1595412972);
constexpr std::uint32_t LEAF_SWAY_RATE_STREAM = stream(-1685650101);
constexpr std::uint32_t BEE_BOB_STREAM = 917381688u;

}  // namespace

std::vector<BeeStart> bee_layout(std::span<const FlowerRecord> flowers) {
    std::vector<BeeStart> bees;
    const std::uint64_t n = flowers.size();
    if (n == 0) return bees;
    bees.reserve(BEE_COUNT);
    for (std::uint32_t i = 0; i < BEE_COUNT; ++i) {
        // The 7ull makes the arithmetic 64-bit, and n is nonzero after the early return. With 5
        // flowers the first bees take 3, 0 and 2; with 12 or more flowers, and a count not
        // divisible by 7, no two bees share one.
        const auto k = static_cast<std::uint32_t>((7ull * i + 3ull) % n);
        const float x = flowers[k].x;
        const float z = flowers[k].z;
        const std::uint32_t seed = position_code(x, z) + i * SEED_STEP;
        BeeStart start;
        start.flower = k;
        start.bee.center_x = x;
        start.bee.center_z = z;
        // The 12 repeats BEE_COUNT as a float and has to change with it. Bee 3 starts a quarter
        // turn round, at about 1.571 radians.
        start.bee.base_angle = (static_cast<float>(i) / 12.0f) * TURN;
        start.bee.speed = 0.9f * hash_fraction(seed) + 0.7f;
        start.bee.bob_phase = hash_fraction(seed + BEE_BOB_STREAM) * TURN;
        start.x = BEE_CIRCLE_RADIUS * cosf(start.bee.base_angle) + x;
        start.z = BEE_CIRCLE_RADIUS * sinf(start.bee.base_angle) + z;
        // Uses the ground under the bee itself rather than under the flower, so x and z must be
        // set first.
        start.y = terrain_height(start.x, start.z) + BEE_HEIGHT;
        bees.push_back(start);
    }
    return bees;
}

std::vector<FishStart> fish_layout() {
    std::vector<FishStart> fish;
    for (std::uint32_t i = 0; i < PONDS.size(); ++i) {
        const Pond& pond = PONDS[i];
        // Worked out once per pond; all its fish share the same water level and radius.
        const PondWater water = pond_level(pond.x, pond.z, pond.r0, pond.rmax);
        for (std::uint32_t j = 0; j < FISH_PER_POND[i]; ++j) {
            const std::uint32_t seed = FISH_POND_STEP * i + FISH_STEP * j;
            FishStart start;
            Fish& f = start.fish;
            // Both semi-axes fall between 0.3 and 0.7 of the water's radius, which keeps the
            // ellipse inside that circle. The first fish of the first pond has seed 0 and hash 0
            // here, so it gets exactly the 0.3.
            f.radius_x = water.radius * (0.4f * fish_hash(seed, 0) + 0.3f);
            f.radius_z = water.radius * (0.4f * fish_hash(seed, 1) + 0.3f);
            f.speed = 0.25f * (0.5f * fish_hash(seed, 2) + 0.3f);
            f.phase = TURN * fish_hash(seed, 3);
            f.center_x = pond.x;
            f.center_z = pond.z;
            f.water_level = water.level;
            f.pond = static_cast<std::uint8_t>(i);
            // The point on the ellipse at the path angle `phase`, which is where the fish is at
            // clock time 0.
            start.x = f.radius_x * cosf(f.phase) + pond.x;
            start.y = water.level - FISH_DEPTH;
            start.z = f.radius_z * sinf(f.phase) + pond.z;
            fish.push_back(start);
        }
    }
    return fish;
}

std::vector<LeafStart> leaf_layout(std::span<const DecorationRecord> trees) {
    std::vector<LeafStart> leaves;
    const std::uint64_t n = trees.size();
    if (n == 0) return leaves;
    leaves.reserve(LEAF_COUNT);
    for (std::uint32_t i = 0; i < LEAF_COUNT; ++i) {
        // Same scheme as for the bees with a step of 11: with 8 trees the first leaves go to 5, 0
        // and 3.
        const auto k = static_cast<std::uint32_t>((11ull * i + 5ull) % n);
        const DecorationRecord& tree = trees[k];
        const float h = terrain_height(tree.x, tree.z);
        const std::uint32_t seed = position_code(tree.x, tree.z) + i * SEED_STEP;
        // The parameter k is a stream constant and hides the tree index k outside.
        auto u = [seed](std::uint32_t k) { return hash_fraction(seed + k); };

        LeafStart start;
        start.tree = k;
        FallingLeaf& leaf = start.leaf;
        leaf.tree_x = tree.x;
        leaf.tree_z = tree.z;
        leaf.top_y = tree.scale * 2.4f + h;
        const float angle = u(LEAF_ANGLE_STREAM) * TURN;
        // The square root spreads leaves evenly over the area instead of crowding them at the
        // trunk. As fractions stop at 0.5, the radius reaches about 0.495 of the tree's scale and
        // the angle covers half a turn.
        const float radius = (0.7f * tree.scale) * sqrtf(u(LEAF_RADIUS_STREAM));
        const float height_factor = u(LEAF_HEIGHT_STREAM);
        // floor for a non-negative value; at most 2 since the fraction never exceeds 0.5.
        start.color_index = saturating_unsigned<std::uint32_t>(u(LEAF_COLOR_STREAM) * 5.0f);
        leaf.spin = -((u(LEAF_SPIN_STREAM) * 1.6f + 0.8f) * 1.8f);
        leaf.sway_phase_x = u(LEAF_SWAY_X_STREAM) * TURN;
        leaf.sway_phase_z = u(LEAF_SWAY_Z_STREAM) * TURN;
        leaf.sway_rate = u(LEAF_SWAY_RATE_STREAM) * 0.8f + 0.7f;
        leaf.offset_x = radius * cosf(angle);
        leaf.offset_z = radius * sinf(angle);
        start.x = tree.x + leaf.offset_x;
        // The first fall starts partway down, between the ground and half the top height. With
        // ground 2, scale 1 and fraction 0.25, top_y is 4.4 and the leaf starts at 2.6.
        start.y = (leaf.top_y - h) * height_factor + h;
        start.z = tree.z + leaf.offset_z;
        leaves.push_back(start);
    }
    return leaves;
}
