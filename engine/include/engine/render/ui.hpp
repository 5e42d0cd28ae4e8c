#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <glm/vec2.hpp>

#include "engine/app.hpp"
#include "engine/render/color.hpp"

namespace engine {

// A length in the interface: logical pixels, a percentage of the parent's content box (of the
// window for a root node), or automatic.
struct Val {
    enum class Kind : std::uint8_t { Auto, Px, Percent } kind = Kind::Auto;
    float value = 0.0f;
    static constexpr Val auto_() { return {}; }
    static constexpr Val px(float v) { return {Kind::Px, v}; }
    static constexpr Val percent(float v) { return {Kind::Percent, v}; }
    bool is_auto() const { return kind == Kind::Auto; }
    friend bool operator==(const Val&, const Val&) = default;
};

struct UiRect {
    Val left = Val::px(0.0f);
    Val right = Val::px(0.0f);
    Val top = Val::px(0.0f);
    Val bottom = Val::px(0.0f);
    static UiRect all(Val v) { return {v, v, v, v}; }
    static UiRect axes(Val horizontal, Val vertical) { return {horizontal, horizontal, vertical, vertical}; }
};

enum class PositionType : std::uint8_t {
    Relative,  // placed after its earlier siblings in the parent's content box
    Absolute,  // placed by its offsets from the parent's content box, taking no room from siblings
};

enum class FlexDirection : std::uint8_t { Row, Column };

// A box of the interface, laid out in logical pixels from the top-left corner of the window. A
// node with automatic width or height takes the size of its content (its relative children in a
// row or column, or its text) plus padding. Relative children are placed one after the other
// along the direction, each shifted by its left/top offsets.
struct Node {
    PositionType position_type = PositionType::Relative;
    Val left;
    Val right;
    Val top;
    Val bottom;
    Val width;
    Val height;
    UiRect padding;
    // Of an absolutely positioned node: left and top margins move its box right and down, right and
    // bottom margins left and up (a left margin of minus half the width centres a box at left 50 %).
    UiRect margin;
    FlexDirection flex_direction = FlexDirection::Row;
};

struct BackgroundColor {
    Color color = Color::srgba(0.0f, 0.0f, 0.0f, 0.0f);
};

// Corner radii in logical pixels, clamped to half the shorter side.
struct BorderRadius {
    float top_left = 0.0f;
    float top_right = 0.0f;
    float bottom_right = 0.0f;
    float bottom_left = 0.0f;
    static BorderRadius all(float r) { return {r, r, r, r}; }
};

// Drawing order among siblings (larger in front).
struct ZIndex {
    int value = 0;
};
// Drawing order among all nodes of the window, overriding the tree (larger in front). Nodes
// without one sit at 0 with their root.
struct GlobalZIndex {
    int value = 0;
};

// Turns the drawn box about its centre (radians, clockwise on screen); layout ignores it.
struct UiRotation {
    float radians = 0.0f;
};

// A line of text as the node's content.
struct Text {
    std::string text;
};
struct TextFont {
    float font_size = 16.0f;  // logical pixels
};
struct TextColor {
    Color color = Color::white();
};

// How much room a text takes at a size, in logical pixels. The GUI layer replaces the estimate
// with its font's measure so that boxes fit the glyphs it draws.
struct UiTextMeasure {
    std::function<glm::vec2(std::string_view text, float font_size)> measure;
    glm::vec2 operator()(std::string_view text, float font_size) const;
};

// Written by layout each frame: the node's box in logical pixels, its place in the drawing order
// (0 is drawn first) and whether it is drawn at all.
struct ComputedNode {
    glm::vec2 position{0.0f};  // top-left corner
    glm::vec2 size{0.0f};
    std::uint32_t stack_index = 0;
    bool visible = true;
};

// Lays out every node against the window's logical size (PostUpdate).
void layout_ui(World& world);

}  // namespace engine
