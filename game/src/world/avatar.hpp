#pragma once

// The avatar model: the built-in quibbit scene with its tint, the anchor its hat is built under,
// and the local avatar's procedural poses.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "engine/assets.hpp"
#include "engine/ecs.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "world/player.hpp"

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

void colorize_quibbit_materials(
    engine::Commands commands,
    engine::Query<engine::Entity, const QuibbitTintColor&, engine::Without<QuibbitColorized>> avatars,
    engine::Query<const engine::Children&> children, engine::Query<const engine::MeshMaterial3d&> references,
    engine::Query<engine::Entity, engine::With<HatAnchor>> anchors,
    engine::ResMut<engine::Assets<engine::StandardMaterial>> materials);
void procedural_quibbit_animation(
    engine::Query<const VerticalVelocity&, const HorizontalVelocity&, engine::With<LocalPlayer>> players,
    engine::Query<engine::Entity, engine::With<LocalPlayer>> local, engine::Query<const engine::Children&> children,
    engine::Query<engine::Transform&, engine::With<QuibbitSceneChild>> models,
    engine::Res<engine::ButtonInput<engine::KeyCode>> keys, engine::Res<engine::Time> time);
void load_quibbit_model(engine::Commands commands, engine::Res<engine::AssetServer> server);
