#pragma once

// A client of the world's tests without a display: the engine's windowless core with the client's
// settings, a primary window entity that no platform window backs, and a manual clock.
#include <chrono>
#include <utility>
#include <vector>

#include "../driven_client.hpp"
#include "engine/default_plugins.hpp"
#include "shell/app_state.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/render_scale.hpp"
#include "shell/window_settings.hpp"

// Exact in binary: timers reach 0 and charge times add up exactly.
inline constexpr auto STEP = std::chrono::milliseconds(125);
inline constexpr float DT = 0.125f;

class HeadlessClient : public test_support::DrivenClient {
public:
    template <class C>
    std::vector<engine::Entity> with() {
        auto* storage = app.world().find_storage<C>();
        return storage ? storage->entities() : std::vector<engine::Entity>{};
    }

protected:
    HeadlessClient(QualityPreset quality, AppWindowMode mode, AppResolution resolution) {
        app.add_plugins(BuiltinAssetsPlugin{});
        app.add_plugins(engine::MinimalPlugins{}, engine::InputPlugin{}, engine::AssetPlugin{}, engine::RenderPlugin{});
        app.insert_resource(engine::TimeUpdateStrategy::manual(STEP))
            .insert_resource(AppConfig{})
            .insert_resource(quality)
            .insert_resource(mode)
            .insert_resource(resolution)
            .insert_resource(engine::RenderTargetSize{1280, 720, 1.0f})
            .init_resource<RenderScaleTarget>();
        app.init_state<AppState>(AppState::HomeScreen);
    }

    // Adds the test's plugins and the render scale after them, opens the primary window and runs
    // the first frame.
    template <class... Plugins>
    void start(Plugins&&... plugins) {
        app.add_plugins(std::forward<Plugins>(plugins)..., RenderScalePlugin{});
        open_window();
        app.update();
    }
};
