/*
 * Places the big trees and works out each one's geometry from hashes of its position.
 * big_tree_list filters candidate points into records, and big_tree_layout turns one record into a
 * trunk, branches and leaf blobs through the recursive grow_branches, adding platforms and rungs
 * when the tree is climbable. No state is kept between calls, so a record gives the same layout
 * whenever it is asked for. hash_fraction returns at most 0.5, and the ranges and angles here
 * depend on that.
 */
#include "world/tree_layout.hpp"

#include <cmath>

// Evaluated exactly as written, like world_layout.cpp, and built with the same flags.

namespace {

constexpr float TURN = 6.2831855f;  // 2π rounded to a float

// Mixes a tree's seed into its branch hashes, and steps the hashes from one child to the next.
constexpr std::uint32_t BRANCH_SEED_STEP = 1013904223u;
constexpr std::uint32_t BRANCH_CHILD_STEP = 1731955435u;

constexpr std::uint32_t LEAN_STREAM_MULTIPLIER = 1013904224u;
constexpr std::uint32_t LEAN_AMOUNT_STREAM = 1841048782u;
constexpr std::uint32_t LEAN_ANGLE_STREAM = 2854953005u;
constexpr std::uint32_t CLIMBABLE_STREAM = 1136337546u;
constexpr std::uint32_t LADDER_ANGLE_STREAM = 2150241769u;
constexpr std::uint32_t TREE_BRANCH_SEED = 1500u;
constexpr std::uint32_t TREE_BRANCH_DEPTH = 2;  // trunk, branches, twigs

constexpr float RUNG_SPACING = 0.8f;
constexpr float FIRST_RUNG = 0.6f;
constexpr float LAST_RUNG_T = 0.95f;
constexpr float RUNG_STANDOFF = 0.02f;  // between the bark and the rung's axis

Point3 cross(Point3 a, Point3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Has no zero check, so callers must pass a vector that has a length; a zero one gives NaN.
Point3 normalize(Point3 v) {
    const float length = sqrtf(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / length, v.y / length, v.z / length};
}

}  // namespace

constinit const std::array<BigTreeCluster, 12> BIG_TREE_CLUSTERS = {{
    {-35.0f, -45.0f, 1},
    {30.0f, -25.0f, 4},
    {-25.0f, 35.0f, 2},
    {40.0f, -35.0f, 0},
    {-45.0f, 30.0f, 5},
    {45.0f, -10.0f, 3},
    {5.0f, -10.0f, 2},
    {-20.0f, 30.0f, 1},
    {20.0f, 0.0f, 0},
    {15.0f, -25.0f, 3},
    {-30.0f, 45.0f, 5},
    {35.0f, -20.0f, 1},
}};

// Accepts candidates first come, first served, so the order of BIG_TREE_CLUSTERS and of the
// samples decides which of two crowded trees survives. With 12 candidates in each of 12 clusters
// there are at most 144 trees.
std::vector<BigTreeRecord> big_tree_list() {
    constexpr float MIN_SPACING_SQUARED = BIG_TREE_MIN_SPACING * BIG_TREE_MIN_SPACING;
    std::vector<BigTreeRecord> trees;
    for (const BigTreeCluster& cluster : BIG_TREE_CLUSTERS) {
        const DiscCluster disc{cluster.x, cluster.z, BIG_TREE_CLUSTER_RADIUS, BIG_TREE_CLUSTER_COUNT};
        for (const GroundPoint p : disc_sample(disc, BIG_TREE_ANGLE_STREAM, BIG_TREE_RADIUS_STREAM)) {
            if (placement_rejected(p.x, p.z)) continue;
            bool crowded = false;
            for (const BigTreeRecord& other : trees) {
                const float dx = p.x - other.x;
                const float dz = p.z - other.z;
                if (dx * dx + dz * dz < MIN_SPACING_SQUARED) {
                    crowded = true;
                    break;
                }
            }
            if (crowded) continue;
            const std::uint32_t c = position_code(p.x, p.z);
            // The hash limit makes the shift 0 to 3, so a cluster with base colour 5 yields
            // colours 5, 6, 0 and 1.
            const auto color_shift = saturating_unsigned<std::uint64_t>(hash_fraction(c + BIG_TREE_COLOR_STREAM) * 7.0f);
            trees.push_back({
                .x = p.x,
                .z = p.z,
                .size = hash_fraction(c + BIG_TREE_SIZE_STREAM) * 1.2f + 1.6f,
                .color_index = (color_shift + cluster.base_color) % 7,
            });
        }
    }
    return trees;
}

// Radii join without a step: a branch narrows to 0.6 of its radius and its children start there. A
// trunk of radius 0.5 gives branches of 0.3 and twigs of 0.18, whose leaf blobs have radius 0.9.
// From depth 2 a tree gets 4 to 9 twigs.
void grow_branches(Point3 start, Point3 direction, float radius, float length, std::uint32_t depth, std::uint32_t seed,
                   std::vector<BranchSegment>& segments, std::vector<LeafBlob>& leaves) {
    const Point3 end{length * direction.x + start.x, length * direction.y + start.y, length * direction.z + start.z};
    if (depth == 0) {
        segments.push_back({start, end, radius, 0.15f * radius});
        leaves.push_back({end, 5.0f * radius});
        return;
    }
    segments.push_back({start, end, radius, 0.6f * radius});

    const std::uint32_t k = position_code(start.x, start.z) + seed * BRANCH_SEED_STEP;
    const std::uint32_t children = 2 + saturating_unsigned<std::uint32_t>(hash_fraction(k) * 2.5f);  // 2 or 3
    const float spread = hash_fraction(k + BRANCH_SEED_STEP) * 0.45f + 0.25f;

    // A basis around the branch; the reference must not be nearly parallel to it.
    const Point3 reference = std::fabs(direction.y) < 0.9f ? Point3{0.0f, 1.0f, 0.0f} : Point3{1.0f, 0.0f, 0.0f};
    const Point3 u = normalize(cross(direction, reference));
    const Point3 v = normalize(cross(direction, u));

    for (std::uint32_t i = 0; i < children; ++i) {
        const std::uint32_t ha = k + 2027808446u - i * BRANCH_CHILD_STEP;
        const std::uint32_t hb = k + 3041712669u - i * BRANCH_CHILD_STEP;
        // Spread evenly around the parent, with up to 0.6 rad of jitter.
        const float angle = hash_fraction(ha) * 1.2f + (static_cast<float>(i) / static_cast<float>(children)) * TURN;
        const float ca = cosf(angle);
        const float sa = sinf(angle);
        const Point3 w{u.x * ca + v.x * sa, u.y * ca + v.y * sa, u.z * ca + v.z * sa};
        // Between 0.15 and 0.475, as the jitter term runs from -0.1 to 0; it stays positive, so a
        // child leans outward along w.
        const float tilt = (hash_fraction(hb + BRANCH_SEED_STEP) - 0.5f) * 0.2f + spread;
        const Point3 child_direction =
            normalize({direction.x + tilt * w.x, direction.y + tilt * w.y, direction.z + tilt * w.z});
        const float child_length = (hash_fraction(hb) * 0.35f + 0.55f) * length;
        // Siblings start at the same point and so share a position code; the 97 * i term keeps
        // their own children from growing alike.
        grow_branches(end, child_direction, 0.6f * radius, child_length, depth - 1, seed + 31u * depth + 97u * i,
                      segments, leaves);
    }
}

std::vector<RungPlacement> place_rungs(const BranchSegment& trunk, Point3 ladder_direction) {
    const float dx = trunk.end.x - trunk.start.x;
    const float dy = trunk.end.y - trunk.start.y;
    const float dz = trunk.end.z - trunk.start.z;
    const float length = sqrtf(dx * dx + dy * dy + dz * dz);
    std::vector<RungPlacement> rungs;
    // A length under 0.8 gives no candidates, so the loop's division by length never meets zero. A
    // trunk 6.45 long has 8 candidates, but the eighth, at 6.2, has a t of about 0.96 and is
    // dropped, leaving 7 rungs.
    const auto candidates = saturating_unsigned<std::uint32_t>(length / RUNG_SPACING);
    for (std::uint32_t l = 0; l < candidates; ++l) {
        const float t = (static_cast<float>(l) * RUNG_SPACING + FIRST_RUNG) / length;
        if (t > LAST_RUNG_T) break;
        const float rho = trunk.start_radius + (trunk.end_radius - trunk.start_radius) * t;
        const float out = rho + RUNG_STANDOFF;
        const float keep = 1.0f - t;
        rungs.push_back({
            t,
            {trunk.start.x * keep + trunk.end.x * t + ladder_direction.x * out,
             trunk.start.y * keep + trunk.end.y * t + ladder_direction.y * out,
             trunk.start.z * keep + trunk.end.z * t + ladder_direction.z * out},
            rho,
        });
    }
    return rungs;
}

BigTreeLayout big_tree_layout(const BigTreeRecord& record) {
    const float x = record.x;
    const float z = record.z;
    const float h = terrain_height(x, z);
    const float phase = 0.53f * z + 0.37f * x;
    // Runs from 0.85 to 1.2. A tree of size 2 at the origin has phase 0 and factor 1.025, so its
    // trunk is 5.125 long.
    const float height_factor = (sinf(phase) * 0.5f + 0.5f) * 0.35f + 0.85f;
    const std::uint32_t c = position_code(x, z);

    // A slight lean; with the hash at most 0.5 it is at most 0.06 and toward +z or sideways.
    const std::uint32_t c2 = c * LEAN_STREAM_MULTIPLIER;
    const float lean = hash_fraction(c2 + LEAN_AMOUNT_STREAM) * 0.12f;
    const float lean_angle = hash_fraction(c2 + LEAN_ANGLE_STREAM) * TURN;
    const float ex = cosf(lean_angle) * lean;
    const float ez = sinf(lean_angle) * lean;
    // Scales (ex, 1, ez) to unit length, which grow_branches expects; otherwise a leaning trunk
    // would come out longer than trunk_length.
    const float k = 1.0f / sqrtf(ez * ez + (ex * ex + 1.0f));

    BigTreeLayout layout;
    layout.base = {x, h, z};
    layout.trunk_length = (record.size * 2.5f) * height_factor;
    layout.sway_phase = phase;
    grow_branches(layout.base, {ex * k, k, ez * k}, record.size * 0.28f, layout.trunk_length, TREE_BRANCH_DEPTH,
                  c + TREE_BRANCH_SEED, layout.segments, layout.leaves);

    // With hashes up to 0.5, this cut passes roughly nine trees in ten. The others return with no
    // platforms or rungs and a zero ladder direction.
    layout.climbable = hash_fraction(c + CLIMBABLE_STREAM) < 0.45f;
    if (!layout.climbable) return layout;
    // The disc lies half a radius above the blob's centre, where the sphere's cross-section has
    // about 0.87 of its radius, so a disc of 0.8 stays inside the foliage.
    for (const LeafBlob& leaf : layout.leaves)
        layout.platforms.push_back({leaf.centre.x, leaf.centre.y + 0.5f * leaf.radius, leaf.centre.z, 0.8f * leaf.radius});
    // Over half a turn only, like every hashed angle: ladders face the +z half or sideways.
    const float ladder_angle = hash_fraction(c + LADDER_ANGLE_STREAM) * TURN;
    const float ca = cosf(ladder_angle);
    const float sa = sinf(ladder_angle);
    const float q = 1.0f / sqrtf(ca * ca + sa * sa);
    layout.ladder_direction = {ca * q, 0.0f, sa * q};
    // The front segment is the trunk because grow_branches appends its own segment before its
    // children's.
    layout.rungs = place_rungs(layout.segments.front(), layout.ladder_direction);
    return layout;
}
