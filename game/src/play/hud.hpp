#pragma once

// The flower-goal box in the bottom-right corner: the room's progress toward its goal.
#include <cstdint>
#include <string>

#include "world/celebration.hpp"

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
