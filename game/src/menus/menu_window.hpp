#pragma once

// The small windows that the menus open over whatever is on screen (the settings, the pause
// menu): fixed in the middle of the window, titled in the heading style, without a close button,
// as large as their content, with the menus' brown text.
#include "engine/gui.hpp"

class CentredMenuWindow {
public:
    // `title` is also the window's identity in the GUI; `min_width` is in logical points.
    CentredMenuWindow(const engine::GuiContext& gui, const char* title, float min_width);
    ~CentredMenuWindow();
    CentredMenuWindow(const CentredMenuWindow&) = delete;
    CentredMenuWindow& operator=(const CentredMenuWindow&) = delete;
};
