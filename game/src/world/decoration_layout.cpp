/*
 * Grows the meadow's small vegetation in two independent steps. The first turns candidate points,
 * from the clusters and then from a grid over the meadow, into compact records, dropping those the
 * placement test rejects. The second expands one record into a trunk and its foliage spheres,
 * reading the terrain height at that place. Both depend only on constants, position hashes and the
 * record itself, so repeated calls give the same result.
 */
#include "world/decoration_layout.hpp"

#include <cmath>

// Evaluated exactly as written, like world_layout.cpp, and built with the same flags.

constinit const std::array<DecorationCluster, 17> DECORATION_CLUSTERS = {{
    {{-42.0f, -2.0f, 9.0f, 20}, 0, 0},
    {{30.0f, -20.0f, 8.0f, 18}, 1, 3},
    {{5.0f, 31.0f, 9.0f, 20}, 0, 5},
    {{-20.0f, -5.0f, 8.0f, 18}, 1, 2},
    {{38.0f, -35.0f, 6.0f, 14}, 2, 4},
    {{-45.0f, -25.0f, 6.0f, 12}, 1, 6},
    {{15.0f, -20.0f, 5.0f, 12}, 2, 1},
    {{-8.0f, -42.0f, 5.0f, 10}, 0, 3},
    {{40.0f, 40.0f, 7.0f, 16}, 1, 5},
    {{-15.0f, 40.0f, 7.0f, 16}, 2, 0},
    {{22.0f, 25.0f, 7.0f, 16}, 0, 6},
    {{-35.0f, 10.0f, 6.0f, 14}, 1, 2},
    {{-5.0f, 15.0f, 5.0f, 10}, 0, 1},
    {{45.0f, 0.0f, 5.0f, 10}, 1, 3},
    {{-25.0f, -45.0f, 5.0f, 10}, 2, 5},
    {{0.0f, -12.0f, 5.0f, 10}, 0, 6},
    {{12.0f, 8.0f, 5.0f, 10}, 2, 4},
}};

namespace {

// The record of an accepted point. Since the hash is at most 0.5, a record has its base kind or
// the next one and its base colour plus 0 to 3.
DecorationRecord decoration_at(GroundPoint p, std::uint8_t base_kind, std::uint64_t base_color) {
    // One code per position feeds three streams, so a point's scale, kind and colour depend on
    // where it stands and not on its place in the list.
    const std::uint32_t c = position_code(p.x, p.z);
    const float scale = hash_fraction(c + DECORATION_SCALE_STREAM) * 0.6f + 0.8f;
    const auto kind_shift = saturating_unsigned<std::uint8_t>(hash_fraction(c + DECORATION_KIND_STREAM) * 3.0f);
    // The modulo wraps past the last kind: base kind 2 with a shift of 1 gives 3, which becomes 0,
    // a bush.
    const auto kind = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind_shift + base_kind) %
                                                DECORATION_KIND_COUNT);
    const auto color_shift = saturating_unsigned<std::uint64_t>(hash_fraction(c + DECORATION_COLOR_STREAM) * 7.0f);
    return {p.x, p.z, scale, kind, (color_shift + base_color) % FOLIAGE_COLOR_COUNT};
}

}  // namespace

std::vector<DecorationRecord> scatter_clusters() {
    std::vector<DecorationRecord> records;
    for (const DecorationCluster& cluster : DECORATION_CLUSTERS) {
        for (const GroundPoint p : disc_sample(cluster.disc, DECORATION_ANGLE_STREAM, DECORATION_RADIUS_STREAM)) {
            // A rejected candidate is not replaced, so a cluster may end up with fewer records
            // than it has candidates.
            if (placement_rejected(p.x, p.z)) continue;
            records.push_back(decoration_at(p, cluster.base_kind, cluster.base_color));
        }
    }
    for (const GroundPoint p : cell_sample(DECORATION_GRID_CELLS, DECORATION_GRID_CELL_SIZE, DECORATION_GRID_PER_CELL,
                                           DECORATION_GRID_X_STREAM, DECORATION_GRID_Z_STREAM)) {
        if (placement_rejected(p.x, p.z)) continue;
        // With both bases at 0, the grid yields only bushes and stacked trees, in colours 0 to 3;
        // crowns come from clusters whose base kind is 1 or 2.
        records.push_back(decoration_at(p, 0, 0));
    }
    return records;
}

DecorationShape decoration_shape(const DecorationRecord& record) {
    const float x = record.x;
    const float z = record.z;
    const float s = record.scale;
    const float h = terrain_height(x, z);
    // This one angle, taken from the position, drives height, girth and sway, so neighbours differ
    // without storing more in the record. At x = 10, z = 0 it is 3.7, giving a height factor of
    // about 0.93 and a girth factor of about 0.83.
    const float p = 0.37f * x + 0.53f * z;
    const float height_factor = (sinf(p) * 0.5f + 0.5f) * 0.35f + 0.85f;  // 0.85 to 1.2
    const float girth_factor = (cosf(p) * 0.5f + 0.5f) * 0.4f + 0.8f;    // 0.8 to 1.2
    const float reference = height_factor * (s * 2.0f);
    const float top = reference + h;

    DecorationShape shape{};
    shape.trunk_x = x;
    // The trunk's foot stays below the ground and its top reaches into the foliage. With s = 1 and
    // a height factor of 1, reference is 2, the centre lies 0.5 above the ground and the height is
    // 1.5, so the trunk spans -0.25 to 1.25.
    shape.trunk_y = h + (reference - s) * 0.5f;
    shape.trunk_z = z;
    shape.trunk_radius = (s * 0.12f) * girth_factor;
    shape.trunk_height = (s + reference) * 0.5f;

    switch (record.kind % DECORATION_KIND_COUNT) {
        case 0: {  // a bush of three spheres
            const float y0 = top - 0.3f * s;
            const float big = 0.85f * s;
            const float a = big * 0.55f;
            shape.spheres = {
                {x, y0, z, big, p},
                {x - a, y0 - 0.15f * s, z + 0.4f * a, big * 0.7f, p + 0.6f},
                {x + 0.8f * a, y0 - 0.1f * s, z - 0.5f * a, big * 0.65f, p + 1.2f},
            };
            break;
        }
        case 1: {  // a stacked tree, smaller spheres upward
            const float b = top - 0.25f * s;
            // Each step up is smaller than the sum of the two radii it joins, so the spheres
            // overlap: the first rise of 0.9 is less than 0.75 + 0.58.
            const float rise[4] = {0.0f, 0.9f, 1.6f, 2.15f};
            const float radius[4] = {0.75f, 0.58f, 0.42f, 0.28f};
            for (int i = 0; i < 4; ++i) {
                const float y = i == 0 ? b : b + rise[i] * s;
                shape.spheres.push_back({x, y, z, radius[i] * s, p + 0.35f * static_cast<float>(i)});
            }
            break;
        }
        default: {  // a crown: one sphere with four around it, a little lower
            const float y0 = top - 0.25f * s;
            const float y1 = y0 - 0.1f * s;
            // The side spheres' distance from the axis, 0.6375 s; with their radius of 0.55 s the
            // crown reaches about 1.19 s from the trunk's axis.
            const float m = (0.75f * s) * 0.85f;
            const float small = 0.55f * s;
            // The first two spheres sway together; each further one 0.45 later.
            const auto phase = [p](int i) { return i <= 1 ? p : p + static_cast<float>(i - 1) * 0.45f; };
            shape.spheres = {
                {x, y0, z, 0.75f * s, phase(0)},
                {x + m, y1, z, small, phase(1)},
                {x - m, y1, z, small, phase(2)},
                {x, y1, z + m, small, phase(3)},
                {x, y1, z - m, small, phase(4)},
            };
            break;
        }
    }
    return shape;
}
