/*
 * Shows a window, toggled with the G key, from which a player proposes a minigame to the room.
 * While it is open, the drawing system gathers what it knows of the room into a ProposalConditions
 * each frame, and two plain functions turn that into the reason the buttons are off and the lines
 * about running games. A click sends the proposal to the host and stamps LastProposal, which feeds
 * the waiting time of the frames that follow.
 */
#include "play/games_window.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "play/hide_seek_hud.hpp"
#include "play/minigame_vote.hpp"
#include "play/scavenger_hud.hpp"
#include "shell/app_state.hpp"
#include "shell/input_gates.hpp"
#include "shell/theme.hpp"

using engine::Option;
using engine::Res;
using engine::ResMut;

namespace {

constexpr std::size_t RELIABLE = 0;

constexpr const char* WINDOW_TITLE = "Games";
// From the top-left corner of the window to the window's own top-left corner.
const ImVec2 WINDOW_CORNER_OFFSET{16.0f, 16.0f};
constexpr const char* PROPOSE_LABEL = "Propose";
// Both the rows and running_game_lines walk this array, so its order is the order on screen. A
// further kind needs its own flag in ProposalConditions: running_game_lines takes whatever is not
// HideAndSeek for the hunt.
constexpr std::array<net::MinigameKind, 2> GAMES{net::MinigameKind::HideAndSeek, net::MinigameKind::ScavengerHunt};

void toggle_games_window(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<ChatInputActive>> chat,
                         Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                         ResMut<GamesWindowOpen> open) {
    if (input_gated(chat, settings, pause)) return;
    if (keys->just_pressed(engine::KeyCode::KeyG)) open->open = !open.get().open;
}

// The host's own player list is not known here; the others it announced, and this player, are.
std::size_t players_in_room(const net::RemotePlayers& remote, const net::LocalPlayerId& local) {
    // The names may include this player, who is skipped here and added back once at the end: names
    // for 1, 2 and 3 with local id 2 give 2 others and a result of 3. With no names the result is
    // 1, which is too few to propose.
    std::size_t others = 0;
    for (const auto& [id, name] : remote.names)
        if (!local.id || id != *local.id) ++others;
    return others + 1;
}

void games_window_ui(Res<GamesWindowOpen> open, Res<engine::GuiContext> gui, Res<engine::Time> time,
                     Res<net::RemotePlayers> remote_players, Res<net::LocalPlayerId> local_player_id,
                     Option<Res<VoteState>> vote, Option<Res<HuntState>> hunt, Option<Res<HideSeekHud>> hide_seek,
                     ResMut<LastProposal> last_proposal, Option<ResMut<net::ClientSocket>> socket,
                     Option<Res<net::HostPeerId>> host) {
    if (!open->open) return;
    // A missing vote, hunt or hide and seek resource counts as not active. With no earlier
    // proposal, since_last_proposal keeps its default of the full cooldown, so the first proposal
    // needs no wait.
    ProposalConditions conditions;
    conditions.players = players_in_room(*remote_players, *local_player_id);
    conditions.vote_open = vote && vote->active;
    conditions.hide_and_seek_running = hide_seek && hide_seek->active;
    conditions.hunt_running = hunt && hunt->active;
    if (last_proposal.get().at) conditions.since_last_proposal = time->elapsed() - *last_proposal.get().at;
    const std::optional<std::string> blocked = proposal_blocked_reason(conditions);

    ImGui::SetCurrentContext(gui->context());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + WINDOW_CORNER_OFFSET.x, viewport->Pos.y + WINDOW_CORNER_OFFSET.y),
                            ImGuiCond_Always);
    const bool shown = begin_room_panel(WINDOW_TITLE, gui->font(engine::FontStyle::Proportional, engine::TEXT_HEADING));
    std::optional<net::MinigameKind> proposed;
    if (shown) {
        ImGui::PushFont(gui->font(engine::FontStyle::Proportional, engine::TEXT_BODY));
        // The widest label sets one x for the buttons, so that they line up: a cursor at 8, a
        // label 90 wide and a spacing of 8 put them at 8 + 90 + 16 = 114.
        float label_width = 0.0f;
        for (net::MinigameKind game : GAMES)
            label_width = std::max(label_width, ImGui::CalcTextSize(minigame_label(std::uint8_t(game)).data()).x);
        const float buttons_x = ImGui::GetCursorPosX() + label_width + ImGui::GetStyle().ItemSpacing.x * 2.0f;
        const ImVec2 button = menu_button_size(PROPOSE_LABEL);
        for (net::MinigameKind game : GAMES) {
            // ImGui derives a button's identity from its label, and the rows share one label, so
            // each row needs an id of its own.
            ImGui::PushID(int(game));
            const float row_y = ImGui::GetCursorPosY();
            // Centres the text on the taller button: a 30 point button and a 16 point line lower
            // it by 7. The floor keeps the offset whole, so that the text stays sharp.
            ImGui::SetCursorPosY(row_y + std::floor((button.y - ImGui::GetTextLineHeight()) * 0.5f));
            ImGui::TextUnformatted(minigame_label(std::uint8_t(game)).data());
            ImGui::SameLine(buttons_x);
            // SameLine goes back to the lowered text line, so the button's y is set to the top of
            // the row again.
            ImGui::SetCursorPosY(row_y);
            ImGui::BeginDisabled(blocked.has_value());
            if (menu_button(PROPOSE_LABEL, button)) proposed = game;
            ImGui::EndDisabled();
            ImGui::PopID();
        }
        if (blocked) ImGui::TextUnformatted(blocked->c_str());
        // Wrapped at the rows' width, so that the window stays clear of the vote banner above the
        // middle of a narrow window.
        ImGui::PushTextWrapPos(buttons_x + button.x);
        for (const std::string& line : running_game_lines(conditions)) ImGui::TextUnformatted(line.c_str());
        ImGui::PopTextWrapPos();
        horizontal_separator();
        ImGui::TextUnformatted("Press [G] to close");
        ImGui::PopFont();
    }
    // Called whether or not the content was shown, as ImGui wants an End for every Begin.
    ImGui::End();

    if (!proposed) return;
    // Without a connection the proposal goes nowhere, but the wait counts all the same.
    if (socket && host)
        socket->socket->send(host->id, RELIABLE, net::encode_client_message(net::client_message::ProposeGame{*proposed}));
    last_proposal->at = time->elapsed();
}

}  // namespace

// The first reason that applies wins, so a lone player reads about the missing players even during
// the cooldown. The running flags are not looked at, since a running game blocks nothing.
std::optional<std::string> proposal_blocked_reason(const ProposalConditions& conditions) {
    if (conditions.players < 2) return "Needs at least two players";
    if (conditions.vote_open) return "A vote is already open";
    if (conditions.since_last_proposal < PROPOSAL_COOLDOWN) {
        // Rounded up, so the text does not reach 0 while the buttons are still off: 3.2 seconds
        // after a proposal 6.8 are left, shown as 7s. At exactly 10 seconds the test above already
        // lets the proposal through.
        const float left = std::ceil(std::chrono::duration<float>(PROPOSAL_COOLDOWN - conditions.since_last_proposal).count());
        return fmt::format("You can propose again in {}s", std::max(1, int(left)));
    }
    return std::nullopt;
}

std::vector<std::string> running_game_lines(const ProposalConditions& conditions) {
    std::vector<std::string> lines;
    for (net::MinigameKind game : GAMES) {
        const bool running = game == net::MinigameKind::HideAndSeek ? conditions.hide_and_seek_running
                                                                    : conditions.hunt_running;
        if (running)
            lines.push_back(
                fmt::format("{} is running: a new one replaces it if the vote passes", minigame_label(std::uint8_t(game))));
    }
    return lines;
}

void GamesWindowPlugin::build(engine::App& app) const {
    app.init_resource<GamesWindowOpen>().init_resource<LastProposal>();
    // Registered by the connection; an app assembled without it still has them.
    app.init_resource<net::RemotePlayers>().init_resource<net::LocalPlayerId>();
    // The key is handled before the window is drawn, so a press of G shows or hides it in the same
    // frame.
    app.add_systems(engine::Update, engine::chain(engine::named(toggle_games_window, "toggle_games_window"),
                                                  engine::named(games_window_ui, "games_window_ui"))
                                        .run_if(engine::in_state(AppState::InGame)));
}
