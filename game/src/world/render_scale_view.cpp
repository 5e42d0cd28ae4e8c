#include "ingame.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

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
using engine::Without;

namespace {

constexpr float TAU = 6.2831855f;
constexpr float PI = 3.14159265f;

engine::StateScoped<AppState> in_game() { return {AppState::InGame}; }

// A key, the settings window or the pause menu owns the input: the avatar and camera stand still.
bool input_gated(const Option<Res<ChatInputActive>>& chat, const Option<Res<SettingsState>>& settings,
                 const Option<Res<PauseMenuOpen>>& pause) {
    return (chat && chat->active) || (settings && settings->open) || (pause && pause->open);
}

glm::vec2 window_logical_size(const engine::Window& window) {
    return {window.resolution.width(), window.resolution.height()};
}

// The blit sprite's size before a window has been found.
constexpr glm::vec2 FALLBACK_BLIT_SIZE{1920.0f, 1080.0f};

glm::vec2 blit_size(const Query<const engine::Window&, With<engine::PrimaryWindow>>& windows) {
    const engine::Window* window = windows.single();
    return window ? window_logical_size(*window) : FALLBACK_BLIT_SIZE;
}

void spawn_blit_camera(Commands& commands) {
    engine::Camera camera;
    camera.order = 1;  // after the 3D camera has filled the image
    camera.clear_color = engine::ClearColorConfig::none();
    commands.spawn(camera, engine::Camera2d{}, Transform{}, BlitCamera{}, in_game());
}

void spawn_blit_sprite(Commands& commands, const Handle<engine::Image>& image, glm::vec2 size) {
    engine::Sprite sprite;
    sprite.image = image;
    sprite.custom_size = size;
    commands.spawn(sprite, Transform{}, BlitSprite{}, in_game());
}

engine::RenderTarget render_target_of(const RenderScaleTarget& target) {
    return target.image ? engine::RenderTarget::to_image(*target.image) : engine::RenderTarget::window();
}

// ---- terrain ----


// Pond floors keep the grass even where a path runs into the water.
bool inside_pond_basin(float x, float z) {
    for (const Pond& pond : PONDS) {
        const float dx = x - pond.x;
        const float dz = z - pond.z;
        if (dx * dx + dz * dz < pond.r0 * pond.r0) return true;
    }
    return false;
}

glm::vec3 terrain_color(float x, float z) {
    glm::vec3 color = grass_color(x, z);
    if (inside_pond_basin(x, z)) return color;
    const float w = path_weight(path_distance(x, z));
    if (w > 0.0f) color += w * (PATH_COLOR - color);
    return color;
}

// Vegetation and climbable trees are placed by their own generators; their construction belongs
// here, after the water and before the water areas.
void build_decorations_and_trees(Commands&, engine::Assets<Mesh>&, engine::Assets<StandardMaterial>&) {}

bool any_walk_key(const engine::ButtonInput<engine::KeyCode>& keys) {
    using engine::KeyCode;
    return keys.any_pressed({KeyCode::KeyW, KeyCode::KeyS, KeyCode::KeyA, KeyCode::KeyD});
}

// The base rotation turned by θ about the root's vertical axis: q_y(θ)·q_base.
glm::quat turned_base(float theta) {
    const float s = std::sin(theta * 0.5f);
    const float c = std::cos(theta * 0.5f);
    return glm::quat((s + c) * 0.5f, -(s + c) * 0.5f, (s - c) * 0.5f, (s - c) * 0.5f);
}

std::vector<const ClimbableTree*> tree_list(const Query<const ClimbableTree&>& trees) {
    std::vector<const ClimbableTree*> out;
    for (const ClimbableTree& tree : trees) out.push_back(&tree);
    return out;
}

constexpr float WALK_SPEED = 5.0f;
constexpr float NOCLIP_SPEED = 5.0f;
constexpr float GRAVITY = 20.0f;
constexpr float GROUNDED_TOLERANCE = 0.05f;
constexpr float MAX_CHARGE_S = 1.5f;
constexpr float CANCEL_FADE_S = 0.5f;
constexpr float PLAYER_RIDE_HEIGHT = 0.5f;  // the root rides this far above what it stands on

void start_hop(float strength, glm::vec3 direction, VerticalVelocity& vertical, HorizontalVelocity& horizontal) {
    vertical.value = 3.0f + 7.0f * strength;
    horizontal.value = direction * (2.0f + 6.0f * strength);
}

}  // namespace

// ---------------------------------------------------------------- meadow geometry

glm::vec3 grass_color(float x, float z) {
    const float a = 0.18f * std::sin(0.085f * x + 1.7f) * std::cos(0.073f * z + 0.9f);
    const float b = 0.12f * std::cos(0.15f * x - 0.5f) * std::sin(0.13f * z + 2.1f);
    const float c = 0.06f * std::sin(0.24f * x + 0.3f) * std::cos(0.21f * z - 1.4f);
    const float n = a + b + c;
    return {std::clamp(0.3f + 0.4f * n, 0.0f, 1.0f), std::clamp(0.55f + n, 0.0f, 1.0f),
            std::clamp(0.3f + 0.2f * n, 0.0f, 1.0f)};
}

Mesh build_terrain_mesh() {
    constexpr std::uint32_t SIDE = 101;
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
            const float x = float(j) - 50.0f;
            const float z = float(i) - 50.0f;
            mesh.positions[v] = {x, terrain_height(x, z), z};
            // Central differences over one grid spacing: no further scaling needed.
            const float dx = terrain_height(x + 0.5f, z) - terrain_height(x - 0.5f, z);
            const float dz = terrain_height(x, z + 0.5f) - terrain_height(x, z - 0.5f);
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
            for (std::uint32_t index : {v, w, v + 1, v + 1, w, w + 1}) mesh.indices[n++] = index;
        }
    }
    return mesh;
}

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
    for (std::uint32_t i = 0; i + 1 < RIM; ++i) mesh.indices.insert(mesh.indices.end(), {0, i + 2, i + 1});
    mesh.indices.insert(mesh.indices.end(), {0, 1, RIM});
    return mesh;
}

float ground_height(glm::vec3 position, const std::vector<const ClimbableTree*>& trees, bool platforms_count) {
    float g = terrain_height(position.x, position.z) + PLAYER_RIDE_HEIGHT;
    if (!platforms_count) return g;
    for (const ClimbableTree* tree : trees) {
        for (const glm::vec4& p : tree->platforms) {
            const float dx = position.x - p.x;
            const float dz = position.z - p.z;
            if (dx * dx + dz * dz > p.w * p.w) continue;
            const float top = p.y + PLAYER_RIDE_HEIGHT;
            const float above = position.y - top;
            if (above > -1.0f && above < 0.5f && top > g) g = top;
        }
    }
    return g;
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
        const glm::quat rotation = glm::angleAxis(-0.8f, glm::vec3(1.0f, 0.0f, 0.0f)) *
                                   glm::angleAxis(-0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
        commands.spawn(sun, Transform::from_rotation(rotation), in_game());
    }

    {
        const Color& tint = avatar_tint(config->avatar_index);
        std::optional<std::pair<std::uint8_t, std::uint8_t>> hat;
        if (auto configured = config_hat(*config))
            hat = std::pair{std::uint8_t(configured->first), std::uint8_t(configured->second)};
        auto player = commands.spawn(LocalPlayer{}, VerticalVelocity{}, HorizontalVelocity{}, HopCharge{},
                                     Transform::from_xyz(0.0f, terrain_height(0.0f, 0.0f) + PLAYER_RIDE_HEIGHT, 0.0f),
                                     engine::Visibility::Inherited, in_game());
        if (quibbit_assets) {
            player.with_children([&](engine::ChildBuilder& children) {
                spawn_quibbit_model(children, quibbit_assets->scene, tint, hat, *meshes, *materials);
            });
        }
    }

    {
        engine::Camera camera;
        camera.target = render_target_of(*render_target);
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
        Handle<StandardMaterial> water_material = materials->add(water);
        for (const Pond& pond : PONDS) {
            const PondWater surface = pond_level(pond.x, pond.z, pond.r0, pond.rmax);
            commands.spawn(engine::Mesh3d{meshes->add(build_water_disc_mesh(surface.radius))},
                           engine::MeshMaterial3d{water_material},
                           Transform::from_xyz(pond.x, surface.level, pond.z), engine::Visibility::Inherited,
                           in_game());
            bodies.push_back({pond.x, pond.z, surface.level, surface.radius});
        }
    }

    build_decorations_and_trees(commands, *meshes, *materials);

    commands.insert_resource(WaterBodies{std::move(bodies)});

    {
        engine::Node node;
        node.width = engine::Val::percent(100.0f);
        node.height = engine::Val::percent(100.0f);
        commands.spawn(node, engine::BackgroundColor{Color::srgba(0.05f, 0.25f, 0.7f, 0.28f)}, engine::GlobalZIndex{10},
                       engine::Visibility::Hidden, WaterOverlay{}, in_game());
    }
}

// ---------------------------------------------------------------- flowers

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
    std::optional<glm::vec2> cursor = window->cursor_position();
    if (!cursor) return clear();
    auto camera = cameras.single();
    if (!camera) return;
    const auto& [cam, cam_transform] = *camera;
    // In the fullscreen modes the camera draws into an image of its own size, stretched over the
    // window: the cursor must be carried from window pixels into image pixels.
    if (!cam.target.is_window()) {
        std::optional<glm::vec2> viewport = cam.logical_viewport_size();
        const glm::vec2 window_size = window_logical_size(*window);
        if (viewport && window_size.x > 0.0f && window_size.y > 0.0f) *cursor *= *viewport / window_size;
    }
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

// ---------------------------------------------------------------- the local player

void player_movement(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<ChatInputActive>> chat,
                     Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause, Res<CameraOrbit> orbit,
                     Res<NoclipMode> noclip, Res<ClimbState> climb, Query<const ClimbableTree&> trees, Res<engine::Time> time,
                     Query<Transform&, VerticalVelocity&, HorizontalVelocity&, HopCharge&, With<LocalPlayer>> players,
                     ResMut<PlayerFacing> facing) {
    using engine::KeyCode;
    auto player = players.single();
    if (!player) return;
    auto& [transform, vertical, horizontal, hop] = *player;
    const bool gated = input_gated(chat, settings, pause) || climb->climbing;

    // A release that happened while the input was gated never reaches the hop below; without
    // this the charge (and its meter) would stay up until Space was pressed and released again.
    if (hop.charging && !keys->pressed(KeyCode::Space) && (gated || !keys->just_released(KeyCode::Space))) {
        hop.charging = false;
        hop.charge_time = 0.0f;
    }
    if (gated) return;

    const float dt = time->delta_seconds();
    const float psi = orbit->yaw;
    const glm::vec3 forward(-std::sin(psi), 0.0f, -std::cos(psi));
    const glm::vec3 right(std::cos(psi), 0.0f, -std::sin(psi));
    glm::vec3 d(0.0f);
    if (keys->pressed(KeyCode::KeyW)) d += forward;
    if (keys->pressed(KeyCode::KeyS)) d -= forward;
    if (keys->pressed(KeyCode::KeyA)) d -= right;
    if (keys->pressed(KeyCode::KeyD)) d += right;
    if (d.x != 0.0f || d.z != 0.0f) facing->yaw = std::atan2(d.x, d.z) + PI;

    if (noclip->enabled) {
        d.y = (keys->pressed(KeyCode::Space) ? 1.0f : 0.0f) - (keys->pressed(KeyCode::ShiftLeft) ? 1.0f : 0.0f);
        if (d != glm::vec3(0.0f)) transform.translation += glm::normalize(d) * NOCLIP_SPEED * dt;
        vertical.value = 0.0f;
        horizontal.value = glm::vec3(0.0f);
        hop.pending_hop.reset();
        hop.charge_time = 0.0f;
        hop.charging = false;
        hop.cancelled = false;
        return;
    }

    const float g = ground_height(transform.translation, tree_list(trees), true);
    const bool grounded = std::abs(transform.translation.y - g) < GROUNDED_TOLERANCE;
    if (!grounded || hop.charging) {
        transform.translation += horizontal.value * dt;
    } else {
        if (d != glm::vec3(0.0f)) transform.translation += glm::normalize(d) * WALK_SPEED * dt;
        horizontal.value = glm::vec3(0.0f);
    }
    if (hop.cancelled) {
        hop.cancel_fade += dt;
        if (hop.cancel_fade >= CANCEL_FADE_S) {
            hop.cancelled = false;
            hop.cancel_fade = 0.0f;
        }
    }
    if (grounded && hop.pending_hop) {
        const PendingHop queued = *hop.pending_hop;
        hop.pending_hop.reset();
        start_hop(queued.strength, queued.direction, vertical, horizontal);
    }

    if (keys->just_pressed(KeyCode::Space) && !hop.charging && !hop.cancelled) {
        hop.charging = true;
        hop.charge_time = 0.0f;
    }
    if (hop.charging && keys->pressed(KeyCode::Space)) {
        facing->yaw = psi;
        hop.charge_time += dt;
        if (hop.charge_time > MAX_CHARGE_S) {
            hop.charging = false;
            hop.cancelled = true;
            hop.cancel_fade = 0.0f;
            hop.charge_time = 0.0f;
        }
    }
    if (hop.charging && keys->just_released(KeyCode::Space)) {
        const float strength = std::clamp(hop.charge_time / MAX_CHARGE_S, 0.0f, 1.0f);
        hop.charging = false;
        hop.charge_time = 0.0f;
        facing->yaw = std::atan2(-std::sin(psi), -std::cos(psi)) + PI;
        if (grounded)
            start_hop(strength, forward, vertical, horizontal);
        else
            hop.pending_hop = PendingHop{strength, forward};
    }
}

void player_gravity(Res<ClimbState> climb, Res<NoclipMode> noclip, Query<const ClimbableTree&> trees, Res<engine::Time> time,
                    Query<Transform&, VerticalVelocity&, HorizontalVelocity&, With<LocalPlayer>> players) {
    if (noclip->enabled || climb->climbing) return;
    auto player = players.single();
    if (!player) return;
    auto& [transform, vertical, horizontal] = *player;
    const float dt = time->delta_seconds();
    vertical.value -= GRAVITY * dt;
    transform.translation.y += vertical.value * dt;
    // A rising avatar passes up through a platform; it lands on it on the way down.
    const float g = ground_height(transform.translation, tree_list(trees), vertical.value <= 0.0f);
    if (transform.translation.y < g) {
        transform.translation.y = g;
        vertical.value = 0.0f;
        horizontal.value = glm::vec3(0.0f);
    }
}

void apply_player_yaw(Res<PlayerFacing> facing, Query<Transform&, With<LocalPlayer>> players) {
    if (Transform* transform = players.single())
        transform->rotation = glm::angleAxis(facing->yaw, glm::vec3(0.0f, 1.0f, 0.0f));
}

void toggle_noclip(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<ChatInputActive>> chat,
                   Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause, ResMut<NoclipMode> noclip) {
    if (input_gated(chat, settings, pause)) return;
    if (keys->just_pressed(engine::KeyCode::KeyV)) noclip->enabled = !noclip.get().enabled;
}

namespace {
constexpr Color METER_BACKGROUND = Color::srgba(0.0f, 0.0f, 0.0f, 0.5f);
constexpr float METER_BOTTOM_PERCENT = 20.0f;
}  // namespace

void hop_meter_ui(Commands commands, Query<const HopCharge&, With<LocalPlayer>> players,
                  Query<Entity, With<HopMeterRoot>> roots) {
    const HopCharge* hop = players.single();
    if (!hop) return;
    if (roots.empty() && hop->charging) {
        engine::Node root;
        root.position_type = engine::PositionType::Absolute;
        root.left = engine::Val::percent(50.0f);
        root.bottom = engine::Val::percent(METER_BOTTOM_PERCENT);
        root.width = engine::Val::px(20.0f);
        root.height = engine::Val::px(120.0f);
        root.margin.left = engine::Val::px(-10.0f);
        engine::Node fill;
        fill.position_type = engine::PositionType::Absolute;
        fill.left = engine::Val::px(0.0f);
        fill.bottom = engine::Val::px(0.0f);
        fill.width = engine::Val::percent(100.0f);
        fill.height = engine::Val::percent(0.0f);
        commands.spawn(root, engine::BackgroundColor{METER_BACKGROUND}, engine::UiRotation{}, HopMeterRoot{}, in_game())
            .with_children([&](engine::ChildBuilder& children) {
                children.spawn(fill, engine::BackgroundColor{Color::srgba(0.3f, 0.9f, 0.3f, 0.9f)}, HopMeterFill{});
            });
        return;
    }
    if (!hop->charging && !hop->cancelled)
        if (auto root = roots.single()) commands.entity(*root).despawn();
}

void hop_meter_update(Query<const HopCharge&, With<LocalPlayer>> players,
                      Query<engine::Node&, engine::BackgroundColor&, With<HopMeterFill>> fills) {
    const HopCharge* hop = players.single();
    if (!hop || !hop->charging) return;
    auto fill = fills.single();
    if (!fill) return;
    auto& [node, background] = *fill;
    const float s = std::clamp(hop->charge_time / MAX_CHARGE_S, 0.0f, 1.0f);
    node.height = engine::Val::percent(100.0f * s);
    background.color = Color::srgba(0.3f + 0.7f * s, 0.9f - 0.3f * s, 0.2f, 0.9f);
}

void hop_cancel_animation(Commands commands, Query<const HopCharge&, With<LocalPlayer>> players,
                          Query<engine::BackgroundColor&, With<HopMeterFill>> fills,
                          Query<Entity, engine::Node&, engine::BackgroundColor&, engine::UiRotation&, With<HopMeterRoot>> roots) {
    const HopCharge* hop = players.single();
    if (!hop || !hop->cancelled) return;
    const float p = std::clamp(2.0f * hop->cancel_fade, 0.0f, 1.0f);
    if (engine::BackgroundColor* fill = fills.single()) fill->color = Color::srgba(0.9f, 0.15f, 0.1f, 0.9f * (1.0f - p));
    auto root = roots.single();
    if (!root) return;
    auto& [entity, node, background, rotation] = *root;
    background.color = Color::srgba(0.0f, 0.0f, 0.0f, 0.5f * (1.0f - p));
    node.bottom = engine::Val::percent(METER_BOTTOM_PERCENT - 30.0f * p);
    // A counter-clockwise tilt on screen while it slides away.
    rotation.radians = -0.26f * p;
    if (p >= 1.0f) commands.entity(entity).despawn();
}

// ---------------------------------------------------------------- the orbit camera

void camera_look(engine::EventReader<engine::MouseMotion> motion, Res<engine::ButtonInput<engine::MouseButton>> buttons,
                 Res<AppConfig> config, Option<Res<ChatInputActive>> chat, Option<Res<SettingsState>> settings,
                 Option<Res<PauseMenuOpen>> pause, ResMut<CameraOrbit> orbit, ResMut<CameraOrbitActive> active) {
    // Motion of frames without a drag is dropped, never replayed later.
    auto events = motion.read();
    const bool dragging = !input_gated(chat, settings, pause) && buttons->pressed(engine::MouseButton::Right);
    if (active.get().active != dragging) active->active = dragging;
    if (!dragging || events.empty()) return;
    const float k = config->mouse_sensitivity;
    CameraOrbit& o = *orbit;
    for (const engine::MouseMotion& e : events) {
        o.yaw -= e.delta.x * k;
        o.pitch = std::clamp(o.pitch + e.delta.y * k, CAMERA_PITCH_MIN, CAMERA_PITCH_MAX);
    }
}

void camera_follow(Query<const Transform&, With<LocalPlayer>, Without<engine::Camera3d>> players, Res<CameraOrbit> orbit,
                   Query<Transform&, With<engine::Camera3d>> cameras) {
    constexpr float DISTANCE = 8.0f;
    constexpr float CENTRE_HEIGHT = 1.5f;
    constexpr float CLEARANCE = 0.05f;
    const Transform* player = players.single();
    if (!player) return;
    Transform* camera = cameras.single();
    if (!camera) return;
    const glm::vec3 p = player->translation;
    const float psi = orbit->yaw;
    const float phi = orbit->pitch;
    glm::vec3 position(p.x + DISTANCE * std::sin(psi) * std::cos(phi), p.y + DISTANCE * std::sin(phi) + CENTRE_HEIGHT,
                       p.z + DISTANCE * std::cos(psi) * std::cos(phi));
    const float h = terrain_height(position.x, position.z);
    position.y = std::max(position.y, h + CLEARANCE);
    camera->translation = position;
    *camera = camera->looking_at({p.x, p.y + 0.5f, p.z}, {0.0f, 1.0f, 0.0f});
}

void update_cursor_grab(Res<CameraOrbitActive> active, Query<engine::Window&, With<engine::PrimaryWindow>> windows) {
    engine::Window* window = windows.single();
    if (!window) return;
    window->cursor.visible = !active->active;
    window->cursor.grab_mode = active->active ? engine::CursorGrabMode::Locked : engine::CursorGrabMode::None;
}

// ---------------------------------------------------------------- the avatar

void spawn_quibbit_model(engine::ChildBuilder& parent, Handle<engine::Scene> scene, Color tint,
                         std::optional<std::pair<std::uint8_t, std::uint8_t>> hat, engine::Assets<Mesh>& meshes,
                         engine::Assets<StandardMaterial>& materials) {
    Transform model{{0.0f, -0.5f, 0.0f}, QUIBBIT_BASE_ROTATION, glm::vec3(QUIBBIT_SCALE)};
    // The exact inverse of the model's transform.
    Transform anchor{{0.0f, 0.0f, 500.0f / 3.0f}, glm::quat(0.5f, 0.5f, 0.5f, 0.5f), glm::vec3(1000.0f / 3.0f)};
    parent.spawn(engine::SceneRoot{std::move(scene)}, QuibbitTintColor{tint}, QuibbitSceneChild{}, model,
                 engine::Visibility::Inherited)
        .with_children([&](engine::ChildBuilder& children) {
            children.spawn(HatAnchor{}, anchor, engine::Visibility::Inherited)
                .with_children([&](engine::ChildBuilder& anchor_children) {
                    if (hat)
                        spawn_hat(anchor_children, meshes, materials, hat_kind_from_byte(hat->first),
                                  hat_color_from_byte(hat->second));
                });
        });
}

engine::Transform quibbit_pose(float vertical_velocity, glm::vec3 horizontal_velocity, bool walking, float t) {
    const bool airborne = std::abs(vertical_velocity) > 0.5f || glm::length(horizontal_velocity) > 0.5f;
    Transform pose{{0.0f, -0.5f, 0.0f}, QUIBBIT_BASE_ROTATION, glm::vec3(QUIBBIT_SCALE)};
    if (airborne) {
        pose.rotation = turned_base(0.15f);
    } else if (walking) {
        const float b = std::abs(std::sin(12.0f * t));
        pose.translation.y = -0.5f + 0.06f * b;
        pose.rotation = turned_base(0.12f * std::sin(6.0f * t));
        // The model's own y is the root's x: the squash narrows the avatar from side to side.
        pose.scale.y = QUIBBIT_SCALE * (1.0f - 0.08f * b);
    } else {
        pose.translation.y = -0.5f + 0.008f * std::sin(2.0f * t);
        pose.scale.y = QUIBBIT_SCALE * (1.0f + 0.015f * std::sin(2.0f * t));
    }
    return pose;
}

void colorize_quibbit_materials(Commands commands, Query<Entity, const QuibbitTintColor&, Without<QuibbitColorized>> avatars,
                                Query<const engine::Children&> children, Query<const engine::MeshMaterial3d&> references,
                                Query<Entity, With<HatAnchor>> anchors,
                                ResMut<engine::Assets<StandardMaterial>> materials) {
    constexpr float DARK_DETAIL_MEAN = 0.3f;
    for (const auto& [avatar, tint] : avatars) {
        bool found = false;
        std::vector<Entity> pending{avatar};
        while (!pending.empty()) {
            const Entity e = pending.back();
            pending.pop_back();
            if (const engine::Children* kids = children.get(e))
                for (Entity child : kids->entities)
                    if (!anchors.contains(child)) pending.push_back(child);  // hats keep their own colour
            if (e == avatar) continue;
            const engine::MeshMaterial3d* reference = references.get(e);
            if (!reference) continue;
            const StandardMaterial* material = materials.get().get(reference->material);
            if (!material) continue;
            found = true;
            const glm::vec4 srgb = material->base_color.to_srgba();
            if ((srgb.r + srgb.g + srgb.b) / 3.0f <= DARK_DETAIL_MEAN) continue;
            // Other avatars share the original: each mesh of each avatar gets its own copy.
            StandardMaterial tinted = *material;
            tinted.base_color = tint.color;
            commands.entity(e).insert(engine::MeshMaterial3d{materials->add(std::move(tinted))});
        }
        if (found) commands.entity(avatar).insert(QuibbitColorized{});
    }
}

void procedural_quibbit_animation(Query<const VerticalVelocity&, const HorizontalVelocity&, With<LocalPlayer>> players,
                                  Query<Entity, With<LocalPlayer>> local, Query<const engine::Children&> children,
                                  Query<Transform&, With<QuibbitSceneChild>> models,
                                  Res<engine::ButtonInput<engine::KeyCode>> keys, Res<engine::Time> time) {
    auto velocities = players.single();
    auto root = local.single();
    if (!velocities || !root) return;
    const auto& [vertical, horizontal] = *velocities;
    std::vector<Entity> queue{*root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (i > 0 && models.contains(queue[i])) {
            *models.get(queue[i]) =
                quibbit_pose(vertical.value, horizontal.value, any_walk_key(*keys), time->elapsed_seconds());
            return;
        }
        if (const engine::Children* kids = children.get(queue[i]))
            queue.insert(queue.end(), kids->entities.begin(), kids->entities.end());
    }
}

void load_quibbit_model(Commands commands, Res<engine::AssetServer> server) {
    commands.insert_resource(QuibbitModelAssets{server->load<engine::Scene>("rabbit.glb#Scene0")});
}

// ---------------------------------------------------------------- render scale while in a room

void sync_render_scale_ingame(Commands commands, Res<RenderScaleTarget> target,
                              Query<const engine::Window&, With<engine::PrimaryWindow>> windows,
                              Query<engine::Camera&, With<engine::Camera3d>> cameras,
                              Query<Entity, With<BlitCamera>> blit_cameras, Query<Entity, With<BlitSprite>> blit_sprites) {
    if (!target.is_changed()) return;
    for (engine::Camera& camera : cameras) camera.target = render_target_of(*target);
    if (!target->image) {
        for (Entity e : blit_cameras) commands.entity(e).despawn();
        for (Entity e : blit_sprites) commands.entity(e).despawn();
        return;
    }
    if (blit_cameras.empty()) spawn_blit_camera(commands);
    for (Entity e : blit_sprites) commands.entity(e).despawn();
    spawn_blit_sprite(commands, *target->image, blit_size(windows));
}

// ---------------------------------------------------------------- leaving a room

void release_cursor(Query<engine::Window&, With<engine::PrimaryWindow>> windows) {
    if (engine::Window* window = windows.single()) window->cursor = engine::CursorOptions{};
}

void cleanup_ingame_entities(Commands commands, Query<Entity, const engine::StateScoped<AppState>&> scoped) {
    for (const auto& [entity, scope] : scoped)
        if (scope.value == AppState::InGame) commands.entity(entity).despawn();
}

void reset_climb_state(ResMut<ClimbState> climb) { *climb = ClimbState{}; }

// ---------------------------------------------------------------- the plugin

void InGamePlugin::build(engine::App& app) const {
    app.init_resource<PlayerFacing>()
        .init_resource<CameraOrbit>()
        .init_resource<CameraOrbitActive>()
        .init_resource<InWater>()
        .init_resource<NoclipMode>()
        .init_resource<PendingFlowerState>()
        .init_resource<PreviousHover>()
        .init_resource<HoveredTree>()
        .init_resource<ClimbState>();
    // Read by the hover; the pickup module registers it too, whichever comes first.
    app.init_resource<HoveredFlower>();

    app.add_systems(engine::Startup, load_quibbit_model);
    app.add_systems(engine::OnEnter(AppState::InGame), engine::chain(setup_ingame, init_flower_assets));
    app.add_systems(engine::OnExit(AppState::InGame), release_cursor, cleanup_ingame_entities, reset_climb_state);
    app.add_systems(engine::Update, colorize_quibbit_materials, procedural_quibbit_animation);
    const auto in_room = engine::in_state(AppState::InGame);
    // The camera follows after the movement so that it does not trail the avatar by a frame.
    app.add_systems(engine::Update,
                    engine::group(camera_look, apply_player_yaw, toggle_noclip, player_movement, player_gravity,
                                  camera_follow, update_hovered_flower, highlight_hovered_flower, update_cursor_grab)
                        .run_if(in_room));
    app.add_systems(engine::Update, engine::group(apply_pending_flower_state, sync_render_scale_ingame, hop_meter_ui,
                                                  hop_meter_update, hop_cancel_animation)
                                        .run_if(in_room));
}
