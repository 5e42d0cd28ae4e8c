#pragma once

// The vote on a proposed minigame: when the host opens one, a banner at the top names the proposer
// and the game, counts the vote time down and offers yes and no; the answer goes to the host, and
// the client answers no by itself when its own count runs out first. The host's decision closes
// the banner and leaves a line in the chat.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/time.hpp"
#include "net/handover.hpp"

// The label players see for a MinigameKind number; "" for a number that names no game.
std::string_view minigame_label(std::uint8_t game);
// Why a proposal ended without a game, for a CancelReason number; "" for an unknown number.
std::string_view cancel_reason_text(std::uint8_t reason);

// A count that ends once: it reports its end in the one step that reaches it and then stays there.
struct OneShotTimer {
    engine::Duration duration{0};
    engine::Duration elapsed{0};
    bool ended = false;

    // Advances by `step`; true only in the step in which the end is reached (the first step, for a
    // count of no time at all).
    bool tick(engine::Duration step) {
        if (ended) return false;
        elapsed = std::min(elapsed + step, duration);
        ended = elapsed >= duration;
        return ended;
    }
    float remaining_seconds() const { return std::chrono::duration<float>(duration - elapsed).count(); }
};

// The banner's state; it is forgotten when the room is left.
struct VoteState {
    std::string proposer_name;
    std::string game_label;
    std::optional<OneShotTimer> countdown;  // the client's own count of the vote time
    bool active = false;                    // the banner is shown
    bool voted = false;                     // this client has answered the shown vote
};

// "Time remaining: {}s" shows this: the time left raised to a whole second, 0 once it has run out
// or when there is no countdown.
std::uint32_t vote_seconds_left(const VoteState& state);

namespace engine {
class App;
}

struct MinigameVotePlugin {
    void build(engine::App& app) const;
};
