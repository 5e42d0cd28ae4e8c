#pragma once

// The room's 3D view in the fullscreen modes: the camera draws into the off-screen image, and a
// 2D camera shows that image as one sprite stretched over the window.
#include <optional>

#include <glm/vec2.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "shell/render_scale.hpp"

inline glm::vec2 window_logical_size(const engine::Window& window) {
    return {window.resolution.width(), window.resolution.height()};
}

// The cursor as a point of the camera's viewport. In the fullscreen modes the camera draws into an
// image of its own size, stretched over the window, so the cursor is carried from window pixels
// into image pixels. None while the cursor is outside the window.
std::optional<glm::vec2> cursor_in_viewport(const engine::Window& window, const engine::Camera& camera);

// Where the 3D camera draws: the off-screen image when there is one, else the window.
engine::RenderTarget render_target_of(const RenderScaleTarget& target);
// The blit sprite's size: the primary window's logical size.
glm::vec2 blit_size(const engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>>& windows);
void spawn_blit_camera(engine::Commands& commands);
void spawn_blit_sprite(engine::Commands& commands, const engine::Handle<engine::Image>& image, glm::vec2 size);

void sync_render_scale_ingame(engine::Commands commands, engine::Res<RenderScaleTarget> target,
                              engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                              engine::Query<engine::Camera&, engine::With<engine::Camera3d>> cameras,
                              engine::Query<engine::Entity, engine::With<BlitCamera>> blit_cameras,
                              engine::Query<engine::Entity, engine::With<BlitSprite>> blit_sprites);
