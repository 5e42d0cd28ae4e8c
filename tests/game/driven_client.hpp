// A client app that the game's tests drive by hand: its resources, its state changes and its
// frames, and a primary window entity that no platform window backs.
#pragma once

#include "engine/ecs.hpp"
#include "engine/window.hpp"
#include "shell/app_state.hpp"

namespace test_support {

// The 1280 × 720 primary window as an entity alone: the GUI and the render scale run on it.
inline engine::Entity spawn_unbacked_window(engine::App& app) {
    engine::Window window;
    window.resolution = engine::WindowResolution(1280.0f, 720.0f);
    const engine::Entity e = app.world().spawn();
    app.world().insert(e, window);
    app.world().insert(e, engine::PrimaryWindow{});
    return e;
}

class DrivenClient {
public:
    template <class R>
    R& res() {
        return *app.world().resource<R>();
    }
    void go(AppState state) {
        res<engine::NextState<AppState>>().set(state);
        app.update();
    }
    void frames(int n = 1) {
        for (int i = 0; i < n; ++i) app.update();
    }

    engine::App app;
    engine::Entity window_entity;

protected:
    void open_window() { window_entity = spawn_unbacked_window(app); }
};

}  // namespace test_support
