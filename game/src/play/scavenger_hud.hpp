#pragma once

// The client's side of a scavenger hunt: golden flowers planted where the host scattered them, a
// box in the bottom-right corner with how many of them this player has found, and the results in
// the chat. E near a golden flower, or a click on one, asks the host for it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/handover.hpp"

// The running hunt as this client sees it; it is forgotten when the room is left.
struct HuntState {
    std::uint32_t own_picks = 0;  // golden flowers this player picked in the current hunt
    bool active = false;          // a hunt is running
};

// The hunt box and its line of text.
struct HuntHudRoot {};
struct HuntHudLabel {};

// The one golden flower asked of the host and not yet answered; `sent_at` lets it expire.
struct PendingHuntPickRequest {
    std::uint64_t hunt_flower = 0;
    std::chrono::steady_clock::time_point sent_at;
};

struct PendingHuntPick {
    std::optional<PendingHuntPickRequest> pick;
};

// "Hunt: {n} flower(s)", the box's text.
std::string hunt_hud_text(std::uint32_t own_picks);

namespace engine {
class App;
}

struct ScavengerHuntPlugin {
    void build(engine::App& app) const;
};
