#include "play/stamps.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "play/zone_hud.hpp"
#include "shell/app_state.hpp"
#include "shell/hats.hpp"
#include "shell/input_gates.hpp"
#include "shell/sound.hpp"
#include "shell/theme.hpp"

using engine::Option;
using engine::Res;
using engine::ResMut;

namespace {

// From the bottom-left corner of the window to the panel's own bottom-left corner.
const ImVec2 PANEL_CORNER_OFFSET{16.0f, -16.0f};
// Between the two columns of the grid, and between its rows.
const ImVec2 GRID_SPACING{8.0f, 4.0f};
constexpr const char* PANEL_TITLE = "Exploration Stamps";
constexpr const char* STAMP = "■";
constexpr ImU32 MISSING_STAMP = IM_COL32(160, 160, 160, 255);

// The stamp colours cycle through the first four hat colours.
ImU32 stamp_color(std::size_t zone) {
    const auto& rgb = HAT_COLORS[zone % 4].srgb_bytes;
    return IM_COL32(rgb[0], rgb[1], rgb[2], 255);
}

void track_zone_visits(engine::EventReader<ZoneEntered> entered, ResMut<VisitedZones> visited,
                       engine::EventWriter<StampCollected> collected) {
    for (const ZoneEntered& entry : entered.read()) {
        if (entry.zone >= ZONES.size()) continue;  // names no zone: no stamp to earn
        if (visited->zones.insert(entry.zone).second) collected.send(StampCollected{entry.zone});
    }
}

void play_stamp_sound(engine::EventReader<StampCollected> collected, engine::EventWriter<UiSound> sounds) {
    for (std::size_t i = 0, n = collected.read().size(); i < n; ++i) sounds.send(UiSound::Pickup);
}

void toggle_stamps_panel(Res<engine::ButtonInput<engine::KeyCode>> keys, Res<ChatInputActive> chat,
                         Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                         ResMut<StampsPanelOpen> open) {
    if (chat->active || (settings && settings->open) || (pause && pause->open)) return;
    if (keys->just_pressed(engine::KeyCode::KeyJ)) open->open = !open.get().open;
}

void stamps_panel_ui(Res<StampsPanelOpen> open, Res<VisitedZones> visited, Res<engine::GuiContext> gui) {
    if (!open->open) return;
    ImGui::SetCurrentContext(gui->context());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + PANEL_CORNER_OFFSET.x,
                                   viewport->Pos.y + viewport->Size.y + PANEL_CORNER_OFFSET.y),
                            ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    if (begin_room_panel(PANEL_TITLE)) {
        // It opens over the chat panel, which shares its corner and comes forward whenever its line
        // is opened: in front, or no stamp below the first can be read. Only the drawing order
        // changes, so a chat line being typed into keeps the keyboard.
        if (ImGui::IsWindowAppearing()) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        ImGui::TextUnformatted(fmt::format("Stamps: {} / {}", visited->zones.size(), ZONES.size()).c_str());
        horizontal_separator();
        const std::string stamp = STAMP;
        // The names start where the widest first cell ends; every first cell is the same stamp.
        const float names_x = ImGui::GetCursorPosX() + ImGui::CalcTextSize(stamp.c_str()).x + GRID_SPACING.x;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, GRID_SPACING);
        for (std::size_t zone = 0; zone < ZONES.size(); ++zone) {
            const bool collected = visited->zones.contains(zone);
            ImGui::PushStyleColor(ImGuiCol_Text, collected ? stamp_color(zone) : MISSING_STAMP);
            ImGui::TextUnformatted(stamp.c_str());
            ImGui::PopStyleColor();
            ImGui::SameLine(names_x);
            if (collected) {
                ImGui::TextUnformatted(ZONES[zone].name.data(), ZONES[zone].name.data() + ZONES[zone].name.size());
            } else {
                ImGui::PushStyleColor(ImGuiCol_Text, MISSING_STAMP);
                ImGui::TextUnformatted("???");
                ImGui::PopStyleColor();
            }
        }
        ImGui::PopStyleVar();
        horizontal_separator();
        ImGui::TextUnformatted("Press [J] to close");
    }
    ImGui::End();
}

}  // namespace

void StampsPlugin::build(engine::App& app) const {
    app.init_resource<VisitedZones>().init_resource<StampsPanelOpen>();
    app.add_event<StampCollected>();
    // The sounds are played by the shell's SoundPlugin; an app assembled without it still has
    // somewhere to send them.
    app.add_event<UiSound>();
    const auto in_room = engine::in_state(AppState::InGame);
    app.add_systems(engine::Update, engine::group(engine::named(track_zone_visits, "track_zone_visits"),
                                                  engine::named(play_stamp_sound, "play_stamp_sound"),
                                                  engine::named(toggle_stamps_panel, "toggle_stamps_panel"),
                                                  engine::named(stamps_panel_ui, "stamps_panel_ui"))
                                        .run_if(in_room));
}
