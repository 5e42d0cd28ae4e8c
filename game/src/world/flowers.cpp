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
}  // namespace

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
    // Built by the primitive builders so that the renderer can draw distant flowers coarser.
    assets.stem_mesh = meshes->add(Mesh::cylinder(0.012f, 0.06f, 32, 1));
    assets.center_mesh = meshes->add(Mesh::ico_sphere(0.035f, 5));
    assets.petal_mesh = meshes->add(Mesh::capsule(0.018f, 0.02f, 32, 16, 0));
    commands.insert_resource(std::move(assets));
}

FlowerLayout flower_layout(const FlowerRecord& record) {
    const std::uint32_t c = position_code(record.x, record.z);
    const float h = terrain_height(record.x, record.z);
    const float tilt = (hash_fraction(c + 1013904223u) * TAU) * 0.25f;
    const float yaw = hash_fraction(c + 2027808446u) * TAU;
    FlowerLayout layout;
    layout.root_translation = {record.x, h + (-0.1f), record.z};
    layout.scale = hash_fraction(c) * 4.5f + 0.5f;
    const float half = std::sin(tilt * 0.5f);
    layout.head_rotation = glm::quat(std::cos(tilt * 0.5f), half * std::cos(yaw), 0.0f, half * std::sin(yaw));
    const std::uint32_t n = record.petals;
    for (std::uint32_t i = 0; i < n; ++i) {
        const float a = (float(i) / float(n)) * TAU;
        // A quarter turn about (sin a, 0, −cos a) lays the petal's +y along (cos a, 0, sin a).
        const glm::quat turn = glm::normalize(glm::quat(1.0f, std::sin(a), 0.0f, -std::cos(a)));
        layout.petals.emplace_back(glm::vec3(0.055f * std::cos(a), 0.0f, 0.055f * std::sin(a)), turn);
    }
    return layout;
}

void spawn_flower(Commands& commands, const FlowerAssets& assets, const FlowerRecord& record) {
    const std::uint8_t kind = std::uint8_t(std::uint8_t(record.kind) % FLOWER_KIND_COUNT);
    const FlowerLayout layout = flower_layout(record);
    const Handle<StandardMaterial>& petal_material = assets.kind_materials[kind];
    Transform root = Transform::from_translation(layout.root_translation).with_scale(glm::vec3(layout.scale));
    commands
        .spawn(root, engine::Visibility::Inherited, FlowerPickup{record.id, kind}, FlowerId{record.id}, in_game())
        .with_children([&](engine::ChildBuilder& parts) {
            parts.spawn(engine::Mesh3d{assets.stem_mesh}, engine::MeshMaterial3d{assets.stem_material},
                        Transform::from_xyz(0.0f, 0.06f, 0.0f));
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
    if (!pending.get().ids) return;
    std::vector<std::uint32_t> picked = std::move(*pending->ids);
    pending->ids.reset();
    // Ids that arrive before the assets exist are dropped: the host's next pick or respawn is
    // what reaches a client then, never a retry of this list.
    if (!assets) return;
    for (const FlowerRecord& record : flower_spawn_points())
        if (std::find(picked.begin(), picked.end(), record.id) == picked.end()) spawn_flower(commands, *assets, record);
}

void update_hovered_flower(Query<const engine::Window&, With<engine::PrimaryWindow>> windows,
                           Query<const engine::Camera&, const engine::GlobalTransform&, With<engine::Camera3d>> cameras,
                           Query<Entity, const engine::GlobalTransform&, With<FlowerPickup>> flowers,
                           Res<CameraOrbitActive> orbit_active, ResMut<HoveredFlower> hovered) {
    constexpr float PICK_RADIUS = 0.35f;
    auto clear = [&] {
        if (hovered.get().entity) hovered->entity.reset();
    };
    if (orbit_active->active) return clear();
    const engine::Window* window = windows.single();
    if (!window) return;
    if (!window->cursor_position()) return clear();
    auto camera = cameras.single();
    if (!camera) return;
    const auto& [cam, cam_transform] = *camera;
    const std::optional<glm::vec2> cursor = cursor_in_viewport(*window, cam);
    std::optional<engine::Ray3d> ray = engine::viewport_to_world(cam, cam_transform, *cursor);
    if (!ray) return;
    const glm::vec3 camera_position = cam_transform.translation();
    std::optional<Entity> best;
    glm::vec3 best_position{0.0f};
    float best_distance = 0.0f;
    for (const auto& [entity, transform] : flowers) {
        const glm::vec3 p = transform.translation();
        const float t = std::max(0.0f, glm::dot(p - ray->origin, ray->direction));
        if (glm::length(p - ray->at(t)) >= PICK_RADIUS) continue;
        const float distance = glm::length(p - camera_position);
        if (!best || distance < best_distance) {
            best = entity;
            best_position = p;
            best_distance = distance;
        }
    }
    if (!best) return clear();
    if (hovered.get().entity != best || hovered.get().position != best_position) *hovered = HoveredFlower{best, best_position};
}

void highlight_hovered_flower(Res<HoveredFlower> hovered, ResMut<PreviousHover> previous,
                              Query<Transform&, With<FlowerPickup>> flowers) {
    const std::optional<Entity> now = hovered->entity;
    const std::optional<Entity> before = previous.get().entity;
    if (now == before) return;
    if (before)
        if (Transform* t = flowers.get(*before)) t->scale = previous.get().saved_scale;
    if (!now) {
        previous->entity.reset();
        return;
    }
    if (Transform* t = flowers.get(*now)) {
        previous->saved_scale = t->scale;
        t->scale *= FLOWER_HOVER_GROWTH;
        previous->entity = now;
    } else {
        previous->entity.reset();
    }
}

