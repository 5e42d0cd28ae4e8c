/*
 * Spawns the room's flowers and enlarges the one under the mouse cursor. init_flower_assets stores
 * shared meshes and materials as a resource; apply_pending_flower_state consumes the host's list
 * of picked ids and sends each remaining record through flower_layout and spawn_flower.
 * update_hovered_flower casts a ray through the cursor and writes HoveredFlower;
 * highlight_hovered_flower compares that with PreviousHover, so it has to run second to react to
 * the same cursor position. Golden flowers reuse the meshes and the hover, but are built by their
 * own pair of functions.
 */
#include "world/flowers.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "world/ingame.hpp"
#include "world/render_scale_view.hpp"

using engine::Color;
using engine::Commands;
using engine::Entity;
using engine::Handle;
using engine::Mesh;
using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::StandardMaterial;
using engine::Transform;
using engine::With;

namespace {
constexpr float TAU = 6.2831855f;

struct FlowerMeshes {
    engine::Handle<Mesh> stem;
    engine::Handle<Mesh> center;
    engine::Handle<Mesh> petal;
};

// Adds the stem, centre and petal meshes, in that order. Built by the primitive builders so that
// the renderer can draw distant flowers coarser.
FlowerMeshes add_flower_meshes(engine::Assets<Mesh>& meshes) {
    FlowerMeshes m;
    m.stem = meshes.add(Mesh::cylinder(0.012f, 0.06f, 32, 1));
    m.center = meshes.add(Mesh::ico_sphere(0.035f, 5));
    m.petal = meshes.add(Mesh::capsule(0.018f, 0.02f, 32, 16, 0));
    return m;
}

}  // namespace

// Every flower draws with the handles made here, one petal material per kind, so spawning a flower
// adds no assets of its own.
void init_flower_assets(Commands commands, ResMut<engine::Assets<Mesh>> meshes,
                        ResMut<engine::Assets<StandardMaterial>> materials) {
    auto flower_material = [&](float r, float g, float b) {
        StandardMaterial m;
        m.base_color = Color::srgba(r, g, b, 1.0f);
        m.perceptual_roughness = 1.0f;
        return materials->add(m);
    };
    FlowerAssets assets;
    assets.stem_material = flower_material(0.35f, 0.65f, 0.25f);
    assets.center_material = flower_material(1.0f, 0.95f, 0.35f);
    for (std::size_t k = 0; k < FLOWER_KIND_COUNT; ++k)
        assets.kind_materials[k] = flower_material(PETAL_COLORS[k][0], PETAL_COLORS[k][1], PETAL_COLORS[k][2]);
    const FlowerMeshes parts = add_flower_meshes(*meshes);
    assets.stem_mesh = parts.stem;
    assets.center_mesh = parts.center;
    assets.petal_mesh = parts.petal;
    commands.insert_resource(std::move(assets));
}

FlowerLayout flower_layout(const FlowerRecord& record) {
    // The whole layout derives from the record and the terrain, so equal records give equal
    // flowers. Adding a different constant to the code before hashing gives tilt and yaw their own
    // fractions, apart from the one used for the scale.
    const std::uint32_t c = position_code(record.x, record.z);
    const float h = terrain_height(record.x, record.z);
    // A fraction of 0.5 gives TAU / 8, a lean of 45 degrees; a fraction of 1 would lay the head
    // over by a quarter turn.
    const float tilt = (hash_fraction(c + 1013904223u) * TAU) * 0.25f;
    const float yaw = hash_fraction(c + 2027808446u) * TAU;
    FlowerLayout layout;
    // The root sinks by 0.1 world units at any size, because the root's scale acts on its children
    // and not on its own translation.
    layout.root_translation = {record.x, h + (-0.1f), record.z};
    // Maps a fraction of 0 to scale 0.5, 0.5 to 2.75 and 1 to 5.
    layout.scale = hash_fraction(c) * 4.5f + 0.5f;
    const float half = std::sin(tilt * 0.5f);
    // Half-angle form of a turn by tilt about the horizontal axis (cos yaw, 0, sin yaw). With no y
    // in the axis, yaw only chooses the direction of the lean.
    layout.head_rotation = glm::quat(std::cos(tilt * 0.5f), half * std::cos(yaw), 0.0f, half * std::sin(yaw));
    const std::uint32_t n = record.petals;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Spaces the petals evenly: with n = 5, petal 1 stands at 72 degrees. With n = 0 the loop
        // body never runs, so there is no division by zero.
        const float a = (float(i) / float(n)) * TAU;
        // A quarter turn about (sin a, 0, −cos a) lays the petal's +y along (cos a, 0, sin a).
        const glm::quat turn = glm::normalize(glm::quat(1.0f, std::sin(a), 0.0f, -std::cos(a)));
        layout.petals.emplace_back(glm::vec3(0.055f * std::cos(a), 0.0f, 0.055f * std::sin(a)), turn);
    }
    return layout;
}

void spawn_flower(Commands& commands, const FlowerAssets& assets, const FlowerRecord& record) {
    // Wraps the kind so that it is a valid index into kind_materials: FLOWER_KIND_COUNT itself
    // becomes 0. The pickup component carries the same wrapped number, so it agrees with the
    // colour shown.
    const std::uint8_t kind = std::uint8_t(std::uint8_t(record.kind) % FLOWER_KIND_COUNT);
    const FlowerLayout layout = flower_layout(record);
    const Handle<StandardMaterial>& petal_material = assets.kind_materials[kind];
    // Only the root is scaled; the part offsets below are in unscaled units and grow with it. This
    // is also the scale the hover changes.
    Transform root = Transform::from_translation(layout.root_translation).with_scale(glm::vec3(layout.scale));
    commands
        .spawn(root, engine::Visibility::Inherited, FlowerPickup{record.id, kind}, FlowerId{record.id}, in_game())
        .with_children([&](engine::ChildBuilder& parts) {
            parts.spawn(engine::Mesh3d{assets.stem_mesh}, engine::MeshMaterial3d{assets.stem_material},
                        Transform::from_xyz(0.0f, 0.06f, 0.0f));
            // The pivot sits at the head's height and carries the lean, so centre and petals tilt
            // together while the stem stays upright.
            Transform pivot = Transform::from_xyz(0.0f, 0.12f, 0.0f).with_rotation(layout.head_rotation);
            parts.spawn(pivot, engine::Visibility::Inherited).with_children([&](engine::ChildBuilder& head) {
                head.spawn(engine::Mesh3d{assets.center_mesh}, engine::MeshMaterial3d{assets.center_material},
                           Transform{});
                for (const auto& [translation, rotation] : layout.petals)
                    head.spawn(engine::Mesh3d{assets.petal_mesh}, engine::MeshMaterial3d{petal_material},
                               Transform::from_translation(translation).with_rotation(rotation));
            });
        });
}

void apply_pending_flower_state(Commands commands, ResMut<PendingFlowerState> pending,
                                Option<Res<FlowerAssets>> assets) {
    // No value means that no list has arrived. An empty list is an answer too: nothing was picked,
    // and the whole field is spawned.
    if (!pending.get().ids) return;
    std::vector<std::uint32_t> picked = std::move(*pending->ids);
    // Moving out of the vector leaves the optional engaged, so without this reset the next run
    // would find a list again and spawn the field a second time.
    pending->ids.reset();
    // Ids that arrive before the assets exist are dropped: the host's next pick or respawn is
    // what reaches a client then, never a retry of this list.
    if (!assets) return;
    // This only adds flowers and does not look for ones already standing.
    for (const FlowerRecord& record : flower_spawn_points())
        if (std::find(picked.begin(), picked.end(), record.id) == picked.end()) spawn_flower(commands, *assets, record);
}

namespace {

// Ordinary flowers are aimed at by their root; a golden one by its head, which stands well above
// the ground at three times the size.
constexpr float PICK_RADIUS = 0.35f;
// In the flower's local units, and also the height of the head pivot in spawn_hunt_flower. At
// scale 3 the aim point is 0.36 above the root, which is 0.26 above the terrain.
constexpr float HUNT_FLOWER_HEAD_HEIGHT = 0.12f;
// In world units, so unlike the aim height it does not grow with the flower.
constexpr float HUNT_FLOWER_PICK_RADIUS = 0.5f;

struct CursorHit {
    Entity entity;
    // The flower's root, not the aim point that was tested against the ray.
    glm::vec3 position;
    float distance;  // from the camera
};

// The flower nearest the camera whose aim point lies within `radius` of the ray.
template <class Flowers>
std::optional<CursorHit> nearest_on_ray(const engine::Ray3d& ray, glm::vec3 camera_position, Flowers& flowers,
                                        float aim_height, float radius) {
    std::optional<CursorHit> best;
    for (const auto& [entity, transform] : flowers) {
        const glm::vec3 p = transform.translation();
        const glm::vec3 aim = transform.transform_point(glm::vec3(0.0f, aim_height, 0.0f));
        // How far along the ray the closest point lies, given a direction of unit length. The
        // clamp keeps it from running backwards: an aim point 2 units behind the origin is
        // measured from the origin and misses.
        const float t = std::max(0.0f, glm::dot(aim - ray.origin, ray.direction));
        if (glm::length(aim - ray.at(t)) >= radius) continue;
        const float distance = glm::length(p - camera_position);
        // The strict comparison keeps the first flower visited when two are equally far.
        if (!best || distance < best->distance) best = CursorHit{entity, p, distance};
    }
    return best;
}

}  // namespace

void update_hovered_flower(Query<const engine::Window&, With<engine::PrimaryWindow>> windows,
                           Query<const engine::Camera&, const engine::GlobalTransform&, With<engine::Camera3d>> cameras,
                           Query<Entity, const engine::GlobalTransform&, With<FlowerPickup>> flowers,
                           Res<CameraOrbitActive> orbit_active, ResMut<HoveredFlower> hovered,
                           Query<Entity, const engine::GlobalTransform&, With<HuntFlowerMarker>> golden) {
    auto clear = [&] {
        // Only the entity is reset and the position keeps its last value, so check the entity
        // before reading the position.
        if (hovered.get().entity) hovered->entity.reset();
    };
    if (orbit_active->active) return clear();
    const engine::Window* window = windows.single();
    // A missing window, camera or ray leaves the last hover standing, whereas a cursor outside the
    // window clears it.
    if (!window) return;
    if (!window->cursor_position()) return clear();
    auto camera = cameras.single();
    if (!camera) return;
    const auto& [cam, cam_transform] = *camera;
    const std::optional<glm::vec2> cursor = cursor_in_viewport(*window, cam);
    std::optional<engine::Ray3d> ray = engine::viewport_to_world(cam, cam_transform, *cursor);
    if (!ray) return;
    const glm::vec3 camera_position = cam_transform.translation();
    std::optional<CursorHit> best =
        nearest_on_ray(*ray, camera_position, golden, HUNT_FLOWER_HEAD_HEIGHT, HUNT_FLOWER_PICK_RADIUS);
    if (!best) best = nearest_on_ray(*ray, camera_position, flowers, 0.0f, PICK_RADIUS);
    if (!best) return clear();
    if (hovered.get().entity != best->entity || hovered.get().position != best->position)
        *hovered = HoveredFlower{best->entity, best->position};
}

// Acts only when the hovered entity changes, so the growth is applied once and does not compound
// from run to run. A golden flower goes from 3 to 4.05 and back to exactly 3.
void highlight_hovered_flower(Res<HoveredFlower> hovered, ResMut<PreviousHover> previous,
                              Query<Transform&, With<FlowerPickup>> flowers, Query<Transform&, With<HuntFlowerMarker>> golden) {
    const std::optional<Entity> now = hovered->entity;
    const std::optional<Entity> before = previous.get().entity;
    if (now == before) return;
    auto transform_of = [&](Entity e) -> Transform* {
        if (Transform* t = flowers.get(e)) return t;
        return golden.get(e);
    };
    // Restoring comes before enlarging because there is one slot for the saved scale. If the old
    // flower is gone, the lookup gives null and there is nothing to restore.
    if (before)
        if (Transform* t = transform_of(*before)) t->scale = previous.get().saved_scale;
    if (!now) {
        previous->entity.reset();
        return;
    }
    if (Transform* t = transform_of(*now)) {
        previous->saved_scale = t->scale;
        t->scale *= FLOWER_HOVER_GROWTH;
        previous->entity = now;
    } else {
        // With the slot left empty, the next run still sees a difference and tries this entity
        // again.
        previous->entity.reset();
    }
}

// ---------------------------------------------------------------- golden flowers

HuntFlowerLook make_hunt_flower_look(const FlowerAssets* shared, engine::Assets<Mesh>& meshes,
                                     engine::Assets<StandardMaterial>& materials) {
    auto glowing = [&](Color base, Color emissive, float roughness, float metallic) {
        StandardMaterial m;
        m.base_color = base;
        m.emissive = emissive;
        m.perceptual_roughness = roughness;
        m.metallic = metallic;
        return materials.add(m);
    };
    HuntFlowerLook look;
    look.petal_material = glowing(Color::srgba(1.0f, 0.85f, 0.0f, 1.0f), Color::linear_rgb(2.0f, 1.6f, 0.0f), 0.4f, 0.3f);
    look.center_material = glowing(Color::srgba(1.0f, 0.95f, 0.2f, 1.0f), Color::linear_rgb(3.0f, 2.5f, 0.2f), 0.3f, 0.4f);
    // Black emissive: the stem is lit like an ordinary one and does not glow.
    look.stem_material = glowing(Color::srgba(0.5f, 0.65f, 0.15f, 1.0f), Color::linear_rgb(0.0f, 0.0f, 0.0f), 1.0f, 0.0f);
    // Sharing reuses the mesh handles already made; without shared assets the look adds its own
    // set of the same shapes.
    if (shared) {
        look.stem_mesh = shared->stem_mesh;
        look.center_mesh = shared->center_mesh;
        look.petal_mesh = shared->petal_mesh;
    } else {
        const FlowerMeshes parts = add_flower_meshes(meshes);
        look.stem_mesh = parts.stem;
        look.center_mesh = parts.center;
        look.petal_mesh = parts.petal;
    }
    return look;
}

engine::Entity spawn_hunt_flower(Commands& commands, const HuntFlowerLook& look, std::uint64_t index, float x,
                                 float z) {
    constexpr int PETALS = 6;
    // Planted like an ordinary flower, a little into the ground, whatever height the host named.
    const Transform root = Transform::from_xyz(x, terrain_height(x, z) + (-0.1f), z).with_scale(glm::vec3(HUNT_FLOWER_SCALE));
    return commands.spawn(root, engine::Visibility::Inherited, HuntFlowerMarker{index}, in_game())
        .with_children([&](engine::ChildBuilder& parts) {
            parts.spawn(engine::Mesh3d{look.stem_mesh}, engine::MeshMaterial3d{look.stem_material},
                        Transform::from_xyz(0.0f, 0.06f, 0.0f));
            // No rotation here, so golden heads face straight up, and the hover's aim point falls
            // on the centre of the head.
            parts.spawn(Transform::from_xyz(0.0f, HUNT_FLOWER_HEAD_HEIGHT, 0.0f), engine::Visibility::Inherited)
                .with_children([&](engine::ChildBuilder& head) {
                    head.spawn(engine::Mesh3d{look.center_mesh}, engine::MeshMaterial3d{look.center_material}, Transform{});
                    for (int k = 0; k < PETALS; ++k) {
                        // Steps of 60 degrees for six petals.
                        const float a = float(k) * (TAU / float(PETALS));
                        // A quarter turn about (sin a, 0, −cos a) lays the petal's +y along (cos a, 0, sin a).
                        const glm::quat turn = glm::angleAxis(TAU * 0.25f, glm::vec3(std::sin(a), 0.0f, -std::cos(a)));
                        head.spawn(engine::Mesh3d{look.petal_mesh}, engine::MeshMaterial3d{look.petal_material},
                                   Transform::from_translation(glm::vec3(0.055f * std::cos(a), 0.0f, 0.055f * std::sin(a)))
                                       .with_rotation(turn));
                    }
                });
        })
        .id();
}
