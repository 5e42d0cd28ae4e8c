// The shared layout of the meadow: ground height, ponds, paths, the placement hashes and the flower
// list.
//
// Nothing of the meadow is stored or sent. The host and every client compute it from the tables
// and functions below, and a flower's id is its index in `flower_spawn_points()`, so every peer
// must get every value bit for bit alike. Hence the rules this code keeps (and its build
// enforces): 32-bit floats only, each operation rounded on its own in the written order (no fused
// multiply-add, no reassociation, no fast-math), the platform's sinf/cosf/expf, wrapping 32-bit
// hash arithmetic with arithmetic right shifts, and float-to-integer conversions that saturate
// instead of invoking undefined behaviour. Do not "simplify" an expression here: `x + (-0.8f)` and
// a division by `-s` are written the way every peer evaluates them.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

// A point of the ground plane (y is up, so a place on the meadow is x and z).
struct GroundPoint {
    float x = 0.0f;
    float z = 0.0f;
    bool operator==(const GroundPoint&) const = default;
};

// ---- Saturating conversions -------------------------------------------------------------------

// Truncates toward zero; out-of-range values clamp to the nearest limit and NaN gives 0, so the
// result is the same on every machine (a plain cast is undefined there).
std::int32_t saturating_i32(float value);

// Truncates toward zero; negative values and NaN give 0, values too large give the type's maximum.
template <std::unsigned_integral T>
T saturating_unsigned(float value) {
    // 2^bits, exact as a float for every width (the maximum itself is not, from 32 bits up).
    constexpr float bound = static_cast<float>(std::numeric_limits<T>::max() / 2 + 1) * 2.0f;
    if (!(value > 0.0f)) return 0;
    if (value >= bound) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// ---- Ground -----------------------------------------------------------------------------------

// The meadow's ground is drawn over x and z from -MEADOW_HALF_SIZE to MEADOW_HALF_SIZE.
inline constexpr float MEADOW_HALF_SIZE = 50.0f;

// Rolling waves minus five basins, one under each pond. Defined for every point, also off the
// meadow.
float terrain_height(float x, float z);

// ---- Ponds ------------------------------------------------------------------------------------

// A pond: its centre, the radius that always holds water and the farthest the water may reach.
struct Pond {
    float x;
    float z;
    float r0;
    float rmax;
};

// The row index is the pond's index for the host and the fish.
inline constexpr std::array<Pond, 5> PONDS = {{
    {-22.0f, -28.0f, 8.0f, 16.0f},
    {32.0f, 18.0f, 3.5f, 8.0f},
    {-36.0f, 22.0f, 3.0f, 7.0f},
    {18.0f, -38.0f, 3.0f, 7.0f},
    {28.0f, -8.0f, 2.5f, 6.0f},
}};

struct PondWater {
    float level;   // height of the water surface
    float radius;  // radius of the water disc around the pond centre
};

// How high a pond's water stands and how far it reaches, so that the rim of the water disc stays
// under the ground all around: either 0.05 below the lowest ground on the inner ring, or 2 units
// higher out to the first ring that is dry all around at that height.
PondWater pond_level(float cx, float cz, float r0, float rmax);

// ---- Paths ------------------------------------------------------------------------------------

// Each path is a chain of points; consecutive points form its segments.
extern const std::array<std::span<const GroundPoint>, 12> PATHS;

// Distance from the point to the nearest segment of any path.
float path_distance(float x, float z);

// 1 on the path (d <= 1.5), easing to 0 two units beyond its edge (d >= 3.5).
float path_weight(float d);

// ---- Placement --------------------------------------------------------------------------------

struct ExclusionCircle {
    float x;
    float z;
    float r;
};

// Places that every scatter keeps free.
inline constexpr std::array<ExclusionCircle, 10> EXCLUSION_CIRCLES = {{
    {12.0f, 12.0f, 9.0f},
    {22.0f, -10.0f, 7.0f},
    {-7.0f, -12.0f, 6.0f},
    {38.0f, 12.0f, 7.0f},
    {-12.0f, 37.0f, 7.0f},
    {47.0f, 32.0f, 6.0f},
    {-42.0f, -8.0f, 7.0f},
    {-2.0f, 20.0f, 6.0f},
    {18.0f, 45.0f, 7.0f},
    {-20.0f, -42.0f, 6.0f},
}};

// True when no flower, decoration or tree may stand at the point: inside an exclusion circle, on
// low ground (height <= 0.3, which covers every pond), or on or close beside a path.
bool placement_rejected(float x, float z);

// ---- Hashing and sampling ---------------------------------------------------------------------

// A code of the point to a hundredth of a unit: points that agree in their truncated hundredths
// share it.
std::uint32_t position_code(float x, float z);

// A fraction derived from v. Its range is [0, 0.5], not [0, 1): the final shift always clears the
// top bit. Every generator's output (and so every flower id) depends on exactly this behaviour, so
// it must not be "fixed".
float hash_fraction(std::uint32_t v);

// A disc of candidate points: its centre, radius and number of candidates.
struct DiscCluster {
    float x;
    float z;
    float radius;
    std::uint32_t count;
};

// The cluster's candidates, in order; a and b are the generator's angle and radius streams. They
// lie on the half of the disc with z >= the centre's z, within sqrt(0.5) of the radius.
std::vector<GroundPoint> disc_sample(const DiscCluster& cluster, std::uint32_t a, std::uint32_t b);

// The candidates of an n x n grid of cells of side `cell` from (-50, -50), `per_cell` per cell,
// row by row (z outer, x inner); sx and sz are the generator's streams. Each candidate lies in the
// quarter of its cell with x and z at most the cell centre's.
std::vector<GroundPoint> cell_sample(std::uint32_t n, float cell, std::uint32_t per_cell,
                                     std::uint32_t sx, std::uint32_t sz);

// ---- Flowers ----------------------------------------------------------------------------------

// One byte on the wire and in the inventory, in this order.
enum class FlowerKind : std::uint8_t {
    Pink = 0,
    Lavender = 1,
    Yellow = 2,
    SkyBlue = 3,
    Peach = 4,
    Mint = 5,
    Rose = 6,
    Lilac = 7,
};

inline constexpr std::size_t FLOWER_KIND_COUNT = 8;

// The kind's name as an inventory item.
std::string_view flower_item_name(FlowerKind kind);

struct FlowerCluster {
    DiscCluster disc;
    FlowerKind base_kind;
};

// The clusters of the flower list, in the order they are visited.
extern const std::array<FlowerCluster, 21> FLOWER_CLUSTERS;

// Streams of the flower generator.
inline constexpr std::uint32_t FLOWER_ANGLE_STREAM = 0;
inline constexpr std::uint32_t FLOWER_RADIUS_STREAM = 1013904223;
inline constexpr std::uint32_t FLOWER_GRID_X_STREAM = 1063352260;
inline constexpr std::uint32_t FLOWER_GRID_Z_STREAM = 2077256483;
inline constexpr std::uint32_t FLOWER_KIND_STREAM = 2563011861;
inline constexpr std::uint32_t FLOWER_PETAL_STREAM = 1549107638;

// The grid of the flower list: 20 x 20 cells of side 5 (the whole meadow), 8 candidates per cell.
inline constexpr std::uint32_t FLOWER_GRID_CELLS = 20;
inline constexpr float FLOWER_GRID_CELL_SIZE = 5.0f;
inline constexpr std::uint32_t FLOWER_GRID_PER_CELL = 8;

struct FlowerRecord {
    FlowerKind kind = FlowerKind::Pink;
    std::uint32_t id = 0;  // index in the list: the flower id every peer uses
    float x = 0.0f;
    float z = 0.0f;  // the height comes from terrain_height when the flower is spawned
    std::uint8_t petals = 0;
    bool operator==(const FlowerRecord&) const = default;
};

// The meadow's pickable flowers: the cluster flowers, then the grid flowers. Always the same list;
// callers must check an id against its size before indexing.
std::vector<FlowerRecord> flower_spawn_points();
