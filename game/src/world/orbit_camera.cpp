/*
 * Turns mouse drags into orbit angles, and those angles into a camera placement around the player.
 * camera_look writes CameraOrbit and CameraOrbitActive; camera_follow reads the angles, and
 * update_cursor_grab reads the drag flag to hide and lock the cursor.
 */
#include "world/orbit_camera.hpp"

#include <algorithm>
#include <cmath>

#include "world/world_layout.hpp"

using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::Transform;
using engine::With;
using engine::Without;

void camera_look(engine::EventReader<engine::MouseMotion> motion, Res<engine::ButtonInput<engine::MouseButton>> buttons,
                 Res<AppConfig> config, Option<Res<ChatInputActive>> chat, Option<Res<SettingsState>> settings,
                 Option<Res<PauseMenuOpen>> pause, ResMut<CameraOrbit> orbit, ResMut<CameraOrbitActive> active) {
    // Motion of frames without a drag is dropped, never replayed later.
    auto events = motion.read();
    // Closed input gates end a drag even while the button stays down, which also releases the
    // cursor.
    const bool dragging = !input_gated(chat, settings, pause) && buttons->pressed(engine::MouseButton::Right);
    if (active.get().active != dragging) active->active = dragging;
    if (!dragging || events.empty()) return;
    const float k = sane_mouse_sensitivity(config->mouse_sensitivity);
    CameraOrbit& o = *orbit;
    for (const engine::MouseMotion& e : events) {
        o.yaw -= e.delta.x * k;
        // Clamped after each event, so movement past a limit is not stored up and reversing
        // responds at once.
        o.pitch = std::clamp(o.pitch + e.delta.y * k, CAMERA_PITCH_MIN, CAMERA_PITCH_MAX);
    }
}

// Excluding Camera3d keeps the two queries disjoint, since the second writes the Transform type
// the first reads.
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
    // Yaw 0 puts the camera on the player's +z side. With the default pitch of 0.5 it sits about
    // 7.0 units away horizontally and 5.3 above.
    glm::vec3 position(p.x + DISTANCE * std::sin(psi) * std::cos(phi), p.y + DISTANCE * std::sin(phi) + CENTRE_HEIGHT,
                       p.z + DISTANCE * std::cos(psi) * std::cos(phi));
    const float h = terrain_height(position.x, position.z);
    // Low pitches can put the orbit point underground; it is lifted to just above the terrain
    // before aiming.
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

