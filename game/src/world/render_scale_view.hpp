#pragma once

// The room's world on the client: the meadow built on entering a room, the flowers, the local
// player with its hop, the orbit camera, the avatar model and the 3D view's render-scale hookup.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "app_state.hpp"
#include "chat.hpp"
#include "config.hpp"
#include "engine/ecs.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "inventory.hpp"
#include "pause_menu.hpp"
#include "render_scale.hpp"
#include "settings.hpp"
#include "world_layout.hpp"

// ---- the local player ----

struct LocalPlayer {};

// Units per second, positive upward.
struct VerticalVelocity {
    float value = 0.0f;
};

// Units per second; carries a hop's forward push while airborne or charging.
struct HorizontalVelocity {
    glm::vec3 value{0.0f};
};

struct PendingHop {
    float strength = 0.0f;  // 0 to 1
    glm::vec3 direction{0.0f};
};

struct HopCharge {
    std::optional<PendingHop> pending_hop;  // released in the air: fires on the next grounded frame
    float charge_time = 0.0f;
    float cancel_fade = 0.0f;
    bool charging = false;
    bool cancelled = false;
};

// The local avatar's yaw about +y; a yaw θ faces (−sin θ, 0, −cos θ).
struct PlayerFacing {
    float yaw = 0.0f;
};

struct NoclipMode {
    bool enabled = false;
};

struct HopMeterRoot {};
struct HopMeterFill {};

// ---- the orbit camera ----

struct CameraOrbit {
    float yaw = 0.0f;
    float pitch = 0.5f;
};

// True while the right mouse button drags the orbit.
struct CameraOrbitActive {
    bool active = false;
};

inline constexpr float CAMERA_PITCH_MIN = -1.4f;
inline constexpr float CAMERA_PITCH_MAX = 1.5207964f;  // just short of straight above the avatar

// ---- climbing and water (their systems come with the big trees and the ponds' detection) ----

// A big tree's platforms the avatar can stand on: (x, y, z, radius) each.
struct ClimbableTree {
    std::vector<glm::vec4> platforms;
};

struct ClimbState {
    std::optional<engine::Entity> tree;
    float progress = 0.0f;
    bool climbing = false;
};

struct HoveredTree {
    std::optional<engine::Entity> entity;
};

struct InWater {
    bool value = false;
};

struct WaterBody {
    float x;
    float z;
    float level;
    float radius;
};

struct WaterBodies {
    std::vector<WaterBody> bodies;
};

// The full-window tint shown while the avatar is under water.
struct WaterOverlay {};

// ---- flowers ----

struct FlowerAssets {
    std::array<engine::Handle<engine::StandardMaterial>, FLOWER_KIND_COUNT> kind_materials;
    engine::Handle<engine::Mesh> stem_mesh;
    engine::Handle<engine::Mesh> center_mesh;
    engine::Handle<engine::Mesh> petal_mesh;
    engine::Handle<engine::StandardMaterial> stem_material;
    engine::Handle<engine::StandardMaterial> center_material;
};

// Petal colour of each FlowerKind, sRGB.
inline constexpr std::array<std::array<float, 3>, FLOWER_KIND_COUNT> PETAL_COLORS{{
    {1.0f, 0.75f, 0.82f},
    {0.82f, 0.75f, 1.0f},
    {1.0f, 1.0f, 0.65f},
    {0.68f, 0.88f, 1.0f},
    {1.0f, 0.85f, 0.72f},
    {0.72f, 1.0f, 0.82f},
    {1.0f, 0.78f, 0.78f},
    {0.88f, 0.78f, 1.0f},
}};

// The ids the host reported as picked, waiting for the field to be spawned.
struct PendingFlowerState {
    std::optional<std::vector<std::uint32_t>> ids;
};

// The flower currently enlarged and the scale it had before.
struct PreviousHover {
    std::optional<engine::Entity> entity;
    glm::vec3 saved_scale{1.0f};
};

inline constexpr float FLOWER_HOVER_GROWTH = 1.35f;

// Where a flower's parts go; pure, so that tests can hold them against the record.
struct FlowerLayout {
    glm::vec3 root_translation{0.0f};
    float scale = 1.0f;
    glm::quat head_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    std::vector<std::pair<glm::vec3, glm::quat>> petals;  // translation, rotation in the head's frame
};
FlowerLayout flower_layout(const FlowerRecord& record);

void spawn_flower(engine::Commands& commands, const FlowerAssets& assets, const FlowerRecord& record);

// ---- the avatar ----

struct QuibbitModelAssets {
    engine::Handle<engine::Scene> scene;
};

struct QuibbitTintColor {
    engine::Color color;
};
struct QuibbitColorized {};
struct QuibbitSceneChild {};
// The hat is built under this; its transform cancels the model's, so the hat lives in the
// player root's frame.
struct HatAnchor {};

inline constexpr std::array<engine::Color, 4> AVATAR_TINTS{{
    engine::Color::srgba(1.0f, 0.702f, 0.776f, 1.0f),
    engine::Color::srgba(0.788f, 0.722f, 1.0f, 1.0f),
    engine::Color::srgba(0.722f, 0.941f, 0.878f, 1.0f),
    engine::Color::srgba(1.0f, 0.831f, 0.659f, 1.0f),
}};

inline const engine::Color& avatar_tint(std::uint8_t avatar_index) { return AVATAR_TINTS[avatar_index & 3u]; }

// The model is authored Z-up and facing −x: this turns it upright, facing −z.
inline const glm::quat QUIBBIT_BASE_ROTATION{0.5f, -0.5f, -0.5f, -0.5f};  // w, x, y, z
inline constexpr float QUIBBIT_SCALE = 0.003f;

void spawn_quibbit_model(engine::ChildBuilder& parent, engine::Handle<engine::Scene> scene, engine::Color tint,
                         std::optional<std::pair<std::uint8_t, std::uint8_t>> hat, engine::Assets<engine::Mesh>& meshes,
                         engine::Assets<engine::StandardMaterial>& materials);

// The local model's transform for these velocities, keys and time.
engine::Transform quibbit_pose(float vertical_velocity, glm::vec3 horizontal_velocity, bool walking, float t);

// ---- the meadow ----

inline constexpr glm::vec3 PATH_COLOR{0.72f, 0.6f, 0.45f};

// The meadow's grass before the paths are tinted in: a gentle low-frequency mottle.
glm::vec3 grass_color(float x, float z);
engine::Mesh build_terrain_mesh();
engine::Mesh build_water_disc_mesh(float radius);
// Where the player's root rests at (x, y, z): 0.5 above the terrain or above a tree platform whose
// top lies less than 0.5 below and less than 1 above the root, the highest of them.
float ground_height(glm::vec3 position, const std::vector<const ClimbableTree*>& trees, bool platforms_count);

// ---- systems ----

void setup_ingame(engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                  engine::ResMut<engine::Assets<engine::StandardMaterial>> materials, engine::Res<AppConfig> config,
                  engine::Res<QualityPreset> quality, engine::ResMut<CameraOrbit> orbit,
                  engine::Res<RenderScaleTarget> render_target,
                  engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                  engine::Option<engine::Res<QuibbitModelAssets>> quibbit_assets);
void init_flower_assets(engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                        engine::ResMut<engine::Assets<engine::StandardMaterial>> materials);

void load_quibbit_model(engine::Commands commands, engine::Res<engine::AssetServer> server);

void release_cursor(engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows);
void cleanup_ingame_entities(engine::Commands commands,
                             engine::Query<engine::Entity, const engine::StateScoped<AppState>&> scoped);
void reset_climb_state(engine::ResMut<ClimbState> climb);

struct InGamePlugin {
    void build(engine::App& app) const;
};
