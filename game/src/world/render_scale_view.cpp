/*
 * Keeps the room's 3D camera and its copy on the window in step with RenderScaleTarget. When that
 * resource changes, sync_render_scale_ingame points the 3D cameras at the image or the window,
 * then spawns or despawns the blit camera and sprite to match. cursor_in_viewport works apart from
 * this and reads the camera's own target to decide whether the cursor needs scaling.
 */
#include "world/render_scale_view.hpp"

#include "world/ingame.hpp"

using engine::Commands;
using engine::Entity;
using engine::Handle;
using engine::Query;
using engine::Res;
using engine::Transform;
using engine::With;

namespace {
// The blit sprite's size before a window has been found.
constexpr glm::vec2 FALLBACK_BLIT_SIZE{1920.0f, 1080.0f};
}  // namespace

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

std::optional<glm::vec2> cursor_in_viewport(const engine::Window& window, const engine::Camera& camera) {
    std::optional<glm::vec2> cursor = window.cursor_position();
    if (!cursor || camera.target.is_window()) return cursor;
    const std::optional<glm::vec2> viewport = camera.logical_viewport_size();
    const glm::vec2 window_size = window_logical_size(window);
    // With a 1920 by 1080 window and a 960 by 540 viewport, the cursor (1000, 500) becomes (500,
    // 250). An unknown viewport size or a window with a zero side leaves it in window pixels,
    // which also avoids a division by zero.
    if (viewport && window_size.x > 0.0f && window_size.y > 0.0f) *cursor *= *viewport / window_size;
    return cursor;
}

engine::RenderTarget render_target_of(const RenderScaleTarget& target) {
    return target.image ? engine::RenderTarget::to_image(*target.image) : engine::RenderTarget::window();
}

void sync_render_scale_ingame(Commands commands, Res<RenderScaleTarget> target,
                              Query<const engine::Window&, With<engine::PrimaryWindow>> windows,
                              Query<engine::Camera&, With<engine::Camera3d>> cameras,
                              Query<Entity, With<BlitCamera>> blit_cameras, Query<Entity, With<BlitSprite>> blit_sprites) {
    if (!target.is_changed()) return;
    // The Camera3d filter leaves out the blit camera, which must not draw into the image it shows.
    for (engine::Camera& camera : cameras) camera.target = render_target_of(*target);
    if (!target->image) {
        for (Entity e : blit_cameras) commands.entity(e).despawn();
        for (Entity e : blit_sprites) commands.entity(e).despawn();
        return;
    }
    // An existing camera is kept, so repeated image changes do not stack a second one; the sprite
    // holds the image and size, so it is replaced each time.
    if (blit_cameras.empty()) spawn_blit_camera(commands);
    for (Entity e : blit_sprites) commands.entity(e).despawn();
    spawn_blit_sprite(commands, *target->image, blit_size(windows));
}
