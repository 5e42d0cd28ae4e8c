#include "menus/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <imgui_internal.h>

#include "menus/menu_window.hpp"
#include "shell/app_state.hpp"
#include "shell/theme.hpp"

using engine::Res;
using engine::ResMut;

namespace {

constexpr float PANEL_MIN_WIDTH = 360.0f;
constexpr const char* NO_RESOLUTION = "—";

// Grey backgrounds of the widgets that show a value rather than a choice (the resolution header,
// the value boxes): at rest, under the pointer, pressed.
constexpr ImU32 VALUE_FILL = IM_COL32(230, 230, 230, 255);
constexpr ImU32 VALUE_FILL_HOVERED = IM_COL32(220, 220, 220, 255);
constexpr ImU32 VALUE_FILL_ACTIVE = IM_COL32(165, 165, 165, 255);

// A slider's rail is drawn this high, so that its handle, of the same peach, stands out on it.
constexpr float RAIL_HEIGHT = 6.0f;
// The GUI's gap between a slider's frame and its handle (points).
constexpr float GRAB_PADDING = 2.0f;
constexpr float VALUE_BOX_WIDTH = 56.0f;

template <class T>
struct Choice {
    const char* label;
    T value;
};
constexpr std::array<Choice<AppWindowMode>, 3> WINDOW_MODES = {{
    {"Windowed", AppWindowMode::Windowed},
    {"Borderless", AppWindowMode::BorderlessFullscreen},
    {"Fullscreen", AppWindowMode::Fullscreen},
}};
constexpr std::array<Choice<QualityPreset>, 3> QUALITIES = {{
    {"Low", QualityPreset::Low},
    {"Medium", QualityPreset::Medium},
    {"High", QualityPreset::High},
}};

// The grey backgrounds for the widgets drawn while it lives.
class ValueFill {
public:
    ValueFill() {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, VALUE_FILL);
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, VALUE_FILL_HOVERED);
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, VALUE_FILL_ACTIVE);
    }
    ~ValueFill() { ImGui::PopStyleColor(3); }
    ValueFill(const ValueFill&) = delete;
    ValueFill& operator=(const ValueFill&) = delete;
};

void heading(const engine::GuiContext& gui, const char* text) {
    ImGui::PushFont(gui.font(engine::FontStyle::Proportional, engine::TEXT_HEADING));
    ImGui::TextUnformatted(text);
    ImGui::PopFont();
}

// A row of radio buttons on `field`; a click on another value sets it.
template <class T, std::size_t N>
void radio_row(const std::array<Choice<T>, N>& choices, T& field, const engine::EventWriter<UiSound>& sounds) {
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) ImGui::SameLine();
        GuiResponse response = last_item_response(ImGui::RadioButton(choices[i].label, field == choices[i].value));
        play_hover_sound(response, sounds);
        if (response.clicked && field != choices[i].value) field = choices[i].value;
    }
}

// Where the GUI draws the handle of a float slider in this frame (a fixed-size handle on a rail
// inside the frame, placed by the value's share of the range).
ImRect grab_rect(ImRect frame, float value, float min, float max) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float rail = frame.GetWidth() - 2.0f * GRAB_PADDING;
    const float grab = std::min(style.GrabMinSize, rail);
    const float t = std::clamp((value - min) / (max - min), 0.0f, 1.0f);
    const float centre = frame.Min.x + GRAB_PADDING + grab * 0.5f + (rail - grab) * t;
    return ImRect(centre - grab * 0.5f, frame.Min.y + GRAB_PADDING, centre + grab * 0.5f, frame.Max.y - GRAB_PADDING);
}

// A horizontal slider on `value` from `min` to `max`, the value in an editable box after it and
// `text` after that. `format` says how the value is shown; with `round`, every value set is
// rounded to the decimals shown. Returns whether the value changed.
bool settings_slider(const char* id, const char* text, float& value, float min, float max, const char* format,
                     bool round, float box_speed) {
    ImGui::PushID(id);
    const ImGuiSliderFlags flags = ImGuiSliderFlags_AlwaysClamp | (round ? 0 : ImGuiSliderFlags_NoRoundToFormat);
    const float width = ImGui::CalcItemWidth();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect frame(at, ImVec2(at.x + width, at.y + ImGui::GetFrameHeight()));
    const bool hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(frame.Min, frame.Max);

    // The slider draws over the rail: the rail goes into the channel behind it.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));  // the value shows in the box
    if (hovered) ImGui::PushStyleColor(ImGuiCol_SliderGrab, BLUSH);
    ImGui::SetNextItemWidth(width);
    bool changed = ImGui::SliderFloat("##slider", &value, min, max, format, flags);
    const bool active = ImGui::IsItemActive();
    ImGui::PopStyleColor(hovered ? 5 : 4);
    draw->ChannelsSetCurrent(0);
    const float middle = (frame.Min.y + frame.Max.y) * 0.5f;
    draw->AddRectFilled(ImVec2(frame.Min.x + GRAB_PADDING, middle - RAIL_HEIGHT * 0.5f),
                        ImVec2(frame.Max.x - GRAB_PADDING, middle + RAIL_HEIGHT * 0.5f), PEACH, RAIL_HEIGHT * 0.5f);
    draw->ChannelsMerge();
    // The handle's outline, like the strokes around the theme's widgets.
    const ImRect grab = grab_rect(frame, value, min, max);
    draw->AddRect(grab.Min, grab.Max, MENU_TEXT, ImGui::GetStyle().GrabRounding, 0, hovered || active ? 1.5f : 1.0f);

    ImGui::SameLine();
    {
        ValueFill fill;
        ImGui::SetNextItemWidth(VALUE_BOX_WIDTH);
        changed |= ImGui::DragFloat("##value", &value, box_speed, min, max, format, flags);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(text);
    ImGui::PopID();
    return changed;
}

void resolution_combo(SettingsState& settings, const AvailableResolutions& available,
                      const engine::EventWriter<UiSound>& sounds) {
    const auto& options = available.options;
    settings.resolution_index = std::min<std::uint64_t>(settings.resolution_index, options.empty() ? 0 : options.size() - 1);
    const std::string preview = options.empty() ? NO_RESOLUTION : options[settings.resolution_index].label;
    const bool enabled = settings.window_mode != AppWindowMode::BorderlessFullscreen;
    ImGui::BeginDisabled(!enabled);
    bool open;
    {
        ValueFill fill;
        open = ImGui::BeginCombo("##resolution", preview.c_str());
    }
    if (open) {
        // resolution_list
        for (std::size_t i = 0; i < options.size(); ++i) {
            ImGui::PushID(int(i));
            const bool selected = i == settings.resolution_index;
            GuiResponse response = last_item_response(ImGui::Selectable(options[i].label.c_str(), selected));
            play_hover_sound(response, sounds);
            if (response.clicked && !selected) settings.resolution_index = i;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
}

enum class PanelChoice { None, Apply, Cancel };

PanelChoice apply_cancel_row(const engine::EventWriter<UiSound>& sounds) {
    PanelChoice choice = PanelChoice::None;
    GuiResponse apply = last_item_response(menu_button("Apply"));
    play_hover_sound(apply, sounds);
    if (apply.clicked) choice = PanelChoice::Apply;
    ImGui::SameLine();
    GuiResponse cancel = last_item_response(menu_button("Cancel"));
    play_hover_sound(cancel, sounds);
    if (cancel.clicked) choice = PanelChoice::Cancel;
    return choice;
}

PanelChoice settings_panel_body(const engine::GuiContext& gui, SettingsState& settings,
                                const AvailableResolutions& available, const engine::EventWriter<UiSound>& sounds) {
    heading(gui, "Window Mode");
    vertical_space(4.0f);
    radio_row(WINDOW_MODES, settings.window_mode, sounds);  // window_mode_row
    vertical_space(12.0f);
    heading(gui, "Resolution");
    vertical_space(4.0f);
    resolution_combo(settings, available, sounds);
    vertical_space(12.0f);
    heading(gui, "Quality Preset");
    vertical_space(4.0f);
    radio_row(QUALITIES, settings.quality, sounds);  // quality_row
    vertical_space(12.0f);
    heading(gui, "Volume");
    vertical_space(4.0f);
    settings.volume = panel_volume(settings.volume);
    settings_slider("volume", "Master Volume", settings.volume, MIN_VOLUME, MAX_VOLUME, "%.2f", false, 0.005f);
    vertical_space(12.0f);
    heading(gui, "Controls");
    vertical_space(4.0f);
    settings.mouse_sensitivity = panel_sensitivity(settings.mouse_sensitivity);
    if (settings_slider("sensitivity", "Mouse Sensitivity", settings.mouse_sensitivity, MIN_PANEL_SENSITIVITY,
                        MAX_PANEL_SENSITIVITY, "%.3f", true, 0.0001f))
        settings.mouse_sensitivity = panel_sensitivity(settings.mouse_sensitivity);
    vertical_space(16.0f);
    ImGui::Separator();
    vertical_space(8.0f);
    return apply_cancel_row(sounds);
}

}  // namespace

float panel_sensitivity(float value) {
    value = std::clamp(sane_mouse_sensitivity(value), MIN_PANEL_SENSITIVITY, MAX_PANEL_SENSITIVITY);
    return std::round(value * 1000.0f) / 1000.0f;
}

float panel_volume(float value) {
    // Written so that NaN, which plays as silence, shows as silence.
    return value > MIN_VOLUME ? std::min(value, MAX_VOLUME) : MIN_VOLUME;
}

std::uint64_t resolution_index_of(const AppResolution& resolution, const AvailableResolutions& available) {
    const auto& options = available.options;
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].width == resolution.width && options[i].height == resolution.height) return i;
    return 0;
}

void open_settings_on_event(engine::EventReader<OpenSettingsEvent> requests,
                            Res<engine::ButtonInput<engine::KeyCode>> keys, Res<AppConfig> config,
                            ResMut<SettingsState> settings, Res<AppResolution> resolution,
                            Res<AvailableResolutions> available) {
    const std::size_t count = requests.read().size();
    if (count > 0 || keys->just_pressed(SETTINGS_KEY)) {
        settings->open = !settings.get().open;
        if (settings.get().open) {
            // From the configuration rather than the live settings: the panel edits what
            // config.toml will hold.
            settings->window_mode = config->window.mode;
            settings->quality = config->quality;
            settings->resolution_index = resolution_index_of(*resolution, *available);
            settings->volume = config->volume;
            settings->mouse_sensitivity = config->mouse_sensitivity;
        }
    }
    // An Escape that finds the panel open closes only the panel; the pause menu's toggle, which
    // runs before this, has let it pass.
    if (settings.get().open && keys->just_pressed(engine::KeyCode::Escape)) settings->open = false;
}

std::optional<AppResolution> apply_settings(const SettingsState& settings, const AvailableResolutions& available,
                                            AppConfig& config, AppWindowMode& window_mode, QualityPreset& quality,
                                            engine::GlobalVolume& volume) {
    window_mode = settings.window_mode;
    quality = settings.quality;
    volume.volume = std::max(settings.volume, 0.0f);
    std::optional<AppResolution> resolution;
    if (settings.resolution_index < available.options.size()) {
        const ResolutionOption& chosen = available.options[settings.resolution_index];
        resolution = AppResolution{chosen.width, chosen.height};
        config.window.width = float(chosen.width);
        config.window.height = float(chosen.height);
    }
    config.window.mode = settings.window_mode;
    config.quality = settings.quality;
    config.volume = settings.volume;
    config.mouse_sensitivity = settings.mouse_sensitivity;
    return resolution;
}

void settings_panel_ui(Res<engine::GuiContext> gui, ResMut<SettingsState> settings, ResMut<AppConfig> config,
                       ResMut<AppWindowMode> window_mode, ResMut<QualityPreset> quality,
                       ResMut<engine::GlobalVolume> volume, engine::EventWriter<UiSound> sounds,
                       Res<AvailableResolutions> available, ResMut<AppResolution> resolution) {
    if (!settings.get().open) return;
    // Drawn on a copy: the working copy counts as changed only when the panel changed it.
    SettingsState edited = settings.get();
    PanelChoice choice;
    {
        CentredMenuWindow window(*gui, "Settings", PANEL_MIN_WIDTH);
        choice = settings_panel_body(*gui, edited, *available, sounds);
    }
    if (choice == PanelChoice::Apply) {
        if (auto chosen = apply_settings(edited, *available, *config, *window_mode, *quality, *volume))
            *resolution = *chosen;
    }
    if (choice != PanelChoice::None) edited.open = false;
    if (edited != settings.get()) *settings = edited;
}

void SettingsPlugin::build(engine::App& app) const {
    app.add_plugins(engine::GuiPlugin{});
    app.add_event<OpenSettingsEvent>();
    if (!app.world().has_resource<SettingsState>()) app.insert_resource(SettingsState{});
    if (!app.world().has_resource<PanelThemeApplied>()) app.insert_resource(PanelThemeApplied{false});
    app.add_systems(engine::Update, apply_panel_theme_once);
    // The settings that the panel edits belong to the shell, and the client's assembly inserts
    // them first; an app assembled without them still gets a place for them.
    app.init_resource<AppConfig>()
        .init_resource<AppWindowMode>()
        .init_resource<QualityPreset>()
        .init_resource<AppResolution>()
        .init_resource<AvailableResolutions>()
        .init_resource<engine::GlobalVolume>();
    app.add_event<UiSound>();
    // F11 must reach the panel also while a text field (the room id, the chat line) is typed into.
    app.world().resource<engine::GlobalShortcutKeys>()->keys.push_back(SETTINGS_KEY);
    const auto outside_character_setup = engine::in_any_state(
        {AppState::HomeScreen, AppState::ConnectScreen, AppState::Connecting, AppState::InGame});
    app.add_systems(engine::Update, engine::named(open_settings_on_event, "open_settings_on_event").run_if(outside_character_setup),
                    engine::named(settings_panel_ui, "settings_panel_ui").run_if(outside_character_setup));
}
