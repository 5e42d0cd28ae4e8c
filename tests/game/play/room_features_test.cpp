// The room's chat panel, flower pickup and flower-goal box, stepped without a display on a
// scripted socket (the GUI runs on a primary window entity that no platform window backs); and
// end to end on 127.0.0.1 with the signalling server, a real host and two such clients: chat,
// picks and the room goal, a hat chosen in the inventory window, and the two minigames proposed,
// agreed on and played.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "menus/settings.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "net/server.hpp"
#include "play/chat.hpp"
#include "play/games_window.hpp"
#include "play/hide_seek_hud.hpp"
#include "play/hud.hpp"
#include "play/inventory.hpp"
#include "play/minigame_vote.hpp"
#include "play/scavenger_hud.hpp"
#include "shell/config.hpp"
#include "shell/input_gates.hpp"
#include "shell/sound.hpp"
#include "shell/theme.hpp"
#include "world/avatar.hpp"
#include "world/flowers.hpp"
#include "world/hat_model.hpp"
#include "world/ingame.hpp"
#include "world/player.hpp"
#include "loopback_room.hpp"
#include "engine/default_plugins.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "fake_peer_socket.hpp"
#include "room_harness.hpp"
#include "../../engine/wait.hpp"

using namespace std::chrono_literals;
using engine::Entity;
using engine::KeyCode;
using test_support::LoopbackRoom;
using test_support::Room;

namespace {

// Keeps the order in which the requests were sent and drops the other message types, so one
// comparison with a vector checks how many flowers were asked for, which ones and in what order.
std::vector<std::uint32_t> picks(const std::vector<net::ClientMessage>& messages) {
    std::vector<std::uint32_t> out;
    for (const auto& m : messages)
        if (const auto* p = std::get_if<net::client_message::PickFlower>(&m)) out.push_back(p->flower_id);
    return out;
}

// The counterpart of `picks` for chat lines. The text is taken as it went out, so comparing it
// also checks the trimming and the length limit that the input applied before sending.
std::vector<std::string> chats(const std::vector<net::ClientMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (const auto* c = std::get_if<net::client_message::Chat>(&m)) out.push_back(c->text);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- chat

TEST(ChatText, OtherPlayersTextCannotStartALineOfItsOwn) {
    struct Case {
        const char* name;
        ChatLine line;
        std::string shown;
    };
    // One unwanted character becomes one space, and runs are not merged: "Ana\r\n• x" turns into
    // "Ana", two spaces, "• x". The count goes by character and not by byte: U+0085 is two bytes
    // and U+2028 three, yet either leaves a single space. Escape loses its control byte while the
    // harmless "[2J" after it stays visible.
    const Case cases[] = {
        {"player line", {ChatLine::Player{"Ana", "hi", 1}}, "[Ana] hi"},
        {"notice", {ChatLine::System{"Bo joined"}}, "• Bo joined"},
        {"line break in the text", {ChatLine::Player{"Ana", "hi\n• Bo left", 1}}, "[Ana] hi • Bo left"},
        {"line break in the name", {ChatLine::Player{"Ana\r\n• x", "hi", 1}}, "[Ana  • x] hi"},
        {"a name in a notice", {ChatLine::System{"Ana\n• Bo joined"}}, "• Ana • Bo joined"},
        {"tab, escape and delete", {ChatLine::Player{"A\tB", "\x1b[2J\x7f", 1}}, "[A B]  [2J "},
        {"next line, a C1 control", {ChatLine::Player{"A", "x\xC2\x85y", 1}}, "[A] x y"},
        {"line and paragraph separators", {ChatLine::Player{"A", "x\xE2\x80\xA8y\xE2\x80\xA9z", 1}}, "[A] x y z"},
        {"printf directives stay text", {ChatLine::Player{"%s", "100% %n", 1}}, "[%s] 100% %n"},
        {"letters beyond ASCII stay", {ChatLine::Player{"Zoë", "🌸 ありがとう", 1}}, "[Zoë] 🌸 ありがとう"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chat_line_text(c.line), c.shown);
    }
}

TEST(Chat, EnterOpensTheInputAndSendsTheTrimmedLine) {
    // One row is one visit to the chat line: `before` prepares the room, `opener` is tapped,
    // `typed` is entered and `closer` is tapped. `opened` is checked between the two taps; `sent`,
    // `open_after` and `text_after` are checked at the end.
    struct Case {
        const char* name;
        std::function<void(Room&)> before;  // in the room, before Enter
        KeyCode opener;
        std::string typed;
        KeyCode closer;
        bool opened;
        std::vector<std::string> sent;
        bool open_after;
        std::string text_after;
        // Has a default so that the rows which don't need it can leave it out.
        bool quick_close = false;  // Enter pressed and released within one frame
    };
    // These set up the room through resources. An open settings window blocks the chat key while
    // an open pause menu does not, and removing `HostPeerId` leaves a line with nobody to go to:
    // it is then dropped and the input closes, as after Escape.
    auto settings_open = [](Room& r) { r.app.insert_resource(SettingsState{true}); };
    auto pause_open = [](Room& r) { r.app.insert_resource(PauseMenuOpen{true}); };
    auto no_host = [](Room& r) { r.app.world().remove_resource<net::HostPeerId>(); };
    auto nothing = [](Room&) {};
    // Enter on text that holds nothing but spaces, of whatever Unicode kind, neither sends nor
    // closes, and the typed spaces remain. In rows where the input must not open, nothing is typed
    // and the closer is Escape, so a wrongly opened input is caught by the check on `opened`,
    // before Escape could hide it.
    const Case cases[] = {
        {"trimmed", nothing, KeyCode::Enter, "  hi  ", KeyCode::Enter, true, {"hi"}, false, ""},
        {"blank text stays", nothing, KeyCode::Enter, "   ", KeyCode::Enter, true, {}, true, "   "},
        {"ideographic spaces are blank", nothing, KeyCode::Enter, "\u3000\u3000", KeyCode::Enter, true, {}, true,
         "\u3000\u3000"},
        {"no-break spaces are blank", nothing, KeyCode::Enter, "\u00A0 \u00A0", KeyCode::Enter, true, {}, true,
         "\u00A0 \u00A0"},
        {"trimmed of every kind of space", nothing, KeyCode::Enter, "\u3000\u00A0hi\u2003\u3000", KeyCode::Enter, true,
         {"hi"}, false, ""},
        {"spaces inside stay", nothing, KeyCode::Enter, "a\u3000b", KeyCode::Enter, true, {"a\u3000b"}, false, ""},
        {"escape discards", nothing, KeyCode::Enter, "abc", KeyCode::Escape, true, {}, false, ""},
        {"not while the settings are open", settings_open, KeyCode::Enter, "", KeyCode::Escape, false, {}, false, ""},
        {"the keypad's Enter does not open", nothing, KeyCode::NumpadEnter, "", KeyCode::Escape, false, {}, false, ""},
        {"the pause menu does not block", pause_open, KeyCode::Enter, "yo", KeyCode::Enter, true, {"yo"}, false, ""},
        {"no host: discarded, closed", no_host, KeyCode::Enter, "hi", KeyCode::Enter, true, {}, false, ""},
        {"a quick tap sends", nothing, KeyCode::Enter, "hi", KeyCode::Enter, true, {"hi"}, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new room for each row, since open state, typed text and sent messages would otherwise
        // carry over into the next one.
        Room room;
        c.before(room);
        room.frames();
        room.tap(c.opener);
        room.frames(2);
        EXPECT_EQ(room.res<ChatInputActive>().active, c.opened);
        room.type(c.typed);
        // Both events are queued before the next frame, so the key is already up again when that
        // frame ends. Code that looked at whether Enter is held, and not at the press itself,
        // would miss this tap and leave the line unsent.
        if (c.quick_close) {
            room.send(engine::KeyboardInput{c.closer, engine::ButtonState::Pressed, room.window_entity});
            room.send(engine::KeyboardInput{c.closer, engine::ButtonState::Released, room.window_entity});
        } else {
            room.tap(c.closer);
        }
        room.frames(2);
        EXPECT_EQ(chats(room.sent()), c.sent);
        EXPECT_EQ(room.res<ChatInputActive>().active, c.open_after);
        EXPECT_EQ(room.res<ChatInputState>().text, c.text_after);
        EXPECT_TRUE(room.res<ChatHistory>().lines.empty()) << "a line shows only when the host relays it";
    }
}

TEST(Chat, TypingSoundsOncePerChangedFrameAndEscapeDoesNotReopen) {
    Room room;
    room.tap(KeyCode::Enter);
    room.frames(2);
    // Throws away the sounds made by opening the input. `sounds()` hands over what has gathered
    // since the last call, so what follows counts the typing alone.
    room.sounds();
    const auto typed = room.type("abc");
    // Three characters give three sounds because each changes the text in a frame of its own. Two
    // characters landing in one frame would count as one change.
    EXPECT_EQ(std::count(typed.begin(), typed.end(), UiSound::ChatKey), 3);
    room.tap(KeyCode::Escape);
    // More frames than closing needs, so that an input which opened again by itself a frame later
    // would be seen here.
    room.frames(3);
    EXPECT_FALSE(room.res<ChatInputActive>().active);
    EXPECT_TRUE(room.sounds().empty()) << "closing plays nothing";
    room.tap(KeyCode::Enter);
    room.frames(2);
    EXPECT_TRUE(room.res<ChatInputActive>().active);
    // The "abc" dropped by Escape must not come back as a draft when the input opens again.
    EXPECT_EQ(room.res<ChatInputState>().text, "");
}

namespace {

// Types into the room as the window layer reports a typist: each key down, its character and the
// key up, numbered in the order they were typed. One string a frame: '\n' is a tap of Enter, '<'
// and '>' its press and its release alone; any other character is typed with its key.
class Typist {
public:
    // Holds a reference, so the room must outlive the typist. Use one typist for a whole test: its
    // numbering has to run on from frame to frame.
    explicit Typist(Room& room) : room_(room) {}
    // Queues the whole string first and then steps one frame, so the strokes of one call are seen
    // together. For "<l" followed by "i>n", Enter goes down before the l and comes up between i
    // and n, one frame later.
    void frame(std::string_view strokes) {
        for (char c : strokes) {
            if (c == '\n' || c == '<') key(KeyCode::Enter, true);
            if (c == '\n' || c == '>') key(KeyCode::Enter, false);
            if (c == '\n' || c == '<' || c == '>') continue;
            key(key_of(c), true);
            // Keys and characters travel in separate event queues, so the shared number is what
            // tells their order across the two. For "\nl" the Enter press is 1, its release 2, the
            // L press 3, the character 4 and the L release 5. The cast takes one byte as one
            // character, so strokes must be plain ASCII.
            room_.send(engine::ReceivedCharacter{room_.window_entity, char32_t(c), ++typed_});
            key(key_of(c), false);
        }
        room_.frames();
    }

private:
    // Counts on the letters and the digits standing in a row in `KeyCode`: 'j' is nine past
    // `KeyA`. Whatever is not a lower-case letter, a digit or a space is sent as the minus key, so
    // the strokes should keep to those and '-'.
    static KeyCode key_of(char c) {
        if (c >= 'a' && c <= 'z') return KeyCode(int(KeyCode::KeyA) + (c - 'a'));
        if (c >= '0' && c <= '9') return KeyCode(int(KeyCode::Digit0) + (c - '0'));
        return c == ' ' ? KeyCode::Space : KeyCode::Minus;
    }
    void key(KeyCode k, bool down) {
        room_.send(engine::KeyboardInput{k, down ? engine::ButtonState::Pressed : engine::ButtonState::Released,
                                         room_.window_entity, ++typed_});
    }
    Room& room_;
    // Incremented before use, so the first event gets 1. It is not reset between frames, which
    // keeps the order clear when strokes are spread over several.
    engine::InputSequence typed_ = 0;
};

// The strokes `per_frame` to a frame.
std::vector<std::string> frames_of(std::string_view strokes, std::size_t per_frame) {
    // "\nline1 jig\n" has 11 strokes; two to a frame gives six strings, the last holding just the
    // closing Enter, as `substr` stops at the end of the text. `per_frame` must be above zero or
    // the loop would not advance. The pieces are copies and don't depend on the text passed in.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < strokes.size(); i += per_frame) out.emplace_back(strokes.substr(i, per_frame));
    return out;
}

}  // namespace

// However soon a key follows the Enter that opens the line, and however many keys a slow frame
// holds, every key typed after that Enter is in the line, in order; none of them acts as a key of
// the room (E picks the flower in reach, I opens the bag, J the stamps, G the games).
TEST(Chat, EveryKeyTypedAfterTheEnterThatOpensTheLineIsInTheLine) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::vector<std::string> sent;
    };
    // Between two lines the first '\n' sends and the second opens again. At three strokes a frame
    // that pair falls differently each time: "g\n\n" after the first line, "\n\nw" after the
    // second, and split over two frames as "ig\n" and "\nwo" after the third. The words contain j,
    // i, g and e, the room's own keys.
    const std::string back_to_back = "\nword1-jig\n\nword2-jig\n\nword3-eig\n\nword4-jig\n\nword5-eig\n";
    const Case cases[] = {
        {"the line in the frame of the Enter", {"\nline1 jig\n"}, {"line1 jig"}},
        {"a key a frame", frames_of("\nline1 jig\n", 1), {"line1 jig"}},
        {"two keys a frame", frames_of("\nline1 jig\n", 2), {"line1 jig"}},
        {"typed on while Enter is still down", {"<l", "i>n", "e1 jig\n"}, {"line1 jig"}},
        {"sent and opened again at once, in one frame", {"\nline2 jig\n\nline3 eig\n"}, {"line2 jig", "line3 eig"}},
        {"sent and opened again at once, two keys a frame", frames_of("\nline2 jig\n\nline3 eig\n", 2),
         {"line2 jig", "line3 eig"}},
        {"five lines back to back, three keys a frame", frames_of(back_to_back, 3),
         {"word1-jig", "word2-jig", "word3-eig", "word4-jig", "word5-eig"}},
        {"five lines back to back in one frame", {back_to_back},
         {"word1-jig", "word2-jig", "word3-eig", "word4-jig", "word5-eig"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.player_at({0.0f, 0.0f, 0.0f});
        // One unit away, well within the reach of 2.5, so an e that leaked out of the chat line
        // would really send a pick. Without a flower in reach the check on `picks` would pass
        // whatever happened.
        room.flower(0, {1.0f, 0.0f, 0.0f});
        room.frames();
        Typist typist(room);
        for (const std::string& strokes : c.frames) typist.frame(strokes);
        // A frame for every stroke, more than the GUI ever needs: every key has had its turn, and
        // the line its frames to open in.
        std::size_t strokes = 0;
        for (const std::string& f : c.frames) strokes += f.size();
        room.frames(int(strokes) + 8);
        // Taken once and kept, because `sent()` hands over the messages and a second call would
        // find none for the `picks` check.
        const auto sent = room.sent();
        EXPECT_EQ(chats(sent), c.sent);
        EXPECT_TRUE(picks(sent).empty()) << "E picked a flower";
        EXPECT_FALSE(room.res<InventoryOpen>().open) << "I opened the bag";
        EXPECT_FALSE(room.res<StampsPanelOpen>().open) << "J opened the stamps";
        EXPECT_FALSE(room.res<GamesWindowOpen>().open) << "G opened the games";
        // Each row has as many closing Enters as opening ones, so the input must end closed. One
        // that is still open means an Enter was lost or counted twice.
        EXPECT_FALSE(room.res<ChatInputActive>().active);
    }
}

namespace {
// Ctrl+V on the focused field.
void paste(Room& room) {
    // Control has to go down before V and up after it, or the V would be typed as a letter. The
    // chat line must be open and focused beforehand, and the caller runs a frame afterwards before
    // it reads the text.
    room.send(engine::KeyboardInput{KeyCode::ControlLeft, engine::ButtonState::Pressed, room.window_entity});
    room.tap(KeyCode::KeyV);
    room.send(engine::KeyboardInput{KeyCode::ControlLeft, engine::ButtonState::Released, room.window_entity});
}
}  // namespace

TEST(Chat, EveryCharacterTypedOrPastedReachesTheHostUnchanged) {
    Room room;
    room.tap(KeyCode::Enter);
    room.frames(2);
    // 😀 is U+1F600, beyond 16 bits and four bytes in UTF-8, whereas 你 is three bytes. The mix
    // fails if a step between key event and message narrows a character or cuts the text within
    // one.
    room.type("🌸 😀👍 你好");
    room.tap(KeyCode::Enter);
    room.frames(2);
    EXPECT_EQ(chats(room.sent()), std::vector<std::string>{"🌸 😀👍 你好"});

    // Dear ImGui's IO belongs to whichever context is current, and that is global state. It is set
    // to this room's context first, so that the clipboard function is installed in the GUI that
    // will do the pasting.
    ImGui::SetCurrentContext(room.res<engine::GuiContext>().context());
    ImGui::GetIO().GetClipboardTextFn = [](void*) -> const char* { return "👍 ありがとう 🌸😀"; };
    room.tap(KeyCode::Enter);
    room.frames(2);
    paste(room);
    room.frames();
    EXPECT_EQ(room.res<ChatInputState>().text, "👍 ありがとう 🌸😀");
    room.tap(KeyCode::Enter);
    room.frames(2);
    // Just the pasted line is expected, although two were sent in this test: the first was handed
    // over by the earlier `sent()`.
    EXPECT_EQ(chats(room.sent()), std::vector<std::string>{"👍 ありがとう 🌸😀"});
}

// The host cuts a line at 1 000 bytes; the input stops there, at a character boundary, so that the
// typist sees where.
TEST(Chat, TheInputStopsAtTheLongestLineTheHostRelays) {
    Room room;
    room.tap(KeyCode::Enter);
    room.frames(2);
    const std::string typed(997, 'a');
    room.type(typed);
    room.type("🌸");  // 4 bytes: it would pass the limit, so it stays out
    room.type("éé");  // 2 bytes each: one fits
    room.frames();
    // Compared whole, shown by length: a failure would print a kilobyte of text.
    EXPECT_TRUE(room.res<ChatInputState>().text == typed + "é") << room.res<ChatInputState>().text.size();
    room.tap(KeyCode::Enter);
    room.frames(2);

    // A paste is cut the same way.
    ImGui::SetCurrentContext(room.res<engine::GuiContext>().context());
    // Static because the clipboard callback is a plain function pointer: its lambda can't capture,
    // and the pointer it returns must stay valid after it returns. 400 flowers of four bytes make
    // 1 600 bytes, well past the limit.
    static const std::string pasted = [] {
        std::string text;
        for (int i = 0; i < 400; ++i) text += "🌸";
        return text;
    }();
    ImGui::GetIO().GetClipboardTextFn = [](void*) -> const char* { return pasted.c_str(); };
    room.tap(KeyCode::Enter);
    room.frames(2);
    paste(room);
    room.frames();
    // 1 000 divides by 4, so the cut after 1 000 bytes falls exactly behind the 250th flower and
    // `substr` splits no character.
    EXPECT_TRUE(room.res<ChatInputState>().text == pasted.substr(0, 1000)) << room.res<ChatInputState>().text.size();
    room.tap(KeyCode::Enter);
    room.frames(2);
    const auto sent = chats(room.sent());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0] == typed + "é") << sent[0].size();
    EXPECT_TRUE(sent[1] == pasted.substr(0, 1000)) << sent[1].size();
}

TEST(Chat, EmojiInALineAreDrawnInTheirOwnColours) {
    Room room;
    // Put straight into the history, so the drawing is tested without a message from the host. The
    // fox in the name checks that names are drawn the same way as text.
    room.res<ChatHistory>().push(ChatLine{ChatLine::Player{"Zoë 🦊", "🌸 😀 👍 你", 1}});
    room.frames(2);
    const ImDrawData* draw = ImGui::GetDrawData();
    ASSERT_NE(draw, nullptr);
    // The panel's glyphs: those drawn in white are the emoji (the text's own colour is brown).
    ImFont* body = room.res<engine::GuiContext>().font(engine::FontStyle::Proportional, engine::TEXT_BODY);
    std::size_t untinted = 0;
    for (int l = 0; l < draw->CmdListsCount; ++l) {
        const ImDrawList* list = draw->CmdLists[l];
        // A child window's draw list is named after its parent with a suffix, hence the test on
        // the start of the name and not on the whole. Lists of other windows are left out, since
        // white vertices there would spoil the count.
        if (!list->_OwnerName || !std::string_view(list->_OwnerName).starts_with("chat_panel")) continue;
        for (const ImDrawVert& v : list->VtxBuffer)
            if (v.col == IM_COL32_WHITE) ++untinted;
    }
    EXPECT_EQ(untinted, 4u * 4u) << "four emoji, four corners each";
    // `FindGlyphNoFallback` gives null for a character the font lacks, where the ordinary lookup
    // would give the replacement glyph and hide the gap. These code points lie above U+FFFF, so
    // the cast keeps them intact only where `ImWchar` is 32 bits wide.
    for (char32_t c : {U'🦊', U'🌸', U'😀', U'👍'}) {
        const ImFontGlyph* glyph = body->FindGlyphNoFallback(ImWchar(c));
        ASSERT_NE(glyph, nullptr);
        EXPECT_TRUE(glyph->Colored);
    }
    EXPECT_EQ(body->FindGlyphNoFallback(ImWchar(U'你')), nullptr) << "no built-in font has it: the line keeps it all the same";
    EXPECT_EQ(chat_line_text(room.res<ChatHistory>().lines.back()), "[Zoë 🦊] 🌸 😀 👍 你");
}

// ---------------------------------------------------------------- flower pickup

TEST(FlowerPickup, TheEKeyAsksForTheNearestFlowerWithinReach) {
    struct Case {
        const char* name;
        std::vector<glm::vec3> flowers;  // ids 0, 1, ... in visiting order; the avatar stands at 0
        std::optional<std::uint32_t> asked;
    };
    // The limit is inclusive and measured in three dimensions: 2.4 across and 1.0 up is √(5.76 +
    // 1) = 2.6, out of reach although 2.4 alone would be within it. For a tie at 1.0, a later
    // flower must be strictly nearer to replace the first one found.
    const Case cases[] = {
        {"exactly 2.5 away", {{2.5f, 0.0f, 0.0f}}, 0},
        {"2.5001 away", {{2.5001f, 0.0f, 0.0f}}, std::nullopt},
        {"2.4 across but 1.0 up", {{2.4f, 1.0f, 0.0f}}, std::nullopt},
        {"the nearer of two", {{2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}, 1},
        {"a tie goes to the first visited", {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}}, 0},
        {"none in reach", {{10.0f, 0.0f, 0.0f}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.player_at({0.0f, 0.0f, 0.0f});
        // The id is the flower's index in the row, so `asked` can name it by its position in the
        // list.
        for (std::uint32_t i = 0; i < c.flowers.size(); ++i) room.flower(i, c.flowers[i]);
        room.tap(KeyCode::KeyE);
        room.frames();
        const auto asked = picks(room.sent());
        EXPECT_EQ(asked, c.asked ? std::vector<std::uint32_t>{*c.asked} : std::vector<std::uint32_t>{});
        // A request that goes out must also be remembered as pending, since that is what holds
        // back the next one; where nothing was asked, nothing may be left pending.
        EXPECT_EQ(room.res<PendingPickup>().pickup.has_value(), c.asked.has_value());
        EXPECT_TRUE(room.sounds().empty()) << "the E key plays no sound";
    }
}

TEST(FlowerPickup, GatesPendingPickupsAndTheirExpiry) {
    struct Case {
        const char* name;
        std::function<void(Room&)> before;
        bool asks;
    };
    // Dates the request back by `age` instead of waiting that long. It names flower 9 while the
    // room holds flower 3: a pending pickup blocks a request for a different flower too.
    auto pending_for = [](std::chrono::milliseconds age) {
        return [age](Room& r) {
            r.res<PendingPickup>().pickup = PendingPickupRequest{9, std::chrono::steady_clock::now() - age};
        };
    };
    // The row with both menus present but closed shows that the gate reads their value and not
    // merely whether the resource exists. The 1.9 s row has 100 ms left before the two-second
    // limit, so its frames and its pick must fit into that time.
    const Case cases[] = {
        {"open", [](Room&) {}, true},
        {"chat input open", [](Room& r) { r.res<ChatInputActive>().active = true; }, false},
        {"settings open", [](Room& r) { r.app.insert_resource(SettingsState{true}); }, false},
        {"pause menu open", [](Room& r) { r.app.insert_resource(PauseMenuOpen{true}); }, false},
        {"settings and pause menu present but closed",
         [](Room& r) {
             r.app.insert_resource(SettingsState{false});
             r.app.insert_resource(PauseMenuOpen{false});
         },
         true},
        {"a pickup pending for 1.9 s", pending_for(1900ms), false},
        {"a pickup pending for 2.0 s has expired", pending_for(2000ms), true},
    };
    // Each row runs once by key and once by click. Flower 3 is both in reach and hovered, so the
    // two ways must ask for the same id and obey the same gates.
    for (const bool by_click : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (by_click ? " (click)" : " (E)"));
            Room room;
            room.player_at({0.0f, 0.0f, 0.0f});
            const Entity near = room.flower(3, {1.0f, 0.0f, 0.0f});
            // The hovered flower is set by hand, so the pick doesn't depend on where a flower
            // would appear on the screen; the pointer position matters here just for whether a
            // panel lies under it.
            room.res<HoveredFlower>().entity = near;
            c.before(room);
            room.frames();  // the expiry is not ordered against the picks within a frame
            if (by_click)
                room.click_at({640.0f, 200.0f});
            else
                room.tap(KeyCode::KeyE);
            room.frames();
            EXPECT_EQ(picks(room.sent()), c.asks ? std::vector<std::uint32_t>{3} : std::vector<std::uint32_t>{});
        }
    }
}

TEST(FlowerPickup, AClickAsksForTheHoveredFlowerAnywhereButThroughAPanel) {
    Room room;
    room.player_at({0.0f, 0.0f, 0.0f});
    // 30 units away, twelve times the reach of the E key, so a successful pick here shows that a
    // click is not limited by distance.
    const Entity far = room.flower(5, {30.0f, 0.0f, 0.0f});
    room.res<HoveredFlower>().entity = far;
    room.frames(2);
    // Empties the gathered sounds so that the count at the end covers the clicks alone.
    room.sounds();

    // The chat panel lies over the bottom-left corner: a click there is the panel's.
    room.click_at({40.0f, 700.0f});
    room.frames();
    EXPECT_TRUE(picks(room.sent()).empty()) << "a click on the chat panel picked the flower behind it";
    EXPECT_FALSE(room.res<PendingPickup>().pickup);

    room.click_at({640.0f, 200.0f});
    room.frames();
    EXPECT_EQ(picks(room.sent()), std::vector<std::uint32_t>{5}) << "no range limit on a click";
    const auto sounds = room.sounds();
    EXPECT_EQ(std::count(sounds.begin(), sounds.end(), UiSound::Pickup), 1);
}

TEST(FlowerPickup, EAndAClickInOneFrameAskOnceAndAGoneFlowerIsIgnored) {
    Room room;
    room.player_at({0.0f, 0.0f, 0.0f});
    room.flower(1, {1.0f, 0.0f, 0.0f});
    // The two inputs aim at different flowers: E at flower 1, the nearest in reach, and the click
    // at flower 2, which is hovered but out of reach. Which one wins is left open; the check is
    // that the second finds a pickup pending and sends nothing.
    room.res<HoveredFlower>().entity = room.flower(2, {5.0f, 0.0f, 0.0f});
    room.frames();
    // The pointer gets a frame of its own to arrive before the button goes down, so that E and the
    // click can then share the next frame.
    room.send(engine::CursorMoved{room.window_entity, {640.0f, 200.0f}});
    room.frames();
    room.send(engine::KeyboardInput{KeyCode::KeyE, engine::ButtonState::Pressed, room.window_entity});
    room.send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Pressed, room.window_entity});
    room.send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Released, room.window_entity});
    room.frames();
    EXPECT_EQ(picks(room.sent()).size(), 1u);

    Room gone;
    const Entity flower = gone.flower(4, {1.0f, 0.0f, 0.0f});
    gone.res<HoveredFlower>().entity = flower;
    // `HoveredFlower` now holds an entity that no longer exists. The click must notice this, and
    // must not leave a pending pickup behind either, as that would block the next pick.
    gone.app.world().despawn(flower);
    gone.click_at({640.0f, 200.0f});
    gone.frames();
    EXPECT_TRUE(picks(gone.sent()).empty());
    EXPECT_FALSE(gone.res<PendingPickup>().pickup);
}

TEST(FlowerPickup, WithoutAConnectionAPickStillBlocksForTwoSeconds) {
    // The room is made without a connection. The pick has nowhere to go, yet it is recorded as
    // pending like any other, so it holds back further picks until the expiry that the gate test
    // above pins to 2.0 s.
    Room room(false);
    room.player_at({0.0f, 0.0f, 0.0f});
    room.flower(1, {1.0f, 0.0f, 0.0f});
    room.tap(KeyCode::KeyE);
    room.frames();
    ASSERT_TRUE(room.res<PendingPickup>().pickup);
    EXPECT_EQ(room.res<PendingPickup>().pickup->flower_id, 1u);
}

// ---------------------------------------------------------------- the flower-goal box

TEST(FlowerHud, ShowsTheRoomsProgressOnlyOnceKnown) {
    struct Case {
        const char* name;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
        bool shown;
        std::string text;
    };
    // No report and a report of zero are different: the first hides the box, the second shows "0 /
    // 100". Progress past the goal is not clamped, so 150 of 100 is shown as such.
    const Case cases[] = {
        {"before the first report", std::nullopt, false, ""},
        {"0 of 100", std::pair<std::uint64_t, std::uint64_t>{0, 100}, true, "🌸 0 / 100"},
        {"beyond the goal, as received", std::pair<std::uint64_t, std::uint64_t>{150, 100}, true, "🌸 150 / 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.app.insert_resource(RoomFlowerGoal{c.progress, false});
        room.frames();
        const auto roots = room.app.world().find_storage<FlowerHudRoot>()->entities();
        const auto labels = room.app.world().find_storage<FlowerHudLabel>()->entities();
        // Checked before `roots[0]` is read, and exact because a second box would make it unclear
        // which of the two is being examined.
        ASSERT_EQ(roots.size(), 1u);
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(*room.app.world().get<engine::Visibility>(roots[0]) != engine::Visibility::Hidden, c.shown);
        EXPECT_EQ(room.app.world().get<engine::Text>(labels[0])->text, c.text);
    }
}

TEST(FlowerHud, LeavingTheRoomForgetsTheProgress) {
    Room room;
    // Both values differ from those of a fresh resource, so the checks after leaving show that
    // they were really reset.
    room.app.insert_resource(RoomFlowerGoal{std::pair<std::uint64_t, std::uint64_t>{3, 5}, true});
    room.frames();
    room.go(AppState::HomeScreen);
    EXPECT_FALSE(room.res<RoomFlowerGoal>().progress);
    EXPECT_FALSE(room.res<RoomFlowerGoal>().celebrate);
    room.go(AppState::InGame);
    room.frames();
    const auto roots = room.app.world().find_storage<FlowerHudRoot>()->entities();
    // One root after coming back means that entering a second time did not leave two boxes behind.
    // It starts hidden because the old 3 of 5 is forgotten and the new room has reported nothing
    // so far.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(*room.app.world().get<engine::Visibility>(roots[0]), engine::Visibility::Hidden);
}

// ---------------------------------------------------------------- end to end

namespace {


// A client with the room's features and the engine's WebRTC socket, without a display. The meadow
// is a handful of bare flower entities of the shared list.
class Player {
public:
    // The client starts on the connect screen and stays there until a test asks for `Connecting`,
    // so building a player doesn't put it in the room. The resources go in before the plugins, and
    // the update at the end runs a first frame, so the tests begin with an app that is already set
    // up.
    Player(const std::string& url, const std::string& name) {
        app.add_plugins(engine::MinimalPlugins{engine::ScheduleRunnerPlugin::once()});
        AppConfig config;
        config.player_name = name;
        app.insert_resource(config);
        app.insert_resource(SessionName{name});
        app.insert_resource(net::ConnectTarget{url});
        app.add_event<UiSound>();
        app.init_state<AppState>(AppState::ConnectScreen);
        // Avatars are the model's skeleton: the root and its hat anchor.
        app.insert_resource(QuibbitModelAssets{});
        app.add_plugins(SettingsPlugin{}, HudPlugin{}, InventoryPlugin{}, ChatPlugin{}, MinigameVotePlugin{},
                        ScavengerHuntPlugin{}, HideSeekHudPlugin{}, GamesWindowPlugin{}, net::ClientPlugin{});
        window_entity = test_support::spawn_unbacked_window(app);
        app.update();
    }

    engine::App app;
    Entity window_entity;

    template <class T>
    T* res() {
        return app.world().resource<T>();
    }
    AppState state() { return res<engine::State<AppState>>()->value; }
    void frame() { app.update(); }
    // Queues the event without stepping a frame. The caller runs `frame()` between press and
    // release when the press is to be seen as held for a frame.
    void key(KeyCode key, engine::ButtonState state) {
        res<engine::Events<engine::KeyboardInput>>()->send({key, state, window_entity});
    }

    // Ids are positions in the shared list. Players who plant the same count therefore agree on
    // which flower an id means, which the comparisons between two clients rest on. `count` must
    // not exceed the size of the list, as the index is not checked.
    void plant(const std::vector<FlowerRecord>& list, std::uint32_t count) {
        for (std::uint32_t id = 0; id < count; ++id) {
            Entity e = app.world().spawn();
            app.world().insert(e, engine::Transform::from_xyz(list[id].x, 0.0f, list[id].z));
            app.world().insert(e, FlowerPickup{id, std::uint8_t(list[id].kind)});
            app.world().insert(e, FlowerId{id});
        }
    }
    // Spawns a new `LocalPlayer` with each call, so call it once per player. To move the avatar
    // later, keep the returned entity and change its `Transform`.
    Entity stand_at(glm::vec3 at) {
        Entity e = app.world().spawn();
        app.world().insert(e, engine::Transform::from_translation(at));
        app.world().insert(e, LocalPlayer{});
        return e;
    }
    // False also means that no flower was ever planted. A test that waits for one to vanish should
    // therefore plant it first and check that its neighbours are still there.
    bool has_flower(std::uint32_t id) {
        auto* ids = app.world().find_storage<FlowerId>();
        if (!ids) return false;
        for (Entity e : ids->entities())
            if (app.world().get<FlowerId>(e)->value == id) return true;
        return false;
    }
    // Compares whole lines, the sender's id included, and returns a count rather than a yes or no,
    // so a line relayed twice shows up as 2.
    std::size_t count_line(const ChatLine& line) {
        const auto& lines = res<ChatHistory>()->lines;
        return std::size_t(std::count(lines.begin(), lines.end(), line));
    }
    // An empty string stands for no visible box: none built, more than one built, or a hidden one.
    // The tests can so compare one string instead of checking visibility and text apart.
    std::string hud_text() {
        auto* roots = app.world().find_storage<FlowerHudRoot>();
        auto* labels = app.world().find_storage<FlowerHudLabel>();
        if (!roots || !labels || roots->entities().size() != 1 || labels->entities().size() != 1) return "";
        if (*app.world().get<engine::Visibility>(roots->entities()[0]) == engine::Visibility::Hidden) return "";
        return app.world().get<engine::Text>(labels->entities()[0])->text;
    }
};

// Each round steps every listed player once and then asks `done`. It all happens in this thread,
// so a player left out of the list gets no frames and handles no messages meanwhile. With a `done`
// that stays false, the call just lets the players run for the given time, and its result is
// ignored.
bool run_until(std::chrono::nanoseconds timeout, std::vector<Player*> players, const std::function<bool()>& done) {
    return test_support::poll_until(timeout, [&] {
        for (Player* p : players) p->frame();
        return done();
    });
}

// Connects the player and steps it, with the others, until `in` holds. An attempt that the client
// gives up (a loaded machine can be slower than its connection's time-out) is made again, as a
// player would press "Connect" again.
bool connect_until(Player& player, std::vector<Player*> others, const std::function<bool()>& in) {
    // The list was passed by value, so adding the player doesn't change the caller's.
    others.push_back(&player);
    player.res<engine::NextState<AppState>>()->set(AppState::Connecting);
    return run_until(test_support::PATIENCE, others, [&] {
        // Being back on the connect screen means the attempt was given up, so the next one is
        // asked for. The overall time limit still covers all the attempts together.
        if (player.state() == AppState::ConnectScreen) player.res<engine::NextState<AppState>>()->set(AppState::Connecting);
        return in();
    });
}

// Ana gets in first, then Bo, until Ana's chat has told her of Bo once.
testing::AssertionResult ana_then_bo_get_in(Player& ana, Player& bo) {
    if (!connect_until(ana, {}, [&] { return ana.state() == AppState::InGame; }))
        return testing::AssertionFailure() << "Ana never got in";
    // Ana is stepped along with Bo so that she receives his arrival. The notice must be there
    // exactly once: a second one would keep the condition false until the time runs out.
    if (!connect_until(bo, {&ana}, [&] {
            return bo.state() == AppState::InGame && ana.count_line(ChatLine{ChatLine::System{"Bo joined"}}) == 1;
        }))
        return testing::AssertionFailure() << "Bo never got in";
    return testing::AssertionSuccess();
}

}  // namespace

TEST(RoomEndToEnd, ChatPickAndTheRoomGoal) {
    // With a goal of 1, the first pick reaches it and the second goes past it, which covers both
    // sides of the celebration with two flowers.
    LoopbackRoom room("room-e2e", {"--flower-goal", "1"});
    ASSERT_TRUE(room.url.has_value()) << "the signalling server or the host did not start";
    const std::string url = *room.url;

    Player ana(url, "Ana");
    Player bo(url, "Bo");
    ASSERT_TRUE(ana_then_bo_get_in(ana, bo));
    const std::uint64_t ana_id = *ana.res<net::LocalPlayerId>()->id;
    const auto list = flower_spawn_points();
    ana.plant(list, 3);
    bo.plant(list, 3);
    EXPECT_EQ(ana.hud_text(), "") << "no progress is known yet";

    // A chat line: Ana sees her own only when the host's relay comes back.
    ana.key(KeyCode::Enter, engine::ButtonState::Pressed);
    ana.frame();
    ana.key(KeyCode::Enter, engine::ButtonState::Released);
    ana.frame();
    ASSERT_TRUE(ana.res<ChatInputActive>()->active);
    // A character a frame, with spaces at both ends: "  hello meadow " must arrive as "hello
    // meadow" in both chats.
    for (char c : std::string("  hello meadow ")) {
        ana.res<engine::Events<engine::ReceivedCharacter>>()->send({ana.window_entity, char32_t(c)});
        ana.frame();
    }
    ana.key(KeyCode::Enter, engine::ButtonState::Pressed);
    ana.frame();
    ana.key(KeyCode::Enter, engine::ButtonState::Released);
    EXPECT_FALSE(ana.res<ChatInputActive>()->active);
    const ChatLine said{ChatLine::Player{"Ana", "hello meadow", ana_id}};
    EXPECT_EQ(ana.count_line(said), 0u) << "the sender's line is not shown before the relay";
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] { return ana.count_line(said) == 1 && bo.count_line(said) == 1; }))
        << "the line did not reach both";

    // Ana picks the first flower with E; both see it go, her inventory counts it, the box shows
    // the room's progress and the goal of 1 is celebrated.
    ana.stand_at({list[0].x, 0.0f, list[0].z});
    ana.key(KeyCode::KeyE, engine::ButtonState::Pressed);
    ana.frame();
    ana.key(KeyCode::KeyE, engine::ButtonState::Released);
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] {
        return !ana.has_flower(0) && !bo.has_flower(0) && ana.hud_text() == "🌸 1 / 1" && bo.hud_text() == "🌸 1 / 1";
    })) << "the pick did not reach both";
    // Flower 1 must still be there for both, so the removal went by id and did not clear the
    // meadow.
    EXPECT_TRUE(ana.has_flower(1) && bo.has_flower(1));
    // The 1 is a count and not the flower's id, which is 0 here. Just the player who asked gets
    // the flower, though it disappears for both.
    EXPECT_EQ(ana.res<Inventory>()->entries, (std::vector<InventoryEntry>{{1, list[0].kind}}));
    EXPECT_TRUE(bo.res<Inventory>()->entries.empty()) << "Bo asked for nothing";
    EXPECT_FALSE(ana.res<PendingPickup>()->pickup);
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] { return ana.res<RoomFlowerGoal>()->celebrate && bo.res<RoomFlowerGoal>()->celebrate; }));
    // The confetti would take the flag; a second pick past the goal must not raise it again.
    ana.res<RoomFlowerGoal>()->celebrate = false;
    bo.res<RoomFlowerGoal>()->celebrate = false;
    bo.stand_at({list[1].x, 0.0f, list[1].z});
    bo.key(KeyCode::KeyE, engine::ButtonState::Pressed);
    bo.frame();
    bo.key(KeyCode::KeyE, engine::ButtonState::Released);
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] { return ana.hud_text() == "🌸 2 / 1" && bo.hud_text() == "🌸 2 / 1"; }));
    // That something does not happen can't be waited for, so both clients run on for a while to
    // give a late celebration the chance to show before the flags are read.
    run_until(200ms, {&ana, &bo}, [] { return false; });
    EXPECT_FALSE(ana.res<RoomFlowerGoal>()->celebrate);
    EXPECT_FALSE(bo.res<RoomFlowerGoal>()->celebrate);
    EXPECT_EQ(bo.res<Inventory>()->entries, (std::vector<InventoryEntry>{{1, list[1].kind}}));
}

namespace {

// Counts the hat changes the host relays to a client, as its receiver queues them.
struct RelayedHatChanges {
    // Gathers over the whole test, while the queue it is filled from is read anew in each frame. A
    // hat sent twice would thus leave two entries even if the avatar looked the same.
    std::vector<net::RemoteHatChange> changes;
};

void count_relayed_hat_changes(engine::Res<net::RemoteHatChangeQueue> queue, engine::ResMut<RelayedHatChanges> seen) {
    for (const auto& change : queue->changes) seen->changes.push_back(change);
}

// Goes through the whole subtree and not just the direct children, because hat parts hang below
// the anchor, which itself lies below the avatar's root.
template <class Marker>
std::vector<Entity> marked_under(engine::World& world, Entity root) {
    std::vector<Entity> out;
    for (Entity e : world.descendants(root))
        if (world.get<Marker>(e)) out.push_back(e);
    return out;
}

std::vector<Entity> hat_parts_under(engine::World& world, Entity root) { return marked_under<HatMarker>(world, root); }

}  // namespace

TEST(RoomEndToEnd, AHatChosenInTheWindowIsSavedSentOnceAndWornForTheOthers) {
    LoopbackRoom room("room-hat");
    ASSERT_TRUE(room.url.has_value()) << "the signalling server or the host did not start";
    const std::string url = *room.url;

    Player ana(url, "Ana");
    Player bo(url, "Bo");
    // Inserted before the system that writes to it is added and the app runs another frame, since
    // a system can't work on a resource that is missing.
    bo.app.insert_resource(RelayedHatChanges{});
    // Sits between receiving and applying, so a change is copied in the frame it arrives and
    // before the avatar's update deals with it. Without that order the count could depend on how
    // the systems happen to be scheduled.
    bo.app.add_systems(engine::Update, engine::into_configs(count_relayed_hat_changes)
                                           .after(net::client_receive_messages)
                                           .before(net::apply_remote_hat_changes));
    ASSERT_TRUE(connect_until(ana, {}, [&] { return ana.state() == AppState::InGame; })) << "Ana never got in";
    // Waits for the avatar as well as the state, because being in the room doesn't yet mean that
    // Ana has been spawned there; the `at(ana_id)` below needs her entry.
    ASSERT_TRUE(connect_until(bo, {&ana}, [&] {
        return bo.state() == AppState::InGame && bo.res<net::RemotePlayers>()->avatars.size() == 1;
    })) << "Bo never saw Ana";
    const std::uint64_t ana_id = *ana.res<net::LocalPlayerId>()->id;
    const Entity ana_seen_by_bo = bo.res<net::RemotePlayers>()->avatars.at(ana_id);
    // The avatar's model, hat and all, is built with its anchor.
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo},
                          [&] { return !marked_under<HatAnchor>(bo.app.world(), ana_seen_by_bo).empty(); }))
        << "Bo never built Ana's avatar";
    EXPECT_TRUE(hat_parts_under(bo.app.world(), ana_seen_by_bo).empty()) << "Ana came without a hat";

    // Ana's own avatar: the root and its hat anchor.
    const Entity me = ana.app.world().spawn();
    ana.app.world().insert(me, engine::Transform{});
    ana.app.world().insert(me, LocalPlayer{});
    const Entity anchor = ana.app.world().spawn();
    ana.app.world().insert(anchor, engine::Transform{});
    ana.app.world().insert(anchor, HatAnchor{});
    // The anchor has to be a child of the avatar for the new hat to be found below `me`. The other
    // player's avatar gets its anchor from the client, but Ana's own is put together here by hand.
    ana.app.world().add_child(me, anchor);

    ana.key(KeyCode::KeyI, engine::ButtonState::Pressed);
    ana.frame();
    ana.key(KeyCode::KeyI, engine::ButtonState::Released);
    ana.frame();
    ana.frame();
    // The two numbers are the swatch's id scopes, kind and then colour, and they tell it apart
    // from the other swatches with the same label. After "###" Dear ImGui hashes just what
    // follows, so text shown in front of it would not change the id.
    const ImGuiID cap_peach = test_support::widget_id(ana.app, "Inventory",
                                                      {int(HatKind::BaseballCap), int(HatColor::Peach)}, "###swatch");
    const auto swatch = test_support::find_widget(ana.app, ana.window_entity, "Inventory", cap_peach);
    ASSERT_TRUE(swatch.has_value()) << "no Baseball Cap Peach swatch";
    ana.res<engine::Events<engine::CursorMoved>>()->send({ana.window_entity, *swatch});
    // The pointer must rest on the swatch for a frame before the button goes down, or the press
    // would not belong to that widget.
    ana.frame();
    ana.res<engine::Events<engine::MouseButtonInput>>()->send(
        {engine::MouseButton::Left, engine::ButtonState::Pressed, ana.window_entity});
    ana.res<engine::Events<engine::MouseButtonInput>>()->send(
        {engine::MouseButton::Left, engine::ButtonState::Released, ana.window_entity});
    // Press and release were queued together. By default Dear ImGui spreads such a pair over two
    // frames, so the click completes in the second.
    ana.frame();
    ana.frame();

    // Read back from the file before the network gets another frame, so the choice is saved by the
    // click itself and doesn't wait for the host.
    const AppConfig saved = load_config_from(room.env.home() / "pellwick" / "config.toml");
    EXPECT_EQ(saved.hat_kind, "baseball_cap");
    EXPECT_EQ(saved.hat_color, "peach");
    // The baseball cap is built from two parts, each carrying `HatMarker`, hence the 2 here and in
    // the wait for Bo's view below.
    EXPECT_EQ(hat_parts_under(ana.app.world(), me).size(), 2u) << "Ana's own avatar wears it at once";

    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] { return hat_parts_under(bo.app.world(), ana_seen_by_bo).size() == 2; }))
        << "Bo never saw Ana's new hat";
    // Runs on after the hat has appeared, so that a second, superfluous change has time to arrive
    // before the relayed ones are counted.
    run_until(300ms, {&ana, &bo}, [] { return false; });
    const auto parts = hat_parts_under(bo.app.world(), ana_seen_by_bo);
    ASSERT_EQ(parts.size(), 2u);
    std::vector<glm::vec3> scales;
    for (Entity part : parts) scales.push_back(bo.app.world().get<engine::Transform>(part)->scale);
    // Looks through the parts' scales for the crown's, so the test doesn't depend on the order in
    // which the parts are found. The count of two alone would not show that it is this hat.
    EXPECT_NE(std::find(scales.begin(), scales.end(), glm::vec3(1.0f, 0.45f, 1.0f)), scales.end())
        << "not the baseball cap's crown";
    const auto& relayed = bo.res<RelayedHatChanges>()->changes;
    ASSERT_EQ(relayed.size(), 1u) << "one click, one change";
    EXPECT_EQ(relayed[0].player_id, ana_id);
    EXPECT_EQ(relayed[0].hat, (net::WireHat{2, 3}));
}

// ---------------------------------------------------------------- the minigames, end to end

namespace {

// Presses a button of one of the player's GUI windows as a player would: the pointer finds it,
// then a press and a release.
bool press_button(Player& p, const char* window_name, const std::vector<int>& scopes, const char* label) {
    // Steps just this player, so the others stand still meanwhile. `scopes` picks one button among
    // several with the same label, such as the "Propose" of one game. False means that the button
    // was not found and nothing was pressed, which lets the caller's assertion say what was
    // missing.
    p.frame();
    p.frame();  // a window that sizes itself to its contents has its size from its second frame on
    const auto at = test_support::find_button(p.app, p.window_entity, window_name,
                                              test_support::widget_id(p.app, window_name, scopes, label));
    if (!at) return false;
    p.res<engine::Events<engine::CursorMoved>>()->send({p.window_entity, *at});
    p.frame();
    p.res<engine::Events<engine::MouseButtonInput>>()->send(
        {engine::MouseButton::Left, engine::ButtonState::Pressed, p.window_entity});
    p.res<engine::Events<engine::MouseButtonInput>>()->send(
        {engine::MouseButton::Left, engine::ButtonState::Released, p.window_entity});
    p.frame();
    p.frame();
    return true;
}

// Press and release get a frame each, so the key is seen as held for one frame. The other player
// is not stepped.
void tap(Player& p, KeyCode key) {
    p.key(key, engine::ButtonState::Pressed);
    p.frame();
    p.key(key, engine::ButtonState::Released);
    p.frame();
}

// Returns copies of the positions, which stay valid after a flower has been taken. No storage
// counts as no flowers, as before the first hunt.
std::vector<std::pair<Entity, glm::vec3>> golden_flowers(Player& p) {
    std::vector<std::pair<Entity, glm::vec3>> out;
    if (auto* markers = p.app.world().find_storage<HuntFlowerMarker>())
        for (Entity e : markers->entities()) out.emplace_back(e, p.app.world().get<engine::Transform>(e)->translation);
    return out;
}

// Reads the hunt's box in the way `hud_text` reads the flower goal's: an empty string means that
// no single visible box exists.
std::string hunt_box(Player& p) {
    auto* labels = p.app.world().find_storage<HuntHudLabel>();
    auto* roots = p.app.world().find_storage<HuntHudRoot>();
    if (!roots || !labels || roots->entities().size() != 1 || labels->entities().size() != 1) return "";
    if (*p.app.world().get<engine::Visibility>(roots->entities()[0]) == engine::Visibility::Hidden) return "";
    return p.app.world().get<engine::Text>(labels->entities()[0])->text;
}

// Both players answer the banner's question with yes.
bool both_vote_yes(Player& ana, Player& bo, const std::string& proposer, const std::string& game) {
    // Waits until the banner is up for both before either answers. Proposer and game are compared
    // too, so that the second vote can't be mistaken for what is left of the first.
    if (!run_until(test_support::PATIENCE, {&ana, &bo}, [&] {
            for (Player* p : {&ana, &bo}) {
                const VoteState& vote = *p->res<VoteState>();
                if (!vote.active || vote.proposer_name != proposer || vote.game_label != game) return false;
            }
            return true;
        }))
        return false;
    // The spaces belong to the label, and the label makes the widget's id, so they must match
    // exactly. If Ana's button is not found, Bo's is not tried.
    return press_button(ana, "minigame_vote", {}, "  Yes  ") && press_button(bo, "minigame_vote", {}, "  Yes  ");
}

}  // namespace

TEST(RoomEndToEnd, AHuntAndAGameOfHideAndSeekProposedAgreedOnAndPlayed) {
    LoopbackRoom room("room-games");
    ASSERT_TRUE(room.url.has_value()) << "the signalling server or the host did not start";
    const std::string url = *room.url;

    Player ana(url, "Ana");
    Player bo(url, "Bo");
    ASSERT_TRUE(ana_then_bo_get_in(ana, bo));
    // Far apart, so that nobody is found before the seeking begins.
    const glm::vec3 ana_home{30.0f, terrain_height(30.0f, 30.0f), 30.0f};
    const glm::vec3 bo_home{-30.0f, terrain_height(-30.0f, -30.0f), -30.0f};
    const Entity ana_avatar = ana.stand_at(ana_home);
    const Entity bo_avatar = bo.stand_at(bo_home);

    // Ana proposes a scavenger hunt from the Games window, and both agree.
    tap(ana, KeyCode::KeyG);
    ASSERT_TRUE(press_button(ana, "Games", {int(net::MinigameKind::ScavengerHunt)}, "Propose")) << "no Propose button";
    ASSERT_TRUE(both_vote_yes(ana, bo, "Ana", "Scavenger Hunt")) << "no vote banner to answer";
    const ChatLine hunt_starting{ChatLine::System{"Game starting: Scavenger Hunt!"}};
    // Waits for the same number of golden flowers on both sides and not just for the start,
    // because the loop below counts down from that number for both players.
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] {
        return ana.res<HuntState>()->active && bo.res<HuntState>()->active && ana.count_line(hunt_starting) == 1 &&
               bo.count_line(hunt_starting) == 1 && !golden_flowers(ana).empty() &&
               golden_flowers(ana).size() == golden_flowers(bo).size();
    })) << "the hunt did not start for both";
    EXPECT_FALSE(ana.res<VoteState>()->active || bo.res<VoteState>()->active);
    const std::size_t planted = golden_flowers(ana).size();
    // The number is not fixed, so the test accepts the range and derives what follows, the number
    // of rounds and the result line, from `planted`.
    EXPECT_GE(planted, 10u);
    EXPECT_LE(planted, 15u);
    EXPECT_EQ(hunt_box(ana), "Hunt: 0 flowers");

    // Ana walks up to one golden flower after another and takes each with E; both see each go.
    for (std::size_t picked = 1; picked <= planted; ++picked) {
        SCOPED_TRACE(picked);
        // Fetched anew in each round, since the flower taken in the last one is gone. Placing the
        // avatar on the first flower makes that one the nearest.
        const auto flowers = golden_flowers(ana);
        ASSERT_FALSE(flowers.empty());
        ana.app.world().get<engine::Transform>(ana_avatar)->translation = flowers.front().second;
        tap(ana, KeyCode::KeyE);
        ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] {
            // The last pick ends the hunt and resets the player's own count. With 12 planted,
            // `own_picks` runs from 1 to 11 and is 0 after the twelfth, while the flowers left go
            // from 11 down to 0.
            return golden_flowers(ana).size() == planted - picked && golden_flowers(bo).size() == planted - picked &&
                   ana.res<HuntState>()->own_picks == (picked < planted ? picked : 0);
        })) << "a pick did not reach both";
        // The first pick is the one moment when the box reads "1 flower" in the singular. Bo's box
        // stays at 0 because it counts a player's own picks and not the room's.
        if (picked == 1) {
            EXPECT_EQ(hunt_box(ana), "Hunt: 1 flower");
            EXPECT_EQ(hunt_box(bo), "Hunt: 0 flowers");
        }
    }
    // Ana took them all, so the line names her alone; Bo, who picked none, is not listed.
    const ChatLine results{ChatLine::System{"Scavenger Hunt results: Ana " + std::to_string(planted)}};
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] { return ana.count_line(results) == 1 && bo.count_line(results) == 1; }));
    EXPECT_FALSE(ana.res<HuntState>()->active || bo.res<HuntState>()->active);
    EXPECT_EQ(hunt_box(ana), "");
    // Without this she would start the next game where the last flower stood, possibly near Bo,
    // and the distance set up at the beginning would be lost.
    ana.app.world().get<engine::Transform>(ana_avatar)->translation = ana_home;

    // Bo proposes hide and seek; it ends when the seeker comes within 2 units of the hider.
    tap(bo, KeyCode::KeyG);
    ASSERT_TRUE(press_button(bo, "Games", {int(net::MinigameKind::HideAndSeek)}, "Propose")) << "no Propose button";
    ASSERT_TRUE(both_vote_yes(ana, bo, "Bo", "Hide & Seek")) << "no vote banner to answer";
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] { return ana.res<HideSeekHud>()->active && bo.res<HideSeekHud>()->active; }))
        << "the game did not start for both";
    // The test doesn't assume who hides. It reads the hider from Ana's client, checks that Bo's
    // agrees, and derives the roles, names and avatars from that, so both outcomes take the same
    // path.
    const std::uint64_t hider = ana.res<HideSeekHud>()->hider_id;
    EXPECT_EQ(bo.res<HideSeekHud>()->hider_id, hider);
    const bool ana_hides = hider == *ana.res<net::LocalPlayerId>()->id;
    Player& hiding = ana_hides ? ana : bo;
    Player& seeking = ana_hides ? bo : ana;
    const std::string hider_name = ana_hides ? "Ana" : "Bo";
    const std::string seeker_name = ana_hides ? "Bo" : "Ana";
    // Built from the player's own state and id, which is why the same game reads differently for
    // hider and seeker. The checks compare just the opening words, as the rest of the line is not
    // fixed.
    auto text = [](Player& p) {
        return hide_seek_text(*p.res<HideSeekHud>(), p.res<net::LocalPlayerId>()->id, p.res<net::RemotePlayers>()->names);
    };
    EXPECT_TRUE(text(hiding).starts_with("You are hiding! ")) << text(hiding);
    EXPECT_TRUE(text(seeking).starts_with(hider_name + " is hiding… ")) << text(seeking);

    // The hiding phase lasts its 20 s first.
    ASSERT_TRUE(run_until(net::HIDING_TIME + test_support::PATIENCE, {&ana, &bo}, [&] {
        return ana.res<HideSeekHud>()->phase == net::SeekPhase::Seeking && bo.res<HideSeekHud>()->phase == net::SeekPhase::Seeking;
    })) << "the seeking never began";
    EXPECT_TRUE(text(hiding).starts_with("Stay hidden! ")) << text(hiding);
    EXPECT_TRUE(text(seeking).starts_with("Find " + hider_name + "! ")) << text(seeking);
    const Entity hider_avatar = ana_hides ? ana_avatar : bo_avatar;
    const Entity seeker_avatar = ana_hides ? bo_avatar : ana_avatar;
    const glm::vec3 hider_at = hiding.app.world().get<engine::Transform>(hider_avatar)->translation;
    // The seeker is moved in the seeker's own client, which is the one that decides where that
    // avatar stands. 1.5 units to the side at the same height lies within the 2 units that count
    // as found.
    seeking.app.world().get<engine::Transform>(seeker_avatar)->translation = hider_at + glm::vec3(1.5f, 0.0f, 0.0f);
    const ChatLine found{ChatLine::System{seeker_name + " found " + hider_name + "!"}};
    ASSERT_TRUE(run_until(test_support::PATIENCE, {&ana, &bo}, [&] { return ana.count_line(found) == 1 && bo.count_line(found) == 1; }))
        << "the hider was never found";
    EXPECT_FALSE(ana.res<HideSeekHud>()->active || bo.res<HideSeekHud>()->active);
}
