#include "shell/render_scale.hpp"

void update_render_scale_target(engine::Res<AppResolution> resolution, engine::Res<AppWindowMode> mode,
                                engine::ResMut<RenderScaleTarget> target, engine::ResMut<engine::Assets<engine::Image>> images) {
    if (!resolution.is_changed() && !mode.is_changed()) return;
    if (*mode == AppWindowMode::Windowed) {
        // Written even when there was no image: the world re-points its camera at the window.
        *target = RenderScaleTarget{};
        return;
    }
    const RenderScaleTarget& current = target.get();
    if (current.image && current.width == resolution->width && current.height == resolution->height) return;
    // Image::render_target raises a zero side (a hand-edited config) to one pixel.
    engine::Handle<engine::Image> image = images->add(engine::Image::render_target(resolution->width, resolution->height));
    *target = RenderScaleTarget{std::move(image), resolution->width, resolution->height};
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
    app.add_systems(engine::Update, update_render_scale_target, resize_blit_sprite);
}
