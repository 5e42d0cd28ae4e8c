#include "world/world_layout.hpp"

#include <algorithm>
#include <cmath>

// Every float expression below is evaluated exactly as written, operation by operation: the build
// compiles this file with -ffp-contract=off and without fast-math, and keeps the compiler from
// folding or merging sinf/cosf/expf calls, whose compile-time values need not match the library's.

namespace {

// 2π rounded to a float.
constexpr float TURN = 6.2831855f;

// v >> bits on v read as signed, the sign bit copied in from the left (defined since C++20).
std::uint32_t shift_right_arithmetic(std::uint32_t v, int bits) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> bits);
}

// exp(-(squared distance from (cx, cz)) / s): one basin of the ground.
float basin(float x, float z, float cx, float cz, float s) {
    const float dx = x + (-cx);
    const float dz = z + (-cz);
    return expf((dx * dx + dz * dz) / (-s));
}

// The lowest ground on 32 points of the circle of radius r around (cx, cz).
float ring_minimum(float cx, float cz, float r) {
    float lowest = std::numeric_limits<float>::max();
    for (int i = 0; i < 32; ++i) {
        const float a = (static_cast<float>(i) * 0.03125f) * TURN;
        const float h = terrain_height(cosf(a) * r + cx, sinf(a) * r + cz);
        if (h < lowest) lowest = h;
    }
    return lowest;
}

float length(float dx, float dz) {
    return sqrtf(dx * dx + dz * dz);
}

// Distance from (x, z) to the segment from a to b.
float segment_distance(float x, float z, GroundPoint a, GroundPoint b) {
    const float abx = b.x - a.x;
    const float abz = b.z - a.z;
    const float len2 = abx * abx + abz * abz;
    if (1e-10f > len2) return length(x - a.x, z - a.z);
    float t = ((x - a.x) * abx + (z - a.z) * abz) / len2;
    t = std::max(0.0f, t);
    t = std::min(1.0f, t);
    const float qx = a.x + t * abx;
    const float qz = a.z + t * abz;
    return length(x - qx, z - qz);
}

bool inside_circle(float x, float z, float cx, float cz, float r) {
    const float dx = x + (-cx);
    const float dz = z + (-cz);
    return dx * dx + dz * dz < r * r;
}

// Paths 0 to 3 lead from the spawn point to ponds 0, 4, 1 and 2; paths 4 to 7 join ponds
// (4-3, 4-1, 0-3, 2-1); paths 8 to 11 lead from ponds 1, 2, 3 and 0 toward the corners.
constexpr GroundPoint PATH_0[] = {{0, 0}, {-5, -5}, {-12, -15}, {-18, -22}, {-22, -28}};
constexpr GroundPoint PATH_1[] = {{0, 0}, {8, -2}, {18, -5}, {28, -8}};
constexpr GroundPoint PATH_2[] = {{0, 0}, {10, 5}, {22, 10}, {32, 18}};
constexpr GroundPoint PATH_3[] = {{0, 0}, {-8, 8}, {-20, 16}, {-36, 22}};
constexpr GroundPoint PATH_4[] = {{28, -8}, {24, -20}, {18, -38}};
constexpr GroundPoint PATH_5[] = {{28, -8}, {30, 5}, {32, 18}};
constexpr GroundPoint PATH_6[] = {{-22, -28}, {-5, -38}, {10, -42}, {18, -38}};
constexpr GroundPoint PATH_7[] = {{-36, 22}, {-18, 28}, {10, 28}, {32, 18}};
constexpr GroundPoint PATH_8[] = {{32, 18}, {36, 30}, {44, 44}};
constexpr GroundPoint PATH_9[] = {{-36, 22}, {-38, 32}, {-44, 44}};
constexpr GroundPoint PATH_10[] = {{18, -38}, {32, -39}, {44, -44}};
constexpr GroundPoint PATH_11[] = {{-22, -28}, {-30, -32}, {-44, -44}};

}  // namespace

constinit const std::array<std::span<const GroundPoint>, 12> PATHS = {
    PATH_0, PATH_1, PATH_2, PATH_3, PATH_4,  PATH_5,
    PATH_6, PATH_7, PATH_8, PATH_9, PATH_10, PATH_11,
};

std::int32_t saturating_i32(float value) {
    if (value != value) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

float terrain_height(float x, float z) {
    const float t1 = cosf(0.05f * z + 0.3f) * (sinf(0.04f * x + 0.5f) * 2.0f);
    const float t2 = sinf(0.07f * z + 1.2f) * (cosf(0.06f * x + (-0.8f)) * 1.5f);
    const float t3 = cosf(0.09f * z + (-0.4f)) * (sinf(0.1f * x + 1.1f) * 0.8f);
    const float t4 = sinf(0.15f * z + 0.7f) * (cosf(0.18f * x + (-0.3f)) * 0.4f);
    const float t5 = cosf(0.25f * z + (-1.1f)) * (sinf(0.3f * x + 0.9f) * 0.2f);
    const float waves = (((t1 + t2) + t3) + t4) + t5;

    // Pond 0 has the deepest and widest basin. The basin constants are the ground's own: they
    // share the pond centres but not the pond table's radii.
    float b = basin(x, z, -22.0f, -28.0f, 144.0f) * (-6.0f);
    b = b - basin(x, z, 32.0f, 18.0f, 49.0f) * 5.0f;
    b = b - basin(x, z, -36.0f, 22.0f, 36.0f) * 5.0f;
    b = b - basin(x, z, 18.0f, -38.0f, 36.0f) * 5.0f;
    b = b - basin(x, z, 28.0f, -8.0f, 25.0f) * 5.0f;
    return b + waves;
}

PondWater pond_level(float cx, float cz, float r0, float rmax) {
    const float level0 = ring_minimum(cx, cz, r0) + (-0.05f);
    if (!(rmax >= r0)) return {level0, r0};
    const float target = 2.0f + level0;
    // The first ring is r0 again; each next radius is the previous one plus 0.25, in floats.
    for (float r = r0; rmax >= r; r = r + 0.25f) {
        if (ring_minimum(cx, cz, r) >= target) return {target, r};
    }
    return {level0, r0};
}

float path_distance(float x, float z) {
    float nearest = std::numeric_limits<float>::max();
    for (const auto path : PATHS) {
        for (std::size_t i = 1; i < path.size(); ++i) {
            const float d = segment_distance(x, z, path[i - 1], path[i]);
            if (d < nearest) nearest = d;
        }
    }
    return nearest;
}

float path_weight(float d) {
    if (d <= 1.5f) return 1.0f;
    if (d > 3.5f) return 0.0f;
    const float q = (d + (-1.5f)) * 0.5f;
    const float w = 1.0f - q * q;
    return w * w;
}

bool placement_rejected(float x, float z) {
    for (const auto& circle : EXCLUSION_CIRCLES) {
        if (inside_circle(x, z, circle.x, circle.z, circle.r)) return true;
    }
    if (terrain_height(x, z) <= 0.3f) return true;
    // Pond floors are exempt from the path test (they are low, so the height test has already
    // rejected them; the exemption matters to the path tint of the ground).
    for (const auto& pond : PONDS) {
        if (inside_circle(x, z, pond.x, pond.z, pond.r0)) return false;
    }
    const float d = path_distance(x, z);
    if (d <= 1.5f) return true;
    if (d > 3.5f) return false;
    return path_weight(d) > 0.1f;
}

std::uint32_t position_code(float x, float z) {
    const auto xi = static_cast<std::uint32_t>(saturating_i32(x * 100.0f));
    const auto zi = static_cast<std::uint32_t>(saturating_i32(z * 100.0f));
    return xi * 374761393u + zi * 668265263u;
}

float hash_fraction(std::uint32_t v) {
    const std::uint32_t t = v ^ shift_right_arithmetic(v, 13);
    const std::uint32_t w = t * 1664525u;
    const std::uint32_t r = w ^ shift_right_arithmetic(w, 16);
    // One rounding to the nearest float, then scaled by 2^-32 as if r covered 32 bits.
    return static_cast<float>(r) * 0x1p-32f;
}

std::vector<GroundPoint> disc_sample(const DiscCluster& cluster, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t c = position_code(cluster.x, cluster.z);
    std::vector<GroundPoint> points;
    points.reserve(cluster.count);
    for (std::uint32_t j = 0; j < cluster.count; ++j) {
        const std::uint32_t k = j * 3041712669u;
        const float u1 = hash_fraction(c + a + k);
        const float u2 = hash_fraction(c + b + k);
        const float angle = u1 * TURN;
        const float radius = sqrtf(u2) * cluster.radius;
        points.push_back({radius * cosf(angle) + cluster.x, radius * sinf(angle) + cluster.z});
    }
    return points;
}

std::vector<GroundPoint> cell_sample(std::uint32_t n, float cell, std::uint32_t per_cell,
                                     std::uint32_t sx, std::uint32_t sz) {
    std::vector<GroundPoint> points;
    points.reserve(static_cast<std::size_t>(n) * n * per_cell);
    const auto centre = [cell](std::uint32_t i) {
        return (static_cast<float>(i) + 0.5f) * cell + (-50.0f);
    };
    for (std::uint32_t row = 0; row < n; ++row) {
        const float cz = centre(row);
        for (std::uint32_t column = 0; column < n; ++column) {
            const float cx = centre(column);
            const std::uint32_t c = position_code(cx, cz);
            for (std::uint32_t k = 0; k < per_cell; ++k) {
                const std::uint32_t v = c + k * 2027808446u;
                const float ux = hash_fraction(v + sx);
                const float uz = hash_fraction(v + sz);
                points.push_back({(ux + (-0.5f)) * cell + cx, (uz + (-0.5f)) * cell + cz});
            }
        }
    }
    return points;
}

std::string_view flower_item_name(FlowerKind kind) {
    switch (kind) {
        case FlowerKind::Pink: return "Pink Flower";
        case FlowerKind::Lavender: return "Lavender Flower";
        case FlowerKind::Yellow: return "Yellow Flower";
        case FlowerKind::SkyBlue: return "Sky Blue Flower";
        case FlowerKind::Peach: return "Peach Flower";
        case FlowerKind::Mint: return "Mint Flower";
        case FlowerKind::Rose: return "Rose Flower";
        case FlowerKind::Lilac: return "Lilac Flower";
    }
    return {};  // not a kind
}

constinit const std::array<FlowerCluster, 21> FLOWER_CLUSTERS = {{
    {{-20.0f, -15.0f, 8.0f, 60}, FlowerKind::Pink},
    {{18.0f, -22.0f, 7.0f, 50}, FlowerKind::SkyBlue},
    {{5.0f, 31.0f, 8.0f, 56}, FlowerKind::Mint},
    {{-38.0f, 12.0f, 6.0f, 40}, FlowerKind::Lilac},
    {{42.0f, -8.0f, 5.0f, 36}, FlowerKind::Lavender},
    {{-5.0f, -36.0f, 6.0f, 44}, FlowerKind::SkyBlue},
    {{28.0f, 18.0f, 7.0f, 48}, FlowerKind::Mint},
    {{-25.0f, 29.0f, 8.0f, 52}, FlowerKind::Rose},
    {{12.0f, 41.0f, 6.0f, 40}, FlowerKind::Yellow},
    {{-44.0f, -30.0f, 5.0f, 32}, FlowerKind::Peach},
    {{36.0f, 35.0f, 5.0f, 32}, FlowerKind::Mint},
    {{-16.0f, 8.0f, 7.0f, 44}, FlowerKind::Lilac},
    {{8.0f, -19.0f, 6.0f, 40}, FlowerKind::Yellow},
    {{0.0f, 0.0f, 6.0f, 36}, FlowerKind::Lavender},
    {{42.0f, -40.0f, 5.0f, 30}, FlowerKind::SkyBlue},
    {{-30.0f, -8.0f, 5.0f, 32}, FlowerKind::Pink},
    {{33.0f, 5.0f, 4.0f, 24}, FlowerKind::Rose},
    {{-18.0f, 36.0f, 5.0f, 30}, FlowerKind::Peach},
    {{44.0f, 12.0f, 4.0f, 24}, FlowerKind::Mint},
    {{-41.0f, -16.0f, 4.0f, 24}, FlowerKind::Lavender},
    {{26.0f, -30.0f, 5.0f, 30}, FlowerKind::Lilac},
}};

namespace {

// Appends the flower standing at p; its petals and kind come from the point's own code, so a
// flower's look does not depend on where in the list it falls.
void append_flower(std::vector<FlowerRecord>& flowers, GroundPoint p, std::uint32_t code,
                   FlowerKind kind) {
    const auto extra_petals =
        saturating_unsigned<std::uint8_t>(hash_fraction(code + FLOWER_PETAL_STREAM) * 5.0f);
    flowers.push_back({
        .kind = kind,
        .id = static_cast<std::uint32_t>(flowers.size()),
        .x = p.x,
        .z = p.z,
        .petals = static_cast<std::uint8_t>(4 + extra_petals),
    });
}

}  // namespace

std::vector<FlowerRecord> flower_spawn_points() {
    std::vector<FlowerRecord> flowers;

    for (const auto& cluster : FLOWER_CLUSTERS) {
        for (const GroundPoint p :
             disc_sample(cluster.disc, FLOWER_ANGLE_STREAM, FLOWER_RADIUS_STREAM)) {
            if (placement_rejected(p.x, p.z)) continue;
            const std::uint32_t code = position_code(p.x, p.z);
            // The hash's range makes this 0 or 1: the base kind or the next one.
            const auto shift = saturating_unsigned<std::uint32_t>(
                hash_fraction(code + FLOWER_KIND_STREAM) * 3.0f);
            const auto kind = static_cast<FlowerKind>(
                (static_cast<std::uint32_t>(cluster.base_kind) + shift) % FLOWER_KIND_COUNT);
            append_flower(flowers, p, code, kind);
        }
    }

    for (const GroundPoint p : cell_sample(FLOWER_GRID_CELLS, FLOWER_GRID_CELL_SIZE,
                                           FLOWER_GRID_PER_CELL, FLOWER_GRID_X_STREAM,
                                           FLOWER_GRID_Z_STREAM)) {
        if (placement_rejected(p.x, p.z)) continue;
        const std::uint32_t code = position_code(p.x, p.z);
        // The hash's range makes this 0 to 3: grid flowers are of the first four kinds only.
        const auto kind_number =
            saturating_unsigned<std::uint32_t>(hash_fraction(code + FLOWER_KIND_STREAM) * 8.0f);
        append_flower(flowers, p, code, static_cast<FlowerKind>(kind_number % FLOWER_KIND_COUNT));
    }

    return flowers;
}
