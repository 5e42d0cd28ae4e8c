#pragma once

// Dear ImGui inside the frame.
//
// - Every pass has one GUI frame: it opens in PreUpdate (after the input events of the pass have
//   been handed to it, before ButtonInput takes them) and is drawn in Last, after everything the
//   Render schedule drew, so the interface lies over the 3D view. Systems in StateTransition,
//   Update and PostUpdate (and OnEnter/OnExit) call ImGui directly.
// - Input goes to the GUI first: while it wants the keyboard or the pointer, InputCapture keeps
//   presses from reaching ButtonInput (see engine/input.hpp). Keys, characters and the pointer's
//   moves, buttons and wheel reach the GUI, and ButtonInput after it, in the one order they
//   happened in, spread over as many frames as it takes for each to keep its meaning: a run of
//   typing goes in within one frame; every shortcut, editing key and click acts once per press,
//   with the modifiers held when it went down; a click acts on the fields as typed up to it, and
//   what is typed after it goes where the click put the keyboard. The keyboard is the game's or a
//   widget's key by key, in that order: a key typed after the one that closes a text field
//   reaches the game, and everything typed after the press of a FieldOpeningKeys key reaches the
//   field it opens, whichever frame it falls in, and never the game.
// - Fonts are built into the program: DejaVu Sans (regular, bold, oblique) and DejaVu Sans Mono,
//   with Symbola filling in the symbols they lack and Noto Color Emoji giving every style and size
//   the colour emoji of U+1F000 to U+1FAFF. ImGui is built with 32-bit characters, so any text
//   goes to it as UTF-8 unchanged, and what a field holds is exactly what was typed or pasted
//   (but for the line breaks pasted into a single-line field: each, or each run of them, becomes
//   one space); a character no font has shows as U+FFFD but stays in the text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <imgui.h>

#include "engine/app.hpp"

namespace engine {

enum class FontStyle : std::uint8_t { Proportional, Bold, Italic, Monospace };

// The interface's text sizes, in logical points.
inline constexpr float TEXT_SMALL = 9.0f;
inline constexpr float TEXT_BODY = 12.5f;
inline constexpr float TEXT_BUTTON = 12.5f;
inline constexpr float TEXT_HEADING = 18.0f;
inline constexpr float TEXT_MONOSPACE = 12.0f;

// Sizes built for each style (points). `GuiContext::font` gives the nearest one for other sizes.
inline constexpr float PROPORTIONAL_SIZES[] = {9.0f, 12.5f, 14.0f, 16.0f, 18.0f, 22.0f, 32.0f, 40.0f};
inline constexpr float BOLD_SIZES[] = {12.5f, 14.0f, 16.0f, 18.0f, 40.0f};
inline constexpr float ITALIC_SIZES[] = {12.5f, 16.0f};
inline constexpr float MONOSPACE_SIZES[] = {12.0f, 22.0f};

// The GUI's state (a resource).
class GuiContext {
public:
    GuiContext();
    ~GuiContext();
    GuiContext(GuiContext&&) noexcept;
    GuiContext& operator=(GuiContext&&) noexcept;

    ImGuiContext* context() const;
    // The font of this style at the built size nearest to `size`; Proportional at TEXT_BODY is
    // the default font.
    ImFont* font(FontStyle style, float size) const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct GuiPlugin {
    void build(App& app) const;
};

}  // namespace engine
