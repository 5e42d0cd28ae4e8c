#pragma once

// The flower pickup: E asks the host for the nearest flower within reach, a click for the one
// under the cursor. What was picked lands in the Inventory.
#include "net/handover.hpp"
#include "world/flowers.hpp"

// Picks within this distance of the avatar (the bounds included) are asked for by the E key.
inline constexpr float PICKUP_REACH = 2.5f;

namespace engine {
class App;
}

// The pickup side of the inventory: E and the left click ask the host for a flower.
struct InventoryPlugin {
    void build(engine::App& app) const;
};
