// Ray casts against meshes.
#include <gtest/gtest.h>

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
