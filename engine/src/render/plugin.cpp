#include "engine/render/render.hpp"

namespace engine {

void RenderPlugin::build(App& app) const {
    init_asset<Mesh>(app);
    init_asset<StandardMaterial>(app);
    init_asset<Image>(app);
    init_asset<Scene>(app);
    app.init_resource<ClearColor>()
        .init_resource<AmbientLight>()
        .init_resource<RenderTargetSize>()
        .init_resource<UiTextMeasure>()
        .init_resource<RenderStats>();
    app.add_plugins(TransformPlugin{});
    // Scenes first so that their new nodes get transforms the same pass; cameras last so that
    // their targets and projections are current for the next pass's Update and for drawing.
    app.add_systems(PostUpdate, named(spawn_scenes, "spawn scenes").before(propagate_transforms));
    app.add_systems(PostUpdate, chain(named(layout_ui, "layout ui"), named(update_camera_targets, "update cameras"))
                                    .after(propagate_visibility));
    app.add_systems(Render, named(render_frame, "render frame"));
}

}  // namespace engine
