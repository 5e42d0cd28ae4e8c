#pragma once

// The flower pickup: E asks the host for the nearest flower within reach, a click for the one
// under the cursor. What was picked lands in the Inventory, which the I key shows in a window
// together with the hat choice.
#include "net/handover.hpp"
#include "world/flowers.hpp"

// Picks within this distance of the avatar (the bounds included) are asked for by the E key.
inline constexpr float PICKUP_REACH = 2.5f;

// Whether the inventory window is shown. Only the I key changes it; it outlives rooms.
struct InventoryOpen {
    bool open = false;
};

// One for every click on "None" or a colour swatch: the configured hat was written and the local
// avatar's hat is to be rebuilt and announced.
struct LocalHatChanged {};

namespace engine {
class App;
}

// E and the left click ask the host for a flower; I shows what was picked and lets the player
// choose a hat.
struct InventoryPlugin {
    void build(engine::App& app) const;
};
