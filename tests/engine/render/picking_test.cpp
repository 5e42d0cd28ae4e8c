// Ray casts against meshes.
#include <gtest/gtest.h>

#include <glm/matrix.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

using namespace engine;

namespace {

struct Boxes {
    App app;
    Handle<Mesh> cube;
    Handle<StandardMaterial> material;
    Boxes() {
        app.add_plugins(RenderPlugin{});
        cube = app.world().resource<Assets<Mesh>>()->add(Mesh::cuboid(1, 1, 1));
        material = app.world().resource<Assets<StandardMaterial>>()->add(StandardMaterial{});
    }
    Entity box(Transform t) {
        Entity e = app.world().spawn();
        app.world().insert(e, t);
        app.world().insert(e, Mesh3d{cube});
        app.world().insert(e, MeshMaterial3d{material});
        return e;
    }
};

}  // namespace

TEST(MeshRayCasting, HitsComeNearestFirstInWorldUnits) {
    Boxes s;
    Entity far = s.box(Transform::from_xyz(0, 0, -10));
    Entity near = s.box(Transform::from_xyz(0, 0, -4).with_scale(glm::vec3(2.0f)));
    Entity hidden = s.box(Transform::from_xyz(0, 0, -7));
    s.app.world().insert(hidden, Visibility::Hidden);
    s.box(Transform::from_xyz(5, 0, -6));  // beside the ray
    s.app.update();

    const Ray3d ray{{0, 0, 0}, {0, 0, -1}};
    auto hits = ray_cast_meshes(s.app.world(), ray);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].entity, near);
    EXPECT_NEAR(hits[0].distance, 3.0f, 1e-4f) << "the scaled box's face is 1 in front of its centre";
    EXPECT_NEAR(hits[0].normal.z, 1.0f, 1e-4f);
    EXPECT_EQ(hits[1].entity, far);
    EXPECT_NEAR(hits[1].distance, 9.5f, 1e-4f);

    RayCastSettings all;
    all.visible_only = false;
    EXPECT_EQ(ray_cast_meshes(s.app.world(), ray, all).size(), 3u);

    RayCastSettings first;
    first.early_exit = true;
    auto nearest = ray_cast_meshes(s.app.world(), ray, first);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].entity, near);

    RayCastSettings filtered;
    filtered.filter = [&](Entity e) { return e != near; };
    auto others = ray_cast_meshes(s.app.world(), ray, filtered);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].entity, far);
}

TEST(MeshRayCasting, BackFacesAndRotatedMeshesCount) {
    Boxes s;
    Entity tilted = s.box(Transform::from_xyz(0, 0, -5).with_rotation(glm::angleAxis(0.7853982f, glm::vec3(0, 1, 0))));
    s.app.update();
    // From inside the box the far wall is hit from behind.
    auto inside = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, -5}, {0, 0, -1}});
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_NEAR(inside[0].distance, std::sqrt(0.5f), 1e-4f);
    // From outside, the box's corner points at the origin: sqrt(0.5) in front of its centre.
    auto outside = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, -1}});
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_EQ(outside[0].entity, tilted);
    EXPECT_NEAR(outside[0].distance, 5.0f - std::sqrt(0.5f), 1e-4f);
    EXPECT_TRUE(ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, 1}}).empty()) << "behind the origin";
}

TEST(MeshRayCasting, StretchedMeshesAreHitAtTheirEndsAndFarHitsCanBeCut) {
    Boxes s;
    // 20 long and 0.2 thick: its far end lies well outside a sphere of its unscaled size.
    Entity beam = s.box(Transform::from_xyz(11, 0, -5).with_scale(glm::vec3(20.0f, 0.2f, 0.2f)));
    Entity far = s.box(Transform::from_xyz(0, 0, -10));
    s.app.update();

    auto at_end = ray_cast_meshes(s.app.world(), Ray3d{{20.9f, 0, 0}, {0, 0, -1}});
    ASSERT_EQ(at_end.size(), 1u);
    EXPECT_EQ(at_end[0].entity, beam);
    EXPECT_NEAR(at_end[0].distance, 4.9f, 1e-4f);
    EXPECT_TRUE(ray_cast_meshes(s.app.world(), Ray3d{{21.1f, 0, 0}, {0, 0, -1}}).empty()) << "just past its end";

    const struct {
        float max_distance;
        std::size_t hits;
    } cases[] = {{9.0f, 0u}, {9.5f, 1u}, {100.0f, 1u}};
    for (const auto& c : cases) {
        RayCastSettings settings;
        settings.max_distance = c.max_distance;
        auto hits = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, -1}}, settings);
        EXPECT_EQ(hits.size(), c.hits) << "max distance " << c.max_distance;
        if (!hits.empty()) {
            EXPECT_EQ(hits[0].entity, far);
        }
    }
}

TEST(MeshRayCasting, BigMeshesGiveTheSameHitsAsEveryTriangleAndFollowTheirChanges) {
    Boxes s;
    // 1 620 triangles: enough to be searched through a tree.
    Handle<Mesh> ball = s.app.world().resource<Assets<Mesh>>()->add(Mesh::ico_sphere(1.0f, 8));
    Entity e = s.app.world().spawn();
    s.app.world().insert(e, Transform::from_xyz(0, 0, -5).with_scale(glm::vec3(2.0f, 1.0f, 1.5f)));
    s.app.world().insert(e, Mesh3d{ball});
    s.app.world().insert(e, MeshMaterial3d{s.material});
    s.app.update();

    auto brute_force = [&](const Ray3d& ray) -> std::optional<float> {
        const Mesh* mesh = s.app.world().resource<Assets<Mesh>>()->get(ball);
        const glm::mat4 inverse = glm::inverse(s.app.world().get<GlobalTransform>(e)->matrix);
        return ray_mesh_intersection(*mesh, glm::vec3(inverse * glm::vec4(ray.origin, 1.0f)),
                                     glm::mat3(inverse) * ray.direction);
    };
    auto check_fan = [&](const char* when, int at_least) {
        int hit = 0;
        for (int i = 0; i < 400; ++i) {
            // A fan of rays from beside the ball through a grid around it, some missing it.
            const glm::vec3 origin(0.3f, 0.2f, 1.0f);
            const glm::vec3 aim(-3.0f + 6.0f * float(i % 20) / 19.0f, -2.0f + 4.0f * float(i / 20) / 19.0f, -5.0f);
            const Ray3d ray{origin, glm::normalize(aim - origin)};
            const auto expected = brute_force(ray);
            const auto hits = ray_cast_meshes(s.app.world(), ray);
            ASSERT_EQ(hits.empty(), !expected.has_value()) << when << " ray " << i;
            if (expected) {
                ++hit;
                EXPECT_NEAR(hits[0].distance, *expected, 1e-4f) << when << " ray " << i;
            }
        }
        EXPECT_GE(hit, at_least) << when;
        EXPECT_LT(hit, 400) << when;
    };
    check_fan("as built", 100);

    // Shrunk in place: the same buffers, so only the change tells the cached tree to go.
    for (glm::vec3& p : s.app.world().resource<Assets<Mesh>>()->get_mut(ball)->positions) p *= 0.5f;
    s.app.update();
    check_fan("after shrinking", 15);
    const auto through_centre = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, -1}});
    ASSERT_EQ(through_centre.size(), 1u);
    EXPECT_NEAR(through_centre[0].distance, 5.0f - 0.75f, 2e-2f) << "the near face of the shrunk ball";

    // Grown back while no ray was cast for several passes: the change event is long gone.
    for (glm::vec3& p : s.app.world().resource<Assets<Mesh>>()->get_mut(ball)->positions) p *= 2.0f;
    for (int i = 0; i < 4; ++i) s.app.update();
    check_fan("after growing back unseen", 100);
}

TEST(MeshRayCasting, WorksAsASystemParameter) {
    Boxes s;
    Entity target = s.box(Transform::from_xyz(0, 2, 0));
    struct Found {
        Entity entity{};
    };
    s.app.init_resource<Found>();
    s.app.add_systems(Update, [](MeshRayCast cast, ResMut<Found> found) {
        auto hits = cast.cast_ray(Ray3d{{0, 10, 0}, {0, -1, 0}});
        if (!hits.empty()) found->entity = hits.front().entity;
    });
    s.app.update();  // transforms propagate in PostUpdate
    s.app.update();
    EXPECT_EQ(s.app.world().resource<Found>()->entity, target);
}
