/*
 * Shows the room's flower goal in a corner box that is spawned on entering the room. The box
 * follows RoomFlowerGoal: it is visible with the two numbers while there is progress, and hidden
 * otherwise.
 */
#include "play/hud.hpp"

#include <fmt/format.h>

#include "shell/app_state.hpp"
#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::With;

namespace {

constexpr float FLOWER_HUD_BOTTOM = 12.0f;

void spawn_flower_hud(engine::Commands commands) {
    // The two marker types tag the box and its text, which is how update_flower_hud finds them
    // again.
    spawn_corner_box<FlowerHudRoot, FlowerHudLabel>(commands, FLOWER_HUD_BOTTOM, engine::Color::white());
}

void update_flower_hud(Res<RoomFlowerGoal> goal, Query<engine::Visibility&, With<FlowerHudRoot>> roots,
                       Query<engine::Text&, With<FlowerHudLabel>> labels) {
    // The text is formatted and written only when the goal has changed, not every frame.
    if (!goal.is_changed()) return;
    engine::Visibility* visibility = roots.single();
    engine::Text* label = labels.single();
    if (!visibility || !label) return;
    if (const auto& progress = goal->progress) {
        *visibility = engine::Visibility::Visible;
        label->text = flower_hud_text(progress->first, progress->second);
    } else {
        *visibility = engine::Visibility::Hidden;
    }
}

// Without this the last room's progress would still be in the resource when the next room opens.
void reset_flower_goal(ResMut<RoomFlowerGoal> goal) { *goal = RoomFlowerGoal{}; }

}  // namespace

std::string flower_hud_text(std::uint64_t picked, std::uint64_t goal) { return fmt::format("🌸 {} / {}", picked, goal); }

void HudPlugin::build(engine::App& app) const {
    app.init_resource<RoomFlowerGoal>();
    app.add_systems(engine::OnEnter(AppState::InGame), engine::named(spawn_flower_hud, "spawn_flower_hud"));
    app.add_systems(engine::OnExit(AppState::InGame), engine::named(reset_flower_goal, "reset_flower_goal"));
    app.add_systems(engine::Update, engine::named(update_flower_hud, "update_flower_hud")
                                        .run_if(engine::in_state(AppState::InGame)));
}
