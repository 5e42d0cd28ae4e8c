// Where the bees, fish and leaves start. Built like the rest of the shared layout against the
// library at -O0 and at -O2: every client must show the same ambient life, so each value holds at
// both levels.
#include "world/ambient_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Absolute slack for reference values written as rounded decimals; values the test can compute the
// same way itself are compared with EXPECT_EQ instead.
constexpr float TOLERANCE = 0.00005f;
constexpr float TURN = 6.2831855f;

// The list is computed on the first call and kept for the whole run, so the tests share one copy
// and may hold references into it.
const std::vector<FlowerRecord>& flowers() {
    static const std::vector<FlowerRecord> list = flower_spawn_points();
    return list;
}

const std::vector<DecorationRecord>& trees() {
    static const std::vector<DecorationRecord> list = scatter_clusters();
    return list;
}

// The code position_code gives a point whose hundredths truncate to (xi, zi).
std::uint32_t code_of(std::int32_t xi, std::int32_t zi) {
    // The casts come before the multiplication so that it wraps modulo 2^32; a signed product this
    // large would overflow, which is undefined. A negative input wraps too: -1234 becomes
    // 4294966062.
    return static_cast<std::uint32_t>(xi) * 374761393u + static_cast<std::uint32_t>(zi) * 668265263u;
}

}  // namespace

// ---------------------------------------------------------------- bees

TEST(BeeLayout, FlowersAndReferenceValues) {
    // Bee 11 takes flower 7 × 11 + 3 = 80, so at least 81 flowers are needed for the last
    // reference row to be reached without wrapping round the list.
    ASSERT_GT(flowers().size(), 80u);
    const std::vector<BeeStart> bees = bee_layout(flowers());
    ASSERT_EQ(bees.size(), 12u);
    struct Case {
        std::uint32_t bee;
        std::uint32_t flower;
        float speed;
        float bob_phase;
        float x, y, z;
    };
    const Case cases[] = {
        {0, 3, 0.8147403f, 2.6158454f, 16.324589f, 1.3511018f, -20.381542f},
        {1, 10, 0.75343901f, 2.9839656f, 20.629139f, 2.32498f, -18.027126f},
        {11, 80, 0.97894013f, 0.35268661f, -24.137495f, 1.1413794f, 29.573078f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bee);
        const BeeStart& b = bees[c.bee];
        EXPECT_EQ(b.flower, c.flower);
        // The centre is the flower's own position copied unchanged, so it is compared exactly,
        // while the computed values below get the tolerance.
        EXPECT_EQ(b.bee.center_x, flowers()[c.flower].x);
        EXPECT_EQ(b.bee.center_z, flowers()[c.flower].z);
        EXPECT_NEAR(b.bee.speed, c.speed, TOLERANCE);
        EXPECT_NEAR(b.bee.bob_phase, c.bob_phase, TOLERANCE);
        EXPECT_NEAR(b.x, c.x, TOLERANCE);
        EXPECT_NEAR(b.y, c.y, TOLERANCE);
        EXPECT_NEAR(b.z, c.z, TOLERANCE);
    }
    for (std::uint32_t i = 0; i < bees.size(); ++i) {
        SCOPED_TRACE(i);
        const BeeStart& b = bees[i];
        EXPECT_EQ(b.flower, (7 * i + 3) % flowers().size());
        // Bit-for-bit equality depends on the order of operations: i / 12 first, then times TURN.
        // Bee 3 starts at 0.25 × TURN, a quarter of the way round.
        EXPECT_EQ(b.bee.base_angle, (static_cast<float>(i) / 12.0f) * TURN);
        // The limits are what 0.9 × h + 0.7 gives for h from 0 to 0.5: 0.7 + 0.45 = 1.15.
        EXPECT_GE(b.bee.speed, 0.7f);
        EXPECT_LE(b.bee.speed, 1.15f);
        EXPECT_GE(b.bee.bob_phase, 0.0f);
        EXPECT_LE(b.bee.bob_phase, 3.1415927f);
        // On its circle, 0.35 above the ground, with no bob yet.
        EXPECT_NEAR(std::hypot(b.x - b.bee.center_x, b.z - b.bee.center_z), BEE_CIRCLE_RADIUS, 1e-5f);
        // The ground is sampled under the bee, not under its flower, so on a slope the bees of one
        // flower start at different heights.
        EXPECT_EQ(b.y, terrain_height(b.x, b.z) + 0.35f);
    }
}

// An empty list has to be handled before a flower is picked, since the pick is a remainder by the
// list's size and a remainder by zero is undefined.
TEST(BeeLayout, ShortListsShareFlowersAndEmptyListsHaveNoBees) {
    EXPECT_TRUE(bee_layout({}).empty());
    const std::vector<FlowerRecord> two = {flowers()[0], flowers()[1]};
    const std::vector<BeeStart> bees = bee_layout(two);
    ASSERT_EQ(bees.size(), 12u);
    // (7i + 3) mod 2: odd bees on flower 1, even ones on flower 0, each at its own angle.
    for (std::uint32_t i = 0; i < bees.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bees[i].flower, (i + 1) % 2);
        EXPECT_EQ(bees[i].bee.base_angle, (static_cast<float>(i) / 12.0f) * TURN);
    }
    // Bees 0 and 2 sit on the same flower and so share its position code; their speeds differ only
    // because the bee's number also goes into the hash.
    EXPECT_NE(bees[0].bee.speed, bees[2].bee.speed);
}

// -12.345 × 100 is about -1234.5, which truncates to -1234 but floors to -1235. The hash turns
// that difference of one into an unrelated speed, so the rounding rule is part of the layout.
TEST(BeeLayout, SeedTruncatesNegativeHundredthsTowardZero) {
    FlowerRecord flower;
    flower.x = -12.345f;
    flower.z = 3.0f;
    // With a single flower the remainder is 0 for every bee, so bee 5 is on it as well, and its
    // number gives the 5 in the expected seeds below.
    const std::vector<BeeStart> bees = bee_layout(std::vector<FlowerRecord>{flower});
    ASSERT_EQ(bees.size(), 12u);
    const float truncated = 0.9f * hash_fraction(code_of(-1234, 300) + 5u * 1013904223u) + 0.7f;
    const float floored = 0.9f * hash_fraction(code_of(-1235, 300) + 5u * 1013904223u) + 0.7f;
    // Guards the test itself: if both roundings hashed to the same speed, the check below could
    // not tell them apart.
    ASSERT_NE(truncated, floored);
    EXPECT_EQ(bees[5].bee.speed, truncated);
}

// ---------------------------------------------------------------- fish

TEST(FishLayout, CountsPondsAndReferenceValues) {
    const std::vector<FishStart> fish = fish_layout();
    ASSERT_EQ(fish.size(), 17u);
    // Runs through the whole list while the loops go pond by pond, which pins the order as well as
    // the counts: all fish of pond 0 come first, then those of pond 1, and so on.
    std::uint32_t k = 0;
    for (std::uint8_t pond = 0; pond < PONDS.size(); ++pond)
        for (std::uint32_t j = 0; j < FISH_PER_POND[pond]; ++j) EXPECT_EQ(fish[k++].fish.pond, pond);

    struct Case {
        const char* name;
        // Position in the flat list. Fish 2 of pond 1 is at 7 because the 5 fish of pond 0 come
        // before it.
        std::size_t index;
        std::uint8_t pond;
        float radius_x;  // of the water radius
        float radius_z;
        float speed;
        float phase;
    };
    const Case cases[] = {
        {"pond 0, fish 0", 0, 0, 0.3f, 0.50122f, 0.075762f, 3.19904f},
        {"pond 1, fish 2", 7, 1, 0.58900f, 0.39022f, 0.166074f, 1.45542f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pond& pond = PONDS[c.pond];
        // The radii are checked as fractions of this water radius, so the water is worked out here
        // from the same pond fields rather than written down as a number.
        const PondWater water = pond_level(pond.x, pond.z, pond.r0, pond.rmax);
        const FishStart& f = fish[c.index];
        EXPECT_NEAR(f.fish.radius_x / water.radius, c.radius_x, 0.00001f);
        EXPECT_NEAR(f.fish.radius_z / water.radius, c.radius_z, 0.00001f);
        EXPECT_NEAR(f.fish.speed, c.speed, 0.000001f);
        EXPECT_NEAR(f.fish.phase, c.phase, 0.00001f);
        EXPECT_EQ(f.fish.center_x, pond.x);
        EXPECT_EQ(f.fish.center_z, pond.z);
        EXPECT_EQ(f.fish.water_level, water.level);
        EXPECT_EQ(f.y, water.level - 0.08f);
        EXPECT_FALSE(f.fish.scatter_timer.has_value());
    }
    // h0 = 0 exactly for the first fish.
    EXPECT_EQ(fish[0].fish.radius_x, pond_level(PONDS[0].x, PONDS[0].z, PONDS[0].r0, PONDS[0].rmax).radius * 0.3f);
    for (const FishStart& f : fish) {
        EXPECT_GE(f.fish.speed, 0.075f);
        EXPECT_LE(f.fish.speed, 0.2f);
    }
}

// ---------------------------------------------------------------- leaves

TEST(LeafLayout, TreesRangesAndReferenceValues) {
    // Leaf 1 takes tree 11 × 1 + 5 = 16, so 17 trees are needed for it not to wrap.
    ASSERT_GT(trees().size(), 16u);
    const std::vector<LeafStart> leaves = leaf_layout(trees());
    ASSERT_EQ(leaves.size(), 100u);
    struct Case {
        std::uint32_t leaf;
        std::uint32_t tree;
        float spin;
        float sway_rate;
        float x, y, z;
    };
    // Leaf 99 computes 11 × 99 + 5 = 1094 and lands on tree 64, so its row also depends on the
    // number of trees: it holds only if that number divides 1030.
    const Case cases[] = {
        {0, 5, -1.6693208f, 0.76953322f, 28.514914f, 2.4405675f, -18.312191f},
        {1, 16, -1.9972434f, 0.79311037f, 36.016094f, 2.09899f, -32.457714f},
        {99, 64, -2.6665385f, 0.8832683f, -27.245188f, 0.88840252f, -44.29287f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        const LeafStart& l = leaves[c.leaf];
        EXPECT_EQ(l.tree, c.tree);
        EXPECT_NEAR(l.leaf.spin, c.spin, TOLERANCE);
        EXPECT_NEAR(l.leaf.sway_rate, c.sway_rate, TOLERANCE);
        EXPECT_NEAR(l.x, c.x, TOLERANCE);
        EXPECT_NEAR(l.y, c.y, TOLERANCE);
        EXPECT_NEAR(l.z, c.z, TOLERANCE);
    }
    for (std::uint32_t i = 0; i < leaves.size(); ++i) {
        SCOPED_TRACE(i);
        const LeafStart& l = leaves[i];
        // An ASSERT, because the tree number is used as an index on the next line.
        ASSERT_EQ(l.tree, (11 * i + 5) % trees().size());
        const DecorationRecord& tree = trees()[l.tree];
        const float h = terrain_height(tree.x, tree.z);
        EXPECT_EQ(l.leaf.tree_x, tree.x);
        EXPECT_EQ(l.leaf.tree_z, tree.z);
        // Height a leaf returns to after landing: a tree of scale 1 on ground at 0.5 gives 2.9.
        EXPECT_EQ(l.leaf.top_y, tree.scale * 2.4f + h);
        EXPECT_LE(l.color_index, 2u);
        EXPECT_GE(l.leaf.spin, -2.88f);
        EXPECT_LE(l.leaf.spin, -1.44f);
        EXPECT_GE(l.leaf.sway_rate, 0.7f);
        EXPECT_LE(l.leaf.sway_rate, 1.1f);
        // Every column on the +z side of its tree, within 0.495 of its scale.
        EXPECT_GE(l.leaf.offset_z, 0.0f);
        // The bound is a hair above 0.495 to leave room for rounding in the square root.
        EXPECT_LE(std::hypot(l.leaf.offset_x, l.leaf.offset_z), 0.4951f * tree.scale);
        EXPECT_EQ(l.x, tree.x + l.leaf.offset_x);
        EXPECT_EQ(l.z, tree.z + l.leaf.offset_z);
        // The first fall starts between the ground at the tree and 1.2 × scale above it.
        EXPECT_GE(l.y, h);
        // 1.2 × scale is half of the 2.4 × scale a full fall covers, so the first falls start in
        // the lower half of the column. The last term only absorbs rounding.
        EXPECT_LE(l.y, h + 1.2f * tree.scale + 1e-5f);
    }
}

// With three trees the picks cycle 2, 1, 0: leaf 0 gives 5 % 3 = 2, leaf 1 gives 16 % 3 = 1 and
// leaf 2 gives 27 % 3 = 0.
TEST(LeafLayout, FewTreesAreSharedAndNoTreesGiveNoLeaves) {
    EXPECT_TRUE(leaf_layout({}).empty());
    const std::vector<DecorationRecord> three(trees().begin(), trees().begin() + 3);
    const std::vector<LeafStart> leaves = leaf_layout(three);
    ASSERT_EQ(leaves.size(), 100u);
    for (std::uint32_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(leaves[i].tree, (11 * i + 5) % 3);
}

TEST(LeafLayout, SeedTruncatesNegativeHundredthsTowardZero) {
    DecorationRecord tree;
    tree.x = -12.345f;
    tree.z = 3.0f;
    tree.scale = 1.0f;
    const std::vector<LeafStart> leaves = leaf_layout(std::vector<DecorationRecord>{tree});
    ASSERT_EQ(leaves.size(), 100u);
    // Rebuilds the sway rate of leaf 7 from a position code. The negative constant is converted to
    // unsigned so that the whole sum wraps modulo 2^32.
    auto sway_rate = [](std::uint32_t code) {
        return hash_fraction(code + 7u * 1013904223u + static_cast<std::uint32_t>(-1685650101)) * 0.8f + 0.7f;
    };
    // As for the bees, the two roundings must give different rates, or the check that follows
    // would prove nothing.
    ASSERT_NE(sway_rate(code_of(-1234, 300)), sway_rate(code_of(-1235, 300)));
    EXPECT_EQ(leaves[7].leaf.sway_rate, sway_rate(code_of(-1234, 300)));
}
