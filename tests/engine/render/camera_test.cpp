// Viewport rays and projection of world points.
#include <gtest/gtest.h>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

using namespace engine;

namespace {

// Builds an app with one 3D camera, runs it for a pass, and hands the results to the tests. cam()
// and at() look the components up again on each call and dereference them unchecked, so the camera
// entity must stay alive with both components.
struct CameraFixture {
    App app;
    Entity camera;
    CameraFixture(std::uint32_t w, std::uint32_t h, float scale, Transform t) {
        app.add_plugins(RenderPlugin{});
        app.insert_resource(RenderTargetSize{w, h, scale});
        camera = app.world().spawn();
        app.world().insert(camera, t);
        app.world().insert(camera, Camera{});
        app.world().insert(camera, Camera3d{});
        // Comes last because this pass gives the camera its viewport size and its GlobalTransform.
        // Neither is set by hand above, and at() needs the latter to exist.
        app.update();
    }
    const Camera& cam() { return *app.world().get<Camera>(camera); }
    const GlobalTransform& at() { return *app.world().get<GlobalTransform>(camera); }
};

}  // namespace

// A camera no pass has touched has no viewport size, so both conversions must answer with an empty
// optional rather than divide by an unknown size.
TEST(CameraProjection, NothingBeforeTheCameraHasATarget) {
    Camera camera;
    EXPECT_FALSE(viewport_to_world(camera, GlobalTransform{}, {1, 1}).has_value());
    EXPECT_FALSE(world_to_viewport(camera, GlobalTransform{}, {0, 0, -5}).has_value());
    EXPECT_FALSE(camera.logical_viewport_size().has_value());
}

TEST(CameraProjection, ViewportIsInLogicalPixelsFromTheTopLeft) {
    // The size is physical, the viewport logical: 1920 / 1.5 = 1280 and 1080 / 1.5 = 720. The
    // camera looks at (0, 0.5, 0), so that point must land in the middle, at (640, 360).
    CameraFixture f(1920, 1080, 1.5f, Transform::from_xyz(0, 5, 9).looking_at({0, 0.5f, 0}, {0, 1, 0}));
    ASSERT_TRUE(f.cam().logical_viewport_size().has_value());
    EXPECT_EQ(*f.cam().logical_viewport_size(), glm::vec2(1280, 720));

    auto centre = world_to_viewport(f.cam(), f.at(), {0, 0.5f, 0});
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->x, 640.0f, 1e-2f);
    EXPECT_NEAR(centre->y, 360.0f, 1e-2f);
    // Higher in the world is higher on the screen (smaller y); right is right.
    auto above = world_to_viewport(f.cam(), f.at(), {0, 1.5f, 0});
    auto right = world_to_viewport(f.cam(), f.at(), {1, 0.5f, 0});
    ASSERT_TRUE(above && right);
    EXPECT_LT(above->y, 360.0f);
    EXPECT_GT(right->x, 640.0f);
    EXPECT_FALSE(world_to_viewport(f.cam(), f.at(), {0, 5, 20}).has_value()) << "behind the camera";
    // Depth is measured along the view direction, not along z: the point is 0.05 in front in z,
    // which is about 0.045 along the tilted view, short of the near plane at 0.1.
    EXPECT_FALSE(world_to_viewport(f.cam(), f.at(), {0, 5, 8.95f}).has_value()) << "nearer than the near plane";
}

TEST(CameraProjection, RayThroughAProjectedPointPassesThroughIt) {
    CameraFixture f(640, 360, 1.0f, Transform::from_xyz(3, 4, 6).looking_at({0, 0, 0}, {0, 1, 0}));
    const glm::vec3 points[] = {{0, 0, 0}, {1.5f, 0.2f, -2}, {-3, 2, 1}, {0.3f, -1, -8}};
    for (const glm::vec3& p : points) {
        auto v = world_to_viewport(f.cam(), f.at(), p);
        ASSERT_TRUE(v.has_value());
        auto ray = viewport_to_world(f.cam(), f.at(), *v);
        ASSERT_TRUE(ray.has_value());
        EXPECT_NEAR(glm::length(ray->direction), 1.0f, 1e-5f);
        // With a unit direction this dot product is the ray parameter nearest to p, so the
        // distance from ray->at(t) to p is how far the ray misses it. A positive t puts p ahead of
        // the origin.
        const float t = glm::dot(p - ray->origin, ray->direction);
        EXPECT_GT(t, 0.0f);
        EXPECT_LT(glm::length(ray->at(t) - p), 1e-3f);
        // The ray starts at the camera's near plane, in front of the camera.
        EXPECT_NEAR(glm::dot(ray->origin - glm::vec3(3, 4, 6), f.at().forward()), 0.1f, 1e-3f);
    }
}

TEST(CameraProjection, ImageTargetsTakeTheImageSize) {
    App app;
    app.add_plugins(RenderPlugin{});
    // The camera below refers to the image by handle, so the image is stored before the pass that
    // works out the viewport size. No RenderTargetSize is inserted here; 640 × 360 can come from
    // the image alone.
    Handle<Image> image = app.world().resource<Assets<Image>>()->add(Image::render_target(640, 360));
    Entity cam = app.world().spawn();
    app.world().insert(cam, Transform{});
    Camera camera;
    camera.target = RenderTarget::to_image(image);
    app.world().insert(cam, camera);
    app.update();
    ASSERT_TRUE(app.world().get<Camera>(cam)->logical_viewport_size().has_value());
    EXPECT_EQ(*app.world().get<Camera>(cam)->logical_viewport_size(), glm::vec2(640, 360));
    EXPECT_EQ(Image::render_target(0, 720).width, 1u) << "never a zero-sized texture";
}
