#include "menus/menu_window.hpp"

#include <cfloat>

#include <imgui_internal.h>

#include "shell/theme.hpp"

namespace {

constexpr float MIN_HEIGHT = 32.0f;
// Space above and below the title's heading in the title bar.
constexpr float TITLE_MARGIN = 3.0f;
constexpr float DEFAULT_ITEM_WIDTH_IN_TEXT_HEIGHTS = 16.0f;

constexpr ImGuiWindowFlags FLAGS = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoFocusOnAppearing;

}  // namespace

CentredMenuWindow::CentredMenuWindow(const engine::GuiContext& gui, const char* title, float min_width) {
    ImGui::SetCurrentContext(gui.context());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, MIN_HEIGHT), ImVec2(FLT_MAX, FLT_MAX));
    // The title bar is as high as the default text plus twice the frame padding, whatever font
    // draws the title: the padding makes the room that the larger heading needs.
    ImFont* heading = gui.font(engine::FontStyle::Proportional, engine::TEXT_HEADING);
    ImFont* text = ImGui::GetFont();
    const float padding = TITLE_MARGIN + (heading->FontSize - ImGui::GetFontSize()) * 0.5f;
    // The title is drawn in the font current at Begin. Pushing a font would push onto the draw
    // list of the window before this one; all fonts share one atlas, so only the font changes.
    ImGui::SetCurrentFont(heading);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, padding));
    ImGui::Begin(std::string(title).c_str(), nullptr, FLAGS);
    ImGui::PopStyleVar();
    ImGui::SetCurrentFont(text);
    // On top of everything, but without the keyboard: a text field that has it (the chat line)
    // keeps it, and Escape closes that field before this window.
    if (ImGui::IsWindowAppearing()) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::PushStyleColor(ImGuiCol_Text, MENU_TEXT);
    // The width the GUI gives sliders and combo boxes in a window sized to its content, measured
    // in the body text rather than in the title's heading.
    ImGui::PushItemWidth(DEFAULT_ITEM_WIDTH_IN_TEXT_HEIGHTS * ImGui::GetFontSize());
}

CentredMenuWindow::~CentredMenuWindow() {
    ImGui::PopItemWidth();
    ImGui::PopStyleColor();
    ImGui::End();
}
