/*
 * Builds the meadow's meshes and spawns its starting world. setup_ingame resets the camera orbit,
 * then spawns terrain, sun, player, 3D camera, pond water, vegetation and a hidden overlay, in
 * that order. The mesh builders are pure geometry: heights come from terrain_height, and vertex
 * colours from the grass mottle with the paths blended in. Each pond's computed level and radius
 * go both to its visible disc and to the WaterBodies resource. The Low quality preset turns off
 * the sun's shadows and the camera's multisampling.
 */
#include "world/meadow.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "world/flowers.hpp"
#include "world/ingame.hpp"
#include "world/player.hpp"
#include "world/render_scale_view.hpp"
#include "world/vegetation.hpp"
#include "world/water.hpp"
#include "world/world_layout.hpp"

using engine::Color;
using engine::Commands;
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



// Pond floors keep the grass even where a path runs into the water.
bool inside_pond_basin(float x, float z) {
    // Compares squared distances, which spares a square root. The test is strict, so a point
    // exactly r0 from the centre counts as outside.
    for (const Pond& pond : PONDS) {
        const float dx = x - pond.x;
        const float dz = z - pond.z;
        if (dx * dx + dz * dz < pond.r0 * pond.r0) return true;
    }
    return false;
}

// The pond test comes before the path blend, so a basin returns plain grass however close a path
// runs. Elsewhere the weight moves the colour linearly from grass towards PATH_COLOR: a weight of
// 0.5 lands halfway.
glm::vec3 terrain_color(float x, float z) {
    glm::vec3 color = grass_color(x, z);
    if (inside_pond_basin(x, z)) return color;
    const float w = path_weight(path_distance(x, z));
    if (w > 0.0f) color += w * (PATH_COLOR - color);
    return color;
}

}  // namespace

// ---------------------------------------------------------------- meadow geometry

glm::vec3 grass_color(float x, float z) {
    // Three sine products of falling size and rising frequency. Their amplitudes add up to 0.36,
    // so n stays within -0.36 to 0.36: green runs from 0.19 to 0.91 and red from about 0.16 to
    // 0.44. The clamps therefore only start to matter if the amplitudes or base colours are
    // raised.
    const float a = 0.18f * std::sin(0.085f * x + 1.7f) * std::cos(0.073f * z + 0.9f);
    const float b = 0.12f * std::cos(0.15f * x - 0.5f) * std::sin(0.13f * z + 2.1f);
    const float c = 0.06f * std::sin(0.24f * x + 0.3f) * std::cos(0.21f * z - 1.4f);
    const float n = a + b + c;
    return {std::clamp(0.3f + 0.4f * n, 0.0f, 1.0f), std::clamp(0.55f + n, 0.0f, 1.0f),
            std::clamp(0.3f + 0.2f * n, 0.0f, 1.0f)};
}

// Vertices lie row by row, i along z and j along x, so vertex (i, j) sits at i * SIDE + j. The
// index loop below relies on the same layout. A half size of 50 would give SIDE = 101 and 100 by
// 100 cells.
Mesh build_terrain_mesh() {
    constexpr auto SIDE = std::uint32_t(2.0f * MEADOW_HALF_SIZE) + 1;  // a vertex every unit
    constexpr std::uint32_t CELLS = SIDE - 1;
    Mesh mesh;
    mesh.positions.resize(SIDE * SIDE);
    mesh.normals.resize(SIDE * SIDE);
    mesh.uvs.resize(SIDE * SIDE);
    mesh.colors.resize(SIDE * SIDE);
    mesh.indices.resize(CELLS * CELLS * 6);
    for (std::uint32_t i = 0; i < SIDE; ++i) {
        for (std::uint32_t j = 0; j < SIDE; ++j) {
            const std::uint32_t v = i * SIDE + j;
            const float x = float(j) - MEADOW_HALF_SIZE;
            const float z = float(i) - MEADOW_HALF_SIZE;
            // Heights are taken from the function and not from neighbouring vertices, so border
            // vertices need no special case; they sample half a unit beyond the edge.
            mesh.positions[v] = {x, terrain_height(x, z), z};
            // Central differences over one grid spacing: no further scaling needed.
            const float dx = terrain_height(x + 0.5f, z) - terrain_height(x - 0.5f, z);
            const float dz = terrain_height(x, z + 0.5f) - terrain_height(x, z - 0.5f);
            // Normalises (-dx, 1, -dz), the upward normal of a surface with these slopes. Flat
            // ground gives (0, 1, 0); a slope of 1 along x gives about (-0.71, 0.71, 0). The
            // constant 1 keeps the root above zero.
            const float k = 1.0f / std::sqrt(dx * dx + 1.0f + dz * dz);
            mesh.normals[v] = {-dx * k, k, -dz * k};
            mesh.uvs[v] = {float(j) / 100.0f, float(i) / 100.0f};
            mesh.colors[v] = glm::vec4(terrain_color(x, z), 1.0f);
        }
    }
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < CELLS; ++i) {
        for (std::uint32_t j = 0; j < CELLS; ++j) {
            const std::uint32_t v = i * SIDE + j;
            const std::uint32_t w = v + SIDE;
            // Two triangles per cell, wound counter-clockwise seen from above so that their faces
            // point up like the normals. Here w is the vertex one row further along z. Six indices
            // per cell exactly fill the array sized above.
            for (std::uint32_t index : {v, w, v + 1, v + 1, w, w + 1}) mesh.indices[n++] = index;
        }
    }
    return mesh;
}

// A flat fan around the origin: vertex 0 is the centre and vertices 1 to RIM are the rim. The
// caller places it at the water's level through the transform.
Mesh build_water_disc_mesh(float radius) {
    constexpr std::uint32_t RIM = 48;
    Mesh mesh;
    mesh.positions.reserve(RIM + 1);
    mesh.positions.push_back({0.0f, 0.0f, 0.0f});
    mesh.uvs.push_back({0.5f, 0.5f});
    for (std::uint32_t i = 0; i < RIM; ++i) {
        const float a = (float(i) / float(RIM)) * TAU;
        mesh.positions.push_back({radius * std::cos(a), 0.0f, radius * std::sin(a)});
        mesh.uvs.push_back({0.5f + 0.5f * std::cos(a), 0.5f + 0.5f * std::sin(a)});
    }
    mesh.normals.assign(RIM + 1, glm::vec3(0.0f, 1.0f, 0.0f));
    // The later rim vertex comes first because angles here grow from +x towards +z; the other
    // order would turn the faces downward. This loop makes 47 triangles, and the one after it
    // closes the gap between the last rim vertex and the first, which is not duplicated.
    for (std::uint32_t i = 0; i + 1 < RIM; ++i) mesh.indices.insert(mesh.indices.end(), {0, i + 2, i + 1});
    mesh.indices.insert(mesh.indices.end(), {0, 1, RIM});
    return mesh;
}


// ---------------------------------------------------------------- world construction

void setup_ingame(Commands commands, ResMut<engine::Assets<Mesh>> meshes, ResMut<engine::Assets<StandardMaterial>> materials,
                  Res<AppConfig> config, Res<QualityPreset> quality, ResMut<CameraOrbit> orbit,
                  Res<RenderScaleTarget> render_target, Query<const engine::Window&, With<engine::PrimaryWindow>> windows,
                  Option<Res<QuibbitModelAssets>> quibbit_assets) {
    const bool low = *quality == QualityPreset::Low;

    // Every visit starts with the camera behind the player.
    *orbit = CameraOrbit{};

    commands.insert_resource(engine::AmbientLight{Color::srgba(1.0f, 0.97f, 0.9f, 1.0f), 800.0f});

    {
        StandardMaterial ground;
        ground.perceptual_roughness = 1.0f;  // the colour comes from the vertices
        commands.spawn(engine::Mesh3d{meshes->add(build_terrain_mesh())}, engine::MeshMaterial3d{materials->add(ground)},
                       Transform{}, engine::Visibility::Inherited, in_game());
    }

    {
        engine::DirectionalLight sun;
        sun.color = Color::linear_rgba(1.0f, 1.0f, 1.0f, 1.0f);
        sun.illuminance = 2000.0f;
        sun.shadows_enabled = !low;
        sun.shadow_depth_bias = 0.02f;
        sun.shadow_normal_bias = 1.8f;
        // The right-hand factor acts first: a vector is turned -0.5 radians about y, then tilted
        // -0.8 radians about x. Swapping the factors gives a different light direction.
        const glm::quat rotation = glm::angleAxis(-0.8f, glm::vec3(1.0f, 0.0f, 0.0f)) *
                                   glm::angleAxis(-0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
        commands.spawn(sun, Transform::from_rotation(rotation), in_game());
    }

    {
        const Color& tint = avatar_tint(config->avatar_index);
        std::optional<std::pair<std::uint8_t, std::uint8_t>> hat;
        if (auto configured = config_hat(*config))
            hat = std::pair{std::uint8_t(configured->first), std::uint8_t(configured->second)};
        // Starts at its resting height above the terrain at the origin, neither sunk into it nor
        // dropping onto it.
        auto player = commands.spawn(LocalPlayer{}, VerticalVelocity{}, HorizontalVelocity{}, HopCharge{},
                                     Transform::from_xyz(0.0f, terrain_height(0.0f, 0.0f) + PLAYER_RIDE_HEIGHT, 0.0f),
                                     engine::Visibility::Inherited, in_game());
        // The model is optional. Without its assets the player entity still exists and can move,
        // only with no model children attached.
        if (quibbit_assets) {
            player.with_children([&](engine::ChildBuilder& children) {
                spawn_quibbit_model(children, quibbit_assets->scene, tint, hat, *meshes, *materials);
            });
        }
    }

    {
        engine::Camera camera;
        camera.target = render_target_of(*render_target);
        // This pose only holds until camera_follow first finds both player and camera; it then
        // replaces the whole placement.
        commands.spawn(camera, engine::Camera3d{}, engine::PerspectiveProjection{},
                       low ? engine::Msaa::Off : engine::Msaa::Sample4,
                       Transform::from_xyz(0.0f, 5.0f, 9.0f).looking_at({0.0f, 0.5f, 0.0f}, {0.0f, 1.0f, 0.0f}),
                       in_game());
        if (render_target->image) {
            spawn_blit_camera(commands);
            spawn_blit_sprite(commands, *render_target->image, blit_size(windows));
        }
    }

    std::vector<WaterBody> bodies;
    {
        StandardMaterial water;
        water.base_color = Color::srgba(0.1f, 0.4f, 0.7f, 0.75f);
        water.alpha_mode = engine::AlphaMode::Blend;
        water.perceptual_roughness = 0.05f;
        water.reflectance = 0.6f;
        // One material handle serves all ponds, while each gets its own mesh because the radius is
        // built into the vertices.
        Handle<StandardMaterial> water_material = materials->add(water);
        for (const Pond& pond : PONDS) {
            // Disc and WaterBody must take the same level and radius, or the recorded water would
            // no longer match the water on screen.
            const PondWater surface = pond_level(pond.x, pond.z, pond.r0, pond.rmax);
            commands.spawn(engine::Mesh3d{meshes->add(build_water_disc_mesh(surface.radius))},
                           engine::MeshMaterial3d{water_material},
                           Transform::from_xyz(pond.x, surface.level, pond.z), engine::Visibility::Inherited,
                           in_game());
            bodies.push_back({pond.x, pond.z, surface.level, surface.radius});
        }
    }

    build_vegetation(commands, *meshes, *materials);

    // Inserted once the pond loop has filled the list. The move empties the local vector's claim
    // on it, so nothing below may use bodies.
    commands.insert_resource(WaterBodies{std::move(bodies)});

    {
        // Covers the full window with a translucent blue but starts hidden, so it has no visible
        // effect until its Visibility is changed.
        engine::Node node;
        node.width = engine::Val::percent(100.0f);
        node.height = engine::Val::percent(100.0f);
        commands.spawn(node, engine::BackgroundColor{Color::srgba(0.05f, 0.25f, 0.7f, 0.28f)}, engine::GlobalZIndex{10},
                       engine::Visibility::Hidden, WaterOverlay{}, in_game());
    }
}

