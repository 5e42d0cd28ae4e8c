#pragma once

// Climbing the big trees: the ladder under the cursor lights up, a left click carries the avatar
// up the ladder in 1.5 s and sets it down on the crown's platform nearest the ladder side.
#include <optional>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/ecs.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "engine/time.hpp"
#include "engine/window.hpp"
#include "shell/input_gates.hpp"

struct CameraOrbitActive;
struct HoveredFlower;
struct FlowerPickup;
struct NoclipMode;
struct LocalPlayer;
struct VerticalVelocity;
struct HorizontalVelocity;

// On the invisible root of a climbable big tree.
struct ClimbableTree {
    std::vector<glm::vec4> platforms;  // (x, y, z, radius), one per leaf blob: discs the avatar stands on
    glm::vec3 trunk_base{0.0f};        // on the ground
    glm::vec3 trunk_top{0.0f};         // straight above the base
    glm::vec3 ladder_direction{1.0f, 0.0f, 0.0f};  // horizontal unit vector from the axis to the ladder
    float base_radius = 0.0f;
    float top_radius = 0.0f;
};

// On every rung: its tree's root, and the scale the hover animation starts from and returns to.
struct LadderRung {
    engine::Entity tree;
    glm::vec3 base_scale{1.0f};
};

struct ClimbState {
    std::optional<engine::Entity> tree;
    float progress = 0.0f;  // 0 at the foot of the ladder, 1 on the platform
    bool climbing = false;
};

// The climbable tree under the cursor.
struct HoveredTree {
    std::optional<engine::Entity> entity;
};

inline constexpr float CLIMB_DURATION_S = 1.5f;
// A trunk is under the cursor when the cursor's ray passes this close to the middle of its axis.
inline constexpr float TREE_PICK_RADIUS = 0.8f;
inline constexpr float RUNG_HOVER_GROWTH = 1.5f;
// A growing or shrinking rung within this fraction of its goal takes the goal and stops moving.
inline constexpr float RUNG_SETTLED = 0.001f;

void update_hovered_tree(engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                         engine::Query<const engine::Camera&, const engine::GlobalTransform&, engine::With<engine::Camera3d>> cameras,
                         engine::Query<engine::Entity, const ClimbableTree&> trees,
                         engine::Res<CameraOrbitActive> orbit_active, engine::Res<ClimbState> climb,
                         engine::ResMut<HoveredTree> hovered);
void tree_click_climb(engine::ResMut<engine::ButtonInput<engine::MouseButton>> mouse, engine::Res<HoveredTree> hovered,
                      engine::Query<const ClimbableTree&> trees, engine::Option<engine::Res<ChatInputActive>> chat,
                      engine::Option<engine::Res<SettingsState>> settings, engine::Option<engine::Res<PauseMenuOpen>> pause,
                      engine::ResMut<ClimbState> climb, engine::Res<HoveredFlower> hovered_flower,
                      engine::Query<const FlowerPickup&> flowers,
                      engine::Query<const engine::GlobalTransform&, engine::With<engine::Camera3d>> cameras);
void climb_movement(engine::ResMut<ClimbState> climb, engine::Query<const ClimbableTree&> trees,
                    engine::Res<NoclipMode> noclip, engine::Res<engine::Time> time,
                    engine::Query<engine::Transform&, VerticalVelocity&, HorizontalVelocity&, engine::With<LocalPlayer>> players);
void animate_ladder_rungs(engine::Res<HoveredTree> hovered, engine::Res<engine::Time> time,
                          engine::Query<engine::Entity, const engine::Transform&, const LadderRung&> rungs,
                          engine::Query<engine::Transform&, engine::With<LadderRung>> moving);
