#include "shell/render_scale.hpp"

void update_render_scale_target(engine::Res<AppResolution> resolution, engine::Res<AppWindowMode> mode,
                                engine::ResMut<RenderScaleTarget> target, engine::ResMut<engine::Assets<engine::Image>> images,
                                engine::Res<AvailableResolutions> available, engine::Option<engine::Res<engine::GpuLimits>> gpu) {
    if (!resolution.is_changed() && !mode.is_changed()) return;
    if (*mode == AppWindowMode::Windowed) {
        // Written even when there was no image: the world re-points its camera at the window.
        *target = RenderScaleTarget{};
        return;
    }
    const AppResolution size = sane_resolution(*resolution, *available, gpu ? &gpu.get() : nullptr);
    const RenderScaleTarget& current = target.get();
    if (current.image && current.width == size.width && current.height == size.height) return;
    // Image::render_target raises a zero side (a hand-edited config) to one pixel.
    engine::Handle<engine::Image> image = images->add(engine::Image::render_target(size.width, size.height));
    *target = RenderScaleTarget{std::move(image), size.width, size.height};
}

void resize_blit_sprite(engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                        engine::Query<engine::Sprite&, engine::With<BlitSprite>> sprites) {
    const engine::Window* window = windows.single();
    if (!window) return;
    glm::vec2 size(window->resolution.width(), window->resolution.height());
    for (engine::Sprite& sprite : sprites) sprite.custom_size = size;
}

void RenderScalePlugin::build(engine::App& app) const {
    app.init_resource<RenderScaleTarget>();
    // Bounds the image; empty, it bounds it by the fallback sizes.
    app.init_resource<AvailableResolutions>();
    app.add_systems(engine::Update, update_render_scale_target, resize_blit_sprite);
}
