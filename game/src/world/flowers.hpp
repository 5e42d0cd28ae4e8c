#pragma once

// The pickable flowers of the shared list: their meshes and materials, how each one is laid out
// and spawned, the host's picked ids handed over on arrival, and the hover with its highlight.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "world/orbit_camera.hpp"
#include "world/world_layout.hpp"

// The flower id: the index of the flower in the shared flower list.
struct FlowerId {
    std::uint32_t value = 0;
};

// On every pickable flower's root: its id and its kind (a FlowerKind number).
struct FlowerPickup {
    std::uint32_t flower_id = 0;
    std::uint8_t kind = 0;
};

// The flower under the mouse cursor (an ordinary or a golden one), with its world position.
struct HoveredFlower {
    std::optional<engine::Entity> entity;
    glm::vec3 position{0.0f};
};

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

// ---- the golden flowers of a scavenger hunt ----

// On the root of each golden flower: its index in the list of points of the hunt that planted it.
// Golden flowers carry no FlowerPickup, so the ordinary pickup never asks for one.
struct HuntFlowerMarker {
    std::uint64_t index = 0;
};

// A golden flower is the flower's parts at three times their size, with six glowing petals.
inline constexpr float HUNT_FLOWER_SCALE = 3.0f;

// What every golden flower of one hunt is drawn with: the hunt's own three materials, and the
// ordinary flowers' meshes where they exist.
struct HuntFlowerLook {
    engine::Handle<engine::Mesh> stem_mesh;
    engine::Handle<engine::Mesh> center_mesh;
    engine::Handle<engine::Mesh> petal_mesh;
    engine::Handle<engine::StandardMaterial> petal_material;
    engine::Handle<engine::StandardMaterial> center_material;
    engine::Handle<engine::StandardMaterial> stem_material;
};

// Adds the petal, centre and stem materials, in that order, and, without `shared`, the stem,
// centre and petal meshes.
HuntFlowerLook make_hunt_flower_look(const FlowerAssets* shared, engine::Assets<engine::Mesh>& meshes,
                                     engine::Assets<engine::StandardMaterial>& materials);
// A golden flower on the ground at (x, z), scoped to the room; returns its root.
engine::Entity spawn_hunt_flower(engine::Commands& commands, const HuntFlowerLook& look, std::uint64_t index, float x,
                                 float z);

void init_flower_assets(engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                        engine::ResMut<engine::Assets<engine::StandardMaterial>> materials);
void apply_pending_flower_state(engine::Commands commands, engine::ResMut<PendingFlowerState> pending,
                                engine::Option<engine::Res<FlowerAssets>> assets);
// A golden flower under the cursor wins over any ordinary one there.
void update_hovered_flower(engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                           engine::Query<const engine::Camera&, const engine::GlobalTransform&, engine::With<engine::Camera3d>> cameras,
                           engine::Query<engine::Entity, const engine::GlobalTransform&, engine::With<FlowerPickup>> flowers,
                           engine::Res<CameraOrbitActive> orbit_active, engine::ResMut<HoveredFlower> hovered,
                           engine::Query<engine::Entity, const engine::GlobalTransform&, engine::With<HuntFlowerMarker>> golden);
void highlight_hovered_flower(engine::Res<HoveredFlower> hovered, engine::ResMut<PreviousHover> previous,
                              engine::Query<engine::Transform&, engine::With<FlowerPickup>> flowers,
                              engine::Query<engine::Transform&, engine::With<HuntFlowerMarker>> golden);
