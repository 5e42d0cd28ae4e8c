#include "world/bees.hpp"

#include <cmath>

#include "world/ingame.hpp"

using engine::Color;
using engine::Mesh;
using engine::StandardMaterial;
using engine::Transform;

namespace {

constexpr float BOB_AMPLITUDE = 0.08f;
constexpr float BOB_RATE = 2.2f;  // radians per second
constexpr float BAND_OFFSET = 0.021f;  // of each band from the body's middle, along z
constexpr float QUARTER_TURN = 1.5707964f;

StandardMaterial matte(float r, float g, float b) {
    StandardMaterial m;
    m.base_color = Color::srgba(r, g, b, 1.0f);
    m.perceptual_roughness = 1.0f;
    return m;
}

}  // namespace

void spawn_bees(engine::Commands commands, engine::ResMut<engine::Assets<Mesh>> meshes,
                engine::ResMut<engine::Assets<StandardMaterial>> materials) {
    const std::vector<BeeStart> bees = bee_layout(flower_spawn_points());
    if (bees.empty()) return;
    // Every bee shares these four, so the renderer draws all bodies in one batch and all bands in
    // another. The bands are a little wider and taller than the body: two dark rings around it.
    const auto body_mesh = meshes->add(Mesh::cuboid(0.06f, 0.04f, 0.10f));
    const auto band_mesh = meshes->add(Mesh::cuboid(0.066f, 0.042f, 0.022f));
    const auto body_material = materials->add(matte(1.0f, 0.88f, 0.0f));
    const auto band_material = materials->add(matte(0.05f, 0.05f, 0.05f));
    for (const BeeStart& start : bees) {
        // A bee is a few pixels across and moves every frame: as a shadow caster it would only
        // keep the renderer redrawing its moving-shadow map.
        commands
            .spawn(engine::Mesh3d{body_mesh}, engine::MeshMaterial3d{body_material},
                   Transform::from_xyz(start.x, start.y, start.z), engine::Visibility::Inherited, start.bee,
                   engine::NotShadowCaster{}, in_game())
            .with_children([&](engine::ChildBuilder& bands) {
                for (float z : {-BAND_OFFSET, BAND_OFFSET})
                    bands.spawn(engine::Mesh3d{band_mesh}, engine::MeshMaterial3d{band_material},
                                Transform::from_xyz(0.0f, 0.0f, z), engine::Visibility::Inherited,
                                engine::NotShadowCaster{});
            });
    }
}

void animate_bees(engine::Res<engine::Time> time, engine::Query<const Bee&, Transform&> bees) {
    const float t = time->elapsed_seconds();
    for (auto [bee, transform] : bees) {
        const float theta = bee.speed * t + bee.base_angle;
        const float x = BEE_CIRCLE_RADIUS * std::cos(theta) + bee.center_x;
        const float z = BEE_CIRCLE_RADIUS * std::sin(theta) + bee.center_z;
        const float y = terrain_height(x, z) + BEE_HEIGHT + BOB_AMPLITUDE * std::sin(bee.bob_phase + BOB_RATE * t);
        // About +y by -π/2 - θ: the body's +x points along the flight (-sin θ, 0, cos θ) and its +z
        // toward the flower.
        const float alpha = -QUARTER_TURN - theta;
        transform.translation = {x, y, z};
        transform.rotation = glm::quat(std::cos(alpha * 0.5f), 0.0f, std::sin(alpha * 0.5f), 0.0f);
    }
}

void BeePlugin::build(engine::App& app) const {
    app.add_systems(engine::OnEnter(AppState::InGame), engine::named(spawn_bees, "spawn_bees"));
    app.add_systems(engine::Update,
                    engine::named(animate_bees, "animate_bees").run_if(engine::in_state(AppState::InGame)));
}
