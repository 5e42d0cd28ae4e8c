// The minigames on the client, stepped without a display on a scripted socket: the vote banner,
// the G key's Games window, the scavenger hunt's golden flowers and box with E and the click, and
// the hide-and-seek box.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "net/client.hpp"
#include "net/messages.hpp"
#include "play/games_window.hpp"
#include "play/hide_seek_hud.hpp"
#include "play/minigame_vote.hpp"
#include "play/scavenger_hud.hpp"
#include "room_harness.hpp"
#include "shell/input_gates.hpp"
#include "world/flowers.hpp"
#include "world/world_layout.hpp"

using namespace std::chrono_literals;
using engine::Entity;
using engine::KeyCode;
using test_support::Room;
namespace sm = net::server_message;

namespace {

// Keeps the answers in the order they were sent, so comparing the whole vector checks count, order
// and value at once. An empty result means no vote left the client, whatever other messages did.
std::vector<bool> votes(const std::vector<net::ClientMessage>& messages) {
    std::vector<bool> out;
    for (const auto& m : messages)
        if (const auto* v = std::get_if<net::client_message::Vote>(&m)) out.push_back(v->yes);
    return out;
}

// Golden flowers have a request type of their own. Reading it apart from PickFlower lets a test
// tell which kind of flower the client asked for, even when both kinds use the same number.
std::vector<std::uint64_t> hunt_picks(const std::vector<net::ClientMessage>& messages) {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages)
        if (const auto* p = std::get_if<net::client_message::PickHuntFlower>(&m)) out.push_back(p->hunt_flower);
    return out;
}

// Counterpart of hunt_picks for the meadow's ordinary flowers, whose ids are 32 bits wide.
std::vector<std::uint32_t> flower_picks(const std::vector<net::ClientMessage>& messages) {
    std::vector<std::uint32_t> out;
    for (const auto& m : messages)
        if (const auto* p = std::get_if<net::client_message::PickFlower>(&m)) out.push_back(p->flower_id);
    return out;
}

// An empty result is how the Games window tests see that a click on a blocked button asked the
// host for nothing.
std::vector<net::MinigameKind> proposals(const std::vector<net::ClientMessage>& messages) {
    std::vector<net::MinigameKind> out;
    for (const auto& m : messages)
        if (const auto* p = std::get_if<net::client_message::ProposeGame>(&m)) out.push_back(p->game);
    return out;
}

// Reads the whole chat history of the room and skips lines that are not system lines. Nothing is
// removed, so lines from earlier frames stay in the result, oldest first.
std::vector<std::string> system_lines(Room& room) {
    std::vector<std::string> out;
    for (const ChatLine& line : room.res<ChatHistory>().lines)
        if (const auto* s = std::get_if<ChatLine::System>(&line.line)) out.push_back(s->text);
    return out;
}

// Whether the GUI drew the window in the last frame.
bool drawn(Room& room, const char* window_name) {
    // ImGui looks windows up in one global current context. Each Room brings its own GUI, so its
    // context has to be made current before the lookup.
    ImGui::SetCurrentContext(room.res<engine::GuiContext>().context());
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    // FindWindowByName also finds a window that was drawn once and has since closed. Active holds
    // only if the window was begun in the latest frame, so both conditions are needed.
    return window && window->Active;
}

// Replaces the time source with a fixed step: each frame then advances the game clock by exactly
// this much, whatever the real time. Ten frames at 100 ms make one game second.
void set_step(Room& room, engine::Duration step) {
    room.app.insert_resource(engine::TimeUpdateStrategy::manual(step));
}

// Clicks a button of a GUI window. The game clock stands still while the pointer looks for it.
bool click_widget(Room& room, const char* window_name, const std::vector<int>& scopes, const char* label,
                  engine::Duration step) {
    // With a zero step the two layout frames cost no game time, so a countdown under test does not
    // depend on how the button is searched for.
    set_step(room, 0ms);
    room.frames(2);  // a window that sizes itself to its contents has its size from its second frame on
    // The scopes are the integer ids pushed around the widget. They tell apart buttons with the
    // same label, such as the two "Propose" buttons of the Games window.
    const auto at = test_support::find_button(room.app, room.window_entity, window_name,
                                              test_support::widget_id(room.app, window_name, scopes, label));
    // Restored before the early return, so that a missing button does not leave the clock standing
    // still for the rest of the test.
    set_step(room, step);
    if (!at) return false;
    // From here the clock runs again: the press and the release each take one step, so a click at
    // 100 ms costs a countdown 0.2 s.
    room.click_at(*at);
    room.frames(2);  // pressed in one frame, released in the next
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the vote banner

TEST(VoteBanner, ProposalCountdownAnswersAndTheHostsDecision) {
    constexpr engine::Duration STEP = 100ms;
    auto propose = [](const std::string& name, std::uint8_t game, std::uint8_t seconds) {
        // Puts the message into the queue between frames. Nothing reads it until the next frames
        // step, so several queued in a row are handled together in one frame.
        return [=](Room& r) { r.res<GameMessageQueue>().messages.emplace_back(game_message::Proposed{name, game, seconds}); };
    };
    auto queue = [](GameMessage m) { return [=](Room& r) { r.res<GameMessageQueue>().messages.emplace_back(m); }; };
    auto frames = [](int n) { return [=](Room& r) { r.frames(n); }; };
    // One frame that lasts `d`.
    auto later = [](engine::Duration d) {
        // The long step applies to one frame only and STEP is put back afterwards. This reaches
        // the end of a 30 s count in one frame instead of three hundred.
        return [=](Room& r) {
            set_step(r, d);
            r.frames();
            set_step(r, STEP);
        };
    };
    // Returns a step to run later. A failed ASSERT leaves only this inner lambda, so the case goes
    // on to its remaining steps and expectations. The label must match the button's text with its
    // padding spaces, because the widget's id is made from it.
    auto click = [&](const char* label) {
        return [=](Room& r) {
            ASSERT_TRUE(click_widget(r, "minigame_vote", {}, label, STEP)) << "no button " << label;
        };
    };
    // Goes through the home screen and back, then runs a frame in the new room so that anything
    // left over would have a chance to show again.
    auto leave_and_return = [](Room& r) {
        r.go(AppState::HomeScreen);
        r.go(AppState::InGame);
        r.frames();
    };
    // A row lists its steps in order and then the state expected after the last one. The two
    // fields with defaults come last, so most rows leave them out. The proposer is compared only
    // when the banner is expected to be open.
    struct Case {
        const char* name;
        std::vector<std::function<void(Room&)>> steps;
        bool active;
        bool voted;
        std::uint32_t seconds;
        std::vector<bool> sent;
        std::vector<std::string> lines;
        std::string proposer = "Ana";
        bool connected = true;
    };
    // The frame that reads a proposal already counts its own 100 ms. So 30 s less 0.1 and 0.9
    // leaves 29.0 and shows 29, while 30 less 0.1 and 29.5 leaves 0.4 and shows 1: the display
    // rounds up. The automatic no goes out when the count reaches 0, once, and only if there was
    // no answer before. The banner then stays open with voted set until the host decides.
    const Case cases[] = {
        {"proposed: the full time", {propose("Ana", 1, 30), frames(1)}, true, false, 30, {}, {}},
        {"a full second later", {propose("Ana", 1, 30), frames(1), later(900ms)}, true, false, 29, {}, {}},
        {"0.4 s left shows 1", {propose("Ana", 1, 30), frames(1), later(29500ms)}, true, false, 1, {}, {}},
        {"nobody answers: one automatic no, the banner waits at 0",
         {propose("Ana", 1, 30), frames(1), later(29900ms), frames(3)}, true, true, 0, {false}, {}},
        {"no time at all: no at once", {propose("Ana", 0, 0), frames(1)}, true, true, 0, {false}, {}},
        {"yes: one vote, and the end of the count sends no more",
         {propose("Ana", 1, 30), frames(1), click("  Yes  "), later(40s), frames(3)}, true, true, 0, {true}, {}},
        {"no", {propose("Ana", 1, 30), frames(1), click("  No  ")}, true, true, 30, {false}, {}},
        {"an answer without a connection sends nothing",
         {propose("Ana", 1, 30), frames(1), click("  Yes  ")}, true, true, 30, {}, {}, "Ana", false},
        {"starting closes the banner",
         {propose("Ana", 0, 30), frames(1), queue(game_message::Starting{0}), frames(1)}, false, false, 0, {},
         {"Game starting: Hide & Seek!"}},
        {"starting the hunt after an answer",
         {propose("Ana", 1, 30), frames(1), click("  Yes  "), queue(game_message::Starting{1}), frames(1)}, false, false,
         0, {true}, {"Game starting: Scavenger Hunt!"}},
        {"declined", {propose("Ana", 1, 30), frames(1), queue(game_message::Cancelled{0}), frames(1)}, false, false, 0,
         {}, {"Game cancelled: someone declined"}},
        {"timed out", {propose("Ana", 1, 30), frames(1), queue(game_message::Cancelled{1}), frames(1)}, false, false, 0,
         {}, {"Game cancelled: vote timed out"}},
        {"not enough players", {queue(game_message::Cancelled{2}), frames(1)}, false, false, 0, {},
         {"Game cancelled: not enough players"}},
        {"a decision with no banner only leaves its line", {queue(game_message::Starting{1}), frames(1)}, false, false, 0,
         {}, {"Game starting: Scavenger Hunt!"}},
        {"two proposals in one frame: the second, with its own time",
         {propose("Ana", 1, 30), propose("Bo", 0, 20), frames(1)}, true, false, 20, {}, {}, "Bo"},
        {"a new proposal after an answer asks again",
         {propose("Ana", 1, 30), frames(1), click("  No  "), propose("Bo", 0, 30), frames(1)}, true, false, 30, {false},
         {}, "Bo"},
        {"proposed and cancelled in one frame: the line, no banner",
         {propose("Ana", 1, 30), queue(game_message::Cancelled{0}), frames(1)}, false, false, 0, {},
         {"Game cancelled: someone declined"}},
        {"leaving the room forgets the banner", {propose("Ana", 1, 30), frames(5), leave_and_return}, false, false, 0, {},
         {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new room for each case, so no vote, chat line or sent message carries over. Without a
        // connection an answer still sets voted, but the list of sent votes stays empty.
        Room room(c.connected);
        set_step(room, STEP);
        for (const auto& step : c.steps) step(room);
        const VoteState& vote = room.res<VoteState>();
        EXPECT_EQ(vote.active, c.active);
        EXPECT_EQ(vote.voted, c.voted);
        EXPECT_EQ(vote_seconds_left(vote), c.seconds);
        // The window follows active alone: after an answer the banner is still drawn, which the
        // rows with voted true and active true rely on.
        EXPECT_EQ(drawn(room, "minigame_vote"), c.active);
        if (c.active) {
            EXPECT_EQ(vote.proposer_name, c.proposer);
        }
        EXPECT_EQ(votes(room.sent()), c.sent);
        EXPECT_EQ(system_lines(room), c.lines);
        // Messages must be consumed even where they change nothing on screen, such as a
        // cancellation with no banner. One left behind would be applied again in the next frame.
        EXPECT_TRUE(room.res<GameMessageQueue>().messages.empty());
    }
}

// Game and reason arrive as plain numbers, so a value outside the known ones can turn up. Known
// are games 0 and 1 and reasons 0 to 2; the first number past each range must give an empty text.
TEST(VoteBanner, LabelsAndReasonsOfUnknownNumbersAreEmpty) {
    EXPECT_EQ(minigame_label(0), "Hide & Seek");
    EXPECT_EQ(minigame_label(1), "Scavenger Hunt");
    EXPECT_EQ(minigame_label(2), "");
    EXPECT_EQ(cancel_reason_text(3), "");
}

// ---------------------------------------------------------------- the Games window

TEST(GamesWindow, TheButtonsAreOffWithTheirReasonAndRunningGamesAreNamed) {
    // When both games run, both lines are expected, with hide and seek first. These lines inform
    // only: a running game does not block a proposal.
    const std::string hide_and_seek = "Hide & Seek is running: a new one replaces it if the vote passes";
    const std::string hunt = "Scavenger Hunt is running: a new one replaces it if the vote passes";
    struct Case {
        const char* name;
        ProposalConditions conditions;  // players, vote open, hide and seek, hunt, since the last proposal
        std::optional<std::string> reason;
        std::vector<std::string> lines;
    };
    // The player count is checked before an open vote and before the waiting time, as the row with
    // everything set shows. The wait rounds up: 9.5 s after a proposal 0.5 s remain and the text
    // says 1s. At exactly 10 s the button is free, so the limit itself no longer blocks.
    const Case cases[] = {
        {"two players, nothing going on", {2, false, false, false, PROPOSAL_COOLDOWN}, std::nullopt, {}},
        {"alone in the room", {1, false, false, false, PROPOSAL_COOLDOWN}, "Needs at least two players", {}},
        {"alone, whatever else holds", {1, true, true, true, 0s}, "Needs at least two players", {hide_and_seek, hunt}},
        {"a vote is open", {3, true, false, false, PROPOSAL_COOLDOWN}, "A vote is already open", {}},
        {"a vote is open during a hunt", {3, true, false, true, PROPOSAL_COOLDOWN}, "A vote is already open", {hunt}},
        {"a hunt is running", {2, false, false, true, PROPOSAL_COOLDOWN}, std::nullopt, {hunt}},
        {"hide and seek is running", {2, false, true, false, PROPOSAL_COOLDOWN}, std::nullopt, {hide_and_seek}},
        {"both are running", {2, false, true, true, PROPOSAL_COOLDOWN}, std::nullopt, {hide_and_seek, hunt}},
        {"just proposed", {2, false, false, false, 0s}, "You can propose again in 10s", {}},
        {"just proposed, during a hunt", {2, false, false, true, 0s}, "You can propose again in 10s", {hunt}},
        {"proposed 9.5 s ago", {2, false, false, false, 9500ms}, "You can propose again in 1s", {}},
        {"proposed 10 s ago", {2, false, false, false, 10s}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions work on the conditions alone, so this table needs neither a room nor
        // frames.
        EXPECT_EQ(proposal_blocked_reason(c.conditions), c.reason);
        EXPECT_EQ(running_game_lines(c.conditions), c.lines);
    }
}

TEST(GamesWindow, ProposeSendsTheGameOnlyWhileTheHostWouldTakeIt) {
    constexpr engine::Duration STEP = 100ms;
    struct Case {
        const char* name;
        std::function<void(Room&)> before;
        std::vector<net::MinigameKind> sent;
    };
    // These hooks set the resources directly instead of playing the messages that lead there, so
    // each case differs from the plain two-player room in one condition.
    auto vote_open = [](Room& r) { r.res<VoteState>().active = true; };
    auto hunt_running = [](Room& r) { r.res<HuntState>().active = true; };
    auto hide_and_seek = [](Room& r) { r.res<HideSeekHud>().active = true; };
    // Leaves only entry 1, which is this player. A count that took each name as another player
    // would see two people here and let the proposal through.
    auto alone = [](Room& r) { r.res<net::RemotePlayers>().names.erase(2); };
    const Case cases[] = {
        {"two players", [](Room&) {}, {net::MinigameKind::ScavengerHunt}},
        {"alone: the host's own announcement of this player does not count", alone, {}},
        {"a vote is open", vote_open, {}},
        {"a hunt is running: a new one would replace it", hunt_running, {net::MinigameKind::ScavengerHunt}},
        {"hide and seek is running", hide_and_seek, {net::MinigameKind::ScavengerHunt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        set_step(room, STEP);
        room.res<net::LocalPlayerId>().id = 1;
        room.res<net::RemotePlayers>().names = {{1, "Me"}, {2, "Bo"}};
        // Has to come after the names are filled in, because the alone case removes one of them
        // again.
        c.before(room);
        room.tap(KeyCode::KeyG);
        room.frames(2);
        ASSERT_TRUE(drawn(room, "Games"));
        // The click itself must succeed in the blocked cases too: the button is still there, only
        // disabled. An empty list of proposals therefore means the click was refused, not that no
        // button was found.
        ASSERT_TRUE(click_widget(room, "Games", {int(net::MinigameKind::ScavengerHunt)}, "Propose", STEP));
        room.frames();
        EXPECT_EQ(proposals(room.sent()), c.sent);
    }
}

TEST(GamesWindow, AfterAProposalTheButtonsWaitTenSeconds) {
    constexpr engine::Duration STEP = 100ms;
    Room room;
    set_step(room, STEP);
    room.res<net::LocalPlayerId>().id = 1;
    // This player is not in the list this time, and one remote name is enough for two players.
    // Together with the test above, this shows the count is the same whether or not the host has
    // announced this player.
    room.res<net::RemotePlayers>().names = {{2, "Bo"}};
    room.tap(KeyCode::KeyG);
    room.frames(2);
    ASSERT_TRUE(click_widget(room, "Games", {int(net::MinigameKind::HideAndSeek)}, "Propose", STEP));
    room.frames();
    // Reading the sent messages also takes them away, so the later checks see only what was sent
    // after this one.
    EXPECT_EQ(proposals(room.sent()), std::vector<net::MinigameKind>{net::MinigameKind::HideAndSeek});
    // Declined at once: the host takes no new proposal from this player for a while.
    room.res<GameMessageQueue>().messages.emplace_back(game_message::Cancelled{0});
    // Half a second at 100 ms a frame, far less than the ten seconds of waiting. No vote is open
    // and there are two players, so the waiting time alone can hold back the next click.
    room.frames(5);
    ASSERT_TRUE(click_widget(room, "Games", {int(net::MinigameKind::ScavengerHunt)}, "Propose", STEP));
    room.frames();
    EXPECT_TRUE(proposals(room.sent()).empty());
    // A hundred frames of 100 ms are 10 s on their own. With the frames already run since the
    // proposal, the wait is over for sure.
    room.frames(100);
    ASSERT_TRUE(click_widget(room, "Games", {int(net::MinigameKind::ScavengerHunt)}, "Propose", STEP));
    room.frames();
    EXPECT_EQ(proposals(room.sent()), std::vector<net::MinigameKind>{net::MinigameKind::ScavengerHunt});
}

// ---------------------------------------------------------------- the scavenger hunt

namespace {

// Gives n different places 3 apart along x, starting at -20; with 12 points the last one is at x =
// 13. A flower's index is its position in this list, so a hunt of n has the indices 0 to n - 1.
std::vector<sm::HuntPoint> hunt_points(int n) {
    std::vector<sm::HuntPoint> out;
    for (int i = 0; i < n; ++i) out.push_back({float(i) * 3.0f - 20.0f, 1.0f, 5.0f});
    return out;
}

std::vector<std::uint64_t> golden_standing(Room& room) {
    std::vector<std::uint64_t> out;
    // The storage may not exist before the first marker was ever added, and that counts as no
    // flowers. The indices are sorted because the order in the storage is not the order of the
    // points.
    if (auto* markers = room.app.world().find_storage<HuntFlowerMarker>())
        for (Entity e : markers->entities()) out.push_back(room.app.world().get<HuntFlowerMarker>(e)->index);
    std::sort(out.begin(), out.end());
    return out;
}

// Each range includes its start and leaves out its end. So {0, 5} and {6, 12} together give 0 to 4
// and 6 to 11, which is a hunt of 12 without flower 5.
std::vector<std::uint64_t> indices(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    std::vector<std::uint64_t> out;
    for (auto [from, to] : ranges)
        for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
    std::sort(out.begin(), out.end());
    return out;
}

// The box's text while it is shown, "" while it is hidden.
std::string hunt_box(Room& room) {
    auto* roots = room.app.world().find_storage<HuntHudRoot>();
    auto* labels = room.app.world().find_storage<HuntHudLabel>();
    // A text of its own for a missing or doubled box, so that it cannot pass for a hidden one,
    // which gives an empty string. The box is expected to exist exactly once even before any hunt.
    if (!roots || !labels || roots->entities().size() != 1 || labels->entities().size() != 1) return "(no box)";
    if (*room.app.world().get<engine::Visibility>(roots->entities()[0]) == engine::Visibility::Hidden) return "";
    return room.app.world().get<engine::Text>(labels->entities()[0])->text;
}

// The id given to this player in the hunt tests. ME + 1 stands for someone else.
constexpr std::uint64_t ME = 7;
constexpr const char* STARTED_LINE = "Scavenger Hunt started! Find the golden flowers!";

}  // namespace

TEST(ScavengerHunt, FlowersComeAndGoAndTheBoxCountsThisPlayersPicks) {
    using Frame = std::vector<HuntMessage>;
    const HuntMessage start = hunt_message::Started{hunt_points(12)};
    // The outer vector has one entry per frame, and the messages inside an entry are handled in
    // the same drain. This is what separates a start and a pick in one frame from the same two in
    // successive frames.
    struct Case {
        const char* name;
        std::vector<Frame> frames;  // the queue's content at each frame
        std::vector<std::uint64_t> standing;
        std::string box;
        std::vector<std::string> lines;
    };
    const std::string results = "Scavenger Hunt results: ";
    // Messages count in their order within a drain. A new hunt of 5 followed by a pick of 3 leaves
    // 0, 1, 2 and 4 with one flower counted; the pick before the start leaves all five and a count
    // of 0, because the start resets it. The count depends on who picked, not on whether the
    // flower stands here, so index 40 in a hunt of 12 still adds one.
    const Case cases[] = {
        {"started with 12 points", {{start}}, indices({{0, 12}}), "Hunt: 0 flowers", {STARTED_LINE}},
        {"this player picks 5", {{start}, {hunt_message::Picked{5, ME}}}, indices({{0, 5}, {6, 12}}), "Hunt: 1 flower",
         {STARTED_LINE}},
        {"and then 6", {{start}, {hunt_message::Picked{5, ME}}, {hunt_message::Picked{6, ME}}},
         indices({{0, 5}, {7, 12}}), "Hunt: 2 flowers", {STARTED_LINE}},
        {"someone else picks 5", {{start}, {hunt_message::Picked{5, ME + 1}}}, indices({{0, 5}, {6, 12}}),
         "Hunt: 0 flowers", {STARTED_LINE}},
        {"a pick of a flower not standing here still counts", {{start}, {hunt_message::Picked{40, ME}}},
         indices({{0, 12}}), "Hunt: 1 flower", {STARTED_LINE}},
        {"a pick in the drain that planted it takes that flower", {{start, hunt_message::Picked{3, ME}}},
         indices({{0, 3}, {4, 12}}), "Hunt: 1 flower", {STARTED_LINE}},
        {"a new hunt and a pick of its flower in one drain take the new hunt's flower",
         {{start}, {hunt_message::Started{hunt_points(5)}, hunt_message::Picked{3, ME}}}, indices({{0, 3}, {4, 5}}),
         "Hunt: 1 flower", {STARTED_LINE, STARTED_LINE}},
        {"a pick of the old hunt's flower arriving with a new hunt leaves the new one's standing",
         {{start}, {hunt_message::Picked{3, ME}, hunt_message::Started{hunt_points(5)}}}, indices({{0, 5}}),
         "Hunt: 0 flowers", {STARTED_LINE, STARTED_LINE}},
        {"the end", {{start}, {hunt_message::Picked{1, ME}}, {hunt_message::Ended{{{"Bo", 3}, {"Ana", 1}, {"Cy", 1}}}}},
         {}, "", {STARTED_LINE, results + "Bo 3, Ana 1, Cy 1"}},
        {"an end with no rows", {{start}, {hunt_message::Ended{}}}, {}, "", {STARTED_LINE, results}},
        {"a second start replaces the first's flowers and counts from 0",
         {{start}, {hunt_message::Picked{0, ME}}, {hunt_message::Started{hunt_points(3)}}}, indices({{0, 3}}),
         "Hunt: 0 flowers", {STARTED_LINE, STARTED_LINE}},
        {"two starts in one drain leave the second's flowers alone",
         {{start, hunt_message::Started{hunt_points(3)}}}, indices({{0, 3}}), "Hunt: 0 flowers",
         {STARTED_LINE, STARTED_LINE}},
        {"a start and its end in one drain leave nothing standing", {{start, hunt_message::Ended{}}}, {}, "",
         {STARTED_LINE, results}},
        {"nothing yet", {{}}, {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        // Must be set before the messages arrive: a pick is counted by comparing its player with
        // this id.
        room.res<net::LocalPlayerId>().id = ME;
        for (const Frame& frame : c.frames) {
            room.res<ScavengerHuntQueue>().messages = frame;
            room.frames();
        }
        // One more frame with an empty queue before the flowers, the box and the chat are read, so
        // the result is a settled state and not one in the middle of a drain.
        room.frames();
        EXPECT_EQ(golden_standing(room), c.standing);
        EXPECT_EQ(hunt_box(room), c.box);
        EXPECT_EQ(system_lines(room), c.lines);
    }
}

TEST(ScavengerHunt, AGoldenFlowerStandsOnTheGroundWithItsHuntsOwnThreeMaterials) {
    Room room;
    auto& materials = room.res<engine::Assets<engine::StandardMaterial>>();
    auto& meshes = room.res<engine::Assets<engine::Mesh>>();
    // A room may already hold assets of its own, so the checks below compare the growth and not
    // the totals.
    const std::size_t materials_before = materials.size(), meshes_before = meshes.size();
    // The host's height is not the ground's: the flower is planted on the ground all the same.
    room.res<ScavengerHuntQueue>().messages.emplace_back(
        hunt_message::Started{{{10.0f, 99.0f, -4.0f}, {-3.0f, 0.0f, 8.0f}, {0.0f, 1.0f, 0.0f}}});
    room.frames();
    EXPECT_EQ(materials.size(), materials_before + 3) << "one set of materials for the whole hunt";
    EXPECT_EQ(meshes.size(), meshes_before + 3) << "without the meadow's flower meshes, the hunt builds its own";

    engine::World& world = room.app.world();
    const auto roots = world.find_storage<HuntFlowerMarker>()->entities();
    ASSERT_EQ(roots.size(), 3u);
    // The flower is found by its index, since the storage's order promises nothing about which
    // root comes first.
    const Entity first = *std::find_if(roots.begin(), roots.end(),
                                       [&](Entity e) { return world.get<HuntFlowerMarker>(e)->index == 0; });
    const engine::Transform& root = *world.get<engine::Transform>(first);
    // x and z come from the host's point, while the height is that of the terrain less 0.1, which
    // sinks the stem slightly. The 99 sent for this flower must leave no trace.
    EXPECT_EQ(root.translation, glm::vec3(10.0f, terrain_height(10.0f, -4.0f) - 0.1f, -4.0f));
    EXPECT_EQ(root.scale, glm::vec3(HUNT_FLOWER_SCALE));
    EXPECT_EQ(world.get<FlowerPickup>(first), nullptr) << "the ordinary pickup must not see it";
    // The flower is a tree of entities: the root has the stem and the head as children, and the
    // head has the centre first and then the petals. The index accesses below depend on this
    // order.
    const auto& parts = world.get<engine::Children>(first)->entities;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(world.get<engine::Mesh3d>(parts[0]), nullptr) << "the stem first";
    const auto& head = world.get<engine::Children>(parts[1])->entities;
    ASSERT_EQ(head.size(), 7u) << "the centre and six petals";
    // Starts at 1 to skip the centre, so petal k stands at (k - 1) sixths of a full turn. The
    // first is at x = 0.055, z = 0; the second, at 60 degrees, is at about x = 0.0275, z = 0.0476.
    for (std::size_t k = 1; k < head.size(); ++k) {
        const engine::Transform& petal = *world.get<engine::Transform>(head[k]);
        const float a = float(k - 1) * 6.2831855f / 6.0f;
        EXPECT_NEAR(petal.translation.x, 0.055f * std::cos(a), 1e-6f);
        EXPECT_NEAR(petal.translation.z, 0.055f * std::sin(a), 1e-6f);
        // The petal's long axis points outward.
        const glm::vec3 axis = petal.rotation * glm::vec3(0.0f, 1.0f, 0.0f);
        // An unrotated petal is long along y. Turned into place, that axis must lie flat and point
        // the same way as the petal's offset from the centre.
        EXPECT_NEAR(axis.x, std::cos(a), 1e-5f);
        EXPECT_NEAR(axis.y, 0.0f, 1e-5f);
        EXPECT_NEAR(axis.z, std::sin(a), 1e-5f);
    }
    const auto* petal_material = world.get<engine::MeshMaterial3d>(head[1]);
    const auto* glow = materials.get(petal_material->material);
    ASSERT_NE(glow, nullptr);
    // The x component is red. A linear value above 1 is brighter than a plain full colour, which
    // makes the petal glow rather than just look yellow.
    EXPECT_GT(glow->emissive.to_linear().x, 1.0f) << "golden petals glow";

    // With the meadow's flower meshes, a hunt shares them.
    room.app.insert_resource(FlowerAssets{});
    // Counted again here because the first hunt has added meshes of its own. From this point a
    // second hunt may add none, as the resource with the shared meshes is now present.
    const std::size_t meshes_now = meshes.size();
    room.res<ScavengerHuntQueue>().messages.emplace_back(hunt_message::Started{hunt_points(2)});
    room.frames();
    EXPECT_EQ(meshes.size(), meshes_now);
}

TEST(ScavengerHunt, LeavingTheRoomForgetsTheHunt) {
    Room room;
    room.res<net::LocalPlayerId>().id = ME;
    room.res<ScavengerHuntQueue>().messages.emplace_back(hunt_message::Started{hunt_points(4)});
    room.frames();
    room.res<ScavengerHuntQueue>().messages.emplace_back(hunt_message::Picked{2, ME});
    room.frames(2);
    // Makes sure there is a running hunt with a count to lose; otherwise the empty results after
    // the return would prove nothing.
    ASSERT_EQ(hunt_box(room), "Hunt: 1 flower");
    room.go(AppState::HomeScreen);
    room.go(AppState::InGame);
    room.frames(2);
    EXPECT_TRUE(golden_standing(room).empty());
    EXPECT_EQ(hunt_box(room), "");
    // Checked apart from the box, which is hidden without a hunt and so would not show a count
    // that had survived.
    EXPECT_EQ(room.res<HuntState>().own_picks, 0u);
    EXPECT_FALSE(room.res<HuntState>().active);
}

// ---------------------------------------------------------------- picking golden flowers

namespace {

// Places a flower with just a position and a marker, without a Started message. Picking works from
// these two components, so these tests need neither a running hunt nor the visible parts.
Entity golden_flower(Room& room, std::uint64_t index, glm::vec3 at) {
    Entity e = room.app.world().spawn();
    room.app.world().insert(e, engine::Transform::from_translation(at));
    room.app.world().insert(e, HuntFlowerMarker{index});
    return e;
}

}  // namespace

TEST(GoldenFlowerPickup, TheEKeyTakesAGoldenFlowerInReachBeforeAnyOrdinaryOne) {
    struct Case {
        const char* name;
        std::vector<glm::vec3> golden;    // indices 0, 1, ...; the avatar stands at 0
        std::vector<glm::vec3> ordinary;  // ids 0, 1, ...
        std::function<void(Room&)> before;
        std::vector<std::uint64_t> hunt;
        std::vector<std::uint32_t> flowers;
    };
    auto nothing = [](Room&) {};
    // Backdates a request for flower 9, which does not stand in the room. The age is measured on
    // the real steady clock, not on the game clock that set_step controls, so no frames have to
    // pass for it to expire.
    auto waiting_for = [](std::chrono::milliseconds age) {
        return [age](Room& r) {
            r.res<PendingHuntPick>().pick = PendingHuntPickRequest{9, std::chrono::steady_clock::now() - age};
        };
    };
    // The reach includes its limit: 2.5 is taken, 2.5001 is not. Golden flowers come first even
    // when an ordinary one is nearer, and among golden ones the nearest wins. A waiting golden
    // request blocks the key completely, so it does not fall through to the ordinary flower at
    // 0.5; after 2 s it no longer holds. A waiting ordinary request does not block a golden pick.
    const Case cases[] = {
        {"golden in reach beats a nearer ordinary one", {{2.0f, 0.0f, 0.0f}}, {{1.0f, 0.0f, 0.0f}}, nothing, {0}, {}},
        {"golden exactly 2.5 away", {{0.0f, 0.0f, 2.5f}}, {}, nothing, {0}, {}},
        {"golden out of reach: the ordinary one", {{2.5001f, 0.0f, 0.0f}}, {{1.0f, 0.0f, 0.0f}}, nothing, {}, {0}},
        {"the nearer of two golden ones", {{2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}}, {}, nothing, {1}, {}},
        {"a golden request waiting: nothing at all", {{1.0f, 0.0f, 0.0f}}, {{0.5f, 0.0f, 0.0f}}, waiting_for(500ms), {},
         {}},
        {"a golden request waiting 2 s has expired", {{1.0f, 0.0f, 0.0f}}, {}, waiting_for(2000ms), {0}, {}},
        {"an ordinary request waiting does not hold the golden one", {{1.0f, 0.0f, 0.0f}}, {},
         [](Room& r) { r.res<PendingPickup>().pickup = PendingPickupRequest{3, std::chrono::steady_clock::now()}; },
         {0}, {}},
        {"chat input open", {{1.0f, 0.0f, 0.0f}}, {}, [](Room& r) { r.res<ChatInputActive>().active = true; }, {}, {}},
        {"settings open", {{1.0f, 0.0f, 0.0f}}, {}, [](Room& r) { r.app.insert_resource(SettingsState{true}); }, {}, {}},
        {"pause menu open", {{1.0f, 0.0f, 0.0f}}, {}, [](Room& r) { r.app.insert_resource(PauseMenuOpen{true}); }, {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.player_at({0.0f, 0.0f, 0.0f});
        // The position in the row becomes the flower's index, which is what the expected list of
        // hunt picks names.
        for (std::size_t i = 0; i < c.golden.size(); ++i) golden_flower(room, i, c.golden[i]);
        for (std::uint32_t i = 0; i < c.ordinary.size(); ++i) room.flower(i, c.ordinary[i]);
        c.before(room);
        room.frames();  // the expiry is not ordered against the picks within a frame
        room.tap(KeyCode::KeyE);
        room.frames();
        // Taken once and shared by both checks, because sent() hands each message out a single
        // time.
        const auto sent = room.sent();
        EXPECT_EQ(hunt_picks(sent), c.hunt);
        EXPECT_EQ(flower_picks(sent), c.flowers);
        EXPECT_TRUE(room.sounds().empty()) << "the E key plays no sound";
    }
}

TEST(GoldenFlowerPickup, AClickTakesTheHoveredGoldenFlowerAndTheRequestWaitsForItsAnswer) {
    Room room;
    room.player_at({0.0f, 0.0f, 0.0f});
    room.res<net::LocalPlayerId>().id = ME;
    // At 30 away this is far beyond the 2.5 that the E key reaches, so a request for it can only
    // come from the click.
    const Entity far = golden_flower(room, 4, {30.0f, 0.0f, 0.0f});
    golden_flower(room, 5, {31.0f, 0.0f, 0.0f});
    // The hover is set by hand, so the position of the click on the screen does not decide which
    // flower is meant.
    room.res<HoveredFlower>().entity = far;
    room.frames(2);
    // Empties the list of sounds played so far, so the count below covers the click alone.
    room.sounds();
    room.click_at({640.0f, 200.0f});
    room.frames();
    EXPECT_EQ(hunt_picks(room.sent()), std::vector<std::uint64_t>{4}) << "no range limit on a click";
    EXPECT_TRUE(flower_picks(room.sent()).empty());
    const auto sounds = room.sounds();
    EXPECT_EQ(std::count(sounds.begin(), sounds.end(), UiSound::Pickup), 1);
    // The later steps depend on this waiting request: it is what the second click runs into and
    // what the host's answer clears.
    ASSERT_TRUE(room.res<PendingHuntPick>().pick);

    // A second click while the first waits asks nothing.
    room.click_at({640.0f, 200.0f});
    room.frames();
    EXPECT_TRUE(hunt_picks(room.sent()).empty());

    // Someone else took flower 4 first: the request is answered all the same, and the next one goes.
    room.res<ScavengerHuntQueue>().messages.emplace_back(hunt_message::Picked{4, ME + 1});
    room.frames(2);
    // The request is matched by flower and not by who picked it. If it waited for this player's
    // own pick, losing the race for a flower would block further picks until the request expired.
    EXPECT_FALSE(room.res<PendingHuntPick>().pick);
    EXPECT_EQ(room.res<HuntState>().own_picks, 0u);
    // Flower 4 is gone after the pick, so the hover must move to an entity that still exists. The
    // first one left is flower 5.
    room.res<HoveredFlower>().entity = room.app.world().find_storage<HuntFlowerMarker>()->entities().front();
    room.click_at({640.0f, 200.0f});
    room.frames();
    EXPECT_EQ(hunt_picks(room.sent()), std::vector<std::uint64_t>{5});
}

// ---------------------------------------------------------------- hide and seek

TEST(HideSeekBox, TextsForTheHiderAndTheSeekersInBothPhases) {
    const std::map<std::uint64_t, std::string> names{{2, "Bo"}, {3, "Line\nBreak"}};
    struct Case {
        const char* name;
        std::uint64_t hider;
        net::SeekPhase phase;
        engine::Duration remaining;
        std::optional<std::uint64_t> me;
        std::string text;
    };
    // Remaining time rounds up, so 19.2 s shows 20s and 0.4 s shows 1s; 0s appears only when the
    // time is really up. A line break in a name becomes a space, which keeps the box to one line.
    // An id without a name reads as Player and its number. As long as this player's own id is
    // unknown, the seekers' wording is used even if the hider might be this player.
    const Case cases[] = {
        {"the hider, hiding", 1, net::SeekPhase::Hiding, 20s, 1, "You are hiding! 20s"},
        {"the hider, seeking", 1, net::SeekPhase::Seeking, 180s, 1, "Stay hidden! 180s"},
        {"a seeker, hiding", 2, net::SeekPhase::Hiding, 19200ms, 1, "Bo is hiding… 20s"},
        {"a seeker, seeking", 2, net::SeekPhase::Seeking, 400ms, 1, "Find Bo! 1s"},
        {"time up", 2, net::SeekPhase::Seeking, 0s, 1, "Find Bo! 0s"},
        {"a name on one line", 3, net::SeekPhase::Hiding, 5s, 1, "Line Break is hiding… 5s"},
        {"a hider never announced", 9, net::SeekPhase::Seeking, 5s, 1, "Find Player 9! 5s"},
        {"before this player's id is known", 1, net::SeekPhase::Hiding, 5s, std::nullopt, "Player 1 is hiding… 5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HideSeekHud hud{true, c.hider, c.phase, c.remaining};
        EXPECT_EQ(hide_seek_text(hud, c.me, names), c.text);
    }
    // The first value is the finder. Without one nobody found the hider, and the line names the
    // hider as the winner.
    EXPECT_EQ(hide_seek_end_line({std::string("Ana"), "Bo"}), "Ana found Bo!");
    EXPECT_EQ(hide_seek_end_line({std::nullopt, "Bo"}), "Bo stayed hidden and wins!");
}

TEST(HideSeekBox, FollowsTheHostsGameAndForgetsItOnLeaving) {
    struct Case {
        const char* name;
        std::vector<std::vector<HideSeekMessage>> frames;  // the queue's content, each followed by 10 frames
        bool shown;
        std::string text;
        std::vector<std::string> lines;
    };
    // Id 1 is this player and id 2 is Bo, so the two starts lead to the hider's and the seeker's
    // wording.
    const HideSeekMessage start_me = sm::HideSeekStarted{1, net::SeekPhase::Hiding, 20};
    const HideSeekMessage start_bo = sm::HideSeekStarted{2, net::SeekPhase::Hiding, 20};
    // A phase message carries only the phase and its seconds, not the hider. It can continue a
    // known game but cannot start one, hence the row where it arrives alone and shows nothing.
    const HideSeekMessage seek = sm::HideSeekPhase{net::SeekPhase::Seeking, 180};
    const Case cases[] = {
        {"hiding, a second later", {{start_me}}, true, "You are hiding! 19s", {}},
        {"Bo hides", {{start_bo}}, true, "Bo is hiding… 19s", {}},
        {"seeking", {{start_bo}, {seek}}, true, "Find Bo! 179s", {}},
        {"found", {{start_bo}, {seek}, {sm::HideSeekEnded{std::string("Me"), "Bo"}}}, false, "", {"Me found Bo!"}},
        {"the hider wins", {{start_me}, {seek}, {sm::HideSeekEnded{std::nullopt, "Me"}}}, false, "",
         {"Me stayed hidden and wins!"}},
        {"a phase without a known game shows nothing", {{seek}}, false, "", {}},
        {"a new game replaces the running one", {{start_bo}, {seek}, {start_me}}, true, "You are hiding! 19s", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        set_step(room, 100ms);
        room.res<net::LocalPlayerId>().id = 1;
        room.res<net::RemotePlayers>().names = {{2, "Bo"}};
        for (const auto& frame : c.frames) {
            room.res<HideSeekQueue>().messages = frame;
            // Ten frames of 100 ms are one second, which is why 20 s reads 19s and 180 s reads
            // 179s. Each message restarts the count with its own time, so earlier seconds do not
            // add up.
            room.frames(10);
        }
        const HideSeekHud& hud = room.res<HideSeekHud>();
        EXPECT_EQ(hud.active, c.shown);
        EXPECT_EQ(drawn(room, "hide_seek"), c.shown);
        // The text is compared only while the box is shown, as a closed game has no text to
        // expect.
        if (c.shown) {
            EXPECT_EQ(hide_seek_text(hud, 1, room.res<net::RemotePlayers>().names), c.text);
        }
        EXPECT_EQ(system_lines(room), c.lines);
    }

    // Leaving is tested in a room of its own, since it needs a message still in the queue at the
    // moment the state changes.
    Room room;
    room.res<HideSeekQueue>().messages.emplace_back(start_bo);
    room.frames();
    // Without a running game at this point, the checks after the return would hold even if nothing
    // was reset.
    ASSERT_TRUE(room.res<HideSeekHud>().active);
    room.res<HideSeekQueue>().messages.emplace_back(seek);  // arrives as the room is left
    room.go(AppState::HomeScreen);
    room.go(AppState::InGame);
    // Two frames in the new room give the game left behind and the phase still queued a chance to
    // act; neither may bring the box back.
    room.frames(2);
    EXPECT_FALSE(room.res<HideSeekHud>().active);
    EXPECT_FALSE(drawn(room, "hide_seek"));
}
