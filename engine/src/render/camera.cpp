/*
 * Maps points between a camera's viewport, in logical pixels, and the world, and refreshes the
 * values this mapping needs. update_camera_targets derives each camera's size, scale and
 * projection from its window or image and stores them in camera.computed. Both conversions read
 * that result and combine its projection with the inverse of the camera's rigid transform, so it
 * must run first, and again after a resize. Without a target they return nullopt.
 */
#include "engine/render/camera.hpp"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

namespace engine {

std::optional<glm::vec2> Camera::logical_viewport_size() const {
    if (!computed.has_target) return std::nullopt;
    return glm::vec2(computed.physical_size) / computed.scale_factor;
}

namespace {

glm::mat4 view_matrix(const GlobalTransform& t) { return glm::inverse(t.rigid()); }

}  // namespace

std::optional<Ray3d> viewport_to_world(const Camera& camera, const GlobalTransform& camera_transform,
                                       glm::vec2 viewport_position) {
    auto size = camera.logical_viewport_size();
    if (!size || size->x <= 0.0f || size->y <= 0.0f) return std::nullopt;
    // Viewport y runs down while clip-space y runs up, hence the flip: at 800 by 600, (400, 150)
    // becomes (0, 0.5).
    const glm::vec2 ndc(2.0f * viewport_position.x / size->x - 1.0f, 1.0f - 2.0f * viewport_position.y / size->y);
    const glm::mat4 inverse = glm::inverse(camera.computed.projection * view_matrix(camera_transform));
    // Depths -1 and 1 are the near and far planes, so the ray starts on the near plane, not at the
    // camera.
    glm::vec4 near = inverse * glm::vec4(ndc, -1.0f, 1.0f);
    glm::vec4 far = inverse * glm::vec4(ndc, 1.0f, 1.0f);
    if (near.w == 0.0f || far.w == 0.0f) return std::nullopt;
    const glm::vec3 a = glm::vec3(near) / near.w, b = glm::vec3(far) / far.w;
    const glm::vec3 d = b - a;
    const float len = glm::length(d);
    if (!(len > 0.0f) || !std::isfinite(len)) return std::nullopt;
    return Ray3d{a, d / len};
}

std::optional<glm::vec2> world_to_viewport(const Camera& camera, const GlobalTransform& camera_transform,
                                           glm::vec3 world_position) {
    auto size = camera.logical_viewport_size();
    if (!size) return std::nullopt;
    const glm::vec4 clip = camera.computed.projection * view_matrix(camera_transform) * glm::vec4(world_position, 1.0f);
    // Behind a perspective camera w is negative, and dividing by it would mirror the point into
    // view.
    if (!(clip.w > 0.0f)) return std::nullopt;
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    if (ndc.z < -1.0f || ndc.z > 1.0f) return std::nullopt;
    // Only depth is bounded above: a point off to the side still gets coordinates, such as x =
    // 1000 for ndc.x = 1.5 at width 800.
    return glm::vec2((ndc.x + 1.0f) * 0.5f * size->x, (1.0f - ndc.y) * 0.5f * size->y);
}

void update_camera_targets(World& world) {
    auto* cameras = world.find_storage<Camera>();
    if (!cameras) return;
    const RenderTargetSize* window = world.resource<RenderTargetSize>();
    const Assets<Image>* images = world.resource<Assets<Image>>();
    auto* perspectives = world.find_storage<PerspectiveProjection>();
    auto* two_d = world.find_storage<Camera2d>();
    for (Entity e : cameras->entities()) {
        Camera& camera = *cameras->get(e.index);
        // Starting afresh drops the earlier target when the window or image is gone or has a zero
        // side.
        ComputedCamera c;
        if (camera.target.is_window()) {
            if (window && window->physical_width > 0 && window->physical_height > 0) {
                c.physical_size = {window->physical_width, window->physical_height};
                c.scale_factor = window->scale_factor > 0.0f ? window->scale_factor : 1.0f;
                c.has_target = true;
            }
        } else if (const Image* image = images ? images->get(camera.target.image) : nullptr) {
            if (image->width > 0 && image->height > 0) {
                c.physical_size = {image->width, image->height};
                c.has_target = true;
            }
        }
        if (c.has_target) {
            const glm::vec2 logical = glm::vec2(c.physical_size) / c.scale_factor;
            if (two_d && two_d->contains(e.index)) {
                // One world unit is one logical pixel, centred on the camera: 1600 physical pixels
                // at scale 2 span x from -400 to 400.
                c.projection = glm::ortho(-logical.x * 0.5f, logical.x * 0.5f, -logical.y * 0.5f, logical.y * 0.5f,
                                          -1000.0f, 1000.0f);
            } else {
                PerspectiveProjection p = perspectives && perspectives->get(e.index) ? *perspectives->get(e.index)
                                                                                      : PerspectiveProjection{};
                c.projection = glm::perspective(p.fov_y, logical.x / logical.y, p.near, p.far);
            }
        }
        // Written in place: a camera's computed values are not a change anyone reacts to.
        camera.computed = c;
    }
}

}  // namespace engine
