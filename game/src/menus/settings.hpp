#pragma once

// The settings: the request that opens the panel, and the plugin that brings the GUI, its theme
// and the panel into the client.
#include "engine/ecs.hpp"
#include "shell/input_gates.hpp"

// A menu button asks for the settings panel; each pass that delivers at least one toggles it.
struct OpenSettingsEvent {};

struct SettingsPlugin {
    void build(engine::App& app) const;
};
