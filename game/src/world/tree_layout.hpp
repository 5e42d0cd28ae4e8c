// The meadow's big trees: where they stand, how each one branches, where its leaf blobs hang, and
// for the climbable ones the platforms in the crown and the rungs of the ladder on the trunk.
//
// Computed alike by every client from the tables below and the hashes of world_layout.hpp, under
// its rules (32-bit floats in the written order, sinf/cosf, wrapping hash arithmetic, saturating
// conversions) and with the same build flags.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "world/world_layout.hpp"

struct Point3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool operator==(const Point3&) const = default;
};

// A row of the big-tree table: a disc of candidates and the foliage colour its trees start from.
struct BigTreeCluster {
    float x;
    float z;
    std::uint64_t base_color;
};

extern const std::array<BigTreeCluster, 12> BIG_TREE_CLUSTERS;

inline constexpr float BIG_TREE_CLUSTER_RADIUS = 10.0f;
inline constexpr std::uint32_t BIG_TREE_CLUSTER_COUNT = 12;
// Trees keep this far apart (compared squared: 12.25).
inline constexpr float BIG_TREE_MIN_SPACING = 3.5f;

// Streams of the big-tree generator.
inline constexpr std::uint32_t BIG_TREE_ANGLE_STREAM = 1980733948u;
inline constexpr std::uint32_t BIG_TREE_RADIUS_STREAM = 2994638171u;
inline constexpr std::uint32_t BIG_TREE_COLOR_STREAM = 727479321u;
inline constexpr std::uint32_t BIG_TREE_SIZE_STREAM = 4008542394u;

struct BigTreeRecord {
    float x = 0.0f;
    float z = 0.0f;
    float size = 0.0f;              // 1.6 to 2.2
    std::uint64_t color_index = 0;  // 0 to 6
    bool operator==(const BigTreeRecord&) const = default;
};

std::vector<BigTreeRecord> big_tree_list();

struct BranchSegment {
    Point3 start;
    Point3 end;
    float start_radius = 0.0f;
    float end_radius = 0.0f;
};

struct LeafBlob {
    Point3 centre;
    float radius = 0.0f;
};

// Grows a branch from `start` along the unit `direction` and, while depth remains, two or three
// children from its end, spread around it; every twig (depth 0) ends in a leaf blob. Appends
// depth first: a segment, then each child's segments in turn.
void grow_branches(Point3 start, Point3 direction, float radius, float length, std::uint32_t depth, std::uint32_t seed,
                   std::vector<BranchSegment>& segments, std::vector<LeafBlob>& leaves);

// A disc in the crown that the avatar can stand on.
struct Platform {
    float x;
    float y;
    float z;
    float radius;
};

struct RungPlacement {
    float t;             // along the trunk segment, 0 at its start
    Point3 position;     // just outside the bark on the ladder side
    float trunk_radius;  // the trunk's radius at t
};

// The rungs of a ladder on the trunk segment, 0.8 apart from 0.6 above its start, none beyond
// 95 % of its length; `ladder_direction` is the horizontal unit vector toward the ladder.
std::vector<RungPlacement> place_rungs(const BranchSegment& trunk, Point3 ladder_direction);

struct BigTreeLayout {
    Point3 base;  // on the ground
    float trunk_length = 0.0f;
    float sway_phase = 0.0f;  // of leaf blob 0; each next one 0.4 later
    std::vector<BranchSegment> segments;  // the trunk first
    std::vector<LeafBlob> leaves;
    bool climbable = false;
    // Only for climbable trees:
    std::vector<Platform> platforms;  // one per leaf blob, in leaf order
    Point3 ladder_direction;
    std::vector<RungPlacement> rungs;
};

BigTreeLayout big_tree_layout(const BigTreeRecord& record);
