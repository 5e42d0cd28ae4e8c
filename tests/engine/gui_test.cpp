#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <imgui_internal.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "engine/utf8.hpp"
#include "xvfb.hpp"

using namespace engine;

namespace {

// Every symbol the interface's texts use, as ImGui will be given them.
const char* const SYMBOLS[] = {"▶", "⚙", "✕", "✓", "→", "•", "ᴥ", "…", "■", "—", "×", "🌸", "🚪"};

char32_t first_code_point(const std::string& utf8) {
    unsigned int c = 0;
    ImTextCharFromUtf8(&c, utf8.c_str(), nullptr);
    return char32_t(c);
}

// One single-line field (or a multi-line one), focused from the first frame, and a button "Go"
// below it that notes what the field holds when it is clicked, in an app stepped by hand. Keys,
// characters and the pointer's events carry their place in the input, as the window layer gives
// it.
struct Field {
    static inline char text[256] = "";
    static inline bool focus = true;
    static inline bool multiline = false;
    static inline std::string clipboard;
    static inline int copies = 0;
    static inline std::optional<std::string> clicked_with;
    static inline ImVec2 button_centre;

    App app;
    InputSequence typed = 0;

    // `own_clipboard`: the test's, which counts copies; otherwise the platform's.
    explicit Field(bool own_clipboard = true, bool multi_line = false) {
        text[0] = '\0';
        focus = true;
        multiline = multi_line;
        clipboard = "X";
        copies = 0;
        clicked_with.reset();
        app.add_plugins(TimePlugin{}, GuiPlugin{});
        app.add_systems(Update, [](Res<GuiContext>) {
            ImGui::SetNextWindowPos(ImVec2(10, 10));
            ImGui::SetNextWindowSize(ImVec2(400, 120));
            ImGui::Begin("form");
            if (focus) ImGui::SetKeyboardFocusHere();
            focus = false;
            if (multiline)
                ImGui::InputTextMultiline("field", text, sizeof text);
            else
                ImGui::InputText("field", text, sizeof text);
            if (ImGui::Button("Go")) clicked_with = text;
            const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
            button_centre = ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
            ImGui::End();
        });
        if (own_clipboard) {
            ImGui::GetIO().GetClipboardTextFn = [](void*) -> const char* { return clipboard.c_str(); };
            ImGui::GetIO().SetClipboardTextFn = [](void*, const char* t) {
                ++copies;
                clipboard = t;
            };
        }
        frames(2);
    }
    template <class E>
    void send(E event) {
        app.world().resource<Events<E>>()->send(event);
    }
    void key(KeyCode k, bool down) { send(KeyboardInput{k, down ? ButtonState::Pressed : ButtonState::Released, {}, ++typed}); }
    void tap(KeyCode k) {
        key(k, true);
        key(k, false);
    }
    void chord(KeyCode modifier, KeyCode k) {
        key(modifier, true);
        tap(k);
        key(modifier, false);
    }
    void type(std::u32string_view characters) {
        for (char32_t c : characters) send(ReceivedCharacter{{}, c, ++typed});
    }
    // Typed as a keyboard types: each key down, its character and the key up; Shift held for a
    // capital. Letters, digits, spaces and commas.
    void type_keys(std::string_view text) {
        for (char c : text) {
            const bool capital = c >= 'A' && c <= 'Z';
            const char lower = capital ? char(c - 'A' + 'a') : c;
            const KeyCode k = lower >= 'a' && lower <= 'z'   ? KeyCode(int(KeyCode::KeyA) + (lower - 'a'))
                              : lower >= '0' && lower <= '9' ? KeyCode(int(KeyCode::Digit0) + (lower - '0'))
                              : c == ' '                     ? KeyCode::Space
                                                             : KeyCode::Comma;
            if (capital) key(KeyCode::ShiftLeft, true);
            key(k, true);
            send(ReceivedCharacter{{}, char32_t(c), ++typed});
            key(k, false);
            if (capital) key(KeyCode::ShiftLeft, false);
        }
    }
    // A click: the pointer onto `at`, the left button down and up.
    void click(ImVec2 at) {
        send(CursorMoved{{}, glm::vec2(at.x, at.y), ++typed});
        send(MouseButtonInput{MouseButton::Left, ButtonState::Pressed, {}, ++typed});
        send(MouseButtonInput{MouseButton::Left, ButtonState::Released, {}, ++typed});
    }
    void frames(int n = 1) {
        for (int i = 0; i < n; ++i) app.update();
    }
    // What waits for a later frame has had every chance to go in.
    void settle() { frames(8); }
    static const ImGuiInputTextState& state() { return GImGui->InputTextState; }
    static std::pair<int, int> selection() {
        return std::minmax(state().Stb.select_start, state().Stb.select_end);
    }
};

// The GUI with no window of its own, so that the keyboard and the mouse are the game's.
struct GameInput {
    App app;
    InputSequence typed = 0;

    GameInput() {
        app.add_plugins(TimePlugin{}, GuiPlugin{});
        app.update();
    }
    template <class E>
    void send(E event) {
        app.world().resource<Events<E>>()->send(event);
    }
    void key(KeyCode k, bool down) { send(KeyboardInput{k, down ? ButtonState::Pressed : ButtonState::Released, {}, ++typed}); }
    const ButtonInput<KeyCode>& keys() { return *app.world().resource<ButtonInput<KeyCode>>(); }
};

}  // namespace

TEST(GuiFonts, EveryStyleAndSizeHasEverySymbol) {
    GuiContext gui;
    struct Style {
        FontStyle style;
        std::span<const float> sizes;
        const char* name;
    };
    const Style styles[] = {{FontStyle::Proportional, PROPORTIONAL_SIZES, "proportional"},
                            {FontStyle::Bold, BOLD_SIZES, "bold"},
                            {FontStyle::Italic, ITALIC_SIZES, "italic"},
                            {FontStyle::Monospace, MONOSPACE_SIZES, "monospace"}};
    for (const auto& s : styles)
        for (float size : s.sizes) {
            ImFont* font = gui.font(s.style, size);
            ASSERT_NE(font, nullptr);
            EXPECT_FLOAT_EQ(font->FontSize, size);
            for (const char* symbol : SYMBOLS) {
                SCOPED_TRACE(std::string(s.name) + " " + std::to_string(size) + " " + symbol);
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(first_code_point(std::string(symbol))));
                ASSERT_NE(glyph, nullptr);
                EXPECT_GT(glyph->AdvanceX, 0.0f);
                EXPECT_TRUE(glyph->Visible);
            }
        }
    // The sizes the texts ask for map to the nearest built size, and the default is body text.
    EXPECT_FLOAT_EQ(gui.font(FontStyle::Proportional, 15.0f)->FontSize, 14.0f);
    EXPECT_EQ(ImGui::GetIO().FontDefault, gui.font(FontStyle::Proportional, TEXT_BODY));
}

TEST(GuiFonts, EmojiAreColourGlyphsOfTheirFontsSize) {
    GuiContext gui;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const char* const emoji[] = {"🌸", "🚪", "😀", "👍", "🦊", "🧁", "🫶"};
    for (float size : {TEXT_SMALL, TEXT_BODY, TEXT_HEADING, 40.0f})
        for (FontStyle style : {FontStyle::Proportional, FontStyle::Bold}) {
            ImFont* font = gui.font(style, size);
            for (const char* e : emoji) {
                SCOPED_TRACE(std::to_string(font->FontSize) + " " + e);
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(first_code_point(e)));
                ASSERT_NE(glyph, nullptr);
                EXPECT_TRUE(glyph->Colored && glyph->Visible);
                // About a line high, within the line, and not wider than it is high by much.
                EXPECT_NEAR(glyph->Y1 - glyph->Y0, font->FontSize, font->FontSize * 0.2f);
                EXPECT_GE(glyph->Y0, -1.0f);
                EXPECT_LE(glyph->Y1, font->FontSize * 1.3f);
                EXPECT_NEAR(glyph->AdvanceX, font->FontSize, font->FontSize * 0.35f);
                // Its texels hold colours, not the white of a glyph tinted by the text's colour.
                int coloured = 0;
                const int x0 = int(glyph->U0 * float(width)), x1 = int(glyph->U1 * float(width));
                const int y0 = int(glyph->V0 * float(height)), y1 = int(glyph->V1 * float(height));
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) {
                        const unsigned char* p = pixels + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
                        if (p[3] > 128 && (std::abs(p[0] - p[1]) > 40 || std::abs(p[1] - p[2]) > 40)) ++coloured;
                    }
                EXPECT_GT(coloured, (x1 - x0) * (y1 - y0) / 8);
            }
        }
    // Joiners and variation selectors take no room (an emoji typed as 👍️ or ❤️ carries U+FE0F).
    for (char32_t c : {U'\u200D', U'\uFE0F'}) {
        const ImFontGlyph* glyph = gui.font(FontStyle::Proportional, TEXT_BODY)->FindGlyphNoFallback(ImWchar(c));
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(glyph->AdvanceX, 0.0f);
    }
}

TEST(GuiInput, EveryCharacterTypedOrPastedIsKeptAsItIs) {
    Field field;
    // Typed: one character beyond U+FFFF, one within.
    for (char32_t c : {U'🌸', U'你', U'😀'}) {
        field.type(std::u32string(1, c));
        field.frames();
    }
    EXPECT_STREQ(Field::text, "🌸你😀");
    // Pasted.
    Field::clipboard = " 👍🦊";
    field.key(KeyCode::ControlLeft, true);
    field.key(KeyCode::KeyV, true);
    field.frames();
    field.key(KeyCode::KeyV, false);
    field.key(KeyCode::ControlLeft, false);
    field.frames();
    EXPECT_STREQ(Field::text, "🌸你😀 👍🦊");
}

TEST(GuiInput, AFocusedTextFieldKeepsKeysFromTheGame) {
    App app;
    app.add_plugins(TimePlugin{}, GuiPlugin{});
    static char field[64] = "";
    app.add_systems(Update, [](Res<GuiContext>) {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(300, 80));
        ImGui::Begin("form");
        ImGui::InputText("name", field, sizeof field);
        ImGui::End();
    });
    auto send = [&](auto event) { app.world().resource<Events<decltype(event)>>()->send(event); };
    auto& keys = *app.world().resource<ButtonInput<KeyCode>>();

    app.update();  // lays the window out
    EXPECT_FALSE(app.world().resource<InputCapture>()->keyboard);
    send(KeyboardInput{KeyCode::KeyW, ButtonState::Pressed, {}});
    app.update();
    EXPECT_TRUE(keys.just_pressed(KeyCode::KeyW));
    send(KeyboardInput{KeyCode::KeyW, ButtonState::Released, {}});
    app.update();

    // A click into the field: pressed and released within one pass still counts as a click.
    send(CursorMoved{{}, glm::vec2(120, 45)});
    app.update();
    EXPECT_TRUE(app.world().resource<InputCapture>()->pointer);
    send(MouseButtonInput{MouseButton::Left, ButtonState::Pressed, {}});
    send(MouseButtonInput{MouseButton::Left, ButtonState::Released, {}});
    app.update();
    app.update();
    EXPECT_FALSE(app.world().resource<ButtonInput<MouseButton>>()->pressed(MouseButton::Left));

    send(KeyboardInput{KeyCode::KeyW, ButtonState::Pressed, {}});
    send(ReceivedCharacter{{}, U'w'});
    app.update();
    app.update();
    EXPECT_TRUE(app.world().resource<InputCapture>()->keyboard);
    EXPECT_FALSE(keys.pressed(KeyCode::KeyW));
    EXPECT_STREQ(field, "w");
}

// ---------------------------------------------------------------- typing, frame by frame

TEST(GuiTyping, EveryShortcutActsOncePerPressHoweverItsEventsFallIntoFrames) {
    const GuiContext fonts;  // built once for every case
    // M and m: the modifier goes down and up; K and k: the key; | : the next frame.
    struct Order {
        const char* name;
        std::string steps;
        int presses;  // how often the shortcut acts
        int alone;    // how often the key acts without its modifier
    };
    const Order orders[] = {
        {"all in one frame", "MKkm", 1, 0},
        {"the modifier a frame ahead", "M|Kkm", 1, 0},
        {"the releases in the next frame", "MK|km", 1, 0},
        {"one event a frame", "M|K|k|m", 1, 0},
        {"the modifier released before the key, in one frame", "MKmk", 1, 0},
        {"the modifier released before the key, a frame each", "M|Km|k", 1, 0},
        {"the key released a frame before the modifier", "MKk|m", 1, 0},
        {"two presses in one frame", "MKkmMKkm", 2, 0},
        {"two presses under one hold of the modifier, in one frame", "MKkKkm", 2, 0},
        {"two presses a frame apart", "MKkm|MKkm", 2, 0},
        {"the key down before the modifier", "KMkm", 0, 1},
        {"the key down a frame before the modifier", "K|Mkm", 0, 1},
    };
    struct Shortcut {
        const char* name;
        std::optional<KeyCode> modifier;
        KeyCode key;
        std::u32string before;        // typed first, in a frame of its own
        std::optional<KeyCode> then;  // tapped after it, in frames of its own
        std::function<void(int presses, int alone)> check;
    };
    auto no_selection = [] { return Field::state().Stb.select_start == Field::state().Stb.select_end; };
    auto all_selected_if_pressed = [&](int n) {
        if (n > 0) {
            EXPECT_EQ(Field::selection(), std::pair(0, 7));
        } else {
            EXPECT_TRUE(no_selection());
        }
    };
    auto one_character_less_each = [](int n, int) {
        EXPECT_EQ(std::string(Field::text), std::string("abc").substr(0, std::size_t(3 - n)));
    };
    const Shortcut shortcuts[] = {
        {"select all", KeyCode::ControlLeft, KeyCode::KeyA, U"one two", std::nullopt,
         [&](int n, int) {
             all_selected_if_pressed(n);
             EXPECT_STREQ(Field::text, "one two");
         }},
        {"copy", KeyCode::ControlLeft, KeyCode::KeyC, U"one two", std::nullopt,
         [](int n, int) {
             EXPECT_EQ(Field::copies, n);
             EXPECT_EQ(Field::clipboard, n > 0 ? "one two" : "X");
         }},
        {"cut", KeyCode::ControlLeft, KeyCode::KeyX, U"one two", std::nullopt,
         [](int n, int) {
             EXPECT_EQ(Field::copies, n);
             EXPECT_STREQ(Field::text, n > 0 ? "" : "one two");
         }},
        {"paste", KeyCode::ControlLeft, KeyCode::KeyV, U"one two", std::nullopt,
         [](int n, int) { EXPECT_EQ(std::string(Field::text), "one two" + std::string(std::size_t(n), 'X')); }},
        {"paste with the right Ctrl", KeyCode::ControlRight, KeyCode::KeyV, U"ab", std::nullopt,
         [](int n, int) { EXPECT_EQ(std::string(Field::text), "ab" + std::string(std::size_t(n), 'X')); }},
        {"undo", KeyCode::ControlLeft, KeyCode::KeyZ, U"abc", std::nullopt, one_character_less_each},
        {"a word to the left", KeyCode::ControlLeft, KeyCode::ArrowLeft, U"one two three", std::nullopt,
         [](int n, int alone) {
             // Alone, the arrow moves one character.
             EXPECT_EQ(Field::state().Stb.cursor, alone ? 12 : n == 0 ? 13 : n == 1 ? 8 : 4);
         }},
        {"select to the start", KeyCode::ShiftLeft, KeyCode::Home, U"one two", std::nullopt,
         [&](int n, int alone) {
             all_selected_if_pressed(n);
             EXPECT_EQ(Field::state().Stb.cursor, n > 0 || alone ? 0 : 7);
         }},
        {"Home", std::nullopt, KeyCode::Home, U"one two", std::nullopt,
         [](int n, int) { EXPECT_EQ(Field::state().Stb.cursor, n > 0 ? 0 : 7); }},
        {"End", std::nullopt, KeyCode::End, U"one two", KeyCode::Home,
         [](int n, int) { EXPECT_EQ(Field::state().Stb.cursor, n > 0 ? 7 : 0); }},
        {"Backspace", std::nullopt, KeyCode::Backspace, U"abc", std::nullopt, one_character_less_each},
    };
    for (const auto& s : shortcuts)
        for (const auto& o : orders) {
            SCOPED_TRACE(std::string(s.name) + ", " + o.name);
            Field field;
            field.type(s.before);
            field.frames();
            if (s.then) {
                field.tap(*s.then);
                field.settle();
            }
            for (char step : o.steps) {
                if (step == '|') field.frames();
                if ((step == 'M' || step == 'm') && s.modifier) field.key(*s.modifier, step == 'M');
                if (step == 'K' || step == 'k') field.key(s.key, step == 'K');
            }
            field.settle();
            // A key without a modifier acts on every press.
            if (s.modifier)
                s.check(o.presses, o.alone);
            else
                s.check(o.presses + o.alone, 0);
        }
}

TEST(GuiTyping, CharactersAndShortcutsInOneFrameTakeEffectInTheOrderTyped) {
    const GuiContext fonts;  // built once for every case
    struct Case {
        const char* name;
        std::function<void(Field&)> frame;  // all of it within one frame
        std::string text;
    };
    const Case cases[] = {
        {"select all, then paste over it",
         [](Field& f) {
             f.chord(KeyCode::ControlLeft, KeyCode::KeyA);
             f.chord(KeyCode::ControlLeft, KeyCode::KeyV);
         },
         "X"},
        {"typed, select all, typed over it",
         [](Field& f) {
             f.type(U"abc");
             f.chord(KeyCode::ControlLeft, KeyCode::KeyA);
             f.type(U"x");
         },
         "x"},
        {"typed just before Ctrl went down",
         [](Field& f) {
             f.type(U"a");
             f.key(KeyCode::ControlLeft, true);
             f.tap(KeyCode::KeyV);
             f.key(KeyCode::ControlLeft, false);
             f.type(U"b");
         },
         "old idaXb"},
        {"Home, then typed",
         [](Field& f) {
             f.tap(KeyCode::Home);
             f.type(U"x");
         },
         "xold id"},
        {"two Backspaces, then typed",
         [](Field& f) {
             f.tap(KeyCode::Backspace);
             f.tap(KeyCode::Backspace);
             f.type(U"x");
         },
         "old x"},
        {"a capital between Shift's press and release",
         [](Field& f) {
             f.key(KeyCode::ShiftLeft, true);
             f.tap(KeyCode::KeyH);
             f.type(U"H");
             f.key(KeyCode::ShiftLeft, false);
             f.tap(KeyCode::KeyI);
             f.type(U"i");
         },
         "old idHi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Field field;
        field.type(U"old id");
        field.frames();
        c.frame(field);
        field.settle();
        EXPECT_EQ(std::string(Field::text), c.text);
    }
}

// A frame takes a whole run of typing: the keys that only type (letters, digits, Space, Shift for
// a capital) go up and down in it as often as they are typed.
TEST(GuiTyping, ARunOfTypingGoesInWithinOneFrame) {
    Field field;
    const std::string line = "Zany vexed cab, 42 yachts and a Fox";
    field.type_keys(line);
    field.frames();
    EXPECT_EQ(std::string(Field::text), line);
}

// A click takes effect after what was typed before it and before what is typed after it, however
// they fall into frames: the field holds the typing, the button sees it whole, and what follows
// the click, which took the keyboard from the field, reaches the game.
TEST(GuiTyping, AClickActsOnTheFieldAsTypedUpToIt) {
    const GuiContext fonts;  // built once for every case
    for (const bool one_frame : {true, false}) {
        SCOPED_TRACE(one_frame ? "in one frame" : "a frame between the typing and the click");
        Field field;
        field.type_keys("abc");
        if (!one_frame) field.frames();
        field.click(Field::button_centre);
        field.type_keys("d");
        bool game_got_d = false;
        for (int i = 0; i < 8; ++i) {
            field.frames();
            game_got_d |= field.app.world().resource<ButtonInput<KeyCode>>()->just_pressed(KeyCode::KeyD);
        }
        EXPECT_EQ(Field::clicked_with, std::optional<std::string>("abc"));
        EXPECT_STREQ(Field::text, "abc");
        EXPECT_TRUE(game_got_d);
    }
}

// The game sees a key or a button pressed once a pass at most: each press typed into one pass
// reaches it in a pass of its own.
TEST(GuiTyping, TheGameSeesEveryPress) {
    GameInput game;
    for (int i = 0; i < 3; ++i) {
        game.key(KeyCode::KeyE, true);
        game.key(KeyCode::KeyE, false);
    }
    for (int i = 0; i < 2; ++i) {
        game.send(MouseButtonInput{MouseButton::Left, ButtonState::Pressed, {}, ++game.typed});
        game.send(MouseButtonInput{MouseButton::Left, ButtonState::Released, {}, ++game.typed});
    }
    int keys = 0, clicks = 0;
    for (int i = 0; i < 16; ++i) {
        game.app.update();
        keys += game.keys().just_pressed(KeyCode::KeyE);
        clicks += game.app.world().resource<ButtonInput<MouseButton>>()->just_pressed(MouseButton::Left);
    }
    EXPECT_EQ(keys, 3);
    EXPECT_EQ(clicks, 2);
}

// A flood of input (a stuck frame, a key driver) waits in a queue of bounded length: what comes
// past the bound is dropped, but for the releases of what is held, so nothing stays down.
TEST(GuiTyping, AFloodPastTheBoundIsDroppedButNothingStaysHeld) {
    GameInput game;
    App& app = game.app;
    auto key = [&](KeyCode k, bool down) { game.key(k, down); };
    const auto& keys = game.keys();
    key(KeyCode::KeyW, true);
    app.update();
    ASSERT_TRUE(keys.pressed(KeyCode::KeyW));
    // Each press of A is the game's and takes a pass of its own.
    constexpr int FLOOD = 20000;
    for (int i = 0; i < FLOOD; ++i) {
        key(KeyCode::KeyA, true);
        key(KeyCode::KeyA, false);
    }
    key(KeyCode::KeyW, false);
    key(KeyCode::KeyB, true);
    key(KeyCode::KeyB, false);
    int a_presses = 0, b_presses = 0;
    for (int pass = 0; pass < FLOOD + 10 && keys.pressed(KeyCode::KeyW); ++pass) {
        app.update();
        a_presses += keys.just_pressed(KeyCode::KeyA);
        b_presses += keys.just_pressed(KeyCode::KeyB);
    }
    EXPECT_FALSE(keys.pressed(KeyCode::KeyW)) << "W held for ever";
    EXPECT_GT(a_presses, 0);
    EXPECT_LT(a_presses, FLOOD / 2) << "the flood was queued whole";
    app.update();
    EXPECT_EQ(b_presses + int(keys.just_pressed(KeyCode::KeyB)), 0) << "B came past the bound";
    // Once the queue has room again, typing reaches the game as before.
    key(KeyCode::KeyB, true);
    app.update();
    EXPECT_TRUE(keys.just_pressed(KeyCode::KeyB));
}

namespace {

// A line that F2 opens, in a window that appears with it, and Enter closes; the game keeps a note
// of every key it sees pressed. One string a frame: '+' taps F2, '\n' Enter, and any letter is
// typed with its key, numbered as the window layer numbers them.
struct OpenedLine {
    static inline bool open = false;
    static inline bool opens = true;  // false: F2 is offered as opening a line, but opens none
    static inline char text[64] = "";
    static inline std::vector<std::string> lines;
    static inline std::string game;

    App app;
    InputSequence typed = 0;

    explicit OpenedLine(bool line_opens) {
        open = false, opens = line_opens, text[0] = '\0', lines.clear(), game.clear();
        app.add_plugins(TimePlugin{}, GuiPlugin{});
        app.add_systems(Update, [](Res<GuiContext>, Res<ButtonInput<KeyCode>> keys, ResMut<FieldOpeningKeys> openers) {
            for (KeyCode k : keys->get_just_pressed())
                game += k == KeyCode::F2 ? '+' : k == KeyCode::Enter ? '\n' : char('a' + (int(k) - int(KeyCode::KeyA)));
            if (!open && opens && keys->just_pressed(KeyCode::F2)) open = true;
            if (open) {
                ImGui::SetNextWindowPos(ImVec2(10, 10));
                ImGui::Begin("line", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
                if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
                ImGui::InputText("##line", text, sizeof text);
                if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) && text[0] != '\0') {
                    lines.emplace_back(text);
                    text[0] = '\0';
                    open = false;
                }
                ImGui::End();
            }
            openers->set(KeyCode::F2, !open);
        });
        app.update();
    }
    void key(KeyCode k, bool down) {
        app.world().resource<Events<KeyboardInput>>()->send(
            KeyboardInput{k, down ? ButtonState::Pressed : ButtonState::Released, {}, ++typed});
    }
    void frame(std::string_view strokes) {
        for (char c : strokes) {
            const KeyCode k = c == '+' ? KeyCode::F2 : c == '\n' ? KeyCode::Enter : KeyCode(int(KeyCode::KeyA) + (c - 'a'));
            key(k, true);
            if (c >= 'a' && c <= 'z') app.world().resource<Events<ReceivedCharacter>>()->send({{}, char32_t(c), ++typed});
            key(k, false);
        }
        app.update();
    }
};

}  // namespace

// Whatever frame they fall into, the keys typed after a key that opens a field go into that field
// and not to the game; those typed after the key that closes it go to the game again; and when
// the key opens no field after all, the game has them all, in order.
TEST(GuiTyping, WhatIsTypedAfterAKeyThatOpensAFieldGoesIntoThatField) {
    const GuiContext fonts;  // built once for every case
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        bool opens;
        std::vector<std::string> lines;
        std::string game;  // the keys the game saw pressed
    };
    const Case cases[] = {
        {"in the frame of the key", {"ab+cd\nef"}, true, {"cd"}, "ab+ef"},
        {"a key a frame", {"a", "b", "+", "c", "d", "\n", "e", "f"}, true, {"cd"}, "ab+ef"},
        {"the next key in the key's frame", {"ab+c", "d\ne", "f"}, true, {"cd"}, "ab+ef"},
        {"closed and opened again at once", {"+cd\n+gh\nef"}, true, {"cd", "gh"}, "++ef"},
        {"no field opens", {"ab+cd\nef"}, false, {}, "ab+cd\nef"},
        {"no field opens, a key a frame", {"a", "b", "+", "c", "d"}, false, {}, "ab+cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedLine line(c.opens);
        for (const std::string& strokes : c.frames) line.frame(strokes);
        for (int i = 0; i < 30; ++i) line.app.update();
        EXPECT_EQ(OpenedLine::lines, c.lines);
        EXPECT_EQ(OpenedLine::game, c.game);
        EXPECT_FALSE(OpenedLine::open);
    }
}

TEST(GuiTyping, PastedLineBreaksAndTabsBecomeOneSpaceEachRun) {
    struct Case {
        const char* name;
        std::string pasted, joined;
    };
    const Case cases[] = {
        {"one line", "550e8400-e29b", "550e8400-e29b"},
        {"a line feed", "550e8400\ne29b", "550e8400 e29b"},
        {"CR LF", "550e8400\r\ne29b", "550e8400 e29b"},
        {"a run of empty lines", "550e8400\n\r\n\n\re29b", "550e8400 e29b"},
        {"breaks at both ends", "\nab\r\n", " ab "},
        {"spaces around a break stay", "a \n b", "a   b"},
        {"vertical tab, form feed, U+0085, U+2028, U+2029", "a\vb\fc\xC2\x85" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "f",
         "a b c d e f"},
        {"a tab keeps the words apart too", "a\tb\t\nc", "a b c"},
        {"bytes that are no UTF-8 stay", "\xFF\n\xFE", "\xFF \xFE"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_lines(c.pasted), c.joined);
    }
}

TEST(GuiTyping, ASingleLineFieldTakesThePlatformsClipboardOnOneLine) {
    test_xvfb::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(SDL_SetClipboardText("550e8400\r\n\r\ne29b-41d4\n-a716"), 0) << SDL_GetError();
    for (bool multi_line : {false, true}) {
        SCOPED_TRACE(multi_line ? "multi-line" : "single-line");
        Field field(false, multi_line);
        field.type(U"id: ");
        field.frames();
        field.chord(KeyCode::ControlLeft, KeyCode::KeyV);
        field.settle();
        // The multi-line field keeps the line feeds; it drops carriage returns, as typed or pasted.
        EXPECT_EQ(std::string(Field::text),
                  multi_line ? "id: 550e8400\n\ne29b-41d4\n-a716" : "id: 550e8400 e29b-41d4 -a716");
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
