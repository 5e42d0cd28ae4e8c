#pragma once

// What the client's receive system hands over to the room's features: the chat history, the
// inventory and the pickup awaiting an answer, the host's minigame news and the remote players'
// names. The receive system fills these as the host's messages arrive; the features read or
// drain them on their own schedule.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/messages.hpp"
#include "world/world_layout.hpp"

// ---- chat ----

namespace chat_line {
// A notice of the game itself.
struct System {
    std::string text;
    bool operator==(const System&) const = default;
};
// A line a player typed, relayed by the host with the sender's name and player id.
struct Player {
    std::string sender_name;
    std::string text;
    std::uint64_t sender_id = 0;
    bool operator==(const Player&) const = default;
};
}  // namespace chat_line

struct ChatLine {
    using System = chat_line::System;
    using Player = chat_line::Player;
    std::variant<System, Player> line;
    bool operator==(const ChatLine&) const = default;
};

// The chat lines of this run, oldest first. Every append is followed by trimming to the newest
// CHAT_HISTORY_LIMIT lines, so a chatty room cannot grow it without bound.
inline constexpr std::size_t CHAT_HISTORY_LIMIT = 50;

struct ChatHistory {
    std::deque<ChatLine> lines;

    void push(ChatLine line) {
        lines.push_back(std::move(line));
        while (lines.size() > CHAT_HISTORY_LIMIT) lines.pop_front();
    }
};

inline void push_system_chat_line(ChatHistory& history, std::string text) {
    history.push(ChatLine{ChatLine::System{std::move(text)}});
}

// ---- flower pickup and the inventory ----

// The one pickup asked of the host and not yet answered; `sent_at` lets it expire.
struct PendingPickupRequest {
    std::uint32_t flower_id = 0;
    std::chrono::steady_clock::time_point sent_at;
};

struct PendingPickup {
    std::optional<PendingPickupRequest> pickup;
};

struct InventoryEntry {
    std::uint32_t count = 0;
    FlowerKind kind = FlowerKind::Pink;
    bool operator==(const InventoryEntry&) const = default;
};

// The flowers picked during this run, one entry per kind in the order each kind was first picked.
// It outlives rooms and is never saved.
struct Inventory {
    std::vector<InventoryEntry> entries;

    void add(FlowerKind kind) {
        for (auto& entry : entries)
            if (entry.kind == kind) {
                entry.count += 1;
                return;
            }
        entries.push_back(InventoryEntry{1, kind});
    }
};

// ---- minigames ----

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

// ---- the scavenger hunt ----

namespace hunt_message {
struct Started {
    std::vector<net::server_message::HuntPoint> positions;
    bool operator==(const Started&) const = default;
};
// `hunt_flower` indexes the positions of the hunt's Started.
struct Picked {
    std::uint64_t hunt_flower = 0;
    std::uint64_t picker_id = 0;
    bool operator==(const Picked&) const = default;
};
struct Ended {
    std::vector<net::server_message::HuntResultRow> results;
    bool operator==(const Ended&) const = default;
};
}  // namespace hunt_message

using HuntMessage = std::variant<hunt_message::Started, hunt_message::Picked, hunt_message::Ended>;

// Oldest first; drained completely every frame in a room.
struct ScavengerHuntQueue {
    std::vector<HuntMessage> messages;
};

// ---- hide and seek ----

using HideSeekMessage = std::variant<net::server_message::HideSeekStarted, net::server_message::HideSeekPhase,
                                     net::server_message::HideSeekEnded>;

// Oldest first; drained completely every frame in a room.
struct HideSeekQueue {
    std::vector<HideSeekMessage> messages;
};

// ---- name plates ----

// A remote player's display name, on its avatar's root.
struct PlayerName {
    std::string name;
};
