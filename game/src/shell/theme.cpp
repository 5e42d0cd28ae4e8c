#include "shell/theme.hpp"

#include <algorithm>

#include <imgui_internal.h>

#include "engine/utf8.hpp"

namespace {

ImVec4 rgb(int r, int g, int b, int a = 255) { return ImVec4(float(r) / 255.0f, float(g) / 255.0f, float(b) / 255.0f, float(a) / 255.0f); }
ImVec4 grey(int v) { return rgb(v, v, v); }
ImVec4 color(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

// Strokes around the menus' buttons, as the theme's hovered and pressed looks have them.
constexpr ImU32 HOVERED_STROKE = IM_COL32(105, 105, 105, 255);
constexpr ImU32 ACTIVE_STROKE = IM_COL32(0, 0, 0, 255);
// Frames, separators and text fields at rest.
constexpr ImU32 QUIET_STROKE = IM_COL32(190, 190, 190, 255);
// Margin inside text fields: with the body text this makes them 18 points high, the smallest
// height of an interactive widget.
const ImVec2 TEXT_FIELD_MARGIN(4.0f, 2.0f);
const ImVec2 MIN_WIDGET_SIZE(40.0f, 18.0f);

}  // namespace

void apply_panel_theme_once(engine::Res<engine::GuiContext> gui, engine::ResMut<PanelThemeApplied> theme_applied) {
    if (theme_applied.get().applied) return;
    theme_applied->applied = true;
    ImGui::SetCurrentContext(gui->context());
    ImGuiStyle& style = ImGui::GetStyle();
    ImGui::StyleColorsLight(&style);
    ImVec4* c = style.Colors;

    // Labels of panels that set no colour of their own; the menus set theirs to MENU_TEXT.
    c[ImGuiCol_Text] = grey(80);
    c[ImGuiCol_WindowBg] = color(CREAM);
    c[ImGuiCol_ChildBg] = rgb(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = color(CREAM);
    c[ImGuiCol_MenuBarBg] = color(FAINT_CREAM);
    c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = color(CREAM);
    c[ImGuiCol_Border] = grey(190);
    c[ImGuiCol_Separator] = grey(190);
    c[ImGuiCol_SeparatorHovered] = grey(105);
    c[ImGuiCol_SeparatorActive] = grey(0);

    // Radio buttons, check boxes, slider rails and handles: peach at rest, blush under the
    // pointer, lavender while pressed. A slider draws its rail thinner than its handle and
    // outlines the handle, so that the two peaches stay apart (menus/settings).
    c[ImGuiCol_FrameBg] = color(PEACH);
    c[ImGuiCol_FrameBgHovered] = color(BLUSH);
    c[ImGuiCol_FrameBgActive] = color(LAVENDER);
    c[ImGuiCol_CheckMark] = color(MENU_TEXT);
    c[ImGuiCol_SliderGrab] = color(PEACH);
    c[ImGuiCol_SliderGrabActive] = color(LAVENDER);
    c[ImGuiCol_ScrollbarBg] = color(FAINT_CREAM);
    c[ImGuiCol_ScrollbarGrab] = color(PEACH);
    c[ImGuiCol_ScrollbarGrabHovered] = color(BLUSH);
    c[ImGuiCol_ScrollbarGrabActive] = color(LAVENDER);

    // Plain buttons stay grey with brown text.
    c[ImGuiCol_Button] = grey(230);
    c[ImGuiCol_ButtonHovered] = grey(220);
    c[ImGuiCol_ButtonActive] = grey(165);

    // List entries and open combo boxes: the selection is lavender.
    c[ImGuiCol_Header] = color(LAVENDER);
    c[ImGuiCol_HeaderHovered] = grey(220);
    c[ImGuiCol_HeaderActive] = grey(165);
    c[ImGuiCol_TextSelectedBg] = color(LAVENDER);

    style.WindowRounding = 12.0f;
    style.PopupRounding = 8.0f;
    style.FrameRounding = 2.0f;
    style.GrabRounding = 2.0f;
    style.WindowBorderSize = 1.0f;
}

GuiResponse last_item_response(bool clicked) {
    GuiResponse response;
    response.id = ImGui::GetItemID();
    response.memory = ImGui::GetStateStorage();
    // The pointer counts as over a button even while a text field still holds the keyboard.
    response.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    response.clicked = clicked;
    return response;
}

void play_hover_sound(const GuiResponse& response, const engine::EventWriter<UiSound>& sounds) {
    if (!response.memory) return;
    // A key of its own, so that it never meets what the GUI itself keeps under the widget's id.
    const char tag[] = "hover sound";
    ImGuiID key = ImHashData(tag, sizeof tag, response.id);
    bool was_hovered = response.memory->GetBool(key, false);
    if (response.hovered && !was_hovered) sounds.send(UiSound::Hover);
    response.memory->SetBool(key, response.hovered);
}

// ---- layout ----

CentralPanel::CentralPanel(const char* name) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
    // Behind every other window: the corner notes and the settings lie over it. No fill of its
    // own: the window is cleared to the same cream, and blending a second window-sized quad over
    // it cost a software rasterizer more than the rest of a menu frame together.
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                       ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground;
    ImGui::Begin(name, nullptr, flags);
    ImGui::PopStyleVar(3);
    ImGui::PushStyleColor(ImGuiCol_Text, MENU_TEXT);
    ImVec2 pos = ImGui::GetWindowPos();
    min_ = ImVec2(pos.x + ImGui::GetWindowContentRegionMin().x, pos.y + ImGui::GetWindowContentRegionMin().y);
    max_ = ImVec2(pos.x + ImGui::GetWindowContentRegionMax().x, pos.y + ImGui::GetWindowContentRegionMax().y);
}

CentralPanel::~CentralPanel() {
    ImGui::PopStyleColor();
    ImGui::End();
}

void fit_window_to_title(std::string_view title) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string shown = std::string(title);
    const float content = ImGui::CalcTextSize(shown.c_str(), nullptr, true).x + 2.0f * style.FramePadding.x -
                          2.0f * style.WindowPadding.x;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, window->DC.CursorStartPos.x + content);
}

bool begin_room_panel(const char* title, ImFont* title_font) {
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;
    // The title bar takes the font in force when the window begins.
    if (title_font) ImGui::PushFont(title_font);
    const bool shown = ImGui::Begin(title, nullptr, flags);
    if (shown) fit_window_to_title(title);
    if (title_font) ImGui::PopFont();
    return shown;
}

void vertical_space(float height) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height); }

void horizontal_separator() {
    constexpr float HEIGHT = 6.0f;
    float left = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMin().x;
    float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    float y = IM_FLOOR(ImGui::GetCursorScreenPos().y + HEIGHT * 0.5f) + 0.5f;  // a crisp one-pixel line
    ImGui::Dummy(ImVec2(right - left, HEIGHT));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(left, y), ImVec2(right, y), ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
}

void center_next(float width) {
    float left = ImGui::GetWindowContentRegionMin().x;
    float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorPosX(IM_FLOOR(left + (right - left - width) * 0.5f));
}

void centered_label(std::string_view text, ImFont* font, ImU32 color) {
    std::string shown = std::string(text);
    if (font) ImGui::PushFont(font);
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, color);
    center_next(ImGui::CalcTextSize(shown.c_str()).x);
    ImGui::TextUnformatted(shown.c_str());
    if (color) ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
}

ImVec2 menu_button_size(std::string_view label, ImFont* font) {
    std::string shown = std::string(label);
    if (font) ImGui::PushFont(font);
    ImVec2 text = ImGui::CalcTextSize(shown.c_str(), nullptr, true);
    if (font) ImGui::PopFont();
    ImVec2 padding = ImGui::GetStyle().FramePadding;
    return ImVec2(std::max(text.x + 2.0f * padding.x, MIN_WIDGET_SIZE.x), std::max(text.y + 2.0f * padding.y, MIN_WIDGET_SIZE.y));
}

bool menu_button(std::string_view label, ImVec2 size, std::optional<ImU32> fill, ImFont* font) {
    if (size.x <= 0.0f || size.y <= 0.0f) size = menu_button_size(label, font);
    std::string shown = std::string(label);
    if (font) ImGui::PushFont(font);
    if (fill) {
        ImGui::PushStyleColor(ImGuiCol_Button, *fill);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, *fill);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, *fill);
    }
    // A button's label is brown in every panel, also where the labels around it stay grey: this
    // GUI draws every text in one colour, so the button brings its own.
    ImGui::PushStyleColor(ImGuiCol_Text, BUTTON_TEXT);
    bool clicked = ImGui::Button(shown.c_str(), size);
    ImGui::PopStyleColor(fill ? 4 : 1);
    if (font) ImGui::PopFont();
    bool active = ImGui::IsItemActive();
    if (active || ImGui::IsItemHovered()) {
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - 1.0f, min.y - 1.0f), ImVec2(max.x + 1.0f, max.y + 1.0f),
                                            active ? ACTIVE_STROKE : HOVERED_STROKE, 3.0f, 0, 1.0f);
    }
    return clicked;
}

namespace {

struct FieldEdit {
    std::string* buffer;
    std::optional<std::size_t> max_bytes;
};

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* edit = static_cast<FieldEdit*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        edit->buffer->resize(std::size_t(data->BufTextLen));
        data->Buf = edit->buffer->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && edit->max_bytes) {
        // Cutting here, inside the field's own editing, keeps what it shows in step with the text.
        std::size_t cut =
            engine::utf8_prefix(std::string_view(data->Buf, std::size_t(data->BufTextLen)), *edit->max_bytes).size();
        if (cut < std::size_t(data->BufTextLen)) data->DeleteChars(int(cut), data->BufTextLen - int(cut));
    }
    return 0;
}

}  // namespace

bool text_field(const char* id, std::string& text, float width, const char* hint, std::optional<std::size_t> max_bytes) {
    std::string buffer = text;
    FieldEdit edit{&buffer, max_bytes};
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, TEXT_FIELD_MARGIN);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, QUIET_STROKE);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, CREAM);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, CREAM);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, CREAM);
    ImGui::SetNextItemWidth(width);
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;
    bool changed = ImGui::InputTextWithHint(id, hint ? hint : "", buffer.data(), buffer.capacity() + 1, flags,
                                            field_callback, &edit);
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    if (changed) text = buffer;
    return changed;
}
