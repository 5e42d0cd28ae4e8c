#include "world/fish.hpp"

#include <algorithm>
#include <cmath>

#include "world/ingame.hpp"

using engine::Mesh;
using engine::StandardMaterial;
using engine::Transform;
using engine::Visibility;

namespace {

constexpr float HALF_SQRT2 = 0.70710677f;

// The capsule lies along local y; a quarter turn about x lays it flat.
const glm::quat LYING_FLAT(HALF_SQRT2, HALF_SQRT2, 0.0f, 0.0f);

}  // namespace

void spawn_fish(engine::Commands commands, engine::ResMut<engine::Assets<Mesh>> meshes,
                engine::ResMut<engine::Assets<StandardMaterial>> materials) {
    // One mesh and one material for every fish: the renderer draws them as one batch, and distant
    // fish with its coarser copies of the capsule.
    const auto mesh = meshes->add(Mesh::capsule(0.04f, 0.09f, 32, 16, 0));
    StandardMaterial dark;
    dark.base_color = engine::Color::srgba(0.05f, 0.05f, 0.05f, 1.0f);
    dark.perceptual_roughness = 0.9f;
    const auto material = materials->add(dark);
    for (const FishStart& start : fish_layout()) {
        // Under water a fish's shadow would fall on the pond floor nobody sees; as a caster that
        // moves every frame it would only keep the moving-shadow map busy.
        commands.spawn(engine::Mesh3d{mesh}, engine::MeshMaterial3d{material},
                       Transform::from_xyz(start.x, start.y, start.z).with_rotation(LYING_FLAT), Visibility::Visible,
                       start.fish, engine::NotShadowCaster{}, in_game());
    }
}

void animate_fish(engine::Res<engine::Time> time, engine::Query<const Fish&, Transform&> fish) {
    const float t = time->elapsed_seconds();
    for (auto [f, transform] : fish) {
        // A hidden fish is not moved; its path goes on with the clock all the same.
        if (f.scatter_timer) continue;
        const float theta = f.speed * t + f.phase;
        const float c = std::cos(theta);
        const float s = std::sin(theta);
        transform.translation = {f.radius_x * c + f.center_x, f.water_level - FISH_DEPTH, f.radius_z * s + f.center_z};
        // Yaw toward the direction of travel after lying flat: the capsule's axis follows the path.
        const float psi = std::atan2(-(f.radius_x * f.speed * s), f.radius_z * f.speed * c);
        const float ch = std::cos(psi * 0.5f);
        const float sh = std::sin(psi * 0.5f);
        transform.rotation = glm::quat(HALF_SQRT2 * ch, HALF_SQRT2 * ch, HALF_SQRT2 * sh, -(HALF_SQRT2 * sh));
    }
}

void handle_fish_scatter(engine::Option<engine::ResMut<FishScatterQueue>> queue,
                         engine::Query<Fish&, Visibility&> fish) {
    if (!queue || queue.get().ponds.empty()) return;
    // Emptied whole in every frame in a room, so it holds at most what arrived since the last one.
    std::vector<std::uint8_t> ponds;
    ponds.swap(queue->ponds);
    for (auto [f, visibility] : fish) {
        if (std::find(ponds.begin(), ponds.end(), f.pond) == ponds.end()) continue;
        f.scatter_timer = FISH_SCATTER_SECONDS;
        visibility = Visibility::Hidden;
    }
}

void fish_scatter_recovery(engine::Res<engine::Time> time, engine::Query<Fish&, Visibility&> fish) {
    const float d = time->delta_seconds();
    for (auto [f, visibility] : fish) {
        if (!f.scatter_timer) continue;
        const float left = *f.scatter_timer - d;
        if (left <= 0.0f) {
            f.scatter_timer.reset();
            visibility = Visibility::Visible;
        } else {
            f.scatter_timer = left;
        }
    }
}

void FishPlugin::build(engine::App& app) const {
    app.add_systems(engine::OnEnter(AppState::InGame), engine::named(spawn_fish, "spawn_fish"));
    app.add_systems(engine::Update, engine::chain(engine::named(handle_fish_scatter, "handle_fish_scatter"),
                                                  engine::named(animate_fish, "animate_fish"),
                                                  engine::named(fish_scatter_recovery, "fish_scatter_recovery"))
                                        .run_if(engine::in_state(AppState::InGame)));
}
