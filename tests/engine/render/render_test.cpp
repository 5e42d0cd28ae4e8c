// Rendering under a real GL context: what reaches the pixels.
#include <cmath>

#include "engine/window.hpp"
#include "gl_fixture.hpp"
#include "gltf_sample.hpp"
#include "scene_helpers.hpp"

using namespace engine;
using namespace render_test;

namespace {

glm::vec2 project(World& world, Entity camera, glm::vec3 p) {
    auto v = world_to_viewport(*world.get<Camera>(camera), *world.get<GlobalTransform>(camera), p);
    EXPECT_TRUE(v.has_value());
    return v.value_or(glm::vec2(0.0f));
}

glm::vec4 around(const Picture& pic, glm::vec2 p, int r = 2) {
    return pic.mean(std::uint32_t(p.x) - r, std::uint32_t(p.y) - r, std::uint32_t(p.x) + r + 1, std::uint32_t(p.y) + r + 1);
}

// The game's two looks: Medium (shadows, 4× multisampling) and Low (neither).
struct Quality {
    const char* name;
    bool shadows;
    Msaa msaa;
};
const Quality QUALITIES[] = {{"medium", true, Msaa::Sample4}, {"low", false, Msaa::Off}};

}  // namespace

// A box on a floor in the sun: the side facing the light is brighter than the side turned away,
// and the box's shadow darkens the floor only when shadows are on.
TEST_F(RenderTest, SunLightsFacingSidesAndCastsShadowsOnlyWhenEnabled) {
    for (const Quality& c : QUALITIES) {
        SCOPED_TRACE(c.name);
        App app;
        add_renderer(app, 480, 270);
        World& w = app.world();
        spawn_mesh(w, Mesh::cuboid(30, 0.2f, 30), matte(Color::srgb(0.8f, 0.8f, 0.8f)), Transform::from_xyz(0, -0.1f, 0));
        spawn_mesh(w, Mesh::cuboid(1, 2, 1), matte(Color::srgb(0.9f, 0.9f, 0.9f)), Transform::from_xyz(0, 1, 0));
        spawn_sun(w, c.shadows);
        Entity cam = spawn_camera(w, {5, 5, 8}, {0.5f, 0.5f, -0.5f}, c.msaa);
        app.update();
        Picture pic = window_picture(w);
        pic.save(std::string("sun_") + c.name);

        const float lit_face = luminance(around(pic, project(w, cam, {0, 1, 0.5f})));    // faces +z, toward the sun
        const float dark_face = luminance(around(pic, project(w, cam, {0.5f, 1, 0})));   // faces +x, away
        EXPECT_GT(lit_face, dark_face + 25.0f);

        const float lit_floor = luminance(around(pic, project(w, cam, {-2, 0, 2})));
        const float shadowed_floor = luminance(around(pic, project(w, cam, {1.1f, 0, -1.4f})));
        if (c.shadows)
            EXPECT_GT(lit_floor, shadowed_floor + 25.0f);
        else
            EXPECT_NEAR(lit_floor, shadowed_floor, 3.0f);
    }
}

// An unlit surface shows its base colour as given on every side, in the sun or in a shadow, with
// and without multisampling.
TEST_F(RenderTest, UnlitSurfacesShowTheirBaseColourWhateverTheLight) {
    const Msaa modes[] = {Msaa::Sample4, Msaa::Off};
    for (Msaa msaa : modes) {
        SCOPED_TRACE(int(msaa));
        App app;
        add_renderer(app, 480, 270);
        World& w = app.world();
        spawn_mesh(w, Mesh::cuboid(30, 0.2f, 30), matte(Color::srgb(0.8f, 0.8f, 0.8f)), Transform::from_xyz(0, -0.1f, 0));
        StandardMaterial flat;
        flat.base_color = Color::srgb(0.3f, 0.5f, 0.7f);
        flat.unlit = true;
        spawn_mesh(w, Mesh::cuboid(1, 2, 1), flat, Transform::from_xyz(0, 1, 0));
        // A lit box that shades the unlit one's far side.
        spawn_mesh(w, Mesh::cuboid(1, 3, 1), matte(Color::srgb(0.9f, 0.9f, 0.9f)), Transform::from_xyz(0, 1.5f, -1.5f));
        spawn_sun(w, true);
        Entity cam = spawn_camera(w, {5, 5, 8}, {0.5f, 0.5f, -0.5f}, msaa);
        app.update();
        Picture pic = window_picture(w);
        pic.save("unlit");

        const glm::vec4 expected(0.3f * 255.0f, 0.5f * 255.0f, 0.7f * 255.0f, 255.0f);
        for (glm::vec3 point : {glm::vec3(0, 1, 0.5f), glm::vec3(0.5f, 1, 0), glm::vec3(0, 2, 0)}) {
            const glm::vec4 seen = around(pic, project(w, cam, point));
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(seen[k], expected[k], 1.0f) << point.x << " " << point.y << " " << k;
        }
    }
}

TEST_F(RenderTest, ClearColourReachesTheWindowExactly) {
    App app;
    add_renderer(app, 64, 64);
    app.insert_resource(ClearColor{Color::srgb(1.0f, 0.961f, 0.941f)});
    for (bool with_camera : {false, true}) {
        SCOPED_TRACE(with_camera ? "3D camera" : "no camera");
        if (with_camera) spawn_camera(app.world(), {0, 0, 5}, {0, 0, 0}, Msaa::Sample4);
        app.update();
        const glm::vec4 p = window_picture(app.world()).at(10, 10);
        EXPECT_EQ(p, glm::vec4(255, 245, 240, 255));
    }
}

// Water over the ground: the blended pixel is the two colours mixed by alpha.
TEST_F(RenderTest, AlphaBlendedDiscMixesWithTheGroundBehindIt) {
    auto render = [](std::optional<float> alpha) {
        App app;
        add_renderer(app, 160, 90);
        World& w = app.world();
        spawn_mesh(w, Mesh::cuboid(20, 0.2f, 20), matte(Color::srgb(0.35f, 0.65f, 0.25f)), Transform::from_xyz(0, -0.1f, 0));
        if (alpha) {
            StandardMaterial water;
            water.base_color = Color::srgba(0.1f, 0.4f, 0.7f, *alpha);
            water.alpha_mode = AlphaMode::Blend;
            water.perceptual_roughness = 0.05f;
            water.reflectance = 0.6f;
            spawn_mesh(w, Mesh::disc(2.0f, 48), water, Transform::from_xyz(0, 0.05f, 0));
        }
        spawn_sun(w, true);
        spawn_camera(w, {0, 6, 3}, {0, 0, 0}, Msaa::Off);
        app.update();
        Picture pic = window_picture(w);
        pic.save("blend_" + std::to_string(alpha.value_or(0.0f)));
        return pic.mean(75, 40, 85, 50);
    };
    const glm::vec4 ground = render(std::nullopt);
    const glm::vec4 solid = render(1.0f);
    const glm::vec4 mixed = render(0.75f);
    for (int k = 0; k < 3; ++k) {
        auto lin = [](float v) { return srgb_to_linear(v / 255.0f); };
        const float expected = linear_to_srgb(0.75f * lin(solid[k]) + 0.25f * lin(ground[k])) * 255.0f;
        EXPECT_NEAR(mixed[k], expected, 4.0f) << "channel " << k;
    }
    EXPECT_GT(mixed.b, ground.b + 40.0f);
}

// Rendering at 640 × 360 into an image that a 2D camera shows as a sprite over a 1280 × 720
// window: every window pixel shows the image pixel at half its coordinates.
TEST_F(RenderTest, ImageTargetStretchedOverTheWindow) {
    App app;
    add_renderer(app, 1280, 720);
    World& w = app.world();
    Handle<Image> image = w.resource<Assets<Image>>()->add(Image::render_target(640, 360));
    StandardMaterial glow;
    glow.base_color = Color::black();
    glow.emissive = Color::linear_rgb(0.9f, 0.2f, 0.1f);
    // An asymmetric picture: a glowing box up and to the left of the view's centre.
    spawn_mesh(w, Mesh::cuboid(1, 1, 1), glow, Transform::from_xyz(-2, 1, 0));
    Entity cam3d = spawn_camera(w, {0, 0, 8}, {0, 0, 0}, Msaa::Sample4, RenderTarget::to_image(image));
    w.get<Camera>(cam3d)->clear_color = ClearColorConfig::custom(Color::srgb(0.2f, 0.3f, 0.8f));
    Entity cam2d = w.spawn();
    Camera blit;
    blit.order = 1;
    blit.clear_color = ClearColorConfig::none();
    w.insert(cam2d, blit);
    w.insert(cam2d, Camera2d{});
    w.insert(cam2d, Transform{});
    Entity sprite = w.spawn();
    w.insert(sprite, Sprite{image, Color::white(), glm::vec2(1280, 720)});
    w.insert(sprite, Transform{});
    app.update();

    Picture small = image_picture(w, image);
    Picture big = window_picture(w);
    small.save("image_target");
    big.save("image_target_window");
    ASSERT_EQ(small.width, 640u);
    // The box shows in the upper left quarter of both.
    const glm::vec2 box = project(w, cam3d, {-2, 1, 0});
    EXPECT_LT(box.x, 320.0f);
    EXPECT_LT(box.y, 180.0f);
    EXPECT_GT(small.at(std::uint32_t(box.x), std::uint32_t(box.y)).r, 150.0f);
    for (std::uint32_t y = 20; y < 360; y += 37)
        for (std::uint32_t x = 20; x < 640; x += 41) {
            SCOPED_TRACE(testing::Message() << "image pixel " << x << "," << y);
            const glm::vec4 a = small.mean(x - 1, y - 1, x + 2, y + 2);
            const glm::vec4 b = big.mean(2 * x - 2, 2 * y - 2, 2 * x + 4, 2 * y + 4);
            EXPECT_NEAR(a.r, b.r, 12.0f);
            EXPECT_NEAR(a.g, b.g, 12.0f);
            EXPECT_NEAR(a.b, b.b, 12.0f);
        }
}

// Multisampling smooths silhouettes in the picture that is read back.
TEST_F(RenderTest, MultisamplingSmoothsEdges) {
    auto edge_pixels = [](Msaa msaa) {
        App app;
        add_renderer(app, 200, 200);
        World& w = app.world();
        StandardMaterial white;
        white.base_color = Color::black();
        white.emissive = Color::linear_rgb(1, 1, 1);
        spawn_mesh(w, Mesh::cuboid(2, 2, 2), white, Transform::from_rotation(glm::angleAxis(0.4f, glm::vec3(0, 0, 1))));
        Entity cam = spawn_camera(w, {0, 0, 6}, {0, 0, 0}, msaa);
        w.get<Camera>(cam)->clear_color = ClearColorConfig::custom(Color::black());
        app.update();
        Picture pic = window_picture(w);
        int between = 0;
        for (std::uint32_t y = 0; y < pic.height; ++y)
            for (std::uint32_t x = 0; x < pic.width; ++x) {
                const float l = luminance(pic.at(x, y));
                if (l > 30.0f && l < 200.0f) ++between;
            }
        return between;
    };
    EXPECT_EQ(edge_pixels(Msaa::Off), 0);
    EXPECT_GT(edge_pixels(Msaa::Sample4), 100);
}

// Thousands of copies of one mesh and material cost one draw; the shadow map is drawn again only
// when something that casts a shadow moves.
TEST_F(RenderTest, CopiesAreInstancedAndTheShadowMapIsReusedWhileNothingMoves) {
    App app;
    add_renderer(app, 320, 180);
    World& w = app.world();
    auto& meshes = *w.resource<Assets<Mesh>>();
    auto& materials = *w.resource<Assets<StandardMaterial>>();
    Handle<Mesh> cube = meshes.add(Mesh::cuboid(0.2f, 0.2f, 0.2f));
    Handle<StandardMaterial> red = materials.add(matte(Color::srgb(1, 0, 0)));
    Entity first{};
    for (int i = 0; i < 2000; ++i) {
        Entity e = w.spawn();
        if (i == 0) first = e;
        w.insert(e, Transform::from_xyz(float(i % 50) * 0.4f - 10.0f, 0.1f, -float(i / 50) * 0.4f));
        w.insert(e, Mesh3d{cube});
        w.insert(e, MeshMaterial3d{red});
    }
    spawn_sun(w, true);
    spawn_camera(w, {0, 8, 10}, {0, 0, -6}, Msaa::Off);
    app.update();
    RenderStats s = *w.resource<RenderStats>();
    EXPECT_FALSE(s.shadow_map_reused);
    EXPECT_LE(s.draw_calls - s.shadow_draw_calls, 2u);
    EXPECT_GT(s.instances, 1000u);

    app.update();
    EXPECT_TRUE(w.resource<RenderStats>()->shadow_map_reused);

    w.get_mut<Transform>(first)->translation.y += 1.0f;
    app.update();
    EXPECT_FALSE(w.resource<RenderStats>()->shadow_map_reused);
}

// An avatar tinted by cloning its light materials: the body takes the tint, the dark eyes keep
// their colour, and the shared original stays white.
TEST_F(RenderTest, TintedGltfBodyKeepsItsDarkEyes) {
    App app;
    add_renderer(app, 320, 320);
    World& w = app.world();
    const auto glb = two_material_glb();
    auto gltf = load_gltf(glb, *w.resource<Assets<Mesh>>(), *w.resource<Assets<StandardMaterial>>(),
                          *w.resource<Assets<Scene>>());
    ASSERT_TRUE(gltf.has_value());
    Entity avatar = w.spawn();
    w.insert(avatar, Transform{});
    w.insert(avatar, SceneRoot{gltf->scenes[0]});
    spawn_sun(w, true);
    Entity cam = spawn_camera(w, {0, 2.5f, 6}, {0, 2, 0}, Msaa::Sample4);
    w.get<Camera>(cam)->clear_color = ClearColorConfig::custom(Color::srgb(0.5f, 0.5f, 0.5f));
    app.update();

    const Color tint = Color::srgb(1.0f, 0.702f, 0.776f);
    auto& materials = *w.resource<Assets<StandardMaterial>>();
    for (Entity e : w.descendants(avatar)) {
        MeshMaterial3d* mm = w.get<MeshMaterial3d>(e);
        if (!mm) continue;
        const glm::vec4 c = materials.get(mm->material)->base_color.to_srgba();
        if ((c.r + c.g + c.b) / 3.0f <= 0.3f) continue;
        StandardMaterial clone = *materials.get(mm->material);
        clone.base_color = tint;
        mm->material = materials.add(clone);
    }
    app.update();
    Picture pic = window_picture(w);
    pic.save("tinted_gltf");

    const glm::vec4 body = around(pic, project(w, cam, {0.4f, 1.6f, 0.75f}));
    const glm::vec4 eyes = around(pic, project(w, cam, {0.0f, 2.3f, 0.85f}));
    EXPECT_GT(body.r, 180.0f);
    EXPECT_GT(body.r, body.g + 25.0f) << "pink";
    EXPECT_LT(luminance(eyes), 40.0f);
    EXPECT_EQ(materials.get(gltf->materials[0])->base_color, Color::linear_rgba(1, 1, 1, 1));
}

// A rounded box in the bottom-right corner, drawn over the 3D view.
TEST_F(RenderTest, InterfaceBoxesAreDrawnInPlaceWithRoundedCorners) {
    App app;
    add_renderer(app, 400, 300);
    World& w = app.world();
    Node box;
    box.position_type = PositionType::Absolute;
    box.right = Val::px(12);
    box.bottom = Val::px(12);
    box.width = Val::px(100);
    box.height = Val::px(40);
    Entity e = w.spawn();
    w.insert(e, box);
    w.insert(e, BackgroundColor{Color::srgb(1, 0, 0)});
    w.insert(e, BorderRadius::all(10));
    Entity hidden = w.spawn();
    Node full;
    full.width = Val::percent(100);
    full.height = Val::percent(100);
    w.insert(hidden, full);
    w.insert(hidden, BackgroundColor{Color::srgb(0, 0, 1)});
    w.insert(hidden, Visibility::Hidden);
    app.insert_resource(ClearColor{Color::black()});
    app.update();
    Picture pic = window_picture(w);
    pic.save("ui_box");
    EXPECT_EQ(pic.at(400 - 12 - 50, 300 - 12 - 20), glm::vec4(255, 0, 0, 255));
    EXPECT_EQ(pic.at(400 - 12 - 100, 300 - 12 - 20), glm::vec4(255, 0, 0, 255)) << "left edge";
    EXPECT_EQ(pic.at(400 - 12 - 101, 300 - 12 - 20), glm::vec4(0, 0, 0, 255)) << "just outside";
    EXPECT_EQ(pic.at(400 - 12 - 1, 300 - 12 - 1), glm::vec4(0, 0, 0, 255)) << "the rounded corner";
    EXPECT_EQ(pic.at(10, 10), glm::vec4(0, 0, 0, 255)) << "the hidden overlay";
}

// A box that moves keeps its shadow under it while the cached map of everything that stands still
// is served as it was; once the box has stood still for a while it joins the cached map.
TEST_F(RenderTest, AMovingCasterShadowFollowsItWhileTheCachedMapIsReused) {
    App app;
    add_renderer(app, 480, 270);
    World& w = app.world();
    spawn_mesh(w, Mesh::cuboid(30, 0.2f, 30), matte(Color::srgb(0.8f, 0.8f, 0.8f)), Transform::from_xyz(0, -0.1f, 0));
    spawn_mesh(w, Mesh::cuboid(1, 2, 1), matte(Color::srgb(0.9f, 0.9f, 0.9f)), Transform::from_xyz(-4, 1, 2));
    const Entity box = spawn_mesh(w, Mesh::cuboid(1, 2, 1), matte(Color::srgb(0.9f, 0.9f, 0.9f)), Transform::from_xyz(0, 1, 0));
    spawn_sun(w, true);
    const Entity cam = spawn_camera(w, {5, 5, 8}, {0.5f, 0.5f, -0.5f}, Msaa::Sample4);
    // Where the shadow of a box standing at (x, z) darkens the floor (the sun travels toward +x, -z).
    auto shade = [&](float x, float z) { return luminance(around(window_picture(w), project(w, cam, {x + 1.1f, 0, z - 1.4f}))); };
    const float lit = [&] {
        app.update();
        return luminance(around(window_picture(w), project(w, cam, {-2, 0, 2})));
    }();
    EXPECT_FALSE(w.resource<RenderStats>()->shadow_map_reused);
    EXPECT_LT(shade(0, 0), lit - 25.0f);

    app.update();
    EXPECT_TRUE(w.resource<RenderStats>()->shadow_map_reused);
    EXPECT_EQ(w.resource<RenderStats>()->moving_shadow_casters, 0u);

    struct Step {
        const char* name;
        float x;
        bool cache_redrawn;  // the box leaves the cached map on its first move only
    };
    const Step steps[] = {{"first move", 1.5f, true}, {"second move", 3.0f, false}};
    float before = 0.0f;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        w.get_mut<Transform>(box)->translation.x = s.x;
        app.update();
        const RenderStats stats = *w.resource<RenderStats>();
        EXPECT_EQ(stats.shadow_map_reused, !s.cache_redrawn);
        EXPECT_EQ(stats.moving_shadow_casters, 1u);
        EXPECT_LT(shade(s.x, 0), lit - 25.0f) << "the shadow under the box";
        EXPECT_GT(shade(before, 0), shade(s.x, 0) + 25.0f) << "no shadow where it stood";
        window_picture(w).save(std::string("moving_shadow_") + s.name);
        before = s.x;
    }

    // Standing still, it joins the cached map again: one redraw, then none.
    bool joined = false;
    for (int i = 0; i < 40 && !joined; ++i) {
        app.update();
        joined = w.resource<RenderStats>()->moving_shadow_casters == 0;
    }
    ASSERT_TRUE(joined);
    EXPECT_FALSE(w.resource<RenderStats>()->shadow_map_reused);
    EXPECT_LT(shade(3.0f, 0), lit - 25.0f);
    app.update();
    EXPECT_TRUE(w.resource<RenderStats>()->shadow_map_reused);
}

// A big, finely divided matte ground is lit at its vertices when it is seen from its front only;
// drawn two-sided, the same ground is lit per fragment. Hills, a colour gradient and a shadow must
// look the same both ways, with and without multisampling.
TEST_F(RenderTest, AGroundLitAtItsVerticesLooksAsOneLitPerFragment) {
    // 96 × 96 quads over 24 × 24 units: big enough to be drawn in chunks.
    constexpr int N = 96;
    constexpr float SIZE = 24.0f;
    auto height = [](float x, float z) { return 0.6f * std::sin(x * 0.5f) * std::cos(z * 0.4f); };
    Mesh ground;
    for (int j = 0; j <= N; ++j)
        for (int i = 0; i <= N; ++i) {
            const float x = SIZE * (float(i) / N - 0.5f), z = SIZE * (float(j) / N - 0.5f);
            ground.positions.push_back({x, height(x, z), z});
            const float e = 0.01f;
            const glm::vec3 dx(2 * e, height(x + e, z) - height(x - e, z), 0), dz(0, height(x, z + e) - height(x, z - e), 2 * e);
            ground.normals.push_back(glm::normalize(glm::cross(dz, dx)));
            const float t = float(i) / N;
            ground.colors.push_back(glm::mix(glm::vec4(0.35f, 0.6f, 0.25f, 1), glm::vec4(0.8f, 0.65f, 0.4f, 1), t));
        }
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i) {
            const std::uint32_t a = std::uint32_t(j * (N + 1) + i), b = a + 1, c = a + N + 1, d = c + 1;
            ground.indices.insert(ground.indices.end(), {a, c, b, b, c, d});
        }

    for (const Quality& c : QUALITIES) {
        SCOPED_TRACE(c.name);
        auto draw = [&](std::optional<Face> cull) {
            App app;
            add_renderer(app, 480, 270);
            World& w = app.world();
            StandardMaterial material = matte(Color::srgb(1.0f, 1.0f, 1.0f));
            material.cull_mode = cull;
            spawn_mesh(w, ground, material, Transform{});
            // A canopy on a post, with a wide shadow.
            spawn_mesh(w, Mesh::cuboid(0.4f, 3, 0.4f), matte(Color::srgb(0.9f, 0.9f, 0.9f)), Transform::from_xyz(-1, 1.5f, 1));
            spawn_mesh(w, Mesh::cuboid(4, 0.4f, 4), matte(Color::srgb(0.9f, 0.9f, 0.9f)), Transform::from_xyz(-1, 3.2f, 1));
            spawn_sun(w, c.shadows);
            spawn_camera(w, {6, 7, 10}, {0, 0, -1}, c.msaa);
            app.update();
            return window_picture(w);
        };
        const Picture per_vertex = draw(Face::Back), per_fragment = draw(std::nullopt);
        per_vertex.save(std::string("ground_per_vertex_") + c.name);
        per_fragment.save(std::string("ground_per_fragment_") + c.name);
        ASSERT_EQ(per_vertex.rgba.size(), per_fragment.rgba.size());
        std::size_t off = 0;
        double total = 0.0;
        for (std::size_t i = 0; i < per_vertex.rgba.size(); ++i) {
            const int d = std::abs(int(per_vertex.rgba[i]) - int(per_fragment.rgba[i]));
            total += d;
            if (d > 3) ++off;
        }
        EXPECT_LT(total / double(per_vertex.rgba.size()), 0.5) << "mean difference per channel";
        EXPECT_LT(double(off) / double(per_vertex.rgba.size()), 0.005) << "channels more than 3 apart";
    }
}

// A sphere's outline shell is drawn as the ring that shows of it: the picture is the one the whole
// shell gives, near and far, centred or with the piece moved inside the part it is said to cover,
// with and without multisampling.
TEST_F(RenderTest, AnOutlineRingLooksAsTheWholeShell) {
    struct Case {
        const char* name;
        glm::vec3 eye;
        glm::vec3 piece_offset;
        Msaa msaa;
    };
    const Case cases[] = {{"near", {0, 1.5f, 4}, {0, 0, 0}, Msaa::Sample4},
                          {"far", {0, 3, 25}, {0, 0, 0}, Msaa::Sample4},
                          {"moved piece", {0, 1.5f, 4}, {0.05f, 0.03f, 0}, Msaa::Sample4},
                          {"low", {0, 1.5f, 4}, {0, 0, 0}, Msaa::Off}};
    constexpr float RADIUS = 1.0f, GROWTH = 1.05f, REACH = 0.08f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto draw = [&](bool ring) {
            App app;
            add_renderer(app, 480, 270);
            World& w = app.world();
            spawn_mesh(w, Mesh::cuboid(30, 0.2f, 30), matte(Color::srgb(0.8f, 0.8f, 0.8f)), Transform::from_xyz(0, -1.6f, 0));
            spawn_mesh(w, Mesh::ico_sphere(RADIUS, 5), matte(Color::srgb(0.6f, 0.9f, 0.7f)),
                       Transform::from_translation(glm::vec3(0, 0.8f, 0) + c.piece_offset));
            StandardMaterial outline;
            outline.base_color = Color::srgb(0.1f, 0.1f, 0.1f);
            outline.unlit = true;
            outline.cull_mode = Face::Front;
            const Entity shell = spawn_mesh(w, Mesh::ico_sphere(RADIUS * GROWTH, 5), outline, Transform::from_xyz(0, 0.8f, 0));
            if (ring) w.insert(shell, SphereOutline{(RADIUS - REACH) / (RADIUS * GROWTH)});
            spawn_sun(w, true);
            spawn_camera(w, c.eye, {0, 0.8f, 0}, c.msaa);
            app.update();
            return window_picture(w);
        };
        const Picture whole = draw(false), ring = draw(true);
        whole.save(std::string("outline_whole_") + c.name);
        ring.save(std::string("outline_ring_") + c.name);
        ASSERT_EQ(whole.rgba.size(), ring.rgba.size());
        std::size_t off = 0;
        for (std::size_t i = 0; i < whole.rgba.size(); ++i)
            if (std::abs(int(whole.rgba[i]) - int(ring.rgba[i])) > 24) ++off;
        // Only the odd edge sample differs: the ring's outline and the shell's facets.
        EXPECT_LT(double(off) / double(whole.rgba.size()), 0.002);
    }
}

// The eye inside an outline shell sees no ring and the rest of the scene as it is.
TEST_F(RenderTest, AnEyeInsideAnOutlineShellSeesNoRing) {
    App app;
    add_renderer(app, 160, 90);
    World& w = app.world();
    StandardMaterial outline;
    outline.base_color = Color::srgb(0.1f, 0.1f, 0.1f);
    outline.unlit = true;
    outline.cull_mode = Face::Front;
    const Entity shell = spawn_mesh(w, Mesh::ico_sphere(2.0f, 5), outline, Transform{});
    w.insert(shell, SphereOutline{0.9f});
    spawn_sun(w, false);
    w.insert_resource(ClearColor{Color::srgb(0.2f, 0.4f, 0.6f)});
    spawn_camera(w, {0, 0, 0.5f}, {0, 0, -1}, Msaa::Off);
    app.update();
    const glm::vec4 centre = window_picture(w).mean(70, 40, 90, 50);
    EXPECT_NEAR(centre.r, 0.2f * 255.0f, 2.0f);
    EXPECT_NEAR(centre.b, 0.6f * 255.0f, 2.0f);
}

// Every copy with its own material handle, as the avatars' tinted clones are: equal values draw
// together, one draw per distinct value.
TEST_F(RenderTest, MaterialsWithEqualValuesShareDraws) {
    struct Case {
        const char* name;
        int tints;
        std::uint32_t draws;
    };
    const Case cases[] = {{"one tint", 1, 1}, {"two tints", 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        add_renderer(app, 160, 90);
        World& w = app.world();
        Handle<Mesh> cube = w.resource<Assets<Mesh>>()->add(Mesh::cuboid(0.3f, 0.3f, 0.3f));
        for (int i = 0; i < 12; ++i) {
            const Color tint = i % c.tints == 0 ? Color::srgb(1.0f, 0.702f, 0.776f) : Color::srgb(0.788f, 0.722f, 1.0f);
            Entity e = w.spawn();
            w.insert(e, Transform::from_xyz(float(i % 4) - 1.5f, float(i / 4) - 1.0f, 0));
            w.insert(e, Mesh3d{cube});
            w.insert(e, MeshMaterial3d{w.resource<Assets<StandardMaterial>>()->add(matte(tint))});
        }
        spawn_sun(w, false);
        spawn_camera(w, {0, 0, 6}, {0, 0, 0}, Msaa::Off);
        app.update();
        const RenderStats stats = *w.resource<RenderStats>();
        EXPECT_EQ(stats.instances, 12u);
        EXPECT_EQ(stats.draw_calls, c.draws);
    }
}

// A round piece is drawn with as many sides as its width on screen asks for: a tall, thin trunk
// far off is coarse however long it is, a wide one near by keeps every side, and a sphere
// stretched upward keeps the detail of its height.
TEST_F(RenderTest, ARoundPieceTakesItsDetailFromItsWidthNotItsLength) {
    struct Case {
        const char* name;
        Mesh mesh;
        glm::vec3 scale;
        float distance;
        Mesh drawn;  // the level expected
    };
    const Case cases[] = {
        {"thin and tall, far", Mesh::cylinder(0.05f, 4.0f, 32, 1), glm::vec3(1.0f), 10.0f, Mesh::cylinder(0.05f, 4.0f, 8, 1)},
        {"wide, far", Mesh::cylinder(1.5f, 4.0f, 32, 1), glm::vec3(1.0f), 14.0f, Mesh::cylinder(1.5f, 4.0f, 16, 1)},
        {"wide, near", Mesh::cylinder(1.5f, 4.0f, 32, 1), glm::vec3(1.0f), 6.0f, Mesh::cylinder(1.5f, 4.0f, 32, 1)},
        {"sphere stretched upward", Mesh::ico_sphere(0.1f, 5), {1.0f, 20.0f, 1.0f}, 10.0f, Mesh::ico_sphere(0.1f, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        add_renderer(app, 320, 180);
        World& w = app.world();
        spawn_mesh(w, c.mesh, matte(Color::srgb(0.6f, 0.4f, 0.2f)), Transform{}.with_scale(c.scale));
        spawn_camera(w, {0, 0, c.distance}, {0, 0, 0}, Msaa::Off);
        app.update();
        EXPECT_EQ(w.resource<RenderStats>()->triangles, c.drawn.triangle_count());
    }
}

// With the window layer's frame state, a pass whose picture would be the one shown draws nothing;
// a motion of a fraction of a pixel does not count, a real one does, and so does a lost picture.
TEST_F(RenderTest, APictureThatWouldNotChangeIsNotDrawnAgain) {
    App app;
    add_renderer(app, 320, 180);
    app.init_resource<WindowFrame>();
    World& w = app.world();
    StandardMaterial glow;
    glow.base_color = Color::black();
    glow.emissive = Color::linear_rgb(1, 1, 1);
    const Entity cube = spawn_mesh(w, Mesh::cuboid(1, 1, 1), glow, Transform{});
    const Entity cam = spawn_camera(w, {0, 0, 6}, {0, 0, 0}, Msaa::Sample4);
    w.get<Camera>(cam)->clear_color = ClearColorConfig::custom(Color::black());
    auto drawn = [&] {
        app.update();
        const bool unchanged = w.resource<RenderStats>()->unchanged;
        EXPECT_EQ(w.resource<WindowFrame>()->unchanged, unchanged);
        w.resource<WindowFrame>()->unchanged = false;  // as presenting does
        return !unchanged;
    };
    EXPECT_TRUE(drawn());
    EXPECT_FALSE(drawn()) << "nothing changed";
    w.get_mut<Transform>(cube)->translation.x += 1e-4f;
    EXPECT_FALSE(drawn()) << "a hundredth of a pixel";
    w.get_mut<Transform>(cube)->translation.x = 1.0f;
    EXPECT_TRUE(drawn()) << "a move";
    EXPECT_GT(luminance(around(window_picture(w), project(w, cam, {1.3f, 0, 0.5f}))), 200.0f);
    EXPECT_LT(luminance(around(window_picture(w), project(w, cam, {-0.4f, 0, 0.5f}))), 10.0f);
    w.get_mut<Camera>(cam)->clear_color = ClearColorConfig::custom(Color::white());
    EXPECT_TRUE(drawn()) << "another clear colour";
    EXPECT_FALSE(drawn());
    w.resource<WindowFrame>()->redraw = true;
    EXPECT_TRUE(drawn()) << "the window lost its picture";
    w.resource<WindowFrame>()->skip_unchanged = false;
    EXPECT_TRUE(drawn()) << "every frame drawn";

    // A pass the runner holds draws nothing, whatever changed; the next one catches up.
    w.resource<WindowFrame>()->skip_unchanged = true;
    w.resource<WindowFrame>()->hold = true;
    w.get_mut<Transform>(cube)->translation.x = -1.0f;
    w.get_mut<Camera>(cam)->clear_color = ClearColorConfig::custom(Color::black());
    EXPECT_FALSE(drawn()) << "held";
    w.resource<WindowFrame>()->hold = false;
    EXPECT_TRUE(drawn()) << "what changed while held";
    EXPECT_GT(luminance(around(window_picture(w), project(w, cam, {-1.3f, 0, 0.5f}))), 200.0f);
    EXPECT_LT(luminance(around(window_picture(w), project(w, cam, {1.3f, 0, 0.5f}))), 10.0f);
}
