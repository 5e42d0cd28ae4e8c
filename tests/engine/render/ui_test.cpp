// Layout of interface nodes.
#include <gtest/gtest.h>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

using namespace engine;

namespace {

// Checks the positions, sizes and drawing order that layout computes for interface nodes, without
// looking at pixels. The fixture sets a fixed target size and a simple text measure, so expected
// values can be worked out by hand in logical pixels. A test inserts nodes through the world, runs
// one update and then reads the computed results; reading them before the update would find no
// layout to compare.
struct Ui {
    App app;
    Ui() {
        app.add_plugins(RenderPlugin{});
        app.insert_resource(RenderTargetSize{2560, 1440, 2.0f});  // 1280 × 720 logical
        // A font of fixed advance, so that expected sizes are plain numbers.
        app.insert_resource(UiTextMeasure{[](std::string_view text, float size) {
            // Width is half the font size per byte of text, height is the font size.
            return glm::vec2(float(text.size()) * size * 0.5f, size);
        }});
    }
    World& w() { return app.world(); }
    const ComputedNode& at(Entity e) { return *w().get<ComputedNode>(e); }
};

}  // namespace

// A box in the bottom-right corner that takes the size of its text plus padding.
TEST(UiLayout, AbsoluteBoxFitsItsTextFromTheBottomRight) {
    Ui ui;
    Node box;
    box.position_type = PositionType::Absolute;
    box.right = Val::px(12);
    box.bottom = Val::px(12);
    box.padding = UiRect::axes(Val::px(8), Val::px(4));
    Entity root = ui.w().spawn();
    ui.w().insert(root, box);
    ui.w().insert(root, BackgroundColor{Color::srgba(0, 0, 0, 0.45f)});
    Entity label = ui.w().spawn();
    ui.w().insert(label, Text{"12 / 100"});  // 8 characters of 8 px at size 16
    ui.w().insert(label, TextFont{16.0f});
    ui.w().add_child(root, label);
    ui.app.update();

    EXPECT_EQ(ui.at(label).size, glm::vec2(64, 16));
    // Padding goes on both sides: 64 + 2 * 8 wide and 16 + 2 * 4 high.
    EXPECT_EQ(ui.at(root).size, glm::vec2(80, 24));
    // The right and bottom offsets are measured to the box's far edges, so its own size is
    // subtracted too, giving (1188, 684).
    EXPECT_EQ(ui.at(root).position, glm::vec2(1280 - 12 - 80, 720 - 12 - 24));
    // Positions are in window coordinates, not relative to the parent, hence the root's position
    // plus the left and top padding.
    EXPECT_EQ(ui.at(label).position, ui.at(root).position + glm::vec2(8, 4));
}

TEST(UiLayout, PercentagesAndPixelsAgainstTheWindow) {
    Ui ui;
    Node overlay;
    overlay.width = Val::percent(100);
    overlay.height = Val::percent(100);
    Entity full = ui.w().spawn();
    ui.w().insert(full, overlay);
    Node piece;
    piece.position_type = PositionType::Absolute;
    piece.left = Val::px(32);
    // A negative offset has to survive layout, leaving the box partly above the window rather than
    // clamped to its edge.
    piece.top = Val::px(-13);
    piece.width = Val::px(8);
    piece.height = Val::px(8);
    Entity confetti = ui.w().spawn();
    ui.w().insert(confetti, piece);
    ui.app.update();
    EXPECT_EQ(ui.at(full).position, glm::vec2(0, 0));
    EXPECT_EQ(ui.at(full).size, glm::vec2(1280, 720));
    EXPECT_EQ(ui.at(confetti).position, glm::vec2(32, -13));
    EXPECT_EQ(ui.at(confetti).size, glm::vec2(8, 8));
}

TEST(UiLayout, MarginsMoveAnAbsoluteBox) {
    Ui ui;
    // Centred on the window's middle column, a fifth of the height above the bottom.
    Node meter;
    meter.position_type = PositionType::Absolute;
    meter.left = Val::percent(50);
    meter.bottom = Val::percent(20);
    meter.width = Val::px(20);
    meter.height = Val::px(120);
    // Half the meter's width, negative: left: 50% puts the left edge at 640, and the margin pulls
    // it back to 630 so that the middle sits on 640.
    meter.margin.left = Val::px(-10);
    Entity centred = ui.w().spawn();
    ui.w().insert(centred, meter);
    Node corner;
    corner.position_type = PositionType::Absolute;
    corner.right = Val::px(0);
    corner.top = Val::px(0);
    corner.width = Val::px(10);
    corner.height = Val::px(10);
    // With the box anchored to the right, a right margin pushes it inward: 1280 - 10 - 5 = 1265.
    corner.margin.right = Val::px(5);
    corner.margin.top = Val::px(7);
    Entity inset = ui.w().spawn();
    ui.w().insert(inset, corner);
    ui.app.update();
    // The bottom percentage is taken of the window's height: 20% of 720 is 144, so the top edge is
    // at 456.
    EXPECT_EQ(ui.at(centred).position, glm::vec2(630, 720 - 144 - 120));
    EXPECT_EQ(ui.at(inset).position, glm::vec2(1280 - 10 - 5, 7));
}

TEST(UiLayout, GlobalZIndexOrdersDrawingAndHiddenNodesAreNotDrawn) {
    Ui ui;
    // An empty z leaves the GlobalZIndex component off altogether, which is a different case from
    // inserting one.
    auto node = [&](std::optional<int> z) {
        Entity e = ui.w().spawn();
        ui.w().insert(e, Node{});
        if (z) ui.w().insert(e, GlobalZIndex{*z});
        return e;
    };
    // Spawned out of order on purpose of the check: the stack must follow the z values, with the
    // node lacking one below 10, not the order of creation.
    Entity confetti = node(100), hud = node(20), plain = node(std::nullopt), overlay = node(10);
    Entity hud_label = ui.w().spawn();
    ui.w().insert(hud_label, Text{"x"});
    ui.w().add_child(hud, hud_label);
    ui.w().insert(overlay, Visibility::Hidden);
    ui.app.update();
    // The hidden overlay still takes its place in the stack; only its visible flag tells that it
    // is not drawn.
    EXPECT_LT(ui.at(plain).stack_index, ui.at(overlay).stack_index);
    EXPECT_LT(ui.at(overlay).stack_index, ui.at(hud).stack_index);
    EXPECT_LT(ui.at(hud).stack_index, ui.at(hud_label).stack_index) << "a child rides with its parent's layer";
    EXPECT_LT(ui.at(hud_label).stack_index, ui.at(confetti).stack_index);
    EXPECT_FALSE(ui.at(overlay).visible);
    EXPECT_TRUE(ui.at(hud).visible);
}
