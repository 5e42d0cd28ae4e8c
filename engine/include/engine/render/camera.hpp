#pragma once

#include <cstdint>
#include <optional>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "engine/assets.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"
#include "engine/render/transform.hpp"

namespace engine {

// The primary window's drawable size as the window layer reports it each frame: physical pixels
// and the factor from logical to physical pixels. Zero size means there is nothing to draw into.
struct RenderTargetSize {
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    float scale_factor = 1.0f;
};

// The colour a camera clears to when its clear setting says Default.
struct ClearColor {
    Color color = Color::srgb(0.17f, 0.17f, 0.2f);
};

struct ClearColorConfig {
    enum class Kind : std::uint8_t { Default, Custom, None } kind = Kind::Default;
    Color color{};
    static ClearColorConfig none() { return {Kind::None, {}}; }
    static ClearColorConfig custom(Color c) { return {Kind::Custom, c}; }
};

// What a camera draws into: the primary window (no image) or an image.
struct RenderTarget {
    Handle<Image> image;
    static RenderTarget window() { return {}; }
    static RenderTarget to_image(Handle<Image> image) { return {std::move(image)}; }
    bool is_window() const { return !image.valid(); }
};

// Multisample anti-aliasing of a camera. A camera without this component uses the default.
enum class Msaa : std::uint8_t { Off = 1, Sample4 = 4 };

// What the renderer found for a camera in the latest PostUpdate.
struct ComputedCamera {
    bool has_target = false;
    glm::uvec2 physical_size{0};
    float scale_factor = 1.0f;
    glm::mat4 projection{1.0f};  // view space to clip space
};

// Renders the world as seen from the entity's GlobalTransform (looking along its -z). Cameras
// draw in ascending order; a camera that renders into an image another camera shows must have the
// lower order.
struct Camera {
    int order = 0;
    bool is_active = true;
    RenderTarget target;
    ClearColorConfig clear_color;
    ComputedCamera computed;  // written by the engine

    // Size of the target in logical pixels, once the camera has a target.
    std::optional<glm::vec2> logical_viewport_size() const;
};

// Marks a camera that draws the 3D world (meshes lit by the lights).
struct Camera3d {};
// Marks a camera that draws sprites: one world unit per logical pixel, the origin at the centre
// of the target, +y up; it sees z from -1000 to 1000.
struct Camera2d {};

// Projection of a 3D camera; a camera without one uses these defaults.
struct PerspectiveProjection {
    float fov_y = 0.7853982f;  // vertical field of view, radians (45°)
    float near = 0.1f;
    float far = 1000.0f;
};

struct Ray3d {
    glm::vec3 origin{0.0f};
    glm::vec3 direction{0.0f, 0.0f, -1.0f};  // unit length
    glm::vec3 at(float t) const { return origin + direction * t; }
};

// The ray from the camera through a point of its viewport (logical pixels, origin at the top-left
// corner, y down). None before the camera has a target.
std::optional<Ray3d> viewport_to_world(const Camera& camera, const GlobalTransform& camera_transform,
                                       glm::vec2 viewport_position);
// Where a world point appears in the viewport (logical pixels, top-left origin). None for a point
// behind the camera or beyond its depth range, and before the camera has a target. Points beside
// the viewport give coordinates outside it.
std::optional<glm::vec2> world_to_viewport(const Camera& camera, const GlobalTransform& camera_transform,
                                           glm::vec3 world_position);

// Fills ComputedCamera of every camera from its target and projection (PostUpdate).
void update_camera_targets(World& world);

}  // namespace engine
