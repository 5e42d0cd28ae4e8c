#pragma once

// The meadow built on entering a room: terrain with its paths, the sun and the ambient light, the
// ponds' water, the vegetation, the local player with its avatar, the 3D camera, and the
// underwater overlay.
#include <glm/vec3.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "shell/config.hpp"
#include "shell/render_scale.hpp"
#include "world/avatar.hpp"
#include "world/orbit_camera.hpp"

inline constexpr glm::vec3 PATH_COLOR{0.72f, 0.6f, 0.45f};

// The meadow's grass before the paths are tinted in: a gentle low-frequency mottle.
glm::vec3 grass_color(float x, float z);
engine::Mesh build_terrain_mesh();
engine::Mesh build_water_disc_mesh(float radius);

void setup_ingame(engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                  engine::ResMut<engine::Assets<engine::StandardMaterial>> materials, engine::Res<AppConfig> config,
                  engine::Res<QualityPreset> quality, engine::ResMut<CameraOrbit> orbit,
                  engine::Res<RenderScaleTarget> render_target,
                  engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                  engine::Option<engine::Res<QuibbitModelAssets>> quibbit_assets);
