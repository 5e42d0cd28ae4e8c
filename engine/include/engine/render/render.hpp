#pragma once

// The renderer: what a feature spawns to draw things, and the plugin that draws them.
//
// - A mesh: Transform + Mesh3d + MeshMaterial3d (+ Visibility), lit by the first
//   DirectionalLight and the AmbientLight resource.
// - A camera: Transform + Camera + Camera3d (+ PerspectiveProjection, Msaa) or Camera + Camera2d.
// - A sprite: Transform + Sprite, drawn by 2D cameras.
// - An interface box: Node (+ BackgroundColor, BorderRadius, GlobalZIndex, Visibility, Text...).
// - A glTF scene: Transform + SceneRoot.
//
// The window layer fills RenderTargetSize each frame and makes its GL 3.3 core context current
// before the Render schedule; the renderer draws the whole frame into the window's default
// framebuffer there and leaves the swap to the window layer.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/app.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"
#include "engine/render/light.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/picking.hpp"
#include "engine/render/scene.hpp"
#include "engine/render/sprite.hpp"
#include "engine/render/transform.hpp"
#include "engine/render/ui.hpp"

namespace engine {

// What the latest frame cost, for benchmarks and the debug overlay.
struct RenderStats {
    std::uint32_t draw_calls = 0;  // shadow pass included
    std::uint64_t triangles = 0;   // submitted, shadow pass included
    std::uint32_t shadow_draw_calls = 0;
    std::uint64_t shadow_triangles = 0;
    // The cached shadow map of the casters that stood still served as it was (what moves is drawn
    // apart, into a map of its own, every frame).
    bool shadow_map_reused = false;
    std::uint32_t moving_shadow_casters = 0;
    std::uint32_t instances = 0;     // mesh copies drawn by the main passes
    // The picture would have been the one the window shows: nothing was drawn (see WindowFrame).
    bool unchanged = false;
};

// Registers the asset stores (Mesh, StandardMaterial, Image, Scene), the hierarchy upkeep
// (transforms, visibility, scenes, UI layout, camera targets) in PostUpdate and the drawing
// system in Render.
struct RenderPlugin {
    void build(App& app) const;
};

// Draws the frame with the GL context current on this thread; does nothing without one.
void render_frame(World& world);

// The pixels of an image as the GPU holds them (after rendering into it), RGBA rows top to
// bottom; none when the image was never uploaded or there is no GL context.
std::optional<std::vector<std::uint8_t>> read_image_pixels(World& world, const Handle<Image>& image);
// The pixels of the latest frame drawn for the window, RGBA rows top to bottom.
std::optional<std::vector<std::uint8_t>> read_window_pixels(World& world);

}  // namespace engine
