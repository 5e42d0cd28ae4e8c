#pragma once

// The local player: walking relative to the camera, the charged hop with its meter, gravity and
// the ground it stands on, and noclip.
#include <optional>
#include <vector>

#include <glm/vec3.hpp>

#include "engine/ecs.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "shell/input_gates.hpp"
#include "world/climbing.hpp"

struct CameraOrbit;  // the orbit camera's angles: walking is relative to them

struct LocalPlayer {};

// Units per second, positive upward.
struct VerticalVelocity {
    float value = 0.0f;
};

// Units per second; carries a hop's forward push while airborne or charging.
struct HorizontalVelocity {
    glm::vec3 value{0.0f};
};

struct PendingHop {
    float strength = 0.0f;  // 0 to 1
    glm::vec3 direction{0.0f};
};

struct HopCharge {
    std::optional<PendingHop> pending_hop;  // released in the air: fires on the next grounded frame
    float charge_time = 0.0f;
    float cancel_fade = 0.0f;
    bool charging = false;
    bool cancelled = false;
};

// The local avatar's yaw about +y; a yaw θ faces (−sin θ, 0, −cos θ).
struct PlayerFacing {
    float yaw = 0.0f;
};

struct NoclipMode {
    bool enabled = false;
};

struct HopMeterRoot {};
struct HopMeterFill {};

// The root rides this far above what it stands on.
inline constexpr float PLAYER_RIDE_HEIGHT = 0.5f;

// Where the player's root rests at (x, y, z): 0.5 above the terrain or above a tree platform whose
// top lies less than 0.5 below and less than 1 above the root, the highest of them. A root that
// fell this frame from `fallen_from` (its y before the step) counts for every platform whose band
// the fall passed through, so that a long frame does not drop the avatar through the platform it
// stands on.
float ground_height(glm::vec3 position, const std::vector<const ClimbableTree*>& trees, bool platforms_count,
                    float fallen_from);
inline float ground_height(glm::vec3 position, const std::vector<const ClimbableTree*>& trees, bool platforms_count) {
    return ground_height(position, trees, platforms_count, position.y);
}

void player_movement(engine::Res<engine::ButtonInput<engine::KeyCode>> keys, engine::Option<engine::Res<ChatInputActive>> chat,
                     engine::Option<engine::Res<SettingsState>> settings, engine::Option<engine::Res<PauseMenuOpen>> pause,
                     engine::Res<CameraOrbit> orbit, engine::Res<NoclipMode> noclip, engine::Res<ClimbState> climb,
                     engine::Query<const ClimbableTree&> trees, engine::Res<engine::Time> time,
                     engine::Query<engine::Transform&, VerticalVelocity&, HorizontalVelocity&, HopCharge&,
                                   engine::With<LocalPlayer>> players,
                     engine::ResMut<PlayerFacing> facing);
void player_gravity(engine::Res<ClimbState> climb, engine::Res<NoclipMode> noclip, engine::Query<const ClimbableTree&> trees,
                    engine::Res<engine::Time> time,
                    engine::Query<engine::Transform&, VerticalVelocity&, HorizontalVelocity&, engine::With<LocalPlayer>> players);
void apply_player_yaw(engine::Res<PlayerFacing> facing, engine::Query<engine::Transform&, engine::With<LocalPlayer>> players);
void toggle_noclip(engine::Res<engine::ButtonInput<engine::KeyCode>> keys, engine::Option<engine::Res<ChatInputActive>> chat,
                   engine::Option<engine::Res<SettingsState>> settings, engine::Option<engine::Res<PauseMenuOpen>> pause,
                   engine::ResMut<NoclipMode> noclip);
void hop_meter_ui(engine::Commands commands, engine::Query<const HopCharge&, engine::With<LocalPlayer>> players,
                  engine::Query<engine::Entity, engine::With<HopMeterRoot>> roots);
void hop_meter_update(engine::Query<const HopCharge&, engine::With<LocalPlayer>> players,
                      engine::Query<engine::Node&, engine::BackgroundColor&, engine::With<HopMeterFill>> fills);
void hop_cancel_animation(engine::Commands commands, engine::Query<const HopCharge&, engine::With<LocalPlayer>> players,
                          engine::Query<engine::BackgroundColor&, engine::With<HopMeterFill>> fills,
                          engine::Query<engine::Entity, engine::Node&, engine::BackgroundColor&, engine::UiRotation&,
                                        engine::With<HopMeterRoot>> roots);
