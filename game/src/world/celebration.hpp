#pragma once

// The room's flower goal as the host reports it. The flower-goal box shows the progress; the
// confetti bursts when the celebrate flag is set and clears it.
#include <cstdint>
#include <optional>
#include <utility>

struct RoomFlowerGoal {
    // (flowers picked in the room, goal); none until the host's first report.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Set when the room reaches its goal; the confetti clears it when the burst starts.
    bool celebrate = false;
};
