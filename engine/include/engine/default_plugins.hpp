#pragma once

#include "engine/app.hpp"
#include "engine/log.hpp"
#include "engine/window.hpp"

namespace engine {

// Everything a windowed application needs: log output, task pools, time and the frame counter,
// the window (whose runner drives the passes) with input, the asset server, audio and the
// renderer. A default asset source must be registered before these are added.
struct DefaultPlugins {
    LogPlugin log;
    WindowPlugin window;
    void build(App& app) const;
};

}  // namespace engine
