/*
 * Bundles the engine's standard plugins; AssetPlugin is listed before AudioPlugin, whose build
 * registers its WAV loader only if AssetServer already exists.
 */
#include "engine/default_plugins.hpp"

#include "engine/assets.hpp"
#include "engine/audio.hpp"
#include "engine/input.hpp"
#include "engine/plugins.hpp"
#include "engine/render/render.hpp"

namespace engine {

void DefaultPlugins::build(App& app) const {
    app.add_plugins(log, TaskPoolPlugin{}, FrameCountPlugin{}, TimePlugin{}, window, InputPlugin{}, AssetPlugin{},
                    AudioPlugin{}, RenderPlugin{});
}

}  // namespace engine
