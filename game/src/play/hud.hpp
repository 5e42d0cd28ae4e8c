#pragma once

// The room's flower goal as the host reports it.
#include <cstdint>
#include <string>
#include <optional>
#include <utility>

struct RoomFlowerGoal {
    // (flowers picked in the room, goal); none until the host's first report.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Set when the room reaches its goal; the confetti clears it when the burst starts.
    bool celebrate = false;
};

// The flower-goal box in the bottom-right corner and its line of text.
struct FlowerHudRoot {};
struct FlowerHudLabel {};

// "🌸 {picked} / {goal}", the numbers as the host sent them.
std::string flower_hud_text(std::uint64_t picked, std::uint64_t goal);

namespace engine {
class App;
}

struct HudPlugin {
    void build(engine::App& app) const;
};
