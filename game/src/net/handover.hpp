#pragma once

// The host's minigame news, queued for the vote banner.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace game_message {
// `game` is a MinigameKind number, `seconds` the time left to vote.
struct Proposed {
    std::string proposer_name;
    std::uint8_t game = 0;
    std::uint8_t seconds = 0;
    bool operator==(const Proposed&) const = default;
};
struct Starting {
    std::uint8_t game = 0;
    bool operator==(const Starting&) const = default;
};
// `reason` is a CancelReason number.
struct Cancelled {
    std::uint8_t reason = 0;
    bool operator==(const Cancelled&) const = default;
};
}  // namespace game_message

using GameMessage = std::variant<game_message::Proposed, game_message::Starting, game_message::Cancelled>;

// Oldest first; drained completely every frame in a room.
struct GameMessageQueue {
    std::vector<GameMessage> messages;
};
