#include "world/leaves.hpp"

#include <array>
#include <cmath>

#include "world/ingame.hpp"

using engine::Mesh;
using engine::StandardMaterial;
using engine::Transform;

namespace {

constexpr float FALL_SPEED = 0.45f;  // units per second
constexpr float SWAY_AMPLITUDE = 0.28f;
constexpr float SWAY_RATE = 1.1f;

}  // namespace

void spawn_leaves(engine::Commands commands, engine::ResMut<engine::Assets<Mesh>> meshes,
                  engine::ResMut<engine::Assets<StandardMaterial>> materials) {
    const std::vector<LeafStart> leaves = leaf_layout(scatter_clusters());
    if (leaves.empty()) return;
    // One mesh and one material per colour: the renderer draws the hundred leaves in as many
    // batches as there are colours in use.
    std::array<engine::Handle<StandardMaterial>, LEAF_COLOR_COUNT> colors;
    for (std::size_t i = 0; i < LEAF_COLOR_COUNT; ++i) {
        StandardMaterial m;
        m.base_color = engine::Color::srgba(LEAF_COLORS[i][0], LEAF_COLORS[i][1], LEAF_COLORS[i][2], 1.0f);
        m.perceptual_roughness = 1.0f;
        m.cull_mode = std::nullopt;  // a flat leaf shows both faces as it turns
        colors[i] = materials->add(m);
    }
    const auto mesh = meshes->add(Mesh::cuboid(0.10f, 0.005f, 0.07f));
    for (const LeafStart& start : leaves) {
        // Small and always moving: as a caster a leaf would keep the renderer redrawing the
        // moving-shadow map over the whole meadow every frame.
        commands.spawn(engine::Mesh3d{mesh}, engine::MeshMaterial3d{colors[start.color_index % LEAF_COLOR_COUNT]},
                       Transform::from_xyz(start.x, start.y, start.z), engine::Visibility::Inherited, start.leaf,
                       engine::NotShadowCaster{}, in_game());
    }
}

void animate_leaves(engine::Res<engine::Time> time, engine::Query<const FallingLeaf&, Transform&> leaves) {
    const float dt = time->delta_seconds();
    const float t = time->elapsed_seconds();
    for (auto [leaf, transform] : leaves) {
        float y = transform.translation.y - FALL_SPEED * dt;
        // The sway is recomputed from the clock, not accumulated: the leaf never leaves its column.
        const float a = leaf.sway_rate * SWAY_RATE * t;
        const float x = (leaf.tree_x + leaf.offset_x) + SWAY_AMPLITUDE * std::sin(leaf.sway_phase_x + a);
        const float z = (leaf.tree_z + leaf.offset_z) + SWAY_AMPLITUDE * std::sin(a + leaf.sway_phase_z);
        const float step = (leaf.spin * dt) / 2.0f;  // half the angle, as quaternions take it
        glm::quat rotation = transform.rotation * glm::quat(std::cos(step), 0.0f, std::sin(step), 0.0f);
        if (terrain_height(x, z) >= y) {
            y = leaf.top_y;
            rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        }
        transform.translation = {x, y, z};
        transform.rotation = rotation;
    }
}

void LeavesPlugin::build(engine::App& app) const {
    app.add_systems(engine::OnEnter(AppState::InGame), engine::named(spawn_leaves, "spawn_leaves"));
    app.add_systems(engine::Update,
                    engine::named(animate_leaves, "animate_leaves").run_if(engine::in_state(AppState::InGame)));
}
