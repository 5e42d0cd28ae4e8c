/*
 * Runs the client's side of a minigame vote. Messages from GameMessageQueue open or close the vote
 * in VoteState, the timer counts it down, and the banner draws it and takes the answer. A click
 * and a run-out timer both end in cast_vote, whose `voted` flag keeps a second answer from being
 * sent. Answering does not close the banner; a Starting or Cancelled message does, or leaving the
 * room.
 */
#include "play/minigame_vote.hpp"

#include <cfloat>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "play/chat.hpp"
#include "shell/app_state.hpp"
#include "shell/theme.hpp"

using engine::Option;
using engine::Res;
using engine::ResMut;

namespace {

constexpr std::size_t RELIABLE = 0;

// The banner: its top this far below the window's top, centred across it, never narrower.
constexpr float BANNER_TOP = 32.0f;
// Only a lower bound: the window sizes itself to its contents and grows with a long name.
constexpr float BANNER_MIN_WIDTH = 340.0f;
constexpr ImU32 BANNER_FILL = IM_COL32(201, 184, 255, 221);
constexpr float BANNER_ROUNDING = 8.0f;
constexpr float BANNER_MARGIN = 16.0f;
constexpr float QUESTION_SIZE = 16.0f;
constexpr float BUTTON_TEXT_SIZE = 14.0f;
constexpr float GAP_BELOW_QUESTION = 4.0f;
constexpr float GAP_ABOVE_ANSWER = 8.0f;
// Serves as the window's ImGui id; without a title bar it is never seen.
constexpr const char* BANNER_ID = "minigame_vote";
constexpr const char* YES_LABEL = "  Yes  ";
constexpr const char* NO_LABEL = "  No  ";

// Without the socket or the host the answer goes nowhere, but it counts as given all the same.
void cast_vote(bool yes, VoteState& state, Option<ResMut<net::ClientSocket>>& socket,
               const Option<Res<net::HostPeerId>>& host) {
    if (socket && host) socket->socket->send(host->id, RELIABLE, net::encode_client_message(net::client_message::Vote{yes}));
    // Stops the timer from answering no later on and replaces the buttons with "Vote cast."
    state.voted = true;
}

void drain_game_queue(ResMut<GameMessageQueue> queue, ResMut<VoteState> vote, ResMut<ChatHistory> history) {
    if (queue.get().messages.empty()) return;
    // Takes the whole batch out first, so that the queue is empty again before any message is
    // acted on.
    const std::vector<GameMessage> messages = std::move(queue->messages);
    queue->messages.clear();
    // The order of arrival decides: a proposal and its cancellation in one batch leave the banner
    // closed, with the cancellation in the chat.
    for (const GameMessage& message : messages) {
        if (const auto* proposed = std::get_if<game_message::Proposed>(&message)) {
            // A new proposal overwrites whatever vote was shown. The fresh timer starts at zero
            // elapsed, and clearing `voted` lets this client answer again.
            vote->active = true;
            vote->proposer_name = proposed->proposer_name;
            vote->game_label = std::string(minigame_label(proposed->game));
            vote->countdown = OneShotTimer{std::chrono::seconds(proposed->seconds)};
            vote->voted = false;
        } else if (const auto* starting = std::get_if<game_message::Starting>(&message)) {
            // Closes the banner whether or not this client has answered. Name and label may stay,
            // since nothing draws them while `active` is false.
            vote->active = false;
            vote->voted = false;
            vote->countdown.reset();
            push_system_chat_line(*history, fmt::format("Game starting: {}!", minigame_label(starting->game)));
        } else if (const auto* cancelled = std::get_if<game_message::Cancelled>(&message)) {
            vote->active = false;
            vote->voted = false;
            vote->countdown.reset();
            push_system_chat_line(*history, fmt::format("Game cancelled: {}", cancel_reason_text(cancelled->reason)));
        }
    }
}

void vote_timer_tick(Res<engine::Time> time, ResMut<VoteState> vote, Option<ResMut<net::ClientSocket>> socket,
                     Option<Res<net::HostPeerId>> host) {
    if (!vote.get().active || !vote.get().countdown) return;
    // True in one step only. At 9.99 s of 10 a step of 0.016 s is capped at 10 and reports the
    // end; later steps report false, so the automatic no goes out at most once per vote.
    const bool ended = vote->countdown->tick(time->delta());
    // After an answer the end of the count sends nothing, and the banner stays up at 0 s until the
    // host's decision arrives.
    if (ended && !vote.get().voted) cast_vote(false, *vote, socket, host);
}

void vote_banner_ui(Res<engine::GuiContext> gui, ResMut<VoteState> vote, Option<ResMut<net::ClientSocket>> socket,
                    Option<Res<net::HostPeerId>> host) {
    if (!vote.get().active) return;
    const VoteState& state = vote.get();
    const bool voted = state.voted;

    ImGui::SetCurrentContext(gui->context());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot (0.5, 0) makes this the middle of the banner's top edge: (640, 32) in a viewport
    // 1280 wide at the origin, whatever width the text gives it.
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + BANNER_TOP),
                            ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(BANNER_MIN_WIDTH, 0.0f), ImVec2(FLT_MAX, FLT_MAX));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, BANNER_FILL);
    // Three style variables and one colour are pushed around the window; the pops after End have
    // to match these numbers.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, BANNER_ROUNDING);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(BANNER_MARGIN, BANNER_MARGIN));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoScrollbar;
    // The click is only noted while drawing and cast at the end, so one frame shows the vote in a
    // single state.
    std::optional<bool> choice;
    if (ImGui::Begin(BANNER_ID, nullptr, flags)) {
        ImGui::PushStyleColor(ImGuiCol_Text, MENU_TEXT);
        // The name is another player's: it is shown as plain text on one line.
        centered_label(fmt::format("{} wants to play {}! Ready?", plain_line(state.proposer_name), state.game_label),
                       gui->font(engine::FontStyle::Bold, QUESTION_SIZE));
        vertical_space(GAP_BELOW_QUESTION);
        centered_label(fmt::format("Time remaining: {}s", vote_seconds_left(state)));
        vertical_space(GAP_ABOVE_ANSWER);
        if (voted) {
            centered_label("Vote cast.");
        } else {
            ImFont* font = gui->font(engine::FontStyle::Proportional, BUTTON_TEXT_SIZE);
            const ImVec2 yes_size = menu_button_size(YES_LABEL, font);
            const ImVec2 no_size = menu_button_size(NO_LABEL, font);
            // Centres both buttons as one block, the gap included: widths of 50 and 45 with a
            // spacing of 8 make 103.
            center_next(yes_size.x + ImGui::GetStyle().ItemSpacing.x + no_size.x);
            const bool yes = menu_button(YES_LABEL, yes_size, MINT, font);
            ImGui::SameLine();
            const bool no = menu_button(NO_LABEL, no_size, BLUSH, font);
            // Looked at only after both buttons are drawn, so that neither is missing in the frame
            // of the click.
            if (yes)
                choice = true;
            else if (no)
                choice = false;
        }
        ImGui::PopStyleColor();
    }
    // Outside the `if`, because ImGui needs End even when Begin returns false.
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    // "Vote cast." therefore appears from the next frame on.
    if (choice) cast_vote(*choice, *vote, socket, host);
}

void forget_vote(ResMut<VoteState> vote) { *vote = VoteState{}; }

}  // namespace

std::string_view minigame_label(std::uint8_t game) {
    // The number comes out of a message as a plain byte, so it may match no enumerator and needs
    // the default.
    switch (game) {
        case std::uint8_t(net::MinigameKind::HideAndSeek): return "Hide & Seek";
        case std::uint8_t(net::MinigameKind::ScavengerHunt): return "Scavenger Hunt";
        default: return "";
    }
}

std::string_view cancel_reason_text(std::uint8_t reason) {
    switch (reason) {
        case std::uint8_t(net::CancelReason::Declined): return "someone declined";
        case std::uint8_t(net::CancelReason::TimedOut): return "vote timed out";
        case std::uint8_t(net::CancelReason::NotEnoughPlayers): return "not enough players";
        default: return "";
    }
}

std::uint32_t vote_seconds_left(const VoteState& state) {
    if (!state.countdown) return 0;
    // Rounded up, so 9.2 s left shows 10 and 0.4 s shows 1. The test below keeps a negative value
    // from being converted to an unsigned one.
    const float left = std::ceil(state.countdown->remaining_seconds());
    return left > 0.0f ? std::uint32_t(left) : 0u;
}

void MinigameVotePlugin::build(engine::App& app) const {
    app.init_resource<VoteState>().init_resource<GameMessageQueue>();
    // The chat registers the history; an app assembled without it still has one to write to.
    app.init_resource<ChatHistory>();
    // The order lets a proposal show in the frame that drains it, and lets an automatic no show as
    // "Vote cast." at once instead of offering the buttons for one more frame.
    app.add_systems(engine::Update, engine::chain(engine::named(drain_game_queue, "drain_game_queue"),
                                                  engine::named(vote_timer_tick, "vote_timer_tick"),
                                                  engine::named(vote_banner_ui, "vote_banner_ui"))
                                        .run_if(engine::in_state(AppState::InGame)));
    // A vote belongs to its room: a banner carried into the next room would answer a vote that
    // room never opened.
    app.add_systems(engine::OnExit(AppState::InGame), engine::named(forget_vote, "forget_vote"));
}
