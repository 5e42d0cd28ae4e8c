#pragma once

// The orbit camera: a right-button drag turns it around the local player, whom it follows.
#include "engine/ecs.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "shell/config.hpp"
#include "shell/input_gates.hpp"
#include "world/player.hpp"

struct CameraOrbit {
    float yaw = 0.0f;
    float pitch = 0.5f;
};

// True while the right mouse button drags the orbit.
struct CameraOrbitActive {
    bool active = false;
};

inline constexpr float CAMERA_PITCH_MIN = -1.4f;
inline constexpr float CAMERA_PITCH_MAX = 1.5207964f;  // just short of straight above the avatar

void camera_look(engine::EventReader<engine::MouseMotion> motion,
                 engine::Res<engine::ButtonInput<engine::MouseButton>> buttons, engine::Res<AppConfig> config,
                 engine::Option<engine::Res<ChatInputActive>> chat, engine::Option<engine::Res<SettingsState>> settings,
                 engine::Option<engine::Res<PauseMenuOpen>> pause, engine::ResMut<CameraOrbit> orbit,
                 engine::ResMut<CameraOrbitActive> active);
void camera_follow(engine::Query<const engine::Transform&, engine::With<LocalPlayer>, engine::Without<engine::Camera3d>> players,
                   engine::Res<CameraOrbit> orbit, engine::Query<engine::Transform&, engine::With<engine::Camera3d>> cameras);
void update_cursor_grab(engine::Res<CameraOrbitActive> active,
                        engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows);
