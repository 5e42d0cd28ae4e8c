#pragma once

// The G key's "Games" window: one row per minigame with a button that proposes it to the room.
// The buttons are off, with the reason beside them, whenever the host would drop the proposal
// without a word, so that a player never presses a button that does nothing. A running game does
// not stop a proposal (a hunt nobody finishes would otherwise shut the room out of games): the
// window says which game runs and that a new one of its kind replaces it if the vote passes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    bool hide_and_seek_running = false;
    bool hunt_running = false;
    engine::Duration since_last_proposal = PROPOSAL_COOLDOWN;
};

// Why the "Propose" buttons are off, or nothing when a game can be proposed.
std::optional<std::string> proposal_blocked_reason(const ProposalConditions& conditions);

// One line for each game that runs, in the order of the window's rows.
std::vector<std::string> running_game_lines(const ProposalConditions& conditions);

namespace engine {
class App;
}

struct GamesWindowPlugin {
    void build(engine::App& app) const;
};
