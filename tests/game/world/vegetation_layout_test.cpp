// The decoration list and the big trees. Built twice like the rest of the shared layout, against
// the library compiled at -O0 and at -O2: every check holds at both, down to the last bit of the
// lists and of every tree's branches, leaves, platforms and rungs.
#include "world/decoration_layout.hpp"
#include "world/tree_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Checks the decorations and big trees in three ways: against recorded numbers, against relations
// recomputed from the cluster tables and from each shape's own parts, and by a hash over the bits
// of the results. Most tests read two lists that are built on first use and then shared. The hash
// runs the generators afresh instead, so that two runs can be compared. The checks on order matter
// as much as those on values, since cluster records must come before grid records and a branch
// before its twigs.
constexpr float REFERENCE_TOLERANCE = 0.00005f;

// The function-local static is built on the first call, whichever test makes it, so tests can run
// alone or in any order. The reference stays valid until the program ends, and const keeps one
// test from changing another's input.
const std::vector<DecorationRecord>& decorations() {
    static const std::vector<DecorationRecord> list = scatter_clusters();
    return list;
}

const std::vector<BigTreeRecord>& trees() {
    static const std::vector<BigTreeRecord> list = big_tree_list();
    return list;
}

// The boundary inside the decoration list: indices 0 to 73 come from the clusters, and the
// remaining 206 - 74 = 132 from the grid.
constexpr std::size_t DECORATION_CLUSTER_RECORDS = 74;

TEST(DecorationList, CountsByPhaseAndKind) {
    const auto& list = decorations();
    ASSERT_EQ(list.size(), 206u);
    std::size_t from_clusters = 0;
    // Recounts the accepted candidates without using the list. The negated bool adds 1 for a point
    // that is kept and 0 for a rejected one.
    for (const DecorationCluster& cluster : DECORATION_CLUSTERS)
        for (const GroundPoint p : disc_sample(cluster.disc, DECORATION_ANGLE_STREAM, DECORATION_RADIUS_STREAM))
            from_clusters += !placement_rejected(p.x, p.z);
    EXPECT_EQ(from_clusters, DECORATION_CLUSTER_RECORDS);

    std::array<int, DECORATION_KIND_COUNT> by_kind{};
    for (const DecorationRecord& r : list) {
        // Must be an ASSERT, because the kind is used as an array index on the next line and a
        // value out of range would write past the counters.
        ASSERT_LT(r.kind, DECORATION_KIND_COUNT);
        ++by_kind[r.kind];
        EXPECT_LT(r.color_index, FOLIAGE_COLOR_COUNT);
        EXPECT_GE(r.scale, 0.8f);
        EXPECT_LE(r.scale, 1.1f);
    }
    // The three counts add up to the 206 records: 121 + 56 + 29.
    EXPECT_EQ(by_kind, (std::array<int, DECORATION_KIND_COUNT>{121, 56, 29}));
}

TEST(DecorationList, EachRecordStartsFromItsPhasesBaseKindAndColour) {
    const auto& list = decorations();
    ASSERT_EQ(list.size(), 206u);
    std::size_t index = 0;
    for (const DecorationCluster& cluster : DECORATION_CLUSTERS) {
        for (const GroundPoint p : disc_sample(cluster.disc, DECORATION_ANGLE_STREAM, DECORATION_RADIUS_STREAM)) {
            // A rejected candidate leaves no record, so the index must not advance for it.
            // Otherwise all later candidates would be compared with the wrong record.
            if (placement_rejected(p.x, p.z)) continue;
            SCOPED_TRACE(index);
            const DecorationRecord& r = list[index++];
            EXPECT_EQ(r.x, p.x);
            EXPECT_EQ(r.z, p.z);
            // The hash stays within [0, 0.5]: the base kind or the next, the base colour plus 0 to 3.
            EXPECT_TRUE(r.kind == cluster.base_kind || r.kind == (cluster.base_kind + 1) % 3);
            // Distance from the base colour, going round the palette. Adding the count first keeps
            // the unsigned difference from dropping below zero: with N colours, base N - 1 and
            // index 1 give (1 + N - (N - 1)) % N = 2.
            EXPECT_LE((r.color_index + FOLIAGE_COLOR_COUNT - cluster.base_color) % FOLIAGE_COLOR_COUNT, 3u);
        }
    }
    // The loop below continues from this index, so it covers grid records only if the clusters
    // ended exactly at the boundary.
    ASSERT_EQ(index, DECORATION_CLUSTER_RECORDS);
    for (; index < list.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_LE(list[index].kind, 1);  // no crowns from the grid
        EXPECT_LE(list[index].color_index, 3u);
    }
}

TEST(DecorationShape, SpheresAndSwayPhasesByKind) {
    struct Case {
        std::uint8_t kind;
        std::size_t spheres;
        std::vector<float> phase_offsets;  // from the first sphere's phase
    };
    const Case cases[] = {
        {0, 3, {0.0f, 0.6f, 1.2f}},
        {1, 4, {0.0f, 0.35f, 0.7f, 1.05f}},
        {2, 5, {0.0f, 0.0f, 0.45f, 0.9f, 1.35f}},  // the second sways with the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const DecorationRecord record{-30.0f, 25.0f, 1.0f, c.kind, 0};
        const DecorationShape shape = decoration_shape(record);
        ASSERT_EQ(shape.spheres.size(), c.spheres);
        // The phase depends on the position: here -11.1 + 13.25 = 2.15, so the spheres of kind 1
        // are expected at 2.15, 2.5, 2.85 and 3.2.
        const float p = 0.37f * record.x + 0.53f * record.z;
        for (std::size_t i = 0; i < c.spheres; ++i) EXPECT_NEAR(shape.spheres[i].sway_phase, p + c.phase_offsets[i], 1e-5f);
        EXPECT_EQ(shape.spheres[0].x, record.x);
        EXPECT_EQ(shape.spheres[0].z, record.z);
        // The trunk stands on the ground and reaches into the lowest sphere.
        const float ground = terrain_height(record.x, record.z);
        // trunk_y is the middle of the trunk, so its ends lie half the height above and below it.
        const float trunk_top = shape.trunk_y + shape.trunk_height * 0.5f;
        EXPECT_LT(shape.trunk_y - shape.trunk_height * 0.5f, ground);
        EXPECT_GT(trunk_top, shape.spheres[0].y - shape.spheres[0].radius);
    }
}

TEST(BigTreeList, CountsSpacingAndRanges) {
    const auto& list = trees();
    ASSERT_EQ(list.size(), 35u);
    int climbable = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        const BigTreeRecord& a = list[i];
        EXPECT_FALSE(placement_rejected(a.x, a.z));
        EXPECT_GE(a.size, 1.6f);
        EXPECT_LE(a.size, 2.2f);
        EXPECT_LT(a.color_index, FOLIAGE_COLOR_COUNT);
        // Looking only at earlier trees visits each pair once. Squared distances avoid a square
        // root, and 3.5 squared is exactly 12.25 in a float.
        for (std::size_t j = 0; j < i; ++j) {
            const float dx = a.x - list[j].x, dz = a.z - list[j].z;
            EXPECT_GE(dx * dx + dz * dz, 12.25f) << "trees " << j << " and " << i << " stand closer than 3.5";
        }
        climbable += big_tree_layout(a).climbable;
    }
    // The other 3 of the 35 trees are the ones that take the branch without platforms and rungs in
    // the structure test below.
    EXPECT_EQ(climbable, 32);
}

TEST(BigTree, TheFirstTree) {
    const BigTreeRecord& first = trees().at(0);
    EXPECT_NEAR(first.x, -37.8798f, REFERENCE_TOLERANCE);
    EXPECT_NEAR(first.z, -44.4344f, REFERENCE_TOLERANCE);
    EXPECT_NEAR(first.size, 1.7427f, REFERENCE_TOLERANCE);
    EXPECT_EQ(first.color_index, 2u);

    const BigTreeLayout layout = big_tree_layout(first);
    EXPECT_TRUE(layout.climbable);
    // The reference has three decimals, hence the wider tolerance of half a unit in the third.
    EXPECT_NEAR(layout.trunk_length, 4.567f, 0.0005f);
    const BranchSegment& trunk = layout.segments.at(0);
    EXPECT_EQ(trunk.start, layout.base);
    EXPECT_EQ(trunk.start_radius, first.size * 0.28f);
    const std::array<float, 5> rung_t = {0.1314f, 0.3065f, 0.4817f, 0.6569f, 0.8321f};
    ASSERT_EQ(layout.rungs.size(), rung_t.size());
    for (std::size_t i = 0; i < rung_t.size(); ++i) EXPECT_NEAR(layout.rungs[i].t, rung_t[i], 0.0001f) << i;
    // Ladders face the +z half or sideways.
    EXPECT_GE(layout.ladder_direction.z, 0.0f);
    EXPECT_EQ(layout.ladder_direction.y, 0.0f);
}

TEST(Rungs, CountsAndPlacesByTrunkLength) {
    struct Case {
        float length;
        std::vector<float> t;
    };
    // 4.0: a fifth rung would lie at t = 0.95000005; 4.8: a sixth at about 0.958.
    const Case cases[] = {
        {0.7f, {}},
        {3.0f, {0.2f, 0.46666667f, 0.73333335f}},
        {4.0f, {0.15f, 0.35f, 0.55f, 0.75f}},
        {4.8f, {0.125f, 0.29166666f, 0.45833334f, 0.625f, 0.7916667f}},
    };
    // A unit vector (0.36 + 0.64 = 1), so multiplying it by a distance moves a rung by exactly
    // that distance from the trunk's axis.
    const Point3 ladder{0.6f, 0.0f, 0.8f};
    // In the cases with rungs, the first lies 0.6 up the trunk and the others follow 0.8 apart:
    // length 3.0 gives 0.6, 1.4 and 2.2, divided by 3. Length 0.7 gets none, although 0.6 would
    // still be on the trunk at t of about 0.857.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const BranchSegment trunk{{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f + c.length, 3.0f}, 0.5f, 0.3f};
        const std::vector<RungPlacement> rungs = place_rungs(trunk, ladder);
        ASSERT_EQ(rungs.size(), c.t.size());
        for (std::size_t i = 0; i < rungs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(rungs[i].t, c.t[i], 1e-6f);
            // Just outside the bark on the ladder side, at its height on the trunk.
            const float rho = 0.5f + (0.3f - 0.5f) * rungs[i].t;
            EXPECT_NEAR(rungs[i].trunk_radius, rho, 1e-6f);
            EXPECT_NEAR(rungs[i].position.x, 1.0f + 0.6f * (rho + 0.02f), 1e-5f);
            EXPECT_NEAR(rungs[i].position.z, 3.0f + 0.8f * (rho + 0.02f), 1e-5f);
            EXPECT_NEAR(rungs[i].position.y, 2.0f + c.length * rungs[i].t, 1e-5f);
        }
    }
    // Start and end coincide, so t, a fraction of the length, has no meaning here and no rung may
    // come out.
    EXPECT_EQ(place_rungs({{0, 0, 0}, {0, 0, 0}, 0.5f, 0.3f}, ladder).size(), 0u) << "a trunk of no length";
}

TEST(GrowBranches, ATwigEndsInALeafBlob) {
    std::vector<BranchSegment> segments;
    std::vector<LeafBlob> leaves;
    grow_branches({1.0f, 2.0f, 3.0f}, {0.0f, 1.0f, 0.0f}, 0.2f, 1.5f, 0, 7, segments, leaves);
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(segments[0].end, (Point3{1.0f, 3.5f, 3.0f}));
    // Written as a product so that it rounds as the expected calculation does; the literal 0.03f
    // could differ in the last bit under an exact comparison.
    EXPECT_EQ(segments[0].end_radius, 0.15f * 0.2f);
    EXPECT_EQ(leaves[0].centre, segments[0].end);
    EXPECT_EQ(leaves[0].radius, 5.0f * 0.2f);
}

TEST(BigTree, EveryTreeIsATrunkWithBranchesTwigsLeavesAndPlatforms) {
    for (const BigTreeRecord& record : trees()) {
        SCOPED_TRACE(testing::Message() << "tree at (" << record.x << ", " << record.z << ")");
        const BigTreeLayout layout = big_tree_layout(record);
        const std::size_t twigs = layout.leaves.size();
        ASSERT_GE(twigs, 4u);
        ASSERT_LE(twigs, 9u);
        // One segment is the trunk and each twig has one leaf, so the rest are branches: 13
        // segments with 9 leaves leave 3. Too few segments would wrap to a huge unsigned number
        // and fail the upper limit.
        const std::size_t branches = layout.segments.size() - 1 - twigs;
        EXPECT_GE(branches, 2u);
        EXPECT_LE(branches, 3u);
        // Depth first: each branch is followed by its twigs, which start where it ends and end
        // in the leaf blobs, in order.
        const BranchSegment& trunk = layout.segments[0];
        std::size_t leaf = 0;
        const BranchSegment* branch = nullptr;
        for (std::size_t i = 1; i < layout.segments.size(); ++i) {
            const BranchSegment& s = layout.segments[i];
            // Exact equality tells branches from twigs: a branch starts at the very point where
            // the trunk ends, with no rounding in between.
            if (s.start == trunk.end) {
                branch = &s;
                EXPECT_EQ(s.start_radius, trunk.end_radius);
                EXPECT_EQ(s.end_radius, 0.6f * s.start_radius);
                continue;
            }
            // The first segment after the trunk must be a branch, or the pointer would be null
            // when its end is read below.
            ASSERT_NE(branch, nullptr);
            EXPECT_EQ(s.start, branch->end);
            EXPECT_EQ(s.start_radius, branch->end_radius);
            ASSERT_LT(leaf, twigs);
            EXPECT_EQ(layout.leaves[leaf].centre, s.end);
            // The leaf is sized from the twig's start radius, not from its thinner end.
            EXPECT_EQ(layout.leaves[leaf].radius, 5.0f * s.start_radius);
            ++leaf;
        }
        EXPECT_EQ(leaf, twigs);
        if (!layout.climbable) {
            EXPECT_TRUE(layout.platforms.empty());
            EXPECT_TRUE(layout.rungs.empty());
            continue;
        }
        ASSERT_EQ(layout.platforms.size(), twigs);
        for (std::size_t i = 0; i < twigs; ++i) {
            const LeafBlob& l = layout.leaves[i];
            const Platform& p = layout.platforms[i];
            EXPECT_EQ(p.x, l.centre.x);
            // For a ball of radius 1 the platform sits 0.5 above the centre with radius 0.8. The
            // ball's cross-section there has radius of about 0.866, so the platform stays within
            // the leaves.
            EXPECT_EQ(p.y, l.centre.y + 0.5f * l.radius);
            EXPECT_EQ(p.z, l.centre.z);
            EXPECT_EQ(p.radius, 0.8f * l.radius);
        }
        EXPECT_FALSE(layout.rungs.empty());
    }
}

// FNV-1a over every value of both lists and of every decoration's and tree's shape, floats by
// their bits.
class Digest {
public:
    // Takes the low byte first by shifting, so the result does not depend on the machine's byte
    // order: 0x0102 over two bytes feeds 02, then 01. The multiplication wraps modulo 2^64, which
    // is well defined for unsigned values.
    void add(std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h_ ^= (value >> (8 * i)) & 0xFFu;
            h_ *= 1099511628211u;
        }
    }
    // Bits are stricter than ==: 0.0f and -0.0f compare equal but hash differently.
    void add(float f) { add(std::bit_cast<std::uint32_t>(f), 4); }
    void add(Point3 p) {
        add(p.x);
        add(p.y);
        add(p.z);
    }
    std::uint64_t value() const { return h_; }

private:
    // A start other than zero lets leading zero bytes count; from zero, they would leave the hash
    // at zero.
    std::uint64_t h_ = 14695981039346656037u;
};

// Calls the generators directly rather than the shared lists, so each call repeats the whole
// computation. The order of the adds and their byte widths are part of the result: changing either
// changes the recorded value even when the layout is the same.
std::uint64_t digest_of_vegetation() {
    Digest d;
    for (const DecorationRecord& r : scatter_clusters()) {
        d.add(r.x);
        d.add(r.z);
        d.add(r.scale);
        d.add(r.kind, 1);
        // A fixed width of eight bytes keeps the hash independent of the size of the index type.
        d.add(r.color_index, 8);
        const DecorationShape shape = decoration_shape(r);
        for (float v : {shape.trunk_x, shape.trunk_y, shape.trunk_z, shape.trunk_radius, shape.trunk_height}) d.add(v);
        for (const FoliageSphere& sphere : shape.spheres)
            for (float v : {sphere.x, sphere.y, sphere.z, sphere.radius, sphere.sway_phase}) d.add(v);
    }
    for (const BigTreeRecord& r : big_tree_list()) {
        d.add(r.x);
        d.add(r.z);
        d.add(r.size);
        d.add(r.color_index, 8);
        const BigTreeLayout layout = big_tree_layout(r);
        d.add(layout.trunk_length);
        for (const BranchSegment& s : layout.segments) {
            d.add(s.start);
            d.add(s.end);
            d.add(s.start_radius);
            d.add(s.end_radius);
        }
        for (const LeafBlob& l : layout.leaves) {
            d.add(l.centre);
            d.add(l.radius);
        }
        d.add(layout.climbable, 1);
        for (const Platform& p : layout.platforms) {
            d.add(p.x);
            d.add(p.y);
            d.add(p.z);
            d.add(p.radius);
        }
        d.add(layout.ladder_direction);
        for (const RungPlacement& rung : layout.rungs) {
            d.add(rung.t);
            d.add(rung.position);
            d.add(rung.trunk_radius);
        }
    }
    return d.value();
}

TEST(VegetationLists, SameBitsOnEveryCallAndEveryBuild) {
    const std::uint64_t first = digest_of_vegetation();
    // A second run in the same process shows up state carried over between calls, which the
    // recorded value alone would not tell apart from a different build.
    EXPECT_EQ(digest_of_vegetation(), first);
    // Recorded from this implementation once the reference checks above held; a build whose
    // lists or trees differ in a single bit (another compiler, optimisation level or maths
    // library) fails here.
    EXPECT_EQ(first, 0x88a1e1ae4e033b2eu);
}

}  // namespace
