#include "play/zone_hud.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/render/transform.hpp"
#include "shell/app_state.hpp"
#include "world/player.hpp"
#include "world/world_layout.hpp"

using engine::Res;
using engine::ResMut;

namespace {

constexpr bool zones_lie_on_the_ponds() {
    for (std::size_t i = 0; i < PONDS.size(); ++i)
        if (ZONES[i].x != PONDS[i].x || ZONES[i].z != PONDS[i].z) return false;
    return true;
}
static_assert(zones_lie_on_the_ponds(), "the first zones are the ponds, in the ponds' order");

// Phase lengths in seconds. Each phase restarts its timer from 0, dropping the overshoot, so it
// lasts its length plus at most one frame.
constexpr float FADE_IN_S = 0.5f;
constexpr float HOLD_S = 2.0f;
constexpr float FADE_OUT_S = 0.5f;
// The fades run at twice the timer: fully in or out after half a second.
constexpr float FADE_RATE = 2.0f;

// The banner's line: its top this far below the window's top, centred across the window.
constexpr float BANNER_TOP = 60.0f;
constexpr float BANNER_TEXT_SIZE = 32.0f;
constexpr std::uint8_t BANNER_RGB[3] = {50, 25, 12};

void zone_detection_system(engine::Query<const engine::Transform&, engine::With<LocalPlayer>> local,
                           ResMut<CurrentZone> current, engine::EventWriter<ZoneEntered> entered) {
    const engine::Transform* player = local.single();
    if (!player) return;
    const auto zone = zone_at(player->translation.x, player->translation.z);
    if (current.get().zone == zone) return;
    current->zone = zone;
    if (zone) entered.send(ZoneEntered{*zone});
}

void zone_hud_system(Res<engine::GuiContext> gui, engine::EventReader<ZoneEntered> entered,
                     ResMut<ZoneHudState> state, Res<engine::Time> time) {
    for (const ZoneEntered& entry : entered.read()) {
        if (entry.zone >= ZONES.size()) continue;
        state->name = std::string(ZONES[entry.zone].name);
        state->timer = 0.0f;
        state->phase = BannerPhase::FadeIn;
    }
    if (state.get().phase == BannerPhase::Hidden) return;
    const float opacity = advance_zone_banner(*state, time->delta_seconds());
    const int alpha = std::clamp(int(opacity * 255.0f), 0, 255);
    if (alpha == 0) return;  // fully transparent: nothing to see

    ImGui::SetCurrentContext(gui->context());
    ImFont* font = gui->font(engine::FontStyle::Proportional, BANNER_TEXT_SIZE);
    const std::string text = std::string(state.get().name);
    const ImVec2 size = font->CalcTextSizeA(BANNER_TEXT_SIZE, FLT_MAX, 0.0f, text.c_str());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 at(std::floor(viewport->Pos.x + (viewport->Size.x - size.x) * 0.5f), viewport->Pos.y + BANNER_TOP);
    // Over every panel, and never in the way of a click.
    ImGui::GetForegroundDrawList()->AddText(font, BANNER_TEXT_SIZE, at,
                                            IM_COL32(BANNER_RGB[0], BANNER_RGB[1], BANNER_RGB[2], alpha), text.c_str());
}

}  // namespace

std::optional<std::size_t> zone_at(float x, float z) {
    for (std::size_t i = 0; i < ZONES.size(); ++i) {
        const float dx = x - ZONES[i].x, dz = z - ZONES[i].z;
        if (dx * dx + dz * dz <= ZONES[i].radius * ZONES[i].radius) return i;
    }
    return std::nullopt;
}

float advance_zone_banner(ZoneHudState& state, float dt) {
    if (state.phase == BannerPhase::Hidden) return 0.0f;
    state.timer += dt;
    // The opacity comes from the timer before any reset: the frame that ends a fade draws it
    // complete.
    const float k = FADE_RATE * state.timer;
    switch (state.phase) {
        case BannerPhase::FadeIn:
            if (state.timer >= FADE_IN_S) {
                state.timer = 0.0f;
                state.phase = BannerPhase::Hold;
            }
            return std::min(k, 1.0f);
        case BannerPhase::Hold:
            if (state.timer >= HOLD_S) {
                state.timer = 0.0f;
                state.phase = BannerPhase::FadeOut;
            }
            return 1.0f;
        case BannerPhase::FadeOut:
            if (state.timer >= FADE_OUT_S) state.phase = BannerPhase::Hidden;
            return std::max(1.0f - k, 0.0f);
        case BannerPhase::Hidden:
            break;
    }
    return 0.0f;
}

void ZoneHudPlugin::build(engine::App& app) const {
    app.init_resource<CurrentZone>().init_resource<ZoneHudState>();
    app.add_event<ZoneEntered>();
    const auto in_room = engine::in_state(AppState::InGame);
    app.add_systems(engine::Update, engine::named(zone_detection_system, "zone_detection_system").run_if(in_room),
                    engine::named(zone_hud_system, "zone_hud_system").run_if(in_room));
}
