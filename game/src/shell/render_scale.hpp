#pragma once

// In the fullscreen modes the window covers the whole monitor at a size the chosen resolution does
// not control: the 3D view is then drawn into an off-screen image of exactly `AppResolution`
// pixels, and a 2D camera shows that image as one sprite stretched over the window. In Windowed
// mode there is no image and the 3D camera draws straight into the window.
#include <cstdint>
#include <optional>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "shell/window_settings.hpp"

struct RenderScaleTarget {
    std::optional<engine::Handle<engine::Image>> image;  // empty in Windowed
    std::uint32_t width = 0;                             // of the image when it was made; 0 without one
    std::uint32_t height = 0;
};

// The 2D camera that shows the off-screen image in the window.
struct BlitCamera {};
// The sprite that carries the off-screen image.
struct BlitSprite {};

// The image is `AppResolution` held to a sane size (see sane_resolution): a hand-edited size must
// not ask for more memory than there is, nor for a texture the GPU cannot make.
void update_render_scale_target(engine::Res<AppResolution> resolution, engine::Res<AppWindowMode> mode,
                                engine::ResMut<RenderScaleTarget> target, engine::ResMut<engine::Assets<engine::Image>> images,
                                engine::Res<AvailableResolutions> available, engine::Option<engine::Res<engine::GpuLimits>> gpu);
void resize_blit_sprite(engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                        engine::Query<engine::Sprite&, engine::With<BlitSprite>> sprites);

struct RenderScalePlugin {
    void build(engine::App& app) const;
};
