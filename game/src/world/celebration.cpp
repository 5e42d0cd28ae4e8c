/*
 * Showers the window with small falling squares when the room goal's celebrate flag is found set.
 * One system consumes the flag and spawns the pieces; the other, chained after it, moves them and
 * despawns each when its life runs out. A piece's start depends only on its number and the
 * window's width, so bursts at one width all begin alike.
 */
#include "world/celebration.hpp"

#include <cmath>

#include "world/ingame.hpp"

using engine::Val;

namespace {

constexpr float TURN = 6.2831855f;
// Without one primary window the burst spans the default window's width.
constexpr float FALLBACK_WIDTH = 1280.0f;

// A fraction in hundredths from a small residue: the pieces' spread without a random generator.
float hundredths(std::uint32_t a, std::uint32_t b, std::uint32_t i) {
    // The result runs from 0 to 0.99. The multipliers used below share no factor with 100, so the
    // 40 pieces get 40 different values: with a = 29 and b = 73, pieces 0, 1 and 2 give 0.29, 0.02
    // and 0.75.
    return static_cast<float>((a + b * i) % 100u) / 100.0f;
}

}  // namespace

ConfettiStart confetti_piece(std::uint32_t i, float width) {
    ConfettiStart start;
    start.left = (static_cast<float>(i) / static_cast<float>(CONFETTI_PER_BURST)) * width;
    // Up to 59 pixels above the window: piece 0 starts at -13, piece 1 at -50. The minus applies
    // after the conversion to float, as an unsigned residue would wrap.
    start.top = -static_cast<float>((13u + 97u * i) % 60u);
    start.color_index = i % CONFETTI_COLORS.size();
    start.particle.life = CONFETTI_LIFE_SECONDS;
    start.particle.fall_speed = 200.0f + 250.0f * hundredths(29u, 73u, i);
    start.particle.drift = 120.0f * (hundredths(7u, 53u, i) - 0.5f);
    start.particle.phase = TURN * hundredths(3u, 41u, i);
    return start;
}

void spawn_confetti(engine::Commands commands, engine::Option<engine::ResMut<RoomFlowerGoal>> goal,
                    engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows) {
    // Read without marking the goal changed: the box that shows it redraws only on news.
    if (!goal || !goal.get().celebrate) return;
    // Left set, the flag would start another 40 pieces on every frame.
    goal->celebrate = false;
    const engine::Window* window = windows.single();
    const float width = window ? window->resolution.width() : FALLBACK_WIDTH;
    for (std::uint32_t i = 0; i < CONFETTI_PER_BURST; ++i) {
        const ConfettiStart start = confetti_piece(i, width);
        engine::Node node;
        node.position_type = engine::PositionType::Absolute;
        node.left = Val::px(start.left);
        node.top = Val::px(start.top);
        node.width = Val::px(CONFETTI_SIZE);
        node.height = Val::px(CONFETTI_SIZE);
        const auto& c = CONFETTI_COLORS[start.color_index];
        commands.spawn(node, engine::BackgroundColor{engine::Color::srgba(c[0], c[1], c[2], 1.0f)},
                       engine::GlobalZIndex{CONFETTI_STACKING}, start.particle, in_game());
    }
}

void animate_confetti(engine::Commands commands, engine::Res<engine::Time> time,
                      engine::Query<engine::Entity, ConfettiParticle&, engine::Node&> pieces) {
    const float dt = time->delta_seconds();
    const float t = time->elapsed_seconds();
    for (auto [entity, piece, node] : pieces) {
        piece.life -= dt;
        // Time alone ends a piece, wherever it has fallen to.
        if (piece.life <= 0.0f) {
            commands.entity(entity).despawn();
            continue;
        }
        // Only pixel offsets move; the pieces spawned here always have them.
        if (node.top.kind == Val::Kind::Px) node.top.value += piece.fall_speed * dt;
        // The sine swings the sideways speed, not the position, so a piece weaves around its
        // column.
        if (node.left.kind == Val::Kind::Px) node.left.value += std::sin(piece.phase + t) * piece.drift * dt;
    }
}

void CelebrationPlugin::build(engine::App& app) const {
    app.add_systems(engine::Update, engine::chain(engine::named(spawn_confetti, "spawn_confetti"),
                                                  engine::named(animate_confetti, "animate_confetti"))
                                        .run_if(engine::in_state(AppState::InGame)));
}
