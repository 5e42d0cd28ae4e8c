// A player that is not ours, end to end on 127.0.0.1: the real signalling server and host in
// processes of their own, and a player on another WebRTC stack (Debian's aiortc, in
// aiortc_player/) whose codec of the game's messages was written from the documents in docs/
// alone. Every other peer of the tests is built from this project's code, and so agrees with the
// host on whatever the two get wrong; this one shows what an implementer who has only the
// documents meets.
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "operated_room.hpp"

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::OperatedRoom;
using test_support::PATIENCE;
using test_support::poll_until;

namespace {

// Each way of offering must work every time, not once in a while.
constexpr int ATTEMPTS = 3;

struct Case {
    const char* name;
    const char* scenario;  // the player's, see aiortc_player/player.py
    // The answer that the player applied named its offer by `offer_id`: its two offers share one
    // session id, so nothing else can tell their answers apart.
    bool answer_named_by_offer_id;
};

// Names the case in the test's messages (rather than its bytes).
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case CASES[] = {
    {"OwnForm", "own-form", false},
    {"Rfc8841Form", "rfc8841-form", false},
    {"CrossedOffers", "crossed-offers", true},
};

// What one run of the player said: its steps as they came, and its result.
struct PlayerRun {
    std::vector<nlohmann::json> steps;
    std::optional<nlohmann::json> result;
    std::vector<std::string> other_lines;  // its standard error, and anything on standard output that is no step

    std::string reached() const { return steps.empty() ? "nothing" : steps.back().value("step", "?"); }
    std::optional<nlohmann::json> last(const std::string& step) const {
        for (auto s = steps.rbegin(); s != steps.rend(); ++s)
            if (s->value("step", "") == step) return *s;
        return std::nullopt;
    }
    // Which offer the answer it applied named, if it applied one.
    std::string applied() const {
        const auto answered = last("answered");
        return answered ? " (it applied an answer with offer_id " + (*answered)["offer_id"].dump() + ")" : "";
    }
    std::string told() const {
        std::string text;
        for (const auto& s : steps) text += "\n  " + s.dump();
        if (result) text += "\n  " + result->dump();
        for (const auto& l : other_lines) text += "\n  | " + l;
        return text;
    }
};

// The protocol word of an m= line: `m=application 9 UDP/DTLS/SCTP webrtc-datachannel` gives
// `UDP/DTLS/SCTP`.
std::string protocol_of(const std::string& media_line) {
    const auto first = media_line.find(' ');
    const auto second = media_line.find(' ', first + 1);
    const auto third = media_line.find(' ', second + 1);
    if (second == std::string::npos) return "";
    return media_line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

}  // namespace

class OutsidePlayer : public ::testing::TestWithParam<Case> {};

// The player joins, sees itself in the room, chats and leaves cleanly, ATTEMPTS times in a row,
// and the host takes its offers every time.
TEST_P(OutsidePlayer, JoinsChatsAndLeavesEveryTime) {
    const Case& c = GetParam();
    OperatedRoom room(std::string("outside-player-") + c.scenario);
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";

    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string name = "Wren " + std::to_string(attempt);
        // Debian's own interpreter, which has Debian's aiortc, whatever else is first on PATH;
        // neither the environment's Python settings nor the user's packages reach it, and it
        // leaves no compiled files in the source tree.
        ChildProcess player({PELLWICK_DEBIAN_PYTHON, "-B", "-E", "-s", PELLWICK_OUTSIDE_PLAYER, room.url, c.scenario,
                             name, std::to_string(PATIENCE.count())},
                            ChildProcess::Stderr::Apart);
        ASSERT_TRUE(player.running());

        PlayerRun run;
        auto read_player = [&] {
            while (auto line = player.read_line(0ms)) {
                auto message = nlohmann::json::parse(*line, nullptr, false);
                if (!message.is_object())
                    run.other_lines.push_back(*line);
                else if (message.contains("result"))
                    run.result = message;
                else
                    run.steps.push_back(message);
            }
            while (auto line = player.read_error_line(0ms)) run.other_lines.push_back(*line);
        };
        // The player keeps to its own deadline of PATIENCE; it may take as long again to start and
        // to close on a busy machine. A refused offer ends the wait at once.
        poll_until(
            2 * PATIENCE,
            [&] {
                read_player();
                return run.result.has_value() || player.output_ended() || room.host->said("unusable offer");
            },
            10ms);
        for (const auto& line : room.host->lines)
            ASSERT_EQ(line.find("unusable offer"), std::string::npos)
                << "the host refused the player's offer, which reached '" << run.reached() << "': " << line
                << run.told();
        ASSERT_TRUE(run.result) << "the player gave no result; it reached '" << run.reached() << "'" << run.told();
        ASSERT_EQ(run.result->value("result", ""), "joined")
            << "the player reached '" << run.reached() << "' and failed: " << run.result->value("error", "")
            << run.applied() << run.told();

        // Everything the host sent decoded by the documents, each on its documented channel.
        EXPECT_EQ((*run.result)["decode_failures"], nlohmann::json::array()) << run.told();
        EXPECT_EQ((*run.result)["wrong_channel"], nlohmann::json::array()) << run.told();
        // The answer came in the offer's own form, and named the offer it answers.
        const auto offered = run.last("offered");
        const auto answered = run.last("answered");
        ASSERT_TRUE(offered && answered) << run.told();
        EXPECT_EQ(protocol_of(answered->value("media", "")), protocol_of(offered->value("media", ""))) << run.told();
        if (c.answer_named_by_offer_id) {
            EXPECT_EQ((*answered)["offer_id"], (*offered)["offer_id"])
                << "the answer applied did not name the current offer" << run.told();
            EXPECT_TRUE(run.last("answer to an older offer dropped")) << "the offers did not cross" << run.told();
        }

        // The host saw the player come and, as it left, go.
        const auto you_are = run.last("you are");
        ASSERT_TRUE(you_are) << run.told();
        const std::string id = std::to_string(you_are->value("player_id", -1));
        EXPECT_TRUE(room.host->said("Player '" + name + "' joined (id=" + id + ","));
        EXPECT_TRUE(poll_until(PATIENCE, [&] { return room.host->said("Player '" + name + "' (id=" + id + ") disconnected"); }))
            << "the host did not see the player leave";
        EXPECT_EQ(player.wait(), 0) << run.told();

        std::printf("%s, attempt %d: joined %.3f s after connecting to the signalling server (%.3f s after its "
                    "offer), %zu host messages\n",
                    c.name, attempt, run.result->value("join_s", -1.0), run.result->value("offer_to_join_s", -1.0),
                    run.result->value("host_messages", std::size_t{0}));
    }
}

INSTANTIATE_TEST_SUITE_P(Offers, OutsidePlayer, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
