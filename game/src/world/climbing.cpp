#include "world/climbing.hpp"

#include <algorithm>

#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include "world/flowers.hpp"
#include "world/orbit_camera.hpp"
#include "world/player.hpp"
#include "world/render_scale_view.hpp"

using engine::Entity;
using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::Transform;
using engine::With;

namespace {

// The trunk is picked at the middle of its axis: the ladder's middle is what the player points at.
glm::vec3 trunk_middle(const ClimbableTree& tree) { return (tree.trunk_base + tree.trunk_top) * 0.5f; }

}  // namespace

void update_hovered_tree(Query<const engine::Window&, With<engine::PrimaryWindow>> windows,
                         Query<const engine::Camera&, const engine::GlobalTransform&, With<engine::Camera3d>> cameras,
                         Query<Entity, const ClimbableTree&> trees, Res<CameraOrbitActive> orbit_active,
                         Res<ClimbState> climb, ResMut<HoveredTree> hovered) {
    auto set = [&](std::optional<Entity> tree) {
        if (hovered.get().entity != tree) hovered->entity = tree;
    };
    if (orbit_active->active || climb->climbing) return set(std::nullopt);
    const engine::Window* window = windows.single();
    if (!window) return;
    if (!window->cursor_position()) return set(std::nullopt);
    auto camera = cameras.single();
    if (!camera) return;
    const auto& [cam, cam_transform] = *camera;
    const std::optional<glm::vec2> cursor = cursor_in_viewport(*window, cam);
    const std::optional<engine::Ray3d> ray = engine::viewport_to_world(cam, cam_transform, *cursor);
    if (!ray) return;

    const glm::vec3 eye = cam_transform.translation();
    std::optional<Entity> best;
    float best_distance = 0.0f;
    for (const auto& [entity, tree] : trees) {
        const glm::vec3 middle = trunk_middle(tree);
        const float t = std::max(0.0f, glm::dot(middle - ray->origin, ray->direction));
        if (!(glm::length(middle - ray->at(t)) < TREE_PICK_RADIUS)) continue;
        const float distance = glm::length(middle - eye);
        if (!best || distance < best_distance) {
            best = entity;
            best_distance = distance;
        }
    }
    set(best);
}

void tree_click_climb(ResMut<engine::ButtonInput<engine::MouseButton>> mouse, Res<HoveredTree> hovered,
                      Query<const ClimbableTree&> trees, Option<Res<ChatInputActive>> chat,
                      Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause, ResMut<ClimbState> climb,
                      Res<HoveredFlower> hovered_flower, Query<const FlowerPickup&> flowers,
                      Query<const engine::GlobalTransform&, With<engine::Camera3d>> cameras) {
    if (input_gated(chat, settings, pause) || climb.get().climbing) return;
    if (!mouse.get().just_pressed(engine::MouseButton::Left) || !hovered->entity) return;
    const ClimbableTree* tree = trees.get(*hovered->entity);
    if (!tree) return;

    // The same click picks a hovered flower. The one nearer the camera takes it: a flower in
    // front of the trunk is picked, and a trunk in front of a flower (hidden behind it, since the
    // flower hover sees through trunks) is climbed.
    if (hovered_flower->entity && flowers.get(*hovered_flower->entity)) {
        const engine::GlobalTransform* camera = cameras.single();
        if (!camera) return;
        const glm::vec3 eye = camera->translation();
        if (glm::length(hovered_flower->position - eye) <= glm::length(trunk_middle(*tree) - eye)) return;
    }

    *climb = ClimbState{*hovered->entity, 0.0f, true};
    // Taken here so that the flower pickup, which runs after the world's systems, leaves it.
    mouse->clear_just_pressed(engine::MouseButton::Left);
}

void climb_movement(ResMut<ClimbState> climb, Query<const ClimbableTree&> trees, Res<NoclipMode> noclip,
                    Res<engine::Time> time,
                    Query<Transform&, VerticalVelocity&, HorizontalVelocity&, With<LocalPlayer>> players) {
    if (noclip->enabled || !climb.get().climbing) return;
    if (!climb.get().tree) {
        climb->climbing = false;
        return;
    }
    const ClimbableTree* tree = trees.get(*climb.get().tree);
    if (!tree) {
        climb->climbing = false;
        climb->tree.reset();
        return;
    }
    auto player = players.single();
    if (!player) return;  // the climb waits for its climber
    auto& [transform, vertical, horizontal] = *player;

    climb->progress += time->delta_seconds() / CLIMB_DURATION_S;
    const float p = climb->progress;
    const glm::vec3 base = tree->trunk_base;
    const glm::vec3 top = tree->trunk_top;
    const glm::vec3 ladder = tree->ladder_direction;
    if (p < 1.0f) {
        // Up the axis, a quarter unit out from the bark on the ladder side.
        const float out = tree->base_radius + (tree->top_radius - tree->base_radius) * p + 0.25f;
        transform.translation =
            base * (1.0f - p) + top * p + ladder * out + glm::vec3(0.0f, PLAYER_RIDE_HEIGHT, 0.0f);
    } else {
        *climb = ClimbState{std::nullopt, 1.0f, false};
        // The platform nearest a point one unit beyond the trunk top on the ladder side; the
        // first of equally near ones.
        const float rx = top.x + ladder.x;
        const float rz = top.z + ladder.z;
        const glm::vec4* landing = nullptr;
        float nearest = 0.0f;
        for (const glm::vec4& platform : tree->platforms) {
            const float dx = platform.x - rx;
            const float dz = platform.z - rz;
            const float d2 = dx * dx + dz * dz;
            if (!landing || d2 < nearest) {
                landing = &platform;
                nearest = d2;
            }
        }
        transform.translation = landing ? glm::vec3(landing->x, landing->y + PLAYER_RIDE_HEIGHT, landing->z)
                                        : top + glm::vec3(0.0f, PLAYER_RIDE_HEIGHT, 0.0f);
    }
    vertical.value = 0.0f;
    horizontal.value = glm::vec3(0.0f);
}

void animate_ladder_rungs(Res<HoveredTree> hovered, Res<engine::Time> time,
                          Query<Entity, const Transform&, const LadderRung&> rungs,
                          Query<Transform&, With<LadderRung>> moving) {
    const float k = std::min(8.0f * time->delta_seconds(), 1.0f);
    for (auto [e, transform, rung] : rungs) {
        const bool lit = hovered->entity == rung.tree;
        const glm::vec3 target = lit ? rung.base_scale * RUNG_HOVER_GROWTH : rung.base_scale;
        // A rung at rest is not written: a written transform is a moved one, and the renderer
        // would redraw its shadow every frame.
        if (transform.scale == target) continue;
        glm::vec3 scale = transform.scale * (1.0f - k) + target * k;
        if (glm::all(glm::lessThan(glm::abs(scale - target), target * RUNG_SETTLED))) scale = target;
        if (Transform* t = moving.get(e)) t->scale = scale;
    }
}
