#pragma once

// The flower-goal box in the bottom-right corner: the room's progress toward its goal.
#include <cstdint>
#include <string>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "shell/app_state.hpp"
#include "world/celebration.hpp"

// The flower-goal box in the bottom-right corner and its line of text.
struct FlowerHudRoot {};
struct FlowerHudLabel {};

// "🌸 {picked} / {goal}", the numbers as the host sent them.
std::string flower_hud_text(std::uint64_t picked, std::uint64_t goal);

// The boxes in the bottom-right corner: above the world's interface nodes, below the confetti.
inline constexpr int HUD_BOX_Z = 20;
inline constexpr float HUD_BOX_RIGHT = 12.0f;
inline constexpr float HUD_BOX_FONT_SIZE = 16.0f;

// A hidden box of the bottom-right corner, `bottom` points above the window's bottom edge, scoped
// to the room: `Root` marks the box and `Label` its one line of text.
template <class Root, class Label>
void spawn_corner_box(engine::Commands& commands, float bottom, engine::Color text_color) {
    engine::Node node;
    node.position_type = engine::PositionType::Absolute;
    node.right = engine::Val::px(HUD_BOX_RIGHT);
    node.bottom = engine::Val::px(bottom);
    node.padding = engine::UiRect::axes(engine::Val::px(8.0f), engine::Val::px(4.0f));
    commands
        .spawn(Root{}, node, engine::BackgroundColor{engine::Color::srgba(0.0f, 0.0f, 0.0f, 0.45f)},
               engine::BorderRadius::all(6.0f), engine::Visibility::Hidden, engine::GlobalZIndex{HUD_BOX_Z},
               engine::StateScoped<AppState>{AppState::InGame})
        .with_children([&](engine::ChildBuilder& children) {
            children.spawn(Label{}, engine::Text{}, engine::TextFont{HUD_BOX_FONT_SIZE}, engine::TextColor{text_color});
        });
}

namespace engine {
class App;
}

struct HudPlugin {
    void build(engine::App& app) const;
};
