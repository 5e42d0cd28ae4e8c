#pragma once

// The G key's "Games" window: one row per minigame with a button that proposes it to the room.
// The buttons are off, with the reason beside them, whenever the host would drop the proposal
// without a word, so that a player never presses a button that does nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/time.hpp"

// Whether the window is shown. Only the G key changes it; it outlives rooms.
struct GamesWindowOpen {
    bool open = false;
};

// The host takes one proposal from a player in this time.
inline constexpr engine::Duration PROPOSAL_COOLDOWN = std::chrono::seconds(10);

// When this client last proposed a game, in the game clock's elapsed time.
struct LastProposal {
    std::optional<engine::Duration> at;
};

// What decides whether a game can be proposed now.
struct ProposalConditions {
    std::size_t players = 1;  // in the room, this player included
    bool vote_open = false;
    bool game_running = false;
    engine::Duration since_last_proposal = PROPOSAL_COOLDOWN;
};

// Why the "Propose" buttons are off, or nothing when a game can be proposed.
std::optional<std::string> proposal_blocked_reason(const ProposalConditions& conditions);

namespace engine {
class App;
}

struct GamesWindowPlugin {
    void build(engine::App& app) const;
};
