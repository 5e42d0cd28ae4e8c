#pragma once

// The host's scavenger-hunt news, queued for the hunt HUD.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "net/messages.hpp"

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
