#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <glm/geometric.hpp>

#include "headless_client.hpp"
#include "main.hpp"
#include "play/chat.hpp"
#include "play/inventory.hpp"
#include "shell/app_state.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/input_gates.hpp"
#include "shell/render_scale.hpp"
#include "shell/window_settings.hpp"
#include "world/avatar.hpp"
#include "world/climbing.hpp"
#include "world/decoration_layout.hpp"
#include "world/flowers.hpp"
#include "world/ingame.hpp"
#include "world/meadow.hpp"
#include "world/orbit_camera.hpp"
#include "world/player.hpp"
#include "world/tree_layout.hpp"
#include "world/vegetation.hpp"
#include "world/water.hpp"
#include "world/world_layout.hpp"
#include "engine/default_plugins.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "../../engine/wait.hpp"

namespace fs = std::filesystem;
using engine::App;
using engine::Entity;
using engine::KeyCode;

namespace {

// A client with the world's plugins.
class Room : public HeadlessClient {
public:
    explicit Room(QualityPreset quality = QualityPreset::Medium, AppWindowMode mode = AppWindowMode::Windowed,
                  AppResolution resolution = {1280, 720})
        : HeadlessClient(quality, mode, resolution) {
        start(InGamePlugin{});
    }

    engine::World& world() { return app.world(); }
    void key(KeyCode code, engine::ButtonState state) {
        res<engine::Events<engine::KeyboardInput>>().send({code, state, window_entity});
    }
    void press(KeyCode code) { key(code, engine::ButtonState::Pressed); }
    void release(KeyCode code) { key(code, engine::ButtonState::Released); }
    void mouse(engine::MouseButton button, engine::ButtonState state) {
        res<engine::Events<engine::MouseButtonInput>>().send({button, state, window_entity});
    }
    void cursor_at(std::optional<glm::vec2> position) {
        world().get_mut<engine::Window>(window_entity)->set_cursor_position(position);
    }
    void step(std::chrono::milliseconds length) { app.insert_resource(engine::TimeUpdateStrategy::manual(length)); }

    Entity player() { return with<LocalPlayer>().at(0); }
    engine::Transform& player_transform() { return *app.world().get<engine::Transform>(player()); }
    HopCharge& hop() { return *app.world().get<HopCharge>(player()); }
    float vertical() { return app.world().get<VerticalVelocity>(player())->value; }
    glm::vec3 horizontal() { return app.world().get<HorizontalVelocity>(player())->value; }
    std::vector<Entity> scoped_to_room() {
        std::vector<Entity> out;
        for (Entity e : with<engine::StateScoped<AppState>>())
            if (app.world().get<engine::StateScoped<AppState>>(e)->value == AppState::InGame) out.push_back(e);
        return out;
    }
    // Enters the room and lets the avatar settle on the ground.
    void enter_and_land() {
        go(AppState::InGame);
        frames(2);
    }
};

void expect_near(glm::vec3 actual, glm::vec3 expected, float tolerance = 1e-5f) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

}  // namespace

// ---------------------------------------------------------------- meadow geometry

TEST(Terrain, GridCountsCornersAndColours) {
    const engine::Mesh mesh = build_terrain_mesh();
    ASSERT_EQ(mesh.vertex_count(), 10201u);
    ASSERT_EQ(mesh.indices.size(), 60000u);
    ASSERT_EQ(mesh.colors.size(), 10201u);
    expect_near(mesh.positions[0], {-50.0f, terrain_height(-50.0f, -50.0f), -50.0f});
    expect_near(mesh.positions[10200], {50.0f, terrain_height(50.0f, 50.0f), 50.0f});
    EXPECT_EQ(mesh.uvs[0], glm::vec2(0.0f, 0.0f));
    EXPECT_EQ(mesh.uvs[10200], glm::vec2(1.0f, 1.0f));
    // Where paths 0 to 3 meet: fully path-coloured.
    EXPECT_EQ(mesh.colors[50 * 101 + 50], glm::vec4(PATH_COLOR, 1.0f));
    // Every triangle faces up.
    for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
        const glm::vec3 a = mesh.positions[mesh.indices[t]];
        const glm::vec3 b = mesh.positions[mesh.indices[t + 1]];
        const glm::vec3 c = mesh.positions[mesh.indices[t + 2]];
        ASSERT_GT(glm::cross(b - a, c - a).y, 0.0f) << "triangle " << t / 3;
    }
}

TEST(Terrain, PathTintFadesOutAndSparesPondFloors) {
    const engine::Mesh mesh = build_terrain_mesh();
    int on_path = 0, beyond = 0, in_pond_on_path = 0, on_rim = 0;
    for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
        const float x = mesh.positions[v].x, z = mesh.positions[v].z;
        const glm::vec3 color(mesh.colors[v]);
        const glm::vec3 grass = grass_color(x, z);
        bool in_pond = false, exactly_on_rim = false;
        for (const Pond& p : PONDS) {
            const float d2 = (x - p.x) * (x - p.x) + (z - p.z) * (z - p.z);
            in_pond |= d2 < p.r0 * p.r0;
            exactly_on_rim |= d2 == p.r0 * p.r0;
        }
        const float d = path_distance(x, z);
        if (in_pond) {
            ASSERT_EQ(color, grass) << "pond floor at " << x << ", " << z;
            in_pond_on_path += d <= 1.5f;
        } else if (d <= 1.5f) {
            ASSERT_EQ(color, PATH_COLOR) << x << ", " << z;
            ++on_path;
            on_rim += exactly_on_rim;
        } else if (d >= 3.5f) {
            ASSERT_EQ(color, grass) << x << ", " << z;
            ++beyond;
        } else {
            const float w = path_weight(d);
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(color[c], grass[c] + w * (PATH_COLOR[c] - grass[c]), 1e-6f);
        }
    }
    EXPECT_GT(on_path, 100);
    EXPECT_GT(beyond, 1000);
    EXPECT_GT(in_pond_on_path, 0) << "some path must end in a pond for this test to mean anything";
    EXPECT_EQ(path_weight(2.0f), 0.87890625f);
    EXPECT_EQ(path_weight(3.5f), 0.0f);
}

TEST(WaterDisc, FanOf48TrianglesFacingUp) {
    const engine::Mesh disc = build_water_disc_mesh(5.25f);
    ASSERT_EQ(disc.vertex_count(), 49u);
    ASSERT_EQ(disc.indices.size(), 144u);
    EXPECT_EQ(std::vector<std::uint32_t>(disc.indices.end() - 3, disc.indices.end()),
              (std::vector<std::uint32_t>{0, 1, 48}));
    expect_near(disc.positions[1], {5.25f, 0.0f, 0.0f});
    for (std::size_t t = 0; t < disc.indices.size(); t += 3) {
        const glm::vec3 a = disc.positions[disc.indices[t]];
        const glm::vec3 b = disc.positions[disc.indices[t + 1]];
        const glm::vec3 c = disc.positions[disc.indices[t + 2]];
        ASSERT_GT(glm::cross(b - a, c - a).y, 0.0f);
    }
}

// ---------------------------------------------------------------- flowers

TEST(Flowers, LayoutOfTheFirstRecord) {
    const std::vector<FlowerRecord> list = flower_spawn_points();
    ASSERT_EQ(list.size(), 961u);
    const FlowerRecord& first = list[0];
    EXPECT_EQ(first.kind, FlowerKind::SkyBlue);
    EXPECT_EQ(first.petals, 5);
    EXPECT_NEAR(first.x, 18.2304f, 1e-3f);
    EXPECT_NEAR(first.z, -21.6539f, 1e-3f);
    const FlowerLayout layout = flower_layout(first);
    expect_near(layout.root_translation, {first.x, terrain_height(first.x, first.z) - 0.1f, first.z});
    EXPECT_GE(layout.scale, 0.5f);
    EXPECT_LE(layout.scale, 2.75f);
    ASSERT_EQ(layout.petals.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const float a = float(i) * 72.0f * 3.14159265f / 180.0f;
        const glm::vec3 outward(std::cos(a), 0.0f, std::sin(a));
        SCOPED_TRACE(i);
        expect_near(layout.petals[i].first, 0.055f * outward);
        expect_near(layout.petals[i].second * glm::vec3(0.0f, 1.0f, 0.0f), outward);
    }
    // The head tilts by at most a quarter turn's half.
    const float tilt = 2.0f * std::acos(std::clamp(layout.head_rotation.w, -1.0f, 1.0f));
    EXPECT_LE(tilt, 3.14159265f / 4.0f + 1e-5f);
}

TEST(Flowers, PendingStateSpawnsAllButThePickedOnce) {
    Room room;
    room.go(AppState::InGame);
    ASSERT_TRUE(room.world().has_resource<FlowerAssets>());
    EXPECT_TRUE(room.with<FlowerPickup>().empty()) << "no flowers before the host's list";
    room.res<PendingFlowerState>().ids = std::vector<std::uint32_t>{0, 5};
    room.frames(1);
    std::set<std::uint32_t> ids;
    for (Entity e : room.with<FlowerPickup>()) {
        ids.insert(room.world().get<FlowerId>(e)->value);
        EXPECT_EQ(room.world().get<FlowerId>(e)->value, room.world().get<FlowerPickup>(e)->flower_id);
    }
    EXPECT_EQ(ids.size(), 959u);
    EXPECT_FALSE(ids.contains(0));
    EXPECT_FALSE(ids.contains(5));
    EXPECT_TRUE(ids.contains(1));
    EXPECT_TRUE(ids.contains(960));
    EXPECT_FALSE(room.res<PendingFlowerState>().ids.has_value());
    room.frames(1);
    EXPECT_EQ(room.with<FlowerPickup>().size(), 959u) << "the list is applied once";
}

TEST(Flowers, AListArrivingWithoutAssetsIsDropped) {
    Room room;
    room.go(AppState::InGame);
    room.world().remove_resource<FlowerAssets>();
    room.res<PendingFlowerState>().ids = std::vector<std::uint32_t>{};
    room.frames(1);
    EXPECT_FALSE(room.res<PendingFlowerState>().ids.has_value());
    room.app.insert_resource(FlowerAssets{});
    room.frames(1);
    EXPECT_TRUE(room.with<FlowerPickup>().empty());
}

TEST(Flowers, HoverGrowsTheFlowerUnderTheCursorInEveryWindowMode) {
    struct Case {
        const char* name;
        AppWindowMode mode;
        AppResolution resolution;
    };
    // In the fullscreen modes the camera draws a 640 × 360 image stretched over the 1280 × 720
    // window: the window's centre is the image's centre.
    const Case cases[] = {
        {"windowed", AppWindowMode::Windowed, {1280, 720}},
        {"fullscreen, image smaller than the window", AppWindowMode::Fullscreen, {640, 360}},
        {"borderless, image larger than the window", AppWindowMode::BorderlessFullscreen, {1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room(QualityPreset::Medium, c.mode, c.resolution);
        room.enter_and_land();
        Entity camera = room.with<engine::Camera3d>().at(0);
        const engine::GlobalTransform view = *room.world().get<engine::GlobalTransform>(camera);
        const glm::vec3 ahead = view.translation() + view.forward() * 6.0f;
        Entity flower = room.world().spawn();
        room.world().insert(flower, engine::Transform::from_translation(ahead));
        room.world().insert(flower, FlowerPickup{7, 0});
        room.world().get_mut<engine::Window>(room.window_entity)->set_cursor_position(glm::vec2(640.0f, 360.0f));
        room.frames(2);
        EXPECT_EQ(room.res<HoveredFlower>().entity, std::optional<Entity>(flower));
        expect_near(room.world().get<engine::Transform>(flower)->scale, glm::vec3(FLOWER_HOVER_GROWTH));
        // The cursor leaves: the flower shrinks back.
        room.world().get_mut<engine::Window>(room.window_entity)->set_cursor_position(std::nullopt);
        room.frames(2);
        EXPECT_FALSE(room.res<HoveredFlower>().entity.has_value());
        expect_near(room.world().get<engine::Transform>(flower)->scale, glm::vec3(1.0f));
    }
}

TEST(Flowers, AGoldenFlowerUnderTheCursorWinsOverANearerOrdinaryOne) {
    Room room;
    room.enter_and_land();
    Entity camera = room.with<engine::Camera3d>().at(0);
    const engine::GlobalTransform view = *room.world().get<engine::GlobalTransform>(camera);
    Entity flower = room.world().spawn();
    room.world().insert(flower, engine::Transform::from_translation(view.translation() + view.forward() * 6.0f));
    room.world().insert(flower, FlowerPickup{7, 0});
    // Aimed at by its head, which stands 0.12 above the root at three times the size.
    const glm::vec3 head = view.translation() + view.forward() * 10.0f;
    Entity golden = room.world().spawn();
    room.world().insert(golden, engine::Transform::from_translation(head - glm::vec3(0.0f, 0.12f * HUNT_FLOWER_SCALE, 0.0f))
                                    .with_scale(glm::vec3(HUNT_FLOWER_SCALE)));
    room.world().insert(golden, HuntFlowerMarker{0});
    room.world().get_mut<engine::Window>(room.window_entity)->set_cursor_position(glm::vec2(640.0f, 360.0f));
    room.frames(2);
    EXPECT_EQ(room.res<HoveredFlower>().entity, std::optional<Entity>(golden));
    expect_near(room.world().get<engine::Transform>(golden)->scale, glm::vec3(HUNT_FLOWER_SCALE * FLOWER_HOVER_GROWTH));
    expect_near(room.world().get<engine::Transform>(flower)->scale, glm::vec3(1.0f));
    // Once it is gone, the ordinary flower is the one under the cursor.
    room.world().despawn(golden);
    room.frames(2);
    EXPECT_EQ(room.res<HoveredFlower>().entity, std::optional<Entity>(flower));
    expect_near(room.world().get<engine::Transform>(flower)->scale, glm::vec3(FLOWER_HOVER_GROWTH));
}

// ---------------------------------------------------------------- lifecycle

TEST(Lifecycle, EnteringBuildsTheMeadow) {
    struct Case {
        QualityPreset quality;
        bool shadows;
        engine::Msaa msaa;
    };
    for (const Case& c : {Case{QualityPreset::Low, false, engine::Msaa::Off}, Case{QualityPreset::Medium, true, engine::Msaa::Sample4},
                          Case{QualityPreset::High, true, engine::Msaa::Sample4}}) {
        SCOPED_TRACE(quality_name(c.quality));
        Room room(c.quality);
        room.res<AppConfig>().avatar_index = 6;
        room.go(AppState::InGame);

        ASSERT_EQ(room.with<LocalPlayer>().size(), 1u);
        expect_near(room.player_transform().translation, {0.0f, 3.363089f, 0.0f});
        const std::vector<Entity> cameras = room.with<engine::Camera3d>();
        ASSERT_EQ(cameras.size(), 1u);
        EXPECT_EQ(*room.world().get<engine::Msaa>(cameras[0]), c.msaa);
        EXPECT_TRUE(room.world().get<engine::Camera>(cameras[0])->target.is_window());
        EXPECT_TRUE(room.with<BlitCamera>().empty());
        EXPECT_TRUE(room.with<BlitSprite>().empty());
        const std::vector<Entity> suns = room.with<engine::DirectionalLight>();
        ASSERT_EQ(suns.size(), 1u);
        EXPECT_EQ(room.world().get<engine::DirectionalLight>(suns[0])->shadows_enabled, c.shadows);
        const glm::quat sun = room.world().get<engine::Transform>(suns[0])->rotation;
        EXPECT_NEAR(sun.x, -0.37731f, 1e-4f);
        EXPECT_NEAR(sun.y, -0.22787f, 1e-4f);
        EXPECT_NEAR(sun.z, 0.09634f, 1e-4f);
        EXPECT_NEAR(sun.w, 0.89243f, 1e-4f);
        EXPECT_EQ(room.res<engine::AmbientLight>().brightness, 800.0f);

        const auto& bodies = room.res<WaterBodies>().bodies;
        ASSERT_EQ(bodies.size(), 5u);
        EXPECT_NEAR(bodies[0].level, -4.0126f, 1e-3f);
        EXPECT_EQ(bodies[0].radius, 8.0f);
        EXPECT_EQ(bodies[4].x, 28.0f);
        EXPECT_NEAR(bodies[4].level, 0.2045f, 1e-3f);
        EXPECT_EQ(bodies[4].radius, 5.25f);
        const std::vector<Entity> overlays = room.with<WaterOverlay>();
        ASSERT_EQ(overlays.size(), 1u);
        EXPECT_EQ(*room.world().get<engine::Visibility>(overlays[0]), engine::Visibility::Hidden);
        // Terrain, five discs and the vegetation, every piece of it with an outline shell but the
        // rungs (the avatar's meshes come with its scene, unscoped).
        std::size_t vegetation = 0;
        for (const DecorationRecord& d : scatter_clusters()) vegetation += 2 * (1 + decoration_shape(d).spheres.size());
        for (const BigTreeRecord& t : big_tree_list()) {
            const BigTreeLayout layout = big_tree_layout(t);
            vegetation += 2 * (layout.segments.size() + layout.leaves.size()) + layout.rungs.size();
        }
        EXPECT_EQ(vegetation, 2933u);
        std::size_t scoped_meshes = 0;
        for (Entity e : room.with<engine::Mesh3d>()) scoped_meshes += room.world().has<engine::StateScoped<AppState>>(e);
        EXPECT_EQ(scoped_meshes, 6u + vegetation);

        // The avatar in the Mint tint (6 mod 4), its anchor cancelling the model's transform.
        const std::vector<Entity> models = room.with<QuibbitSceneChild>();
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(room.world().get<QuibbitTintColor>(models[0])->color, AVATAR_TINTS[2]);
        EXPECT_EQ(room.with<HatAnchor>().size(), 1u);
    }
}

TEST(Lifecycle, LeavingRemovesTheWholeVisitAndAReturnBuildsItAgain) {
    Room room;
    room.go(AppState::InGame);
    room.res<PendingFlowerState>().ids = std::vector<std::uint32_t>{};
    room.frames(3);
    std::vector<Entity> first_visit = room.world().alive_entities();
    const std::vector<float> levels = [&] {
        std::vector<float> out;
        for (const WaterBody& b : room.res<WaterBodies>().bodies) out.push_back(b.level);
        return out;
    }();
    EXPECT_EQ(room.with<FlowerPickup>().size(), 961u);
    const auto first_assets = room.res<FlowerAssets>().stem_mesh.id();
    room.res<CameraOrbit>().yaw = 2.0f;
    room.res<NoclipMode>().enabled = true;
    room.res<ClimbState>().climbing = true;
    auto right_button = [&](engine::ButtonState state) {
        room.res<engine::Events<engine::MouseButtonInput>>().send({engine::MouseButton::Right, state, room.window_entity});
    };
    right_button(engine::ButtonState::Pressed);
    room.frames(1);
    EXPECT_EQ(room.world().get<engine::Window>(room.window_entity)->cursor.grab_mode, engine::CursorGrabMode::Locked);

    room.go(AppState::HomeScreen);
    EXPECT_TRUE(room.scoped_to_room().empty());
    EXPECT_TRUE(room.with<FlowerPickup>().empty());
    EXPECT_TRUE(room.with<engine::Camera3d>().empty());
    EXPECT_FALSE(room.res<ClimbState>().climbing);
    const engine::CursorOptions cursor = room.world().get<engine::Window>(room.window_entity)->cursor;
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.grab_mode, engine::CursorGrabMode::None);
    room.frames(2);  // the menus' update groups do not run
    EXPECT_TRUE(room.scoped_to_room().empty());

    EXPECT_TRUE(room.res<NoclipMode>().enabled) << "noclip lasts into the next visit";
    right_button(engine::ButtonState::Released);
    room.res<NoclipMode>().enabled = false;
    room.go(AppState::InGame);
    room.res<PendingFlowerState>().ids = std::vector<std::uint32_t>{};
    room.frames(3);
    EXPECT_EQ(room.res<CameraOrbit>().pitch, 0.5f);
    EXPECT_NE(room.res<FlowerAssets>().stem_mesh.id(), first_assets);
    EXPECT_EQ(room.with<LocalPlayer>().size(), 1u);
    EXPECT_EQ(room.with<FlowerPickup>().size(), 961u);
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(room.res<WaterBodies>().bodies[i].level, levels[i]);
    // Only the primary window outlives the visit.
    for (Entity e : first_visit)
        if (e != room.window_entity) {
            EXPECT_FALSE(room.world().contains(e));
        }

    room.go(AppState::HomeScreen);
    EXPECT_TRUE(room.scoped_to_room().empty());
}

// ---------------------------------------------------------------- movement and hop

TEST(Movement, WalksRelativeToTheCameraAndFacesTheWay) {
    struct Case {
        const char* name;
        std::vector<KeyCode> keys;
        float camera_yaw;
        glm::vec3 direction;  // per second, unit
        std::optional<float> facing;
    };
    const float pi = 3.14159265f;
    const Case cases[] = {
        {"W goes away from the camera", {KeyCode::KeyW}, 0.0f, {0.0f, 0.0f, -1.0f}, 2.0f * pi},
        {"D goes right", {KeyCode::KeyD}, 0.0f, {1.0f, 0.0f, 0.0f}, 0.5f * pi + pi},
        {"W and D, normalised", {KeyCode::KeyW, KeyCode::KeyD}, 0.0f, glm::normalize(glm::vec3(1.0f, 0.0f, -1.0f)), std::nullopt},
        {"W and S cancel", {KeyCode::KeyW, KeyCode::KeyS}, 0.0f, {0.0f, 0.0f, 0.0f}, std::nullopt},
        {"W with the camera turned a quarter", {KeyCode::KeyW}, 0.5f * pi, {-1.0f, 0.0f, 0.0f}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.enter_and_land();
        room.res<CameraOrbit>().yaw = c.camera_yaw;
        room.res<PlayerFacing>().yaw = 0.25f;
        const glm::vec3 start = room.player_transform().translation;
        for (KeyCode k : c.keys) room.press(k);
        room.frames(4);
        const glm::vec3 moved = room.player_transform().translation - start;
        expect_near(glm::vec3(moved.x, 0.0f, moved.z), c.direction * 5.0f * 4.0f * DT, 1e-4f);
        if (c.facing) {
            EXPECT_NEAR(room.res<PlayerFacing>().yaw, *c.facing, 1e-5f);
        }
        if (c.direction == glm::vec3(0.0f)) {
            EXPECT_EQ(room.res<PlayerFacing>().yaw, 0.25f);
        }
        // Grounded: the root rides half a unit above the terrain under it.
        const glm::vec3 p = room.player_transform().translation;
        EXPECT_NEAR(p.y, terrain_height(p.x, p.z) + 0.5f, 1e-4f);
    }
}

TEST(Movement, HopStrengthFollowsTheCharge) {
    struct Case {
        int held_frames;
        bool hops;
        float up;       // leaving the ground
        float forward;  // along the camera's forward
    };
    const Case cases[] = {
        {1, true, 3.0f + 7.0f * (DT / 1.5f), 2.0f + 6.0f * (DT / 1.5f)},
        {6, true, 3.0f + 7.0f * 0.5f, 2.0f + 6.0f * 0.5f},
        {12, true, 10.0f, 8.0f},  // exactly 1.5 s: full strength
        {13, false, 0.0f, 0.0f},  // held too long: cancelled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held_frames);
        Room room;
        room.enter_and_land();
        room.press(KeyCode::Space);
        room.frames(c.held_frames);
        if (c.hops) {
            EXPECT_TRUE(room.hop().charging);
            EXPECT_EQ(room.with<HopMeterRoot>().size(), 1u);
        }
        room.release(KeyCode::Space);
        room.frames(1);
        EXPECT_FALSE(room.hop().charging);
        if (c.hops) {
            // Gravity has had this frame too.
            EXPECT_NEAR(room.vertical(), c.up - 20.0f * DT, 1e-4f);
            expect_near(room.horizontal(), {0.0f, 0.0f, -c.forward}, 1e-4f);
            // The hop lands again.
            room.frames(20);
            EXPECT_EQ(room.vertical(), 0.0f);
            EXPECT_EQ(room.horizontal(), glm::vec3(0.0f));
        } else {
            EXPECT_TRUE(room.hop().cancelled);
            EXPECT_EQ(room.vertical(), 0.0f);
            // A press during the fade does nothing; the meter is gone after it.
            room.press(KeyCode::Space);
            room.frames(1);
            EXPECT_FALSE(room.hop().charging);
            room.release(KeyCode::Space);
            room.frames(5);
            EXPECT_FALSE(room.hop().cancelled);
            EXPECT_TRUE(room.with<HopMeterRoot>().empty());
        }
    }
}

TEST(Movement, AChargeReleasedWhileTheChatIsOpenEnds) {
    Room room;
    room.enter_and_land();
    room.press(KeyCode::Space);
    room.frames(3);
    ASSERT_TRUE(room.hop().charging);
    room.app.insert_resource(ChatInputActive{true});
    room.release(KeyCode::Space);
    room.frames(1);
    room.res<ChatInputActive>().active = false;
    room.frames(3);
    EXPECT_FALSE(room.hop().charging);
    EXPECT_EQ(room.vertical(), 0.0f) << "a release nobody saw launches nothing";
    EXPECT_TRUE(room.with<HopMeterRoot>().empty());
    // The next press charges afresh.
    room.press(KeyCode::Space);
    room.frames(1);
    EXPECT_TRUE(room.hop().charging);
    EXPECT_EQ(room.hop().charge_time, DT);
}

namespace {

// The three gates of the room's input, each closed the way its owner closes it.
struct Gate {
    const char* name;
    std::function<void(App&)> close;
};
const Gate INPUT_GATES[] = {
    {"chat", [](App& a) { a.insert_resource(ChatInputActive{true}); }},
    {"settings", [](App& a) { a.insert_resource(SettingsState{true}); }},
    {"pause menu", [](App& a) { a.insert_resource(PauseMenuOpen{true}); }},
};

}  // namespace

TEST(Movement, InputGatesStopWalkingAndTheNoclipToggle) {
    for (const Gate& g : INPUT_GATES) {
        SCOPED_TRACE(g.name);
        Room room;
        room.enter_and_land();
        g.close(room.app);
        const glm::vec3 start = room.player_transform().translation;
        room.press(KeyCode::KeyW);
        room.press(KeyCode::KeyV);
        room.frames(3);
        EXPECT_EQ(room.player_transform().translation, start);
        EXPECT_FALSE(room.res<NoclipMode>().enabled);
    }
}

TEST(Movement, NoclipFliesAndStopsAHop) {
    Room room;
    room.enter_and_land();
    room.press(KeyCode::Space);
    room.release(KeyCode::Space);
    room.frames(1);
    ASSERT_GT(room.vertical(), 0.0f);
    room.press(KeyCode::KeyV);
    room.frames(1);
    ASSERT_TRUE(room.res<NoclipMode>().enabled);
    EXPECT_EQ(room.vertical(), 0.0f);
    const glm::vec3 start = room.player_transform().translation;
    room.press(KeyCode::Space);
    room.press(KeyCode::KeyW);
    room.frames(2);
    expect_near(room.player_transform().translation - start,
                glm::normalize(glm::vec3(0.0f, 1.0f, -1.0f)) * 5.0f * 2.0f * DT, 1e-4f);
}

TEST(Movement, PlatformsCountOnlyWithinTheirBand) {
    ClimbableTree tree{{glm::vec4(0.0f, 10.0f, 0.0f, 2.0f)}};
    const std::vector<const ClimbableTree*> trees{&tree};
    const float terrain = terrain_height(0.0f, 0.0f) + 0.5f;
    struct Case {
        const char* name;
        glm::vec3 position;
        float expected;
        std::optional<float> fallen_from = std::nullopt;  // the root's height before this frame's fall
    };
    const Case cases[] = {
        {"standing on it", {0.0f, 10.5f, 0.0f}, 10.5f},
        {"0.4 above", {1.0f, 10.9f, 0.0f}, 10.5f},
        {"0.5 above is too high", {0.0f, 11.0f, 0.0f}, terrain},
        {"1.2 below is too low", {0.0f, 9.3f, 0.0f}, terrain},
        {"outside its circle", {2.1f, 10.5f, 0.0f}, terrain_height(2.1f, 0.0f) + 0.5f},
        {"fell from on it past its band in one long frame", {0.0f, 8.0f, 0.0f}, 10.5f, 10.5f},
        {"fell from above it past its band", {0.0f, 8.0f, 0.0f}, 10.5f, 12.0f},
        {"fell from below its band", {0.0f, 8.0f, 0.0f}, terrain, 9.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ground_height(c.position, trees, true, c.fallen_from.value_or(c.position.y)), c.expected, 1e-5f);
    }
    EXPECT_NEAR(ground_height({0.0f, 10.5f, 0.0f}, trees, false), terrain, 1e-5f);
}

// ---------------------------------------------------------------- the orbit camera

TEST(OrbitCamera, DragTurnsAndClampsThePitch) {
    struct Case {
        const char* name;
        glm::vec2 motion;
        bool held;
        float yaw;
        float pitch;
    };
    const Case cases[] = {
        {"100 to the right", {100.0f, 0.0f}, true, -0.3f, 0.5f},
        {"far down", {0.0f, 10000.0f}, true, 0.0f, 1.5207964f},
        {"far up", {0.0f, -10000.0f}, true, 0.0f, -1.4f},
        {"without the button", {100.0f, 100.0f}, false, 0.0f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.enter_and_land();
        if (c.held)
            room.res<engine::Events<engine::MouseButtonInput>>().send(
                {engine::MouseButton::Right, engine::ButtonState::Pressed, room.window_entity});
        room.res<engine::Events<engine::MouseMotion>>().send({c.motion});
        room.frames(1);
        EXPECT_NEAR(room.res<CameraOrbit>().yaw, c.yaw, 1e-6f);
        EXPECT_EQ(room.res<CameraOrbit>().pitch, c.pitch);
        EXPECT_EQ(room.res<CameraOrbitActive>().active, c.held);
        const engine::CursorOptions cursor = room.world().get<engine::Window>(room.window_entity)->cursor;
        EXPECT_EQ(cursor.visible, !c.held);
        EXPECT_EQ(cursor.grab_mode, c.held ? engine::CursorGrabMode::Locked : engine::CursorGrabMode::None);
    }
}

TEST(OrbitCamera, FollowsBehindAndKeepsAboveTheGround) {
    Room room;
    room.enter_and_land();
    const glm::vec3 p = room.player_transform().translation;
    const engine::Transform camera = *room.world().get<engine::Transform>(room.with<engine::Camera3d>().at(0));
    expect_near(camera.translation, {p.x, p.y + 8.0f * std::sin(0.5f) + 1.5f, p.z + 8.0f * std::cos(0.5f)}, 1e-4f);
    expect_near(camera.forward(), glm::normalize(glm::vec3(p.x, p.y + 0.5f, p.z) - camera.translation), 1e-5f);

    room.res<CameraOrbit>().pitch = -1.4f;
    room.frames(1);
    const glm::vec3 low = room.world().get<engine::Transform>(room.with<engine::Camera3d>().at(0))->translation;
    EXPECT_NEAR(low.y, terrain_height(low.x, low.z) + 0.05f, 1e-4f);

    // The chat opening mid-drag stops the orbit at once.
    room.res<engine::Events<engine::MouseButtonInput>>().send(
        {engine::MouseButton::Right, engine::ButtonState::Pressed, room.window_entity});
    room.frames(1);
    ASSERT_TRUE(room.res<CameraOrbitActive>().active);
    room.app.insert_resource(ChatInputActive{true});
    room.res<engine::Events<engine::MouseMotion>>().send({glm::vec2(50.0f, 0.0f)});
    room.frames(1);
    EXPECT_FALSE(room.res<CameraOrbitActive>().active);
    EXPECT_EQ(room.res<CameraOrbit>().yaw, 0.0f);
}

// ---------------------------------------------------------------- vegetation

TEST(Vegetation, EveryPieceHasAnOutlineShellAndOnlyTheFoliageSways) {
    Room room;
    room.go(AppState::InGame);
    std::size_t pieces = 0, foliage = 0, rungs = 0;
    for (const DecorationRecord& d : scatter_clusters()) {
        const std::size_t spheres = decoration_shape(d).spheres.size();
        pieces += 1 + spheres;
        foliage += spheres;
    }
    for (const BigTreeRecord& t : big_tree_list()) {
        const BigTreeLayout layout = big_tree_layout(t);
        pieces += layout.segments.size() + layout.leaves.size();
        foliage += layout.leaves.size();
        rungs += layout.rungs.size();
    }
    ASSERT_EQ(room.with<CelOutline>().size(), pieces);
    EXPECT_EQ(room.with<TreeSway>().size(), foliage);
    EXPECT_EQ(room.with<ClimbableTree>().size(), 32u);
    EXPECT_EQ(room.with<LadderRung>().size(), rungs);

    // Each shell: the dark material seen from inside, its piece's mesh at its piece's place,
    // a little larger, casting the shadow its piece does not cast.
    using Place = std::tuple<engine::AssetId, float, float, float>;
    std::map<Place, std::pair<Entity, glm::vec3>> pieces_at;
    for (Entity e : room.with<engine::Mesh3d>()) {
        if (room.world().has<CelOutline>(e) || !room.world().has<engine::StateScoped<AppState>>(e)) continue;
        glm::vec3 at = room.world().get<engine::Transform>(e)->translation;
        if (const TreeSway* sway = room.world().get<TreeSway>(e)) at = {sway->base_x, at.y, sway->base_z};
        pieces_at[{room.world().get<engine::Mesh3d>(e)->mesh.id(), at.x, at.y, at.z}] = {
            e, room.world().get<engine::Transform>(e)->scale};
    }
    const auto& materials = room.res<engine::Assets<engine::StandardMaterial>>();
    std::map<Entity, glm::vec3> shells;
    for (Entity e : room.with<CelOutline>()) {
        const engine::Transform& t = *room.world().get<engine::Transform>(e);
        const engine::StandardMaterial* m = materials.get(room.world().get<engine::MeshMaterial3d>(e)->material);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->cull_mode, std::optional<engine::Face>(engine::Face::Front));
        EXPECT_EQ(m->base_color, engine::Color::srgba(0.05f, 0.05f, 0.05f, 1.0f));
        EXPECT_FALSE(room.world().has<engine::NotShadowCaster>(e));
        EXPECT_FALSE(room.world().has<TreeSway>(e));
        const auto piece =
            pieces_at.find({room.world().get<engine::Mesh3d>(e)->mesh.id(), t.translation.x, t.translation.y, t.translation.z});
        ASSERT_NE(piece, pieces_at.end()) << "a shell with no piece inside";
        EXPECT_TRUE(room.world().has<engine::NotShadowCaster>(piece->second.first)) << "the shell casts its shadow";
        const float growth = t.scale.x / piece->second.second.x;
        EXPECT_TRUE(std::abs(growth - OUTLINE_GROWTH_SPHERE) < 1e-5f || std::abs(growth - OUTLINE_GROWTH_SOLID) < 1e-5f)
            << growth;
        shells[e] = t.translation;
    }

    room.frames(3);
    const float t = room.res<engine::Time>().elapsed_seconds();
    for (Entity e : room.with<TreeSway>()) {
        const TreeSway& sway = *room.world().get<TreeSway>(e);
        const glm::vec3 at = room.world().get<engine::Transform>(e)->translation;
        ASSERT_NEAR(at.x, 0.06f * std::sin(0.7f * t + sway.phase) + sway.base_x, 1e-5f);
        ASSERT_NEAR(at.z, 0.05f * std::sin((sway.phase + 0.5f * t) + 1.2f) + sway.base_z, 1e-5f);
    }
    for (const auto& [e, at] : shells) ASSERT_EQ(room.world().get<engine::Transform>(e)->translation, at);
}

TEST(Vegetation, TheShortestTurnFromUp) {
    struct Case {
        const char* name;
        glm::vec3 to;
        glm::quat expected;  // w, x, y, z
    };
    const float h = std::sqrt(0.5f);
    const Case cases[] = {
        {"up: none", {0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}},
        {"down: a half turn about -z", {0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, -1.0f}},
        {"toward +x: a quarter turn about -z", {1.0f, 0.0f, 0.0f}, {h, 0.0f, 0.0f, -h}},
        {"toward +z: a quarter turn about +x", {0.0f, 0.0f, 1.0f}, {h, h, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const glm::quat q = rotation_from_up(c.to);
        EXPECT_NEAR(std::abs(glm::dot(q, c.expected)), 1.0f, 1e-6f);
        expect_near(q * glm::vec3(0.0f, 1.0f, 0.0f), c.to);
    }
}

// ---------------------------------------------------------------- climbing

namespace {

// The first big tree of the list, with the avatar standing 4 units in front of it (the camera
// behind the avatar looks along -z) and the cursor on the middle of its trunk.
struct TreeInView {
    Entity tree;
    ClimbableTree data;
    glm::vec3 middle;
    glm::vec3 eye;
};

TreeInView point_at_first_tree(Room& room) {
    const BigTreeRecord first = big_tree_list().at(0);
    TreeInView view{};
    for (Entity e : room.with<ClimbableTree>()) {
        const ClimbableTree& tree = *room.world().get<ClimbableTree>(e);
        if (tree.trunk_base.x == first.x && tree.trunk_base.z == first.z) {
            view.tree = e;
            view.data = tree;
        }
    }
    const float z = first.z + 4.0f;
    room.player_transform().translation = {first.x, terrain_height(first.x, z) + 0.5f, z};
    room.frames(2);
    view.middle = (view.data.trunk_base + view.data.trunk_top) * 0.5f;
    const Entity camera = room.with<engine::Camera3d>().at(0);
    const engine::GlobalTransform& at = *room.world().get<engine::GlobalTransform>(camera);
    view.eye = at.translation();
    const std::optional<glm::vec2> cursor =
        engine::world_to_viewport(*room.world().get<engine::Camera>(camera), at, view.middle);
    EXPECT_TRUE(cursor.has_value());
    room.cursor_at(cursor);
    room.frames(1);
    return view;
}

// The platform nearest the point one unit beyond the trunk top on the ladder side.
glm::vec4 landing_platform(const ClimbableTree& tree) {
    const glm::vec2 reference(tree.trunk_top.x + tree.ladder_direction.x, tree.trunk_top.z + tree.ladder_direction.z);
    glm::vec4 best = tree.platforms.at(0);
    for (const glm::vec4& p : tree.platforms)
        if (glm::distance(glm::vec2(p.x, p.z), reference) < glm::distance(glm::vec2(best.x, best.z), reference)) best = p;
    return best;
}

}  // namespace

TEST(Climbing, AClickOnAHoveredTreeClimbsTheLadderToThePlatformNearestIt) {
    Room room;
    room.enter_and_land();
    const TreeInView view = point_at_first_tree(room);
    ASSERT_EQ(room.res<HoveredTree>().entity, std::optional<Entity>(view.tree));

    // The hovered tree's ladder grows by half; the other ladders keep their size.
    room.frames(6);
    for (Entity e : room.with<LadderRung>()) {
        const LadderRung& rung = *room.world().get<LadderRung>(e);
        const glm::vec3 scale = room.world().get<engine::Transform>(e)->scale;
        if (rung.tree == view.tree)
            EXPECT_NEAR(scale.y, rung.base_scale.y * RUNG_HOVER_GROWTH, rung.base_scale.y * 0.01f);
        else
            EXPECT_EQ(scale, rung.base_scale);
    }

    // Half-second frames: a third of the climb each, the first in the frame of the click.
    room.step(std::chrono::milliseconds(500));
    room.mouse(engine::MouseButton::Left, engine::ButtonState::Pressed);
    for (const float p : {1.0f / 3.0f, 2.0f / 3.0f}) {
        SCOPED_TRACE(p);
        room.frames(1);
        room.mouse(engine::MouseButton::Left, engine::ButtonState::Released);
        const ClimbState& climb = room.res<ClimbState>();
        ASSERT_TRUE(climb.climbing);
        EXPECT_EQ(climb.tree, std::optional<Entity>(view.tree));
        EXPECT_NEAR(climb.progress, p, 1e-6f);
        const ClimbableTree& t = view.data;
        const float out = t.base_radius + (t.top_radius - t.base_radius) * p + 0.25f;
        expect_near(room.player_transform().translation,
                    t.trunk_base * (1.0f - p) + t.trunk_top * p + t.ladder_direction * out + glm::vec3(0.0f, 0.5f, 0.0f),
                    1e-4f);
        EXPECT_EQ(room.vertical(), 0.0f);
        if (p > 0.5f) {
            EXPECT_FALSE(room.res<HoveredTree>().entity.has_value()) << "no hover while climbing";
        }
    }
    room.frames(1);
    EXPECT_FALSE(room.res<ClimbState>().climbing);
    EXPECT_FALSE(room.res<ClimbState>().tree.has_value());
    const glm::vec4 platform = landing_platform(view.data);
    expect_near(room.player_transform().translation, {platform.x, platform.y + 0.5f, platform.z});

    // The platform is ground: the avatar stands on it, even at two frames a second.
    room.frames(4);
    expect_near(room.player_transform().translation, {platform.x, platform.y + 0.5f, platform.z});
}

TEST(Climbing, TheNearerOfAHoveredFlowerAndTrunkTakesTheClick) {
    struct Case {
        const char* name;
        float flower_beyond_trunk;  // along the cursor's ray
        bool climbs;
    };
    const Case cases[] = {
        {"a flower in front of the trunk is picked", -1.5f, false},
        {"a flower hidden behind the trunk leaves the click to the trunk", 1.5f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.app.insert_resource(ChatInputActive{});
        room.app.add_plugins(engine::GuiPlugin{}, InventoryPlugin{});  // the flower click; its window wants the GUI
        room.enter_and_land();
        const TreeInView view = point_at_first_tree(room);
        const glm::vec3 toward = view.middle - view.eye;
        const glm::vec3 at = view.eye + glm::normalize(toward) * (glm::length(toward) + c.flower_beyond_trunk);
        Entity flower = room.world().spawn();
        room.world().insert(flower, engine::Transform::from_translation(at));
        room.world().insert(flower, FlowerPickup{7, 0});
        room.frames(2);
        ASSERT_EQ(room.res<HoveredFlower>().entity, std::optional<Entity>(flower));
        ASSERT_EQ(room.res<HoveredTree>().entity, std::optional<Entity>(view.tree));

        room.mouse(engine::MouseButton::Left, engine::ButtonState::Pressed);
        room.frames(1);
        EXPECT_EQ(room.res<ClimbState>().climbing, c.climbs);
        const auto& pickup = room.res<PendingPickup>().pickup;
        EXPECT_EQ(pickup.has_value(), !c.climbs);
        if (pickup) {
            EXPECT_EQ(pickup->flower_id, 7u);
        }
    }
}

TEST(Climbing, GatesNoclipAndAVanishingTree) {
    for (const Gate& g : INPUT_GATES) {
        SCOPED_TRACE(g.name);
        Room room;
        room.enter_and_land();
        point_at_first_tree(room);
        g.close(room.app);
        room.mouse(engine::MouseButton::Left, engine::ButtonState::Pressed);
        room.frames(1);
        EXPECT_FALSE(room.res<ClimbState>().climbing);
    }

    Room room;
    room.enter_and_land();
    const TreeInView view = point_at_first_tree(room);
    room.mouse(engine::MouseButton::Left, engine::ButtonState::Pressed);
    room.frames(2);
    ASSERT_TRUE(room.res<ClimbState>().climbing);
    // Noclip holds the avatar on the ladder, walking and gravity standing aside too.
    room.res<NoclipMode>().enabled = true;
    const glm::vec3 held = room.player_transform().translation;
    const float progress = room.res<ClimbState>().progress;
    room.frames(3);
    EXPECT_EQ(room.player_transform().translation, held);
    EXPECT_EQ(room.res<ClimbState>().progress, progress);
    room.res<NoclipMode>().enabled = false;
    room.frames(1);
    EXPECT_GT(room.res<ClimbState>().progress, progress);
    // The tree goes: the climb ends where the avatar is.
    room.world().despawn(view.tree);
    room.frames(1);
    EXPECT_FALSE(room.res<ClimbState>().climbing);
    EXPECT_FALSE(room.res<ClimbState>().tree.has_value());
}

TEST(Climbing, TheHoverEndsWhenTheCursorLeavesOrTheCameraTurns) {
    Room room;
    room.enter_and_land();
    const TreeInView view = point_at_first_tree(room);
    const std::optional<glm::vec2> on_trunk = room.world().get<engine::Window>(room.window_entity)->cursor_position();
    ASSERT_EQ(room.res<HoveredTree>().entity, std::optional<Entity>(view.tree));
    room.cursor_at(std::nullopt);
    room.frames(1);
    EXPECT_FALSE(room.res<HoveredTree>().entity.has_value());
    room.cursor_at(on_trunk);
    room.frames(1);
    EXPECT_EQ(room.res<HoveredTree>().entity, std::optional<Entity>(view.tree));
    room.mouse(engine::MouseButton::Right, engine::ButtonState::Pressed);
    room.frames(1);
    EXPECT_FALSE(room.res<HoveredTree>().entity.has_value());

    // The lit ladder shrinks back and then rests: a rung at rest is not written, or the renderer
    // would take it for a moving shadow caster every frame.
    room.frames(12);
    const auto& globals = *room.world().find_storage<engine::GlobalTransform>();
    std::map<Entity, engine::Tick> written;
    for (Entity e : room.with<LadderRung>()) {
        EXPECT_EQ(room.world().get<engine::Transform>(e)->scale, room.world().get<LadderRung>(e)->base_scale);
        written[e] = globals.changed_tick(e.index);
    }
    room.frames(2);
    for (const auto& [e, tick] : written) ASSERT_EQ(globals.changed_tick(e.index), tick);
}

// ---------------------------------------------------------------- water

namespace {

// Counts the splashes sent since the previous call.
struct SplashCount {
    std::uint64_t cursor = 0;
    int operator()(Room& room) {
        int n = 0;
        room.res<engine::Events<UiSound>>().read_from(cursor, [&](UiSound s) { n += s == UiSound::Splash; });
        return n;
    }
};

engine::Visibility overlay(Room& room) { return *room.world().get<engine::Visibility>(room.with<WaterOverlay>().at(0)); }

}  // namespace

TEST(Water, WadingIntoAPondSplashesOnceAndTintsTheViewUntilTheAvatarLeaves) {
    Room room;
    room.enter_and_land();
    const WaterBody pond = room.res<WaterBodies>().bodies.at(4);
    const float z = pond.z + pond.radius + 1.0f;
    room.player_transform().translation = {pond.x, terrain_height(pond.x, z) + 0.5f, z};
    room.frames(1);
    SplashCount splashes;
    splashes(room);
    ASSERT_FALSE(room.res<InWater>().value);

    auto walk_until_wet = [&](KeyCode key, bool wet) {
        room.press(key);
        for (int i = 0; i < 40 && room.res<InWater>().value != wet; ++i) room.frames(1);
        ASSERT_EQ(room.res<InWater>().value, wet);
    };
    walk_until_wet(KeyCode::KeyW, true);  // toward -z, into the pond
    EXPECT_EQ(splashes(room), 1);
    room.frames(1);
    EXPECT_EQ(overlay(room), engine::Visibility::Visible);

    // Wading on writes nothing and splashes no more.
    const auto written = room.world().resource_box<InWater>()->changed;
    room.frames(3);
    ASSERT_TRUE(room.res<InWater>().value);
    EXPECT_EQ(room.world().resource_box<InWater>()->changed, written);
    EXPECT_EQ(splashes(room), 0);

    room.release(KeyCode::KeyW);
    walk_until_wet(KeyCode::KeyS, false);  // back out
    room.frames(1);
    EXPECT_EQ(overlay(room), engine::Visibility::Hidden);
    EXPECT_EQ(splashes(room), 0) << "leaving makes no sound";

    room.release(KeyCode::KeyS);
    walk_until_wet(KeyCode::KeyW, true);
    EXPECT_EQ(splashes(room), 1) << "one splash per entry";
}

TEST(Water, TheRimAndTheSurfaceCountAsWater) {
    Room room;
    room.enter_and_land();
    room.res<NoclipMode>().enabled = true;  // holds the avatar where it is put
    const WaterBody pond = room.res<WaterBodies>().bodies.at(4);
    // The highest root whose feet are at or below the surface.
    float at_surface = pond.level + 0.5f;
    while (at_surface - 0.5f > pond.level) at_surface = std::nextafter(at_surface, -INFINITY);
    const float above = std::nextafter(at_surface, INFINITY);
    ASSERT_GT(above - 0.5f, pond.level);
    struct Case {
        const char* name;
        float x;
        float y;
        bool wet;
    };
    const Case cases[] = {
        {"on the rim with the feet at the surface", pond.x + pond.radius, at_surface, true},
        {"on the rim a float step above", pond.x + pond.radius, above, false},
        {"just beyond the rim", pond.x + pond.radius + 0.001f, at_surface, false},
        {"in the middle, under water", pond.x, pond.level - 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        room.player_transform().translation = {c.x, c.y, pond.z};
        room.frames(1);
        EXPECT_EQ(room.res<InWater>().value, c.wet);
    }
}

TEST(Water, ComingBackAfterLeavingTheRoomWetPlaysNoSplash) {
    Room room;
    room.enter_and_land();
    room.res<NoclipMode>().enabled = true;
    const WaterBody pond = room.res<WaterBodies>().bodies.at(0);
    room.player_transform().translation = {pond.x, pond.level - 1.0f, pond.z};
    SplashCount splashes;
    splashes(room);
    room.frames(1);
    ASSERT_TRUE(room.res<InWater>().value);
    EXPECT_EQ(splashes(room), 1);

    room.go(AppState::HomeScreen);
    EXPECT_TRUE(room.res<InWater>().value) << "kept until the next visit looks";
    room.go(AppState::InGame);
    room.frames(1);
    EXPECT_FALSE(room.res<InWater>().value);
    EXPECT_EQ(splashes(room), 0);
    EXPECT_EQ(overlay(room), engine::Visibility::Hidden);
}

// ---------------------------------------------------------------- the avatar

TEST(Avatar, TintsByTheLowTwoBits) {
    const std::pair<std::uint8_t, std::size_t> cases[] = {{0, 0}, {5, 1}, {6, 2}, {255, 3}};
    for (auto [index, tint] : cases) EXPECT_EQ(avatar_tint(index), AVATAR_TINTS[tint]) << int(index);
    EXPECT_EQ(AVATAR_TINTS[0], engine::Color::srgba(1.0f, 0.702f, 0.776f, 1.0f));
}

TEST(Avatar, TheHatAnchorCancelsTheModelTransform) {
    engine::World world;
    engine::CommandQueue queue;
    engine::Assets<engine::Mesh> meshes;
    engine::Assets<engine::StandardMaterial> materials;
    const Entity root = world.spawn();
    engine::ChildBuilder children(world, queue, root);
    spawn_quibbit_model(children, engine::Handle<engine::Scene>{}, AVATAR_TINTS[1], std::nullopt, meshes, materials);
    queue.apply(world);
    const auto models = world.find_storage<QuibbitSceneChild>()->entities();
    const auto anchors = world.find_storage<HatAnchor>()->entities();
    ASSERT_EQ(models.size(), 1u);
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(world.get<engine::Parent>(models[0])->entity, root);
    EXPECT_EQ(world.get<engine::Parent>(anchors[0])->entity, models[0]);
    EXPECT_EQ(world.get<QuibbitTintColor>(models[0])->color, AVATAR_TINTS[1]);
    const glm::mat4 combined =
        world.get<engine::Transform>(models[0])->compute_matrix() * world.get<engine::Transform>(anchors[0])->compute_matrix();
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) EXPECT_NEAR(combined[col][row], col == row ? 1.0f : 0.0f, 1e-5f);
}

TEST(Avatar, TheBuiltInModelLoadsAndItsBrightPartsAreTintedOnce) {
    Room room;
    room.res<AppConfig>().avatar_index = 3;
    room.go(AppState::InGame);
    test_support::poll_until(test_support::PATIENCE, [&] {
        if (!room.with<QuibbitColorized>().empty()) return true;
        room.frames(1);
        return false;
    });
    ASSERT_EQ(room.with<QuibbitColorized>().size(), 1u) << "rabbit.glb#Scene0 did not load";
    room.frames(1);
    const auto& store = room.res<engine::Assets<engine::StandardMaterial>>();
    const engine::Scene* scene = room.res<engine::Assets<engine::Scene>>().get(room.res<QuibbitModelAssets>().scene);
    ASSERT_NE(scene, nullptr);
    std::set<engine::AssetId> originals;
    for (const auto& node : scene->nodes)
        for (const auto& primitive : node.primitives) originals.insert(primitive.material.id());
    int tinted = 0, kept = 0;
    for (Entity e : room.world().descendants(room.player())) {
        const auto* reference = room.world().get<engine::MeshMaterial3d>(e);
        if (!reference) continue;
        const engine::StandardMaterial* material = store.get(reference->material);
        ASSERT_NE(material, nullptr);
        if (originals.contains(reference->material.id())) {
            const glm::vec4 c = material->base_color.to_srgba();
            EXPECT_LE((c.r + c.g + c.b) / 3.0f, 0.3f) << "only the dark details keep the shared material";
            ++kept;
        } else {
            EXPECT_EQ(material->base_color, AVATAR_TINTS[3]);
            ++tinted;
        }
    }
    EXPECT_GT(tinted, 0);
    EXPECT_GT(kept, 0);
    // The shared originals stay white for the next avatar.
    for (engine::AssetId id : originals) {
        const glm::vec4 c = store.get(id)->base_color.to_srgba();
        EXPECT_NE(engine::Color::srgba(c.r, c.g, c.b, c.a), AVATAR_TINTS[3]);
    }
}

TEST(Avatar, PosesForAirWalkAndIdle) {
    const float t = 0.3f;
    struct Case {
        const char* name;
        float vertical;
        glm::vec3 horizontal;
        bool walking;
        float y;
        glm::quat rotation;  // w, x, y, z
        float side_scale;
    };
    const glm::quat base(0.5f, -0.5f, -0.5f, -0.5f);
    const float b = std::abs(std::sin(12.0f * t));
    const glm::quat walk_turn = glm::angleAxis(0.12f * std::sin(6.0f * t), glm::vec3(0.0f, 1.0f, 0.0f)) * base;
    const glm::quat air(0.5360592f, -0.5360592f, -0.4611296f, -0.4611296f);
    const Case cases[] = {
        {"rising", 0.6f, glm::vec3(0.0f), false, -0.5f, air, 0.003f},
        {"pushed sideways", 0.0f, {0.4f, 0.0f, 0.4f}, true, -0.5f, air, 0.003f},
        {"exactly 0.5 up is not airborne", 0.5f, glm::vec3(0.0f), false, -0.5f + 0.008f * std::sin(2.0f * t), base,
         0.003f * (1.0f + 0.015f * std::sin(2.0f * t))},
        {"walking", 0.0f, glm::vec3(0.0f), true, -0.5f + 0.06f * b, walk_turn, 0.003f * (1.0f - 0.08f * b)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const engine::Transform pose = quibbit_pose(c.vertical, c.horizontal, c.walking, t);
        EXPECT_NEAR(pose.translation.y, c.y, 1e-6f);
        EXPECT_EQ(pose.translation.x, 0.0f);
        EXPECT_NEAR(std::abs(glm::dot(pose.rotation, c.rotation)), 1.0f, 1e-6f);
        expect_near(pose.scale, {0.003f, c.side_scale, 0.003f}, 1e-9f);
    }
    // The base rotation stands the Z-up model upright facing −z.
    expect_near(base * glm::vec3(0.0f, 0.0f, 1.0f), {0.0f, 1.0f, 0.0f});
    expect_near(base * glm::vec3(-1.0f, 0.0f, 0.0f), {0.0f, 0.0f, -1.0f});
}

// ---------------------------------------------------------------- render scale

TEST(RenderScale, TargetFollowsModeAndResolution) {
    Room room(QualityPreset::Medium, AppWindowMode::Fullscreen, {1280, 720});
    auto changed = [&] { return room.world().resource_box<RenderScaleTarget>()->changed; };
    const RenderScaleTarget& target = room.res<RenderScaleTarget>();
    ASSERT_TRUE(target.image.has_value());
    EXPECT_EQ(target.width, 1280u);
    EXPECT_EQ(target.height, 720u);
    const engine::Image* image = room.res<engine::Assets<engine::Image>>().get(*target.image);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 1280u);
    EXPECT_TRUE(std::all_of(image->data.begin(), image->data.end(), [](std::uint8_t v) { return v == 0; }));
    const auto first_id = target.image->id();

    struct Step {
        const char* name;
        AppWindowMode mode;
        AppResolution resolution;
        bool marked;
        std::uint32_t width;  // 0: no image
        bool same_image;
    };
    const Step steps[] = {
        {"borderless at the same size keeps the image", AppWindowMode::BorderlessFullscreen, {1280, 720}, false, 1280, true},
        {"a new size makes a new image", AppWindowMode::Fullscreen, {1920, 1080}, true, 1920, false},
        {"windowed drops it", AppWindowMode::Windowed, {1920, 1080}, true, 0, false},
        {"windowed again still marks", AppWindowMode::Windowed, {1920, 1080}, true, 0, false},
        {"a zero size gives a one-pixel image", AppWindowMode::Fullscreen, {0, 0}, true, 0, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const auto before = changed();
        room.res<AppWindowMode>() = s.mode;
        room.res<AppResolution>() = s.resolution;
        room.world().resource_box<AppWindowMode>()->changed = room.world().increment_change_tick();
        room.frames(1);
        EXPECT_EQ(changed() != before, s.marked);
        const RenderScaleTarget& t = room.res<RenderScaleTarget>();
        EXPECT_EQ(t.width, s.width);
        if (s.mode == AppWindowMode::Windowed) {
            EXPECT_FALSE(t.image.has_value());
        } else {
            ASSERT_TRUE(t.image.has_value());
            EXPECT_EQ(t.image->id() == first_id, s.same_image);
            const engine::Image* img = room.res<engine::Assets<engine::Image>>().get(*t.image);
            ASSERT_NE(img, nullptr);
            EXPECT_GE(img->width, 1u);
            EXPECT_GE(img->height, 1u);
        }
    }
}

TEST(RenderScale, TheRoomFollowsTheTarget) {
    Room room(QualityPreset::Medium, AppWindowMode::Fullscreen, {1280, 720});
    room.enter_and_land();
    auto camera_image = [&] {
        return room.world().get<engine::Camera>(room.with<engine::Camera3d>().at(0))->target.image.id();
    };
    auto sprite_image = [&] { return room.world().get<engine::Sprite>(room.with<BlitSprite>().at(0))->image.id(); };
    ASSERT_EQ(room.with<BlitCamera>().size(), 1u);
    ASSERT_EQ(room.with<BlitSprite>().size(), 1u);
    EXPECT_EQ(camera_image(), room.res<RenderScaleTarget>().image->id());
    EXPECT_EQ(*room.world().get<engine::Sprite>(room.with<BlitSprite>().at(0))->custom_size, glm::vec2(1280.0f, 720.0f));
    EXPECT_EQ(room.world().get<engine::Camera>(room.with<BlitCamera>().at(0))->order, 1);

    for (AppResolution size : {AppResolution{1920, 1080}, AppResolution{800, 600}}) {
        room.res<AppResolution>() = size;
        room.world().resource_box<AppResolution>()->changed = room.world().increment_change_tick();
        room.frames(2);
    }
    ASSERT_EQ(room.with<BlitCamera>().size(), 1u);
    ASSERT_EQ(room.with<BlitSprite>().size(), 1u);
    EXPECT_EQ(room.res<RenderScaleTarget>().width, 800u);
    EXPECT_EQ(camera_image(), room.res<RenderScaleTarget>().image->id());
    EXPECT_EQ(sprite_image(), room.res<RenderScaleTarget>().image->id());

    room.res<AppWindowMode>() = AppWindowMode::Windowed;
    room.world().resource_box<AppWindowMode>()->changed = room.world().increment_change_tick();
    room.frames(2);
    EXPECT_TRUE(room.with<BlitCamera>().empty());
    EXPECT_TRUE(room.with<BlitSprite>().empty());
    EXPECT_TRUE(room.world().get<engine::Camera>(room.with<engine::Camera3d>().at(0))->target.is_window());
}

// ---------------------------------------------------------------- the real client on a display

namespace {

#define REQUIRE_DISPLAY() \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test.sh starts one)"

class ClientRoom : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        root_ = fs::temp_directory_path() / ("pellwick-ingame-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "pellwick");
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }
    void write_config(const std::string& text) { std::ofstream(root_ / "pellwick" / "config.toml") << text; }
    fs::path root_;
};

// A pass with the window system's events taken in.
void step(App& app) {
    engine::pump_window_events(app.world());
    app.update();
}

void step_until(App& app, const std::function<bool()>& done) {
    test_support::poll_until(test_support::PATIENCE, [&] {
        if (done()) return true;
        step(app);
        return false;
    });
}

}  // namespace

TEST_F(ClientRoom, TheMeadowWithItsAvatarAndFlowersIsDrawn) {
    REQUIRE_DISPLAY();
    const char* quality_env = std::getenv("PELLWICK_MEADOW_QUALITY");
    const std::string quality = quality_env ? quality_env : "Medium";
    const bool bench = std::getenv("PELLWICK_MEADOW_BENCH") != nullptr;
    if (bench) {
        // The two steps on their own, before any GL context exists to draw the frame around them.
        Room room;
        auto time_ms = [](const std::function<void()>& f) {
            const auto start = std::chrono::steady_clock::now();
            f();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        const double enter_ms = time_ms([&] { room.go(AppState::InGame); });
        room.res<PendingFlowerState>().ids = std::vector<std::uint32_t>{};
        const double flowers_ms = time_ms([&] { room.frames(1); });
        std::printf("meadow without drawing: entering (setup_ingame, init_flower_assets, one frame) %.1f ms, "
                    "the frame that spawns 961 flowers %.1f ms\n",
                    enter_ms, flowers_ms);
    }
    struct Case {
        const char* mode;
        std::uint32_t width, height;  // the window's size in Windowed, the 3D image's otherwise
    };
    // Fullscreen draws a 640 × 360 image stretched over the whole screen.
    for (const Case& c : {Case{"Windowed", 1280, 720}, Case{"Fullscreen", 640, 360}}) {
        SCOPED_TRACE(c.mode);
        write_config("player_name = \"Tester\"\navatar_index = 1\nquality = \"" + quality + "\"\n[window]\nwidth = " +
                     std::to_string(c.width) + "\nheight = " + std::to_string(c.height) + "\nmode = \"" + c.mode + "\"\n");
        App app;
        assemble_client_app(app, Cli{});
        app.update();
        app.world().resource<engine::NextState<AppState>>()->set(AppState::InGame);
        const auto setup_start = std::chrono::steady_clock::now();
        app.update();
        const double setup_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setup_start).count();
        app.world().resource<PendingFlowerState>()->ids = std::vector<std::uint32_t>{};
        const auto spawn_start = std::chrono::steady_clock::now();
        app.update();
        const double spawn_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - spawn_start).count();
        ASSERT_EQ(app.world().find_storage<FlowerPickup>()->size(), 961u);
        // The model loads in the background; the avatar is tinted once it has.
        step_until(app, [&] {
            auto* done = app.world().find_storage<QuibbitColorized>();
            return done && done->size() == 1;
        });
        ASSERT_EQ(app.world().find_storage<QuibbitColorized>()->size(), 1u);
        // A fullscreen switch under the X server takes a few passes to reach the window's size.
        for (int i = 0; i < 10; ++i) step(app);
        const auto& window =
            *app.world().get<engine::Window>(app.world().find_storage<engine::PrimaryWindow>()->entities().front());
        const std::uint32_t w = window.resolution.physical_width(), h = window.resolution.physical_height();
        auto pixels = engine::read_window_pixels(app.world());
        ASSERT_TRUE(pixels.has_value());
        ASSERT_EQ(pixels->size(), std::size_t(w) * h * 4);
        if (std::string(c.mode) == "Fullscreen") {
            EXPECT_EQ(app.world().find_storage<BlitSprite>()->size(), 1u);
            EXPECT_GT(w, c.width) << "the screen is larger than the image";
        }
        if (const char* path = std::getenv("PELLWICK_MEADOW_SCREENSHOT"))
            engine::write_png(std::string(path) + "-" + c.mode + ".png", w, h, *pixels);
        // The lower half is meadow, not the menus' cream clear colour; the avatar stands in the
        // middle of the view in its Lavender tint, bluer than the grass and paths around it.
        std::size_t cleared = 0;
        for (std::uint32_t y = h / 2; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* p = &(*pixels)[(std::size_t(y) * w + x) * 4];
                cleared += p[0] == 255 && p[1] == 245 && p[2] == 240;
            }
        EXPECT_LT(cleared, std::size_t(w) * h / 100);
        std::size_t lavender = 0;
        const std::uint32_t box = h / 12;  // about the avatar's half width
        for (std::uint32_t y = h / 2 - box; y < h / 2 + 2 * box; ++y)
            for (std::uint32_t x = w / 2 - box; x < w / 2 + box; ++x) {
                const std::uint8_t* p = &(*pixels)[(std::size_t(y) * w + x) * 4];
                lavender += p[2] > p[1] + 20 && p[0] > p[1];
            }
        EXPECT_GT(lavender, std::size_t(box) * box / 4) << "no avatar in the middle of the view";

        if (std::string(c.mode) == "Windowed") {
            // Once the avatar has landed and the camera rests, only the breathing avatar is drawn
            // into the moving casters' map (the swaying foliage's shadows are cast by its still
            // outline shells), and the cached map is served as it is, frame after frame.
            constexpr std::uint32_t MOVING_CASTERS_OF_AN_AVATAR = 16;
            for (int i = 0; i < 3; ++i) {
                step(app);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            int drawn = 0;
            for (int i = 0; i < 3; ++i) {
                step(app);
                const auto& stats = *app.world().resource<engine::RenderStats>();
                if (stats.unchanged) continue;
                ++drawn;
                EXPECT_TRUE(stats.shadow_map_reused) << "frame " << i;
                EXPECT_GT(stats.moving_shadow_casters, 0u) << "frame " << i;
                EXPECT_LT(stats.moving_shadow_casters, MOVING_CASTERS_OF_AN_AVATAR) << "frame " << i;
            }
            EXPECT_GT(drawn, 0) << "the foliage sways: frames are drawn";
        }

        if (bench) {
            std::vector<double> frames;
            for (int i = 0; i < 40; ++i) {
                const auto start = std::chrono::steady_clock::now();
                step(app);
                frames.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            std::sort(frames.begin(), frames.end());
            const auto& stats = *app.world().resource<engine::RenderStats>();
            std::printf("meadow %s %u x %u: entering %.1f ms, flower spawn %.1f ms (both frames drawn), frame median "
                        "%.1f ms (p90 %.1f), %llu triangles (%llu in the shadow pass), %u draws, shadow map reused: %d\n",
                        c.mode, c.width, c.height, setup_ms, spawn_ms, frames[frames.size() / 2],
                        frames[frames.size() * 9 / 10], (unsigned long long)stats.triangles,
                        (unsigned long long)stats.shadow_triangles, stats.draw_calls, int(stats.shadow_map_reused));
        }
    }
}
