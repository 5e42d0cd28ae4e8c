// The shared world layout. This file is built twice, against the layout compiled at -O0 and at
// -O2: every check below must hold at both, down to the last bit of the flower list, since every
// peer must compute the same meadow and the same flower ids.
#include "world/world_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// The reference values are given to four decimals.
constexpr float REFERENCE_TOLERANCE = 0.00005f;

TEST(SaturatingConversion, SignedThirtyTwoBits) {
    struct Case { float value; std::int32_t expected; };
    const Case cases[] = {
        {2.9f, 2},
        {-2.9f, -2},  // toward zero, not down
        {NAN_F, 0},
        {2147483648.0f, 2147483647},
        {INF_F, 2147483647},
        {-2147483648.0f, -2147483647 - 1},
        {-2147483904.0f, -2147483647 - 1},  // the next float below the minimum
        {-INF_F, -2147483647 - 1},
        {2147483520.0f, 2147483520},  // the largest float below 2^31 still converts exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(saturating_i32(c.value), c.expected);
    }
}

TEST(SaturatingConversion, Unsigned) {
    struct Case { float value; std::uint8_t as_u8; std::uint32_t as_u32; };
    const Case cases[] = {
        {2.5f, 2, 2},
        {-0.5f, 0, 0},
        {-1e9f, 0, 0},
        {NAN_F, 0, 0},
        {255.9f, 255, 255},
        {256.0f, 255, 256},
        {4294967040.0f, 255, 4294967040u},  // the largest float below 2^32
        {4294967296.0f, 255, 4294967295u},
        {INF_F, 255, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(saturating_unsigned<std::uint8_t>(c.value), c.as_u8);
        EXPECT_EQ(saturating_unsigned<std::uint32_t>(c.value), c.as_u32);
    }
}

TEST(PositionCode, ReferenceValues) {
    struct Case { float x; float z; std::uint32_t expected; };
    const Case cases[] = {
        {0.0f, 0.0f, 0u},
        {1.0f, 2.0f, 3625467356u},
        {-1.0f, -2.0f, 669499940u},     // negative hundredths wrap
        {0.019f, 0.0f, 374761393u},     // 1.9 hundredths truncate to 1
        {-0.019f, 0.0f, 3920205903u},   // and -1.9 to -1, toward zero
        {3e7f, 0.0f, 1772722255u},      // beyond 2^31 hundredths the code saturates
        {NAN_F, 0.0f, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.z << ")");
        EXPECT_EQ(position_code(c.x, c.z), c.expected);
    }
}

TEST(HashFraction, ReferenceValues) {
    // Each fraction is r rounded once to a float, times 2^-32; the inputs of the last three rows
    // were found by inverting the hash for r at the rounding boundary below 2^31.
    struct Case { std::uint32_t v; std::uint32_t r; };
    const Case cases[] = {
        {0u, 0u},
        {1u, 1664532u},
        {4294967295u, 0u},
        {305419896u, 2023324299u},   // not a float; rounds to 2 023 324 288
        {196340959u, 2147483583u},   // rounds down: just below 0.5
        {215170786u, 2147483584u},   // rounds up to 2^31 (ties to even): exactly 0.5
        {1402936568u, 2147483647u},  // the largest r: 0.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(hash_fraction(c.v), static_cast<float>(c.r) * 0x1p-32f);
    }
    EXPECT_LT(hash_fraction(196340959u), 0.5f);
    EXPECT_EQ(hash_fraction(215170786u), 0.5f);
}

TEST(HashFraction, NeverAboveOneHalf) {
    // A sparse sweep of the whole input range, with both signs of every intermediate.
    for (std::uint64_t v = 0; v <= 0xFFFFFFFFu; v += 65521) {
        const float f = hash_fraction(static_cast<std::uint32_t>(v));
        ASSERT_GE(f, 0.0f) << v;
        ASSERT_LE(f, 0.5f) << v;
    }
}

TEST(TerrainHeight, ReferenceValues) {
    struct Case { float x; float z; float height; };
    const Case cases[] = {
        {0.0f, 0.0f, 2.8631f},
        {-22.0f, -28.0f, -5.1897f},  // bottom of pond 0's basin
        {32.0f, 18.0f, -4.0306f},    // bottom of pond 1's basin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.z << ")");
        EXPECT_NEAR(terrain_height(c.x, c.z), c.height, REFERENCE_TOLERANCE);
    }
}

TEST(PondLevel, ReferenceValuesForEveryPond) {
    // Ponds 0 and 1 keep the inner ring; 2, 3 and 4 rise by 2 and reach farther out.
    const PondWater expected[] = {
        {-4.0126f, 8.0f}, {-3.4802f, 3.5f}, {-3.6544f, 7.0f}, {-4.1915f, 6.25f}, {0.2045f, 5.25f},
    };
    for (std::size_t i = 0; i < PONDS.size(); ++i) {
        SCOPED_TRACE(i);
        const Pond& pond = PONDS[i];
        const PondWater water = pond_level(pond.x, pond.z, pond.r0, pond.rmax);
        EXPECT_NEAR(water.level, expected[i].level, REFERENCE_TOLERANCE);
        EXPECT_EQ(water.radius, expected[i].radius);
    }
}

TEST(PondLevel, NoSearchWhenTheOuterRadiusIsInsideTheInner) {
    // Pond 2 would rise by 2 at radius 7; with no ring to search it keeps level0 at r0.
    const Pond& pond = PONDS[2];
    const float rising = pond_level(pond.x, pond.z, pond.r0, pond.rmax).level;
    for (const float rmax : {2.9f, NAN_F}) {
        SCOPED_TRACE(rmax);
        const PondWater water = pond_level(pond.x, pond.z, pond.r0, rmax);
        EXPECT_EQ(water.radius, pond.r0);
        EXPECT_EQ(water.level, rising - 2.0f);
    }
}

TEST(Paths, TableShape) {
    std::size_t points = 0;
    std::size_t segments = 0;
    for (const auto path : PATHS) {
        points += path.size();
        segments += path.size() - 1;
    }
    EXPECT_EQ(points, 43u);
    EXPECT_EQ(segments, 31u);
}

TEST(Paths, DistanceAndWeight) {
    EXPECT_EQ(path_distance(0.0f, 0.0f), 0.0f);  // where paths 0 to 3 start

    struct Case { float d; float weight; };
    const Case cases[] = {
        {0.0f, 1.0f},  {1.5f, 1.0f},       {2.0f, 0.87890625f},
        {3.0f, 0.19140625f}, {3.5f, 0.0f}, {3.6f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        EXPECT_EQ(path_weight(c.d), c.weight);
    }
}

TEST(PlacementRejected, NearPaths) {
    // Points straight beyond the ends of paths 9 and 11, on high ground and outside every
    // exclusion circle, so that only the distance to the path decides.
    struct Case { float x; float z; float distance; bool rejected; };
    const Case cases[] = {
        {-44.0f, 45.5f, 1.5f, true},  // exactly at the path's edge
        {-44.0f, 47.1f, 3.1f, true},  // weight above 0.1
        {-44.0f, 47.2f, 3.2f, false},
        {-44.0f, 47.6f, 3.6f, false},
        {-45.5f, -44.0f, 1.5f, true},
        {-47.1f, -44.0f, 3.1f, true},
        {-47.2f, -44.0f, 3.2f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.z << ")");
        ASSERT_GT(terrain_height(c.x, c.z), 0.3f);
        EXPECT_NEAR(path_distance(c.x, c.z), c.distance, 0.00001f);
        EXPECT_EQ(placement_rejected(c.x, c.z), c.rejected);
    }
    EXPECT_EQ(path_distance(-44.0f, 45.5f), 1.5f);
}

TEST(PlacementRejected, ExclusionCircleEdgeIsOutside) {
    // Points exactly on a circle, on high ground far from the paths, are accepted; a thousandth
    // toward the centre they are rejected.
    struct Case { std::size_t circle; float x; float z; };
    const Case cases[] = {
        {0, 12.0f, 21.0f}, {0, 3.0f, 12.0f},  {1, 15.0f, -10.0f}, {2, -1.0f, -12.0f},
        {3, 38.0f, 5.0f},  {4, -19.0f, 37.0f}, {7, 4.0f, 20.0f},  {7, -2.0f, 14.0f},
        {9, -26.0f, -42.0f}, {9, -20.0f, -48.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.z << ")");
        const ExclusionCircle& circle = EXCLUSION_CIRCLES[c.circle];
        EXPECT_FALSE(placement_rejected(c.x, c.z));
        const auto inward = [](float from, float centre) {
            return from < centre ? from + 0.001f : from > centre ? from - 0.001f : from;
        };
        EXPECT_TRUE(placement_rejected(inward(c.x, circle.x), inward(c.z, circle.z)));
    }
}

TEST(PlacementRejected, GroundAtExactlyThreeTenthsIsLow) {
    // Found by bisection: the ground here is 0.3 exactly, and one float step east it is higher.
    const float x = -0x1.4ad5d8p+5f;  // about -41.354416
    const float z = -0x1.fae16ep+4f;  // about -31.680037
    ASSERT_EQ(terrain_height(x, z), 0.3f);
    ASSERT_GT(path_distance(x, z), 3.5f);
    EXPECT_TRUE(placement_rejected(x, z));

    const float east = std::nextafter(x, 0.0f);
    ASSERT_GT(terrain_height(east, z), 0.3f);
    EXPECT_FALSE(placement_rejected(east, z));
}

TEST(PlacementRejected, PondFloorsAreLow) {
    // Pond floors are exempt from the path test only after the height test, which rejects them.
    for (const Pond& pond : PONDS) {
        SCOPED_TRACE(testing::Message() << "pond at (" << pond.x << ", " << pond.z << ")");
        EXPECT_TRUE(placement_rejected(pond.x, pond.z));
        EXPECT_TRUE(placement_rejected(pond.x + pond.r0 * 0.99f, pond.z));
    }
}

TEST(DiscSample, CandidatesLieOnTheUpperHalfWithinTheReducedRadius) {
    for (const FlowerCluster& cluster : FLOWER_CLUSTERS) {
        const DiscCluster& disc = cluster.disc;
        SCOPED_TRACE(testing::Message() << "cluster at (" << disc.x << ", " << disc.z << ")");
        const auto points = disc_sample(disc, FLOWER_ANGLE_STREAM, FLOWER_RADIUS_STREAM);
        ASSERT_EQ(points.size(), disc.count);
        for (const GroundPoint p : points) {
            const float dx = p.x - disc.x;
            const float dz = p.z - disc.z;
            EXPECT_GE(dz, -0.00001f);
            EXPECT_LE(std::sqrt(dx * dx + dz * dz), std::sqrt(0.5f) * disc.radius + 0.00001f);
        }
    }
}

TEST(CellSample, CandidatesStayInTheLowerQuarterOfTheirCell) {
    const auto points = cell_sample(FLOWER_GRID_CELLS, FLOWER_GRID_CELL_SIZE, FLOWER_GRID_PER_CELL,
                                    FLOWER_GRID_X_STREAM, FLOWER_GRID_Z_STREAM);
    ASSERT_EQ(points.size(), 3200u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Row by row over z, then cell by cell over x, then the samples of the cell.
        const std::size_t cell = i / FLOWER_GRID_PER_CELL;
        const float centre_x = (static_cast<float>(cell % FLOWER_GRID_CELLS) + 0.5f) * 5.0f - 50.0f;
        const float centre_z = (static_cast<float>(cell / FLOWER_GRID_CELLS) + 0.5f) * 5.0f - 50.0f;
        SCOPED_TRACE(i);
        EXPECT_LE(points[i].x, centre_x);
        EXPECT_LE(points[i].z, centre_z);
        EXPECT_GE(points[i].x, centre_x - 2.5f);
        EXPECT_GE(points[i].z, centre_z - 2.5f);
    }
}

// Built once: the list is pure, and the tests below only read it.
const std::vector<FlowerRecord>& flowers() {
    static const std::vector<FlowerRecord> list = flower_spawn_points();
    return list;
}

constexpr std::size_t CLUSTER_RECORDS = 210;

TEST(FlowerList, CountsByKindAndPetals) {
    const auto& list = flowers();
    ASSERT_EQ(list.size(), 961u);

    std::array<int, FLOWER_KIND_COUNT> by_kind{};
    std::array<int, 256> by_petals{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].id, i);
        ASSERT_LT(static_cast<std::size_t>(list[i].kind), FLOWER_KIND_COUNT);
        ++by_kind[static_cast<std::size_t>(list[i].kind)];
        ++by_petals[list[i].petals];
    }
    const std::array<int, FLOWER_KIND_COUNT> expected_kinds = {197, 227, 217, 231, 30, 4, 29, 26};
    EXPECT_EQ(by_kind, expected_kinds);
    EXPECT_EQ(by_petals[4], 374);
    EXPECT_EQ(by_petals[5], 379);
    EXPECT_EQ(by_petals[6], 208);
}

TEST(FlowerList, ReferenceRecords) {
    struct Case { std::uint32_t id; FlowerKind kind; float x; float z; std::uint8_t petals; };
    const Case cases[] = {
        {0, FlowerKind::SkyBlue, 18.2304f, -21.6539f, 5},    // the first of cluster 1
        {210, FlowerKind::Lavender, -49.2785f, -47.5695f, 4},  // the first of the grid
        {960, FlowerKind::Lavender, -19.3924f, 45.0918f, 5},   // the last
    };
    const auto& list = flowers();
    ASSERT_EQ(list.size(), 961u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const FlowerRecord& record = list[c.id];
        EXPECT_EQ(record.id, c.id);
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_NEAR(record.x, c.x, REFERENCE_TOLERANCE);
        EXPECT_NEAR(record.z, c.z, REFERENCE_TOLERANCE);
        EXPECT_EQ(record.petals, c.petals);
    }
}

TEST(FlowerList, RecordsKeptPerCluster) {
    const std::array<std::size_t, 21> kept = {0, 42, 0, 0,  36, 0, 0, 46, 0,  0,  0,
                                              0, 39, 0, 21, 0,  3, 11, 0, 0,  12};
    const auto& list = flowers();
    ASSERT_EQ(list.size(), 961u);

    // The cluster records come first, cluster by cluster, each of its base kind or the next.
    std::size_t id = 0;
    for (std::size_t i = 0; i < FLOWER_CLUSTERS.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "cluster " << i);
        const FlowerCluster& cluster = FLOWER_CLUSTERS[i];
        std::size_t accepted = 0;
        for (const GroundPoint p :
             disc_sample(cluster.disc, FLOWER_ANGLE_STREAM, FLOWER_RADIUS_STREAM)) {
            if (!placement_rejected(p.x, p.z)) ++accepted;
        }
        EXPECT_EQ(accepted, kept[i]);

        const auto base = static_cast<unsigned>(cluster.base_kind);
        for (std::size_t n = 0; n < kept[i]; ++n, ++id) {
            const auto kind = static_cast<unsigned>(list[id].kind);
            EXPECT_TRUE(kind == base || kind == (base + 1) % 8) << "record " << id;
        }
    }
    EXPECT_EQ(id, CLUSTER_RECORDS);
}

TEST(FlowerList, GridRecordsAreOfTheFirstFourKinds) {
    const auto& list = flowers();
    ASSERT_EQ(list.size(), 961u);
    for (std::size_t id = CLUSTER_RECORDS; id < list.size(); ++id) {
        EXPECT_LE(static_cast<unsigned>(list[id].kind), 3u) << "record " << id;
    }
}

// FNV-1a over every field of every record, floats by their bits.
std::uint64_t digest(const std::vector<FlowerRecord>& list) {
    std::uint64_t h = 14695981039346656037u;
    const auto mix = [&h](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= (value >> (8 * i)) & 0xFFu;
            h *= 1099511628211u;
        }
    };
    for (const FlowerRecord& r : list) {
        mix(static_cast<std::uint32_t>(r.kind), 1);
        mix(r.id, 4);
        mix(std::bit_cast<std::uint32_t>(r.x), 4);
        mix(std::bit_cast<std::uint32_t>(r.z), 4);
        mix(r.petals, 1);
    }
    return h;
}

TEST(FlowerList, SameBitsOnEveryCallAndEveryBuild) {
    const auto first = flower_spawn_points();
    const auto second = flower_spawn_points();
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
        EXPECT_EQ(bits(first[i].x), bits(second[i].x));
        EXPECT_EQ(bits(first[i].z), bits(second[i].z));
        EXPECT_EQ(first[i], second[i]);
    }
    // Recorded from this implementation once the reference checks above held; a peer whose list
    // differs in a single bit (another compiler, optimisation level or maths library) fails here.
    EXPECT_EQ(digest(first), 0x2b2302edbe003e22u);
}

}  // namespace
