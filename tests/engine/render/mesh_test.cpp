// Primitive builders: counts, normals and winding.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <glm/geometric.hpp>

#include "engine/render/mesh.hpp"

using namespace engine;

namespace {

// One shape with the counts its builder must produce.
struct Case {
    const char* name;
    Mesh mesh;
    std::size_t vertices;
    std::size_t triangles;
};

}  // namespace

TEST(MeshBuilders, CountsNormalsAndOutwardWinding) {
    // The counts follow from the layout. An ico sphere with n subdivisions has 20 * (n + 1)²
    // triangles and 10 * (n + 1)² + 2 vertices: for 5 that is 720 and 362. A cylinder of 32
    // segments has 33 vertices per ring because the seam is doubled, plus 32 for each cap, and a
    // cap takes 32 - 2 = 30 triangles.
    const Case cases[] = {
        {"ico sphere, 0 subdivisions", Mesh::ico_sphere(1.0f, 0), 12, 20},
        {"ico sphere, 5 subdivisions", Mesh::ico_sphere(0.035f, 5), 362, 720},
        {"ico sphere, 2 subdivisions", Mesh::ico_sphere(2.0f, 2), 92, 180},
        {"stem cylinder", Mesh::cylinder(0.012f, 0.06f, 32, 1), 33 * 2 + 32 * 2, 64 + 30 * 2},
        {"cylinder of 3 bands", Mesh::cylinder(1.0f, 2.0f, 8, 3), 9 * 4 + 8 * 2, 8 * 3 * 2 + 6 * 2},
        {"branch frustum", Mesh::conical_frustum(0.3f, 0.5f, 2.0f, 32, 1), 33 * 2 + 32 * 2, 64 + 30 * 2},
        {"cone without top cap", Mesh::conical_frustum(0.0f, 0.5f, 1.0f, 16, 1), 17 * 2 + 16, 16 * 2 + 14},
        {"petal capsule", Mesh::capsule(0.018f, 0.02f, 32, 16, 0), 33 * 18, 1024},
        {"capsule with rings", Mesh::capsule(0.04f, 0.09f, 8, 4, 2), 9 * 8, 2 * 8 + 2 * 8 * 2 + 3 * 8 * 2},
        {"cuboid", Mesh::cuboid(0.06f, 0.04f, 0.10f), 24, 12},
        {"disc", Mesh::disc(2.0f, 48), 49, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh& m = c.mesh;
        EXPECT_EQ(m.vertex_count(), c.vertices);
        EXPECT_EQ(m.triangle_count(), c.triangles);
        ASSERT_EQ(m.normals.size(), m.positions.size());
        ASSERT_EQ(m.uvs.size(), m.positions.size());
        for (const glm::vec3& n : m.normals) EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
        const Aabb box = m.compute_aabb();
        const glm::vec3 centre = box.center();
        // A flat shape has its centre in its own plane, so the direction outward from it is at
        // right angles to the face normal and says nothing about winding. Up is used for it
        // instead.
        const bool flat = box.max.y == box.min.y;
        int inward = 0, disagreeing = 0;
        for (std::size_t t = 0; t < m.triangle_count(); ++t) {
            const glm::vec3 a = m.positions[m.indices[3 * t]], b = m.positions[m.indices[3 * t + 1]],
                            c2 = m.positions[m.indices[3 * t + 2]];
            // Points to the side from which a, b, c2 run counter-clockwise. It is not normalized,
            // as just its sign against another direction and a zero length matter.
            const glm::vec3 face = glm::cross(b - a, c2 - a);
            // A triangle without area has no direction; its zero dot products would be counted as
            // wrong below.
            if (glm::length(face) == 0.0f) continue;
            // Every shape here is convex around its centre (the disc faces up).
            const glm::vec3 out = (a + b + c2) / 3.0f - centre;
            if (glm::dot(face, flat ? glm::vec3(0, 1, 0) : out) <= 0.0f) ++inward;
            for (int k = 0; k < 3; ++k)
                if (glm::dot(face, m.normals[m.indices[3 * t + std::size_t(k)]]) <= 0.0f) ++disagreeing;
        }
        EXPECT_EQ(inward, 0);
        EXPECT_EQ(disagreeing, 0);
    }
}

TEST(MeshBuilders, ShapesHaveTheirSize) {
    const Aabb sphere = Mesh::ico_sphere(0.035f, 5).compute_aabb();
    EXPECT_NEAR(sphere.max.y, 0.035f, 1e-6f);
    // Looser than the check at the top: a vertex sits at the pole, but none need lie exactly on
    // the x axis.
    EXPECT_NEAR(sphere.min.x, -0.035f, 1e-3f);
    const Aabb capsule = Mesh::capsule(0.018f, 0.02f, 32, 16, 0).compute_aabb();
    // The top is the radius plus the second argument, 0.018 + 0.02 = 0.038, so that argument is
    // half the length of the straight part.
    EXPECT_NEAR(capsule.max.y, 0.038f, 1e-6f);
    EXPECT_NEAR(capsule.min.y, -0.038f, 1e-6f);
    const Aabb frustum = Mesh::conical_frustum(0.3f, 0.5f, 2.0f).compute_aabb();
    // Centred on the origin, so a height of 2 reaches up to 1, and the wider of the two radii sets
    // the extent in x.
    EXPECT_NEAR(frustum.max.y, 1.0f, 1e-6f);
    EXPECT_NEAR(frustum.max.x, 0.5f, 1e-6f);
    const Aabb box = Mesh::cuboid(0.06f, 0.04f, 0.10f).compute_aabb();
    EXPECT_NEAR(box.max.x - box.min.x, 0.06f, 1e-6f);
    EXPECT_NEAR(box.max.z - box.min.z, 0.10f, 1e-6f);
}

TEST(MeshBuilders, IcoSphereEdgesAreSharedBetweenFaces) {
    // Every edge of a closed sphere belongs to exactly two triangles, in opposite directions.
    const Mesh m = Mesh::ico_sphere(1.0f, 3);
    // Counts directed edges, keyed from one index to the next around a triangle. Two neighbours
    // with matching winding run along their common edge in opposite directions, so it appears
    // under two keys, once each.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    for (std::size_t t = 0; t < m.triangle_count(); ++t)
        for (int k = 0; k < 3; ++k) ++edges[{m.indices[3 * t + std::size_t(k)], m.indices[3 * t + std::size_t((k + 1) % 3)]}];
    for (const auto& [edge, count] : edges) {
        EXPECT_EQ(count, 1);
        // A missing reverse would mean a hole, or a seam where two vertices share a place but not
        // an index.
        EXPECT_EQ(edges.count({edge.second, edge.first}), 1u);
    }
}
