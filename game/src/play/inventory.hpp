#pragma once

// The flower pickup: E asks the host for the nearest flower within reach, a click for the one
// under the cursor. What was picked lands in the Inventory, which the I key shows in a window
// together with the hat choice.
#include <chrono>
#include <optional>

#include <glm/geometric.hpp>

#include "net/handover.hpp"
#include "world/flowers.hpp"

// Picks within this distance of the avatar (the bounds included) are asked for by the E key.
inline constexpr float PICKUP_REACH = 2.5f;

// What E asks for among `candidates` (pairs of a transform and a flower's component): the id that
// `id_of` reads off the nearest one within PICKUP_REACH of `from`; the first found wins a tie.
template <class Candidates, class IdOf>
auto nearest_in_reach(const glm::vec3& from, Candidates& candidates, IdOf id_of) {
    std::optional<decltype(id_of(std::get<1>(*candidates.begin())))> chosen;
    float best = 0.0f;
    for (auto [transform, flower] : candidates) {
        const float d = glm::distance(transform.translation, from);
        if (d > PICKUP_REACH) continue;
        if (!chosen || d < best) {
            chosen = id_of(flower);
            best = d;
        }
    }
    return chosen;
}

// Whether a pick asked for at `sent_at` and still unanswered is forgotten, so that the next may
// be asked for: once more than one whole second has passed, so after 2.0 s.
bool pickup_request_stale(std::chrono::steady_clock::time_point sent_at);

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
