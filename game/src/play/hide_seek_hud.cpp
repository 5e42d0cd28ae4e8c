/*
 * Keeps a client's view of a hide and seek game and draws it as a small box at the top of the
 * screen. Messages wait in HideSeekQueue until the first system of the chain applies them to
 * HideSeekHud; the next counts the remaining time down, and the last draws the box from the
 * result. The end of a game goes to the chat history instead. Leaving the room resets both the
 * view and the queue.
 */
#include "play/hide_seek_hud.hpp"

#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "net/client.hpp"
#include "play/chat.hpp"
#include "shell/app_state.hpp"
#include "shell/theme.hpp"

using engine::Option;
using engine::Res;
using engine::ResMut;

namespace {

namespace sm = net::server_message;

// The box: its top this far below the window's top, centred across it. Short enough to end above
// the vote banner, which starts 32 points down.
constexpr float BOX_TOP = 6.0f;
const ImVec2 BOX_MARGIN{10.0f, 4.0f};
constexpr float BOX_ROUNDING = 6.0f;
constexpr ImU32 BOX_FILL = IM_COL32(0, 0, 0, 115);  // black at 0.45, as the other HUD boxes
// With the offset from the top and the margins the box ends at 6 + 4 + 16 + 4 = 30 points, 2 above
// the banner. A larger text or margin uses up that gap.
constexpr float BOX_TEXT_SIZE = 16.0f;
constexpr const char* BOX_ID = "hide_seek";

// Rounded up, so that 0.2 seconds still reads 1 and 0 appears only once the time has run out. Zero
// or less gives 0, which also keeps a negative value out of the unsigned cast.
std::uint32_t whole_seconds_left(engine::Duration remaining) {
    const float left = std::ceil(std::chrono::duration<float>(remaining).count());
    return left > 0.0f ? std::uint32_t(left) : 0u;
}

void drain_hide_seek_queue(ResMut<HideSeekQueue> queue, ResMut<HideSeekHud> hud, ResMut<ChatHistory> history) {
    if (queue.get().messages.empty()) return;
    const std::vector<HideSeekMessage> messages = std::move(queue->messages);
    // A moved-from vector is valid but its content is unspecified; the clear makes sure that no
    // message is applied twice.
    queue->messages.clear();
    // Applied in queue order, which matters when several arrive in one frame: an end followed by a
    // start leaves the new game active, the reverse leaves none.
    for (const HideSeekMessage& message : messages) {
        if (const auto* started = std::get_if<sm::HideSeekStarted>(&message)) {
            hud->active = true;
            hud->hider_id = started->hider_id;
            hud->phase = started->phase;
            hud->remaining = std::chrono::seconds(started->seconds);
        } else if (const auto* phase = std::get_if<sm::HideSeekPhase>(&message)) {
            // A player who came in during a game never learnt who hides: it has nothing to show.
            if (!hud.get().active) continue;
            hud->phase = phase->phase;
            // The host's seconds replace the local count and are not added to it, so any drift
            // ends with each phase.
            hud->remaining = std::chrono::seconds(phase->seconds);
        } else if (const auto* ended = std::get_if<sm::HideSeekEnded>(&message)) {
            // Only the flag is cleared; the other fields go stale until the next start overwrites
            // them all. The chat line is pushed even if no game was active here, so a player who
            // joined midway still learns the result.
            hud->active = false;
            push_system_chat_line(*history, hide_seek_end_line(*ended));
        }
    }
}

// The host keeps the real time; this count only shows it, and stops at 0 until the host speaks.
void tick_hide_seek_countdown(Res<engine::Time> time, ResMut<HideSeekHud> hud) {
    if (!hud.get().active || hud.get().remaining <= engine::Duration(0)) return;
    // The last step is cut off at 0: with 10 ms left and a frame of 16 ms the result is 0, not -6
    // ms.
    hud->remaining = std::max(hud.get().remaining - time->delta(), engine::Duration(0));
}

void hide_seek_hud_ui(Res<engine::GuiContext> gui, Res<HideSeekHud> hud, Res<net::LocalPlayerId> local_player_id,
                      Res<net::RemotePlayers> remote_players) {
    if (!hud->active) return;
    const std::string text = hide_seek_text(*hud, local_player_id->id, remote_players->names);

    ImGui::SetCurrentContext(gui->context());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + BOX_TOP),
                            ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, BOX_FILL);
    ImGui::PushStyleColor(ImGuiCol_Text, CREAM);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, BOX_ROUNDING);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, BOX_MARGIN);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // ImGui's default minimum window height of 32 would stretch the 24 point box down to 38, into
    // the vote banner.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));
    // A notice, not a panel: clicks go through it to the world.
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                       ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin(BOX_ID, nullptr, flags)) {
        ImGui::PushFont(gui->font(engine::FontStyle::Proportional, BOX_TEXT_SIZE));
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopFont();
    }
    ImGui::End();
    // These counts must match the four style variables and two colours pushed above, or the style
    // leaks into other windows.
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
}

// The chain runs only in the InGame state, so without this reset a box left active would come back
// in the next room.
void forget_hide_seek(ResMut<HideSeekHud> hud, ResMut<HideSeekQueue> queue) {
    *hud = HideSeekHud{};
    // A game of the room being left must not open the next visit.
    queue->messages.clear();
}

}  // namespace

// The hider is recognised by id. While the local id is unknown, the player gets the text for the
// others.
std::string hide_seek_text(const HideSeekHud& hud, std::optional<std::uint64_t> local_player,
                           const std::map<std::uint64_t, std::string>& names) {
    const std::uint32_t s = whole_seconds_left(hud.remaining);
    const bool hiding = hud.phase == net::SeekPhase::Hiding;
    if (local_player && *local_player == hud.hider_id)
        return hiding ? fmt::format("You are hiding! {}s", s) : fmt::format("Stay hidden! {}s", s);
    const auto it = names.find(hud.hider_id);
    // A hider without an announced name appears by number, such as "Player 7". plain_line turns
    // line breaks in a name into spaces, which keeps the box one line high.
    const std::string name = it != names.end() ? plain_line(it->second) : fmt::format("Player {}", hud.hider_id);
    return hiding ? fmt::format("{} is hiding… {}s", name, s) : fmt::format("Find {}! {}s", name, s);
}

// No finder name means that the hider won. The names go in as received, because chat_line_text
// cleans system lines when the panel shows them.
std::string hide_seek_end_line(const sm::HideSeekEnded& ended) {
    if (ended.finder_name) return fmt::format("{} found {}!", *ended.finder_name, ended.hider_name);
    return fmt::format("{} stayed hidden and wins!", ended.hider_name);
}

void HideSeekHudPlugin::build(engine::App& app) const {
    app.init_resource<HideSeekHud>().init_resource<HideSeekQueue>();
    // Registered by their own plugins; an app assembled without them still has them.
    app.init_resource<ChatHistory>().init_resource<net::LocalPlayerId>().init_resource<net::RemotePlayers>();
    // Messages are applied before the tick, so a new 60 second phase loses one frame's time before
    // it is first drawn; rounding up still shows 60.
    app.add_systems(engine::Update, engine::chain(engine::named(drain_hide_seek_queue, "drain_hide_seek_queue"),
                                                  engine::named(tick_hide_seek_countdown, "tick_hide_seek_countdown"),
                                                  engine::named(hide_seek_hud_ui, "hide_seek_hud_ui"))
                                        .run_if(engine::in_state(AppState::InGame)));
    app.add_systems(engine::OnExit(AppState::InGame), engine::named(forget_hide_seek, "forget_hide_seek"));
}
