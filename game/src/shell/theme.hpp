#pragma once

// The pastel theme every panel is drawn in, the hover sound of the menus' buttons, and the small
// widgets the menu screens and the room's panels share so that they all look and lay out alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "shell/sound.hpp"

// ---- the menu palette (sRGB bytes) ----

inline constexpr ImU32 MENU_TEXT = IM_COL32(124, 92, 78, 255);
inline constexpr ImU32 BLUSH = IM_COL32(255, 179, 198, 255);
inline constexpr ImU32 LAVENDER = IM_COL32(201, 184, 255, 255);
inline constexpr ImU32 MINT = IM_COL32(184, 240, 224, 255);
inline constexpr ImU32 PEACH = IM_COL32(255, 212, 168, 255);
inline constexpr ImU32 CREAM = IM_COL32(255, 245, 240, 255);
inline constexpr ImU32 FAINT_CREAM = IM_COL32(255, 240, 235, 255);
// The text of buttons and other widgets a player clicks, in every panel.
inline constexpr ImU32 BUTTON_TEXT = MENU_TEXT;

// Whether the theme has been installed (it is installed once, on the first pass).
struct PanelThemeApplied {
    bool applied = false;
};

void apply_panel_theme_once(engine::Res<engine::GuiContext> gui, engine::ResMut<PanelThemeApplied> theme_applied);

// What a widget just drawn reports: who it is (its id, and the per-widget memory of the window
// it lives in), whether the pointer is over it in this pass, and whether it was clicked.
struct GuiResponse {
    ImGuiID id = 0;
    ImGuiStorage* memory = nullptr;
    bool hovered = false;
    bool clicked = false;
};

// The response of the last widget drawn; `clicked` is what the widget call returned.
GuiResponse last_item_response(bool clicked);

// Plays the hover sound when the pointer has just come onto the widget (also in the first pass
// the widget is drawn under a resting pointer), never while it rests there.
void play_hover_sound(const GuiResponse& response, const engine::EventWriter<UiSound>& sounds);

// ---- the menu screens' shared layout ----

// A window-filling panel over the window's clear colour (the client clears to CREAM, the panel
// fill), with an 8-point margin and menu-coloured text. Every menu screen draws into one; `name`
// keeps the screens' widget memories apart.
class CentralPanel {
public:
    explicit CentralPanel(const char* name);
    ~CentralPanel();
    CentralPanel(const CentralPanel&) = delete;
    CentralPanel& operator=(const CentralPanel&) = delete;
    // The content rectangle (the window inside the margin), in screen points.
    ImVec2 min() const { return min_; }
    ImVec2 max() const { return max_; }

private:
    ImVec2 min_, max_;
};

// Called right after a window begins, in the font of its title: keeps a window that sizes itself to
// its contents at least as wide as its title, which it would otherwise cut off.
void fit_window_to_title(std::string_view title);
// Begins one of the room's fixed panels (placed beforehand, sized to its contents, never focused
// on appearing), its title in `title_font` or else in the current font. True when its contents
// are to be drawn; ImGui::End() follows either way.
bool begin_room_panel(const char* title, ImFont* title_font = nullptr);
// Empty vertical space of exactly this height (on top of the usual gap between widgets).
void vertical_space(float height);
// A thin line across the content width, in the middle of 6 points of height.
void horizontal_separator();
// Puts the next widget of this width in the middle of the content width.
void center_next(float width);
// A centred line of text in the given font (nullptr: the current one) and colour (0: the text
// colour in force).
void centered_label(std::string_view text, ImFont* font = nullptr, ImU32 color = 0);
// A button of its natural size (the label plus the 4 × 1 margin, at least 40 × 18), or of the
// given size; with a fill it keeps that background whatever the pointer does. Its label is in
// BUTTON_TEXT whatever colour the panel's labels have.
bool menu_button(std::string_view label, ImVec2 size = ImVec2(0, 0), std::optional<ImU32> fill = std::nullopt,
                 ImFont* font = nullptr);
ImVec2 menu_button_size(std::string_view label, ImFont* font = nullptr);
// A single-line text field editing UTF-8 text of any length, `width` points wide, with a faint
// border so that it shows on a panel of its own colour. `max_bytes` keeps the text within that
// many bytes, cut at a character boundary, while it is typed or pasted. Returns true when the
// text changed.
bool text_field(const char* id, std::string& text, float width, const char* hint = nullptr,
                std::optional<std::size_t> max_bytes = std::nullopt);
// The default width of a single-line text field.
inline constexpr float TEXT_FIELD_WIDTH = 280.0f;
