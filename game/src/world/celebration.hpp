#pragma once

// The room's flower goal as the host reports it, and the confetti that celebrates reaching it. The
// flower-goal box shows the progress; the confetti bursts when the celebrate flag is set and
// clears it.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/time.hpp"
#include "engine/window.hpp"

struct RoomFlowerGoal {
    // (flowers picked in the room, goal); none until the host's first report.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Set when the room reaches its goal; the confetti clears it when the burst starts.
    bool celebrate = false;
};

// One piece of confetti, an 8-pixel square of the interface.
struct ConfettiParticle {
    float life = 0.0f;        // seconds left
    float fall_speed = 0.0f;  // logical pixels per second, down
    float drift = 0.0f;       // amplitude of the sideways speed, logical pixels per second
    float phase = 0.0f;       // of the sideways sway, radians
};

inline constexpr std::uint32_t CONFETTI_PER_BURST = 40;
inline constexpr float CONFETTI_LIFE_SECONDS = 3.0f;
inline constexpr float CONFETTI_SIZE = 8.0f;  // logical pixels
inline constexpr int CONFETTI_STACKING = 100;  // above the HUD's boxes

// Pastel pieces by number modulo 5, sRGB.
inline constexpr std::array<std::array<float, 3>, 5> CONFETTI_COLORS{{
    {1.0f, 0.702f, 0.776f},
    {0.788f, 0.722f, 1.0f},
    {0.722f, 0.941f, 0.878f},
    {1.0f, 0.831f, 0.659f},
    {1.0f, 1.0f, 1.0f},
}};

struct ConfettiStart {
    float left = 0.0f;  // logical pixels from the window's left edge
    float top = 0.0f;   // from its top edge; at or just above it
    std::uint32_t color_index = 0;
    ConfettiParticle particle;
};

// Piece i of a burst across a window `width` logical pixels wide.
ConfettiStart confetti_piece(std::uint32_t i, float width);

void spawn_confetti(engine::Commands commands, engine::Option<engine::ResMut<RoomFlowerGoal>> goal,
                    engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows);
void animate_confetti(engine::Commands commands, engine::Res<engine::Time> time,
                      engine::Query<engine::Entity, ConfettiParticle&, engine::Node&> pieces);

struct CelebrationPlugin {
    void build(engine::App& app) const;
};
