/*
 * Drives the menus as a player would and checks what they do to the app's state, its window and
 * its files. The first tests need no display: they call the text, address and painting functions
 * directly, or run the GUI in a small app without a window. The Screens tests assemble the real
 * client, send it pointer, key and character events, and run its frames by hand. A widget is
 * located by walking the pointer over the window until the GUI reports the widget's id as hovered,
 * and colours are read from the last screenshot. An event takes effect only in a later frame, so
 * the helpers that send input also run the frames it needs.
 */
#include <gtest/gtest.h>

#include <SDL.h>
#include <epoxy/gl.h>
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <imgui_internal.h>

#include "main.hpp"
#include "menus/char_setup.hpp"
#include "menus/home_screen.hpp"
#include "menus/main_menu.hpp"
#include "menus/pause_menu.hpp"
#include "menus/settings.hpp"
#include "net/client.hpp"
#include "shell/app_state.hpp"
#include "shell/config.hpp"
#include "shell/theme.hpp"
#include "shell/update_check.hpp"
#include "shell/render_scale.hpp"
#include "shell/window_settings.hpp"
#include "world/orbit_camera.hpp"
#include "world/player.hpp"
#include "engine/default_plugins.hpp"
#include "../../engine/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::App;

namespace {

// Belongs in the test body, since the skip returns only from the function it stands in. The
// fixture creates its app in start() and not in SetUp, so a skipped test has opened no window.
#define REQUIRE_DISPLAY() \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test.sh starts one)"

// Counts the hover sounds sent since the previous call.
struct SoundCounter {
    // Position in the event stream up to which sounds have been counted; at 0 the first call takes
    // in whatever the app still holds.
    std::uint64_t cursor = 0;
    int hovers(App& app) {
        int n = 0;
        app.world().resource<engine::Events<UiSound>>()->read_from(cursor, [&](UiSound s) { n += s == UiSound::Hover; });
        return n;
    }
};

// The event type must be registered with the app, as the resource pointer is not checked. Systems
// see the event in the next update, so a caller runs a frame afterwards.
template <class E>
void send(App& app, E event) {
    app.world().resource<engine::Events<E>>()->send(event);
}

// A stand-in for xdg-open on PATH that writes down how it was called.
class FakeBrowser {
public:
    FakeBrowser() {
        dir_ = fs::temp_directory_path() / ("pellwick-browser-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // The script writes the number of its arguments and then one argument per line. It writes
        // to args.tmp and renames that to args, so a reader that sees args also sees it complete.
        // PATH will hold this folder alone, hence the full path to mv; printf is built into the
        // shell.
        std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (dir_ / "args.tmp").string()
                                         << "\"\n/bin/mv \"" << (dir_ / "args.tmp").string() << "\" \""
                                         << (dir_ / "args").string() << "\"\n";
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Replaces PATH instead of putting the folder in front, so that no other xdg-open can be
        // found. Programs started from here on inherit it, so the object has to exist before the
        // browser is opened.
        setenv("PATH", dir_.c_str(), 1);
    }
    ~FakeBrowser() {
        setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // The arguments of the one call, once it has happened (waits for it).
    std::optional<std::vector<std::string>> arguments() const {
        // The browser runs as a process of its own, so the file can appear some time after the
        // call that started it.
        test_support::poll_until(test_support::PATIENCE, [&] { return fs::exists(dir_ / "args"); }, 10ms);
        std::ifstream in(dir_ / "args");
        if (!in) return std::nullopt;
        std::string count;
        std::getline(in, count);
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        // The first line holds the count the script saw. An argument with a line break in it would
        // be read as two lines against a count of 1, and is reported as no result instead of a
        // wrong list.
        if (std::to_string(args.size()) != count) return std::nullopt;
        return args;
    }
    bool called() const { return fs::exists(dir_ / "args"); }

private:
    fs::path dir_;
    std::string old_path_;
};

}  // namespace

// ---- text and addresses ----

TEST(DisplayName, IsCutTo24BytesOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string typed;
        std::string kept;
    };
    const std::string a24(24, 'a');
    // The limit is in bytes and a character is kept whole or not at all. 23 letters and a two-byte
    // "é" make 25, so the "é" goes and 23 bytes remain; 20 letters and a four-byte pictograph make
    // exactly 24 and stay.
    const Case cases[] = {
        {"24 letters stay whole", a24, a24},
        {"a 25th letter goes", a24 + "b", a24},
        {"a two-byte letter that would end at byte 25", std::string(23, 'a') + "é", std::string(23, 'a')},
        {"eight three-byte characters stay", "ありがとうござい", "ありがとうござい"},
        {"a ninth goes", "ありがとうございま", "ありがとうござい"},
        {"a four-byte pictograph across the limit", std::string(22, 'a') + "🌸", std::string(22, 'a')},
        {"a pictograph that fits", std::string(20, 'a') + "🌸", std::string(20, 'a') + "🌸"},
        {"a pasted 100 bytes", std::string(97, 'x') + "ééé" "x", std::string(24, 'x')},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_name(c.typed), c.kept);
    }
}

TEST(DisplayName, IsSavedWithoutSurroundingWhiteSpace) {
    struct Case {
        std::string typed;
        std::string saved;
    };
    // White space is meant in the Unicode sense and goes from both ends, while spaces between
    // words stay. A name of nothing but spaces becomes empty.
    const Case cases[] = {
        {"  Ann  ", "Ann"},
        {"Ann Bun", "Ann Bun"},
        {"   ", ""},
        {"\t\nAnn\r\n", "Ann"},
        {"\u3000Ann\u00a0\u2003", "Ann"},  // ideographic, no-break and em spaces
        {"\u200bAnn", "\u200bAnn"},        // a zero-width space is no white space
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmed_name(c.typed), c.saved) << '"' << c.typed << '"';
}

TEST(JoinRoom, FormsTheRoomUrlFromTheTypedId) {
    struct Case {
        const char* name;
        std::string signaling_url;
        std::string typed;
        std::optional<std::string> url;
    };
    // The typed text becomes exactly one path segment. In "../admin" the dots stay and the slash
    // turns into %2F, so it cannot climb to another path; in "100%25" the percent sign itself
    // becomes %25, which gives "100%2525". Letters outside ASCII are encoded byte by byte. No
    // address results if nothing is left after trimming.
    const Case cases[] = {
        {"a UUID", "ws://127.0.0.1:3536", "7f3c0e1a-2b4d-4c6e-8f90-123456789abc",
         "ws://127.0.0.1:3536/7f3c0e1a-2b4d-4c6e-8f90-123456789abc"},
        {"surrounding spaces are dropped", "ws://h:1", "  abc  ", "ws://h:1/abc"},
        {"one trailing slash", "ws://h:1/", "abc", "ws://h:1/abc"},
        {"three trailing slashes", "ws://h:1///", "abc", "ws://h:1/abc"},
        {"an empty id is refused", "ws://h:1", "", std::nullopt},
        {"only white space is refused", "ws://h:1", " \t\u3000 ", std::nullopt},
        {"a slash stays in the segment", "ws://h:1", "../admin", "ws://h:1/..%2Fadmin"},
        {"a query cannot start", "ws://h:1", "room?x=1", "ws://h:1/room%3Fx%3D1"},
        {"a fragment cannot start", "ws://h:1", "room#top", "ws://h:1/room%23top"},
        {"a percent sign is encoded itself", "ws://h:1", "100%25", "ws://h:1/100%2525"},
        {"inner spaces", "ws://h:1", "my room", "ws://h:1/my%20room"},
        {"non-ASCII bytes", "ws://h:1", "café", "ws://h:1/caf%C3%A9"},
        {"unreserved characters pass", "ws://h:1", "A-z_0.9~", "ws://h:1/A-z_0.9~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_room_url(c.signaling_url, c.typed), c.url);
    }
}

// ---- the painted background ----

TEST(HomeBackground, ShapesFollowTimeAndTheRectangle) {
    // A 1280 × 720 display with a margin of 8 on each side, so w is 1264 and h is 704. A position
    // that ignored the rectangle's corner would be off by 8 and fail.
    const ImVec2 min(8, 8), max(1272, 712);
    const float w = max.x - min.x, h = max.y - min.y;
    auto shapes = home_background_shapes(min, max, 0.0f);
    // 8 blobs of 2 circles, 7 flowers of 8 shapes, 2 trees of 4.
    ASSERT_EQ(shapes.size(), 8u * 2 + 7u * 8 + 2u * 4);
    auto alpha = [](ImU32 c) { return (c >> IM_COL32_A_SHIFT) & 0xFF; };
    auto near = [](ImVec2 p, float x, float y) { return std::abs(p.x - x) < 1e-3f && std::abs(p.y - y) < 1e-3f; };

    // At time 0 the first blob's centre is 8 + 0.15 × 1264 = 197.6 across and 8 + 0.25 × 704 + 12
    // = 196 down.
    EXPECT_TRUE(near(shapes[0].a, min.x + 0.15f * w, min.y + 0.25f * h + 12.0f));
    EXPECT_EQ(alpha(shapes[0].color), 99u);
    // The mask leaves out the alpha byte, which varies with time and is checked by itself above.
    EXPECT_EQ(shapes[0].color & 0xFFFFFF, BLUSH & 0xFFFFFF);
    EXPECT_EQ(shapes[0].radius, 18.0f);
    EXPECT_TRUE(near(shapes[1].a, shapes[0].a.x, shapes[0].a.y));  // the highlight
    EXPECT_FLOAT_EQ(shapes[1].radius, 0.45f * 18.0f);
    EXPECT_EQ(shapes[1].color, IM_COL32(255, 255, 255, 128));
    EXPECT_NEAR(shapes[2].a.x - (min.x + 0.3f * w), 17.344f, 1e-3f);
    EXPECT_NEAR(shapes[2].a.y - (min.y + 0.6f * h), 3.210f, 1e-3f);
    EXPECT_EQ(alpha(shapes[2].color), 151u);

    // Flower 0: stem, leaf, five petals, centre.
    const float x = min.x + 0.08f * w;
    EXPECT_EQ(shapes[16].kind, PaintedShape::Kind::Line);
    EXPECT_TRUE(near(shapes[16].a, x, max.y - 10.0f));
    EXPECT_TRUE(near(shapes[16].b, x, max.y - 55.0f));
    EXPECT_TRUE(near(shapes[17].a, x, max.y - 35.0f));
    EXPECT_TRUE(near(shapes[17].b, x + 14.0f, max.y - 43.0f));
    EXPECT_TRUE(near(shapes[18].a, x + 7.0f, max.y - 65.0f));
    EXPECT_TRUE(near(shapes[23].a, x, max.y - 65.0f));
    EXPECT_EQ(shapes[23].radius, 5.5f);

    // The left tree stands upright; the right one already leans.
    const auto& trunk = shapes[72];
    EXPECT_TRUE(near(trunk.a, min.x + 60.0f, max.y - 10.0f));
    EXPECT_TRUE(near(trunk.b, min.x + 60.0f, max.y - 50.0f));
    EXPECT_NEAR(shapes[73].c.y, max.y - 80.0f, 1e-3f);
    EXPECT_NEAR(shapes[74].c.y, max.y - 103.0f, 1e-3f);
    EXPECT_NEAR(shapes[75].c.y, max.y - 122.0f, 1e-3f);
    // The topmost part of the right tree is moved sideways by 1.3 × 6 × sin(1), about 6.6 points,
    // already at time 0.
    EXPECT_NEAR(shapes[79].c.x - (max.x - 60.0f), 1.3f * 6.0f * std::sin(1.0f), 1e-3f);

    // Blobs stay partly transparent whatever the time.
    for (float t = 0.0f; t < 60.0f; t += 0.37f) {
        auto frame = home_background_shapes(min, max, t);
        // Steps by two because the odd shapes among the first 16 are the highlights.
        for (int i = 0; i < 16; i += 2) {
            EXPECT_GE(alpha(frame[std::size_t(i)].color), 45u);
            EXPECT_LE(alpha(frame[std::size_t(i)].color), 153u);
        }
    }
}

// ---- the theme and the hover sound, without a window ----

namespace {

struct ButtonsShown {
    bool shown = true;
};

// Lays out fixed targets for the pointer: "One" covers x 20 to 120 and y 20 to 50, "Two" the same
// columns from y 100 to 130, and the text field starts at y 200. The window lies at the origin
// without decoration, so these are also display coordinates.
void two_buttons(engine::Res<engine::GuiContext>, engine::Res<ButtonsShown> shown, engine::EventWriter<UiSound> sounds) {
    // Leaving before Begin means that neither the window nor its buttons exist in that frame,
    // which is how the test hides them.
    if (!shown->shown) return;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("buttons", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPos(ImVec2(20, 20));
    play_hover_sound(last_item_response(menu_button("One", ImVec2(100, 30))), sounds);
    ImGui::SetCursorPos(ImVec2(20, 100));
    play_hover_sound(last_item_response(menu_button("Two", ImVec2(100, 30))), sounds);
    ImGui::SetCursorPos(ImVec2(20, 200));
    // Static because the field edits the same string frame after frame; a local one would be empty
    // again at each call.
    static std::string text;
    text_field("##field", text, 200);
    ImGui::End();
}

// Adds the GUI without the sound plugin, so the UiSound event that the buttons write to has to be
// registered here.
void build_gui_app(App& app) {
    app.add_plugins(engine::TimePlugin{}, SettingsPlugin{});
    app.add_event<UiSound>();
    app.insert_resource(ButtonsShown{});
    app.add_systems(engine::Update, two_buttons);
}

}  // namespace

TEST(PanelTheme, IsInstalledOnTheFirstPassAndOnlyThen) {
    App app;
    app.add_plugins(engine::TimePlugin{}, SettingsPlugin{});
    EXPECT_FALSE(app.world().resource<PanelThemeApplied>()->applied);
    app.update();
    EXPECT_TRUE(app.world().resource<PanelThemeApplied>()->applied);
    ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), CREAM);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Button]), IM_COL32(230, 230, 230, 255));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBgHovered]), BLUSH);
    EXPECT_EQ(style.WindowRounding, 12.0f);
    // The default spacing stays.
    EXPECT_EQ(style.ItemSpacing.x, 8.0f);
    EXPECT_EQ(style.ItemSpacing.y, 3.0f);
    // A value that the theme does not use. If the theme were installed again on the second pass,
    // the rounding would jump back to 12.
    style.WindowRounding = 3.0f;
    app.update();
    EXPECT_EQ(style.WindowRounding, 3.0f);
}

TEST(HoverSound, PlaysOnceEachTimeThePointerComesOntoAButton) {
    App app;
    build_gui_app(app);
    SoundCounter sounds;
    // Only queues the movement; the update after it makes the GUI see the pointer there.
    auto pointer = [&](float x, float y) { send(app, engine::CursorMoved{{}, glm::vec2(x, y)}); };

    // Already over "One" when it is first drawn. A window that has just appeared can be under the
    // pointer only from its second frame on, so the sound comes within two frames.
    pointer(50, 35);
    app.update();
    app.update();
    EXPECT_EQ(sounds.hovers(app), 1);
    app.update();
    app.update();
    EXPECT_EQ(sounds.hovers(app), 0) << "resting on it";
    pointer(50, 115);  // straight onto "Two"
    app.update();
    EXPECT_EQ(sounds.hovers(app), 1);
    pointer(50, 35);  // and back
    app.update();
    EXPECT_EQ(sounds.hovers(app), 1);
    pointer(300, 150);  // empty space
    app.update();
    EXPECT_EQ(sounds.hovers(app), 0);

    // The pointer rests on "One" while the buttons are hidden and shown again: nothing, since the
    // button still counts as hovered from before.
    pointer(50, 35);
    app.update();
    EXPECT_EQ(sounds.hovers(app), 1);
    app.world().resource<ButtonsShown>()->shown = false;
    app.update();
    app.update();
    app.world().resource<ButtonsShown>()->shown = true;
    app.update();
    EXPECT_EQ(sounds.hovers(app), 0);

    // A text field plays nothing.
    pointer(60, 208);
    app.update();
    // Moves on within the field, so that both entering it and moving inside it are shown to be
    // silent.
    pointer(70, 208);
    app.update();
    EXPECT_EQ(sounds.hovers(app), 0);
}

TEST(Browser, GetsTheAddressAsItsOneArgument) {
    FakeBrowser browser;
    // Full of characters that a shell would act on. If the address went through one, it would be
    // split or the touch would run; as a single argument it arrives byte for byte.
    const std::string address = "https://x.test/a b;$(touch /tmp/pellwick-owned)'\"|&";
    open_in_browser(address);
    // Waiting for the call to be recorded comes first: the check for the marker file means
    // something only after the browser command has run.
    auto args = browser.arguments();
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, std::vector<std::string>{address});
    EXPECT_FALSE(fs::exists("/tmp/pellwick-owned"));
}

// ---- the screens, in the assembled client on a display ----

namespace {

// Holds one assembled client with its own configuration folder, and the tools to operate it:
// input, the search for widgets, waiting, and reading pixels. A test writes its configuration
// first, then calls start(); nearly everything below start() needs a running app.
class Screens : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        // The update check asks nobody outside this machine: a closed port answers at once.
        setenv(UPDATE_HOST_VARIABLE, "http://127.0.0.1:1", 1);
        root_ = fs::temp_directory_path() / ("pellwick-menus-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "pellwick");
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        // The app is destroyed first, while its configuration folder still exists. The member
        // would otherwise outlive this function and be destroyed after the folder had gone.
        app_.reset();
        fs::remove_all(root_);
    }

    void write_config(const std::string& text) { std::ofstream(root_ / "pellwick" / "config.toml") << text; }
    AppConfig saved() const { return load_config_from(root_ / "pellwick" / "config.toml"); }
    // The raw text, not the parsed values, so that a comparison notices a rewrite that changes
    // only the layout or the order of the keys.
    std::string file_text() const {
        std::ifstream in(root_ / "pellwick" / "config.toml");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    App& start(Cli cli = {}) {
        app_ = std::make_unique<App>();
        assemble_client_app(*app_, std::move(cli));
        // The first frames enter the starting state and lay out its windows; a window's final
        // place is known only after it has been shown once.
        frames(3);
        return *app_;
    }
    App& app() { return *app_; }
    void frames(int n) {
        for (int i = 0; i < n; ++i) app_->update();
    }
    AppState state() { return app_->world().resource<engine::State<AppState>>()->get(); }
    ImGuiContext* gui() { return app_->world().resource<engine::GuiContext>()->context(); }
    // Reads the current ImGui context, so it needs a started app.
    ImVec2 display() { return ImGui::GetIO().DisplaySize; }

    void point(ImVec2 p) {
        send(*app_, engine::CursorMoved{{}, glm::vec2(p.x, p.y)});
        frames(1);
    }
    // Pressed and released within one pass: the GUI acts in the next, and a state it asks for is
    // entered in the one after.
    void click(ImVec2 p) {
        // Moves there in a frame of its own, so that the widget is already hovered when the press
        // arrives.
        point(p);
        send(*app_, engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Pressed, {}});
        send(*app_, engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Released, {}});
        frames(3);
    }
    void type(std::u32string_view text) {
        for (char32_t c : text) {
            // One character in each frame, so the field's limit is applied after each of them, as
            // with real typing.
            send(*app_, engine::ReceivedCharacter{{}, c});
            frames(1);
        }
    }
    // Press and release lie in separate frames, so that a system which looks at the held keys once
    // per frame sees the key down.
    void key(engine::KeyCode k) {
        send(*app_, engine::KeyboardInput{k, engine::ButtonState::Pressed, {}});
        frames(1);
        send(*app_, engine::KeyboardInput{k, engine::ButtonState::Released, {}});
        frames(1);
    }

    // The id a widget with this label has in the window (the GUI's own hashing).
    ImGuiID id_of(const char* window, const char* label, std::optional<int> scope = std::nullopt) {
        ImGui::SetCurrentContext(gui());
        ImGuiWindow* w = ImGui::FindWindowByName(window);
        if (!w) return 0;
        ImGuiID seed = scope ? ImHashData(&*scope, sizeof(int), w->ID) : w->ID;
        return ImHashStr(label, 0, seed);
    }
    // Where the widget is along a vertical line at x: the pointer walks down the line and the GUI
    // says what it is over.
    std::optional<ImVec2> find(ImGuiID id, float x, float top = 0.0f, float bottom = -1.0f) {
        // A negative bottom stands for the lower edge of the display, which is not known as a
        // default argument.
        if (bottom < 0) bottom = display().y;
        std::optional<float> first, last;
        for (float y = top; y < bottom; y += 5.0f) {
            point(ImVec2(x, y));
            if (gui()->HoveredId == id) {
                if (!first) first = y;
                last = y;
            } else if (first) {
                break;
            }
        }
        if (!first) return std::nullopt;
        return ImVec2(x, (*first + *last) * 0.5f);
    }
    // Reports a missing widget but goes on, as ASSERT cannot be used in a function that returns a
    // value. The point (-1, -1) lies outside the display, so a click there reaches no widget.
    ImVec2 must_find(const char* window, const char* label, float x) {
        auto at = find(id_of(window, label), x);
        EXPECT_TRUE(at.has_value()) << label;
        return at.value_or(ImVec2(-1, -1));
    }

    // A window of the menus while it is shown (it is laid out in the frame after it appears).
    ImGuiWindow* menu_window(const char* title) {
        ImGui::SetCurrentContext(gui());
        ImGuiWindow* w = ImGui::FindWindowByName(std::string(title).c_str());
        // ImGui keeps its record of a window after it was last drawn, so finding it by name is not
        // enough: Active tells whether it is shown now.
        return w && w->Active ? w : nullptr;
    }
    // Such a window in the middle of the screen, at least `min_width` wide.
    void expect_centred(const ImGuiWindow* w, float min_width) {
        EXPECT_NEAR(w->Pos.x + w->Size.x * 0.5f, display().x * 0.5f, 1.0f);
        EXPECT_NEAR(w->Pos.y + w->Size.y * 0.5f, display().y * 0.5f, 1.0f);
        EXPECT_GE(w->Size.x, min_width);
    }
    // A button of such a window, found along the vertical line at `x` (in the window's middle
    // when not given).
    ImVec2 must_find_in(const char* title, const char* label, std::optional<float> x = std::nullopt) {
        frames(2);
        ImGuiWindow* w = menu_window(title);
        EXPECT_NE(w, nullptr) << title;
        if (!w) return ImVec2(-1, -1);
        ImGuiID id = ImHashStr(std::string(label).c_str(), 0, w->ID);
        auto at = find(id, x.value_or(w->Pos.x + w->Size.x * 0.5f), w->Pos.y, w->Pos.y + w->Size.y);
        EXPECT_TRUE(at.has_value()) << label;
        return at.value_or(ImVec2(-1, -1));
    }
    // "Apply" and "Cancel" lie at the left end of the settings window's last row.
    ImVec2 settings_button(const char* label) {
        frames(2);
        ImGuiWindow* w = menu_window("Settings");
        if (!w) return ImVec2(-1, -1);
        // The two buttons share a row, so the search column tells them apart: 10 points in from
        // the padding falls on "Apply", 60 on "Cancel". Only the bottom 40 points of the window
        // are searched.
        const float x = w->Pos.x + ImGui::GetStyle().WindowPadding.x + (std::string(label) == "Apply" ? 10.0f : 60.0f);
        ImGuiID id = ImHashStr(label, 0, w->ID);
        auto at = find(id, x, w->Pos.y + w->Size.y - 40.0f, w->Pos.y + w->Size.y);
        EXPECT_TRUE(at.has_value()) << label;
        return at.value_or(ImVec2(-1, -1));
    }
    // Enters the game without a connection. The state is entered in the first frame; then the
    // flower ids are supplied by hand as an empty list, a meadow with no flowers picked out, and
    // two more frames take it in.
    void enter_room() {
        app_->world().resource<engine::NextState<AppState>>()->set(AppState::InGame);
        frames(1);
        app_->world().resource<PendingFlowerState>()->ids = std::vector<std::uint32_t>{};
        frames(2);
    }
    engine::Window& window() {
        auto e = app_->world().find_storage<engine::PrimaryWindow>()->entities().front();
        return *app_->world().get<engine::Window>(e);
    }
    SDL_Window* sdl_window() {
        auto e = app_->world().find_storage<engine::PrimaryWindow>()->entities().front();
        return app_->world().resource<engine::PlatformWindows>()->get(e);
    }
    // Passes until `done` or the time is up.
    void frames_until(const std::function<bool()>& done, std::chrono::nanoseconds timeout = test_support::PATIENCE) {
        test_support::poll_until(
            timeout,
            [&] {
                if (done()) return true;
                frames(1);
                return false;
            },
            5ms);
    }
    // Passes with the window system's events taken in, until `done` or the time is up.
    void settle(const std::function<bool()>& done) {
        test_support::poll_until(
            test_support::PATIENCE,
            [&] {
                if (done()) return true;
                // The events come before the frame, so that a new size or mode reported by the
                // window system is seen by the update that follows.
                engine::pump_window_events(app_->world());
                frames(1);
                return false;
            },
            5ms);
    }

    // What the last pass drew, for a person to look at: <name>.png in the test's working folder.
    void screenshot(const std::string& name) {
        int w = int(display().x), h = int(display().y);
        std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        std::vector<std::uint8_t> rows;
        // OpenGL returns the bottom row first, while PNG and pixel() count from the top, so the
        // rows are copied in reverse order.
        for (int y = h - 1; y >= 0; --y) rows.insert(rows.end(), &pixels[std::size_t(y) * w * 4], &pixels[std::size_t(y + 1) * w * 4]);
        ASSERT_TRUE(stbi_write_png((name + ".png").c_str(), w, h, 4, rows.data(), w * 4));
        last_pixels_ = std::move(rows);
        last_width_ = w;
    }
    // Needs an earlier screenshot and a point inside it; nothing is checked. Four bytes make a
    // pixel, so (x, y) starts at byte (y × width + x) × 4, and the alpha byte is left out.
    std::array<int, 3> pixel(int x, int y) const {
        const std::uint8_t* p = &last_pixels_[(std::size_t(y) * last_width_ + x) * 4];
        return {p[0], p[1], p[2]};
    }

    fs::path root_;
    // Empty until start(), so that a test can write its configuration before the app reads it.
    std::unique_ptr<App> app_;
    std::vector<std::uint8_t> last_pixels_;
    int last_width_ = 0;
};

// A name on the command line skips character setup, so these clients open on the home screen.
Cli named(std::string name, std::optional<std::string> room = std::nullopt) {
    Cli cli;
    cli.name = std::move(name);
    cli.room = std::move(room);
    return cli;
}

}  // namespace

TEST_F(Screens, ANewPlayerChoosesANameAndAColour) {
    REQUIRE_DISPLAY();
    // With no configuration file and no name given, the app has to open on character setup.
    start();
    ASSERT_EQ(state(), AppState::CharSetup);
    const float centre = display().x * 0.5f;
    const char* window = "##char_setup";

    // Without a name the button does nothing.
    ImVec2 start_button = must_find(window, "Start Playing →", centre);
    click(start_button);
    EXPECT_EQ(state(), AppState::CharSetup);

    click(must_find(window, "##display_name", centre));
    type(U"  Ann  ");
    EXPECT_EQ(app().world().resource<CharSetupState>()->name, "  Ann  ");
    EXPECT_EQ(app().world().resource<CharSetupState>()->avatar_index, 0);
    // The colour buttons share the label "###avatar" and are told apart by their index as scope,
    // here 2. ImGui starts the hash afresh at "###", so text in front of it would not alter the
    // id.
    auto mint = find(id_of(window, "###avatar", 2), centre - 56.0f);
    ASSERT_TRUE(mint.has_value());
    click(*mint);
    EXPECT_EQ(app().world().resource<CharSetupState>()->avatar_index, 2);
    // Takes the pointer off the colour button, so that its plain fill and not its hovered look is
    // in the picture.
    point(ImVec2(centre, display().y - 40.0f));
    screenshot("menu_char_setup");
    // The chosen colour's button, filled with it; the panel around it is cream.
    EXPECT_EQ(pixel(int(mint->x) - 30, int(mint->y) + 20), (std::array<int, 3>{184, 240, 224}));
    EXPECT_EQ(pixel(20, 20), (std::array<int, 3>{255, 245, 240}));

    // The position found at the start is still good, since the layout has not moved. The trimmed
    // name goes to the configuration, the session and the file, while the screen's own state keeps
    // the spaces.
    click(start_button);
    EXPECT_EQ(state(), AppState::HomeScreen);
    EXPECT_EQ(app().world().resource<AppConfig>()->player_name, "Ann");
    EXPECT_EQ(app().world().resource<AppConfig>()->avatar_index, 2);
    EXPECT_EQ(app().world().resource<SessionName>()->name, "Ann");
    EXPECT_EQ(saved().player_name, "Ann");
    EXPECT_EQ(saved().avatar_index, 2);
    // The field still shows what was typed.
    EXPECT_EQ(app().world().resource<CharSetupState>()->name, "  Ann  ");
}

TEST_F(Screens, TheNameFieldHasTheKeyboardWhenTheScreenOpens) {
    REQUIRE_DISPLAY();
    // Not through start(), which runs three frames: the keyboard focus has to be there after the
    // first one.
    app_ = std::make_unique<App>();
    assemble_client_app(*app_, Cli{});
    frames(1);
    ASSERT_EQ(state(), AppState::CharSetup);
    EXPECT_EQ(gui()->ActiveId, id_of("##char_setup", "##display_name")) << "from the screen's first frame";
    type(U"Pip");  // no click first
    EXPECT_EQ(app().world().resource<CharSetupState>()->name, "Pip");
    EXPECT_TRUE(app().world().resource<engine::InputCapture>()->keyboard) << "the game's keys wait while the field has them";
}

TEST_F(Screens, TheNameFieldStopsAt24Bytes) {
    REQUIRE_DISPLAY();
    start();
    const float centre = display().x * 0.5f;
    click(must_find("##char_setup", "##display_name", centre));
    // 26 letters are typed and the last two, y and z, are refused at 24 bytes.
    type(U"abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(app().world().resource<CharSetupState>()->name, "abcdefghijklmnopqrstuvwx");
    // What the field shows is the same text: one more character typed after a deletion lands at
    // the end of the 23 kept letters.
    key(engine::KeyCode::Backspace);
    // After the deletion 23 bytes are left. The "é" takes two and would make 25, so it is refused
    // whole; the "!" takes one and fills the 24th.
    type(U"é");
    EXPECT_EQ(app().world().resource<CharSetupState>()->name, "abcdefghijklmnopqrstuvw");
    type(U"!");
    EXPECT_EQ(app().world().resource<CharSetupState>()->name, "abcdefghijklmnopqrstuvw!");
    // Text put there from outside is cut on the next frame.
    click(ImVec2(5, 5));  // leave the field
    app().world().resource<CharSetupState>()->name = std::string(30, 'z');
    frames(1);
    EXPECT_EQ(app().world().resource<CharSetupState>()->name, std::string(24, 'z'));
}

TEST_F(Screens, TheHomeScreenLeadsOnAndShowsAnUpdate) {
    REQUIRE_DISPLAY();
    FakeBrowser browser;
    start(named("Bun"));
    ASSERT_EQ(state(), AppState::HomeScreen);
    // The check against the closed port has failed: nothing to show.
    frames_until([&] { return !app().world().has_resource<UpdateCheckTask>(); });
    ASSERT_TRUE(std::holds_alternative<UpdateStatus::NoUpdate>(app().world().resource<UpdateStatus>()->value));
    ImGui::SetCurrentContext(gui());
    EXPECT_FALSE(ImGui::FindWindowByName("##update_notice"));
    app().world().resource<UpdateStatus>()->value = UpdateStatus::Available{"1.0.0"};
    frames(3);

    const float centre = display().x * 0.5f;
    const char* window = "##home_screen";
    ImVec2 play = must_find(window, "Play", centre);
    ImVec2 settings = must_find(window, "Settings", centre);
    ImVec2 exit = must_find(window, "Exit Game", centre);
    // Distance between the two centres: half of 42, the gaps of 3 and 10, and half of 34 make 51.
    // The tolerance of 5 matches the step in which find() walks.
    EXPECT_NEAR(settings.y - play.y, 42.0f / 2 + 3 + 10 + 34.0f / 2, 5.0f);
    EXPECT_NEAR(exit.y - settings.y, 34.0f + 3 + 8, 5.0f);
    point(play);
    screenshot("menu_home");
    EXPECT_EQ(pixel(int(centre) - 70, int(play.y) - 15), (std::array<int, 3>{255, 179, 198}));  // "Play" is blush
    EXPECT_EQ(pixel(4, int(display().y * 0.5f)), (std::array<int, 3>{255, 245, 240}));  // the cream around it

    // The notice: "Download" opens the build on the update host.
    ImGuiWindow* notice = ImGui::FindWindowByName("##update_notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->Active);
    EXPECT_NEAR(notice->Pos.x + notice->Size.x, display().x - 12.0f, 1.0f);
    EXPECT_NEAR(notice->Pos.y, 12.0f, 1.0f);
    auto download = find(id_of("##update_notice", "Download"), notice->Pos.x + 20.0f, notice->Pos.y,
                         notice->Pos.y + notice->Size.y);
    ASSERT_TRUE(download.has_value());
    click(*download);
    auto args = browser.arguments();
    ASSERT_TRUE(args.has_value());
    // The address starts with the host that SetUp put into the environment, which shows that the
    // download follows the same setting as the check.
    EXPECT_EQ(*args, std::vector<std::string>{"http://127.0.0.1:1/windows/pellwick-latest.exe"});

    // The corners.
    ImGuiWindow* version = ImGui::FindWindowByName("##version_corner");
    ImGuiWindow* credit = ImGui::FindWindowByName("##credit_corner");
    ASSERT_TRUE(version && credit);
    EXPECT_NEAR(version->Pos.x + version->Size.x, display().x - 8.0f, 1.0f);
    EXPECT_NEAR(version->Pos.y + version->Size.y, display().y - 8.0f, 1.0f);
    EXPECT_NEAR(credit->Pos.x, 8.0f, 1.0f);
    EXPECT_NEAR(credit->Pos.y + credit->Size.y, display().y - 8.0f, 1.0f);
    // Over the credit the pointer becomes a hand.
    point(ImVec2(credit->Pos.x + credit->Size.x * 0.5f, credit->Pos.y + credit->Size.y * 0.5f));
    frames(1);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
    EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor());

    // "Settings" asks for the settings panel; "Play" goes on to the join-room screen.
    std::uint64_t cursor = app().world().resource<engine::Events<OpenSettingsEvent>>()->next_id();
    click(settings);
    int requests = 0;
    app().world().resource<engine::Events<OpenSettingsEvent>>()->read_from(cursor, [&](const auto&) { ++requests; });
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(app().world().resource<SettingsState>()->open);
    // Without closing the panel the click on "Play" could land on it instead of on the menu
    // behind.
    key(engine::KeyCode::Escape);  // the panel lies over the menu
    click(play);
    EXPECT_EQ(state(), AppState::ConnectScreen);
}

// The painting moves on at its own rate; the passes in between draw nothing.
TEST_F(Screens, TheHomePaintingIsDrawnAtItsOwnRate) {
    REQUIRE_DISPLAY();
    start(named("Bun"));
    ASSERT_EQ(state(), AppState::HomeScreen);
    // Lets the app's clock advance by a sixtieth of a second per frame, however fast the frames
    // really run. The 120 passes below are then two seconds of painting, so the count does not
    // depend on the machine.
    app().insert_resource(engine::TimeUpdateStrategy::manual(std::chrono::nanoseconds(1'000'000'000 / 60)));
    frames(2);
    int drawn = 0;
    for (int i = 0; i < 120; ++i) {
        frames(1);
        drawn += !app().world().resource<engine::WindowFrame>()->unchanged;
    }
    // The tolerance of 1 allows for where in a drawing interval the count begins, and for the
    // sixtieth being cut to whole nanoseconds.
    EXPECT_NEAR(drawn, 2 * HOME_PAINTING_FRAMES_PER_SECOND, 1);
}

TEST_F(Screens, TheCreditOpensTheModelsPage) {
    REQUIRE_DISPLAY();
    FakeBrowser browser;
    start(named("Bun"));
    ImGui::SetCurrentContext(gui());
    ImGuiWindow* credit = ImGui::FindWindowByName("##credit_corner");
    ASSERT_NE(credit, nullptr);
    click(ImVec2(credit->Pos.x + 10.0f, credit->Pos.y + credit->Size.y * 0.5f));
    auto args = browser.arguments();
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, std::vector<std::string>{AVATAR_MODEL_PAGE});
}

TEST_F(Screens, JoiningARoomFormsItsUrlAndWaits) {
    REQUIRE_DISPLAY();
    // Nothing listens on the signalling port: the connection fails by itself after a while.
    Cli cli = named("Bun", "  abc/1  ");
    cli.signaling_url = "ws://127.0.0.1:1/";
    start(cli);
    const float centre = display().x * 0.5f;
    click(must_find("##home_screen", "Play", centre));
    ASSERT_EQ(state(), AppState::ConnectScreen);
    EXPECT_EQ(app().world().resource<MainMenuState>()->room_id, "  abc/1  ");
    // Planted as if an earlier attempt had failed: the screen has to show it, and the click on
    // "Connect" has to clear it.
    app().world().resource<net::ConnectionError>()->message = "Connection failed";
    frames(2);

    const char* window = "##join_room";
    ImVec2 field = must_find(window, "##room_id", centre);
    ImVec2 connect = must_find(window, "Connect", centre);
    EXPECT_GT(must_find(window, "Back", centre).y, connect.y);
    point(ImVec2(centre, display().y - 20.0f));
    screenshot("menu_join_room");
    // The error line lies between the field and the buttons, in red.
    int red = 0;
    // Looks at the strip between the two widgets, 12 points below the field's centre and 9 above
    // the button's, so that the edges of neither are counted.
    for (int y = int(field.y) + 12; y < int(connect.y) - 9; ++y)
        for (int x = int(centre) - 80; x < int(centre) + 80; ++x) {
            auto [r, g, b] = pixel(x, y);
            // Loose limits on the channels, since the smoothed edges of letters blend with the
            // cream behind them. More than 20 such pixels are taken as a line of text.
            red += r > 180 && g < 130 && b < 130;
        }
    EXPECT_GT(red, 20);

    // Enter in the field connects nothing.
    click(field);
    key(engine::KeyCode::Enter);
    EXPECT_EQ(state(), AppState::ConnectScreen);

    click(connect);
    EXPECT_EQ(state(), AppState::Connecting);
    EXPECT_EQ(app().world().resource<net::ConnectTarget>()->url, "ws://127.0.0.1:1/abc%2F1");
    EXPECT_FALSE(app().world().resource<net::ConnectionError>()->message.has_value());
    EXPECT_EQ(app().world().resource<MainMenuState>()->room_id, "  abc/1  ");
    screenshot("menu_connecting");
    // "Connecting…" in the middle, nothing else.
    int ink = 0, elsewhere = 0;
    // Samples every second pixel both ways. Whatever is not exactly the cream background counts as
    // drawn, and it has to lie in a box of 160 × 30 around the middle.
    for (int y = 0; y < int(display().y); y += 2)
        for (int x = 0; x < int(display().x); x += 2) {
            bool text = pixel(x, y) != std::array<int, 3>{255, 245, 240};
            bool middle = std::abs(x - centre) < 80 && std::abs(y - display().y * 0.5f) < 15;
            (middle ? ink : elsewhere) += text;
        }
    EXPECT_GT(ink, 20);
    EXPECT_EQ(elsewhere, 0);

    // Back on the join-room screen with the reason, the field still holding the id tried; "Back"
    // leads home.
    frames_until([&] { return state() == AppState::ConnectScreen; }, net::CONNECTION_TIMEOUT + test_support::PATIENCE);
    ASSERT_EQ(state(), AppState::ConnectScreen);
    EXPECT_TRUE(app().world().resource<net::ConnectionError>()->message.has_value());
    EXPECT_EQ(app().world().resource<MainMenuState>()->room_id, "  abc/1  ");
    frames(2);
    click(must_find(window, "Back", centre));
    EXPECT_EQ(state(), AppState::HomeScreen);
}

TEST_F(Screens, AnEmptyRoomIdIsRefused) {
    REQUIRE_DISPLAY();
    // The empty name is still a name given, so the app opens on the home screen; the room holds
    // nothing but white space and trims to nothing.
    start(named("", " \t "));
    const float centre = display().x * 0.5f;
    click(must_find("##home_screen", "Play", centre));
    ASSERT_EQ(state(), AppState::ConnectScreen);
    click(must_find("##join_room", "Connect", centre));
    EXPECT_EQ(state(), AppState::ConnectScreen);
    EXPECT_EQ(app().world().resource<net::ConnectionError>()->message, "Room ID cannot be empty");
    EXPECT_FALSE(app().world().resource<net::ConnectTarget>()->url.has_value());
    // "Exit Game" ends the application with success.
    std::uint64_t cursor = app().world().resource<engine::Events<engine::AppExit>>()->next_id();
    click(must_find("##join_room", "Exit Game", centre));
    std::vector<engine::AppExit> exits;
    app().world().resource<engine::Events<engine::AppExit>>()->read_from(cursor, [&](engine::AppExit e) { exits.push_back(e); });
    // Comparing the whole list also shows that one click sends exactly one exit.
    EXPECT_EQ(exits, std::vector<engine::AppExit>{engine::AppExit::success()});
}

// ---- the settings panel and the pause menu, in the assembled client on a display ----

TEST_F(Screens, AppliedSettingsReachTheFileAtTheNextExitOnly) {
    REQUIRE_DISPLAY();
    write_config("player_name = \"Bun\"\nquality = \"Medium\"\nvolume = 1.0\nmouse_sensitivity = 0.003\n"
                 "[window]\nwidth = 1024\nheight = 700\nmode = \"Windowed\"\n");
    start();
    // Kept to show later that "Apply" changes the running app and leaves the file as it was, byte
    // for byte.
    const std::string before = file_text();
    key(engine::KeyCode::F11);
    ASSERT_TRUE(app().world().resource<SettingsState>()->open);
    frames(2);
    ImGuiWindow* panel = menu_window("Settings");
    ASSERT_NE(panel, nullptr);
    expect_centred(panel, 360.0f);
    point(ImVec2(display().x * 0.5f, display().y - 30.0f));
    screenshot("menu_settings_home");

    // "Low" by a click; the sliders' values as a drag would leave them.
    const float left = panel->Pos.x + ImGui::GetStyle().WindowPadding.x + 6.0f;
    // The column lies just inside the window's padding, over the round mark at the left end of the
    // "Low" choice.
    click(must_find_in("Settings", "Low", left));
    // A reference to the panel's own values, not to the configuration: what is written here has no
    // effect until "Apply" is clicked.
    SettingsState& copy = *app().world().resource<SettingsState>();
    EXPECT_EQ(copy.quality, QualityPreset::Low);
    copy.volume = 0.4f;
    copy.mouse_sensitivity = 0.008f;
    // Copied before "Apply", while the index still refers to what the panel is about to put in
    // place.
    const ResolutionOption chosen = app().world().resource<AvailableResolutions>()->options.at(copy.resolution_index);
    click(settings_button("Apply"));
    EXPECT_FALSE(app().world().resource<SettingsState>()->open);
    EXPECT_EQ(*app().world().resource<QualityPreset>(), QualityPreset::Low);
    EXPECT_EQ(app().world().resource<engine::GlobalVolume>()->volume, 0.4f);
    // The window takes the chosen size at once.
    int w = 0, h = 0;
    // The window system carries out the resize in its own time, so its events are taken in until
    // both sides match.
    settle([&] {
        SDL_GetWindowSize(sdl_window(), &w, &h);
        return std::uint32_t(w) == chosen.width && std::uint32_t(h) == chosen.height;
    });
    EXPECT_EQ(glm::ivec2(w, h), glm::ivec2(int(chosen.width), int(chosen.height)));
    EXPECT_EQ(file_text(), before) << "nothing is written before the exit";

    app().world().resource<engine::Events<engine::AppExit>>()->send(engine::AppExit::success());
    frames(1);
    const AppConfig stored = saved();
    EXPECT_EQ(stored.quality, QualityPreset::Low);
    EXPECT_EQ(stored.volume, 0.4f);
    EXPECT_EQ(stored.mouse_sensitivity, 0.008f);
    EXPECT_EQ(stored.window.mode, AppWindowMode::Windowed);
    EXPECT_EQ(stored.window.width, float(chosen.width));
    EXPECT_EQ(stored.window.height, float(chosen.height));
    EXPECT_EQ(stored.player_name, "Bun");
}

TEST_F(Screens, FullscreenBackToWindowedRestoresTheConfiguredSize) {
    REQUIRE_DISPLAY();
    write_config("player_name = \"Bun\"\nquality = \"Low\"\n[window]\nwidth = 1024\nheight = 700\nmode = \"Windowed\"\n");
    start();
    // F11 opens the panel, the mode is then set in the panel's values, and "Apply" puts it into
    // force. Setting it before the panel is open could be undone if opening it loads the current
    // settings.
    auto apply_mode = [&](AppWindowMode mode) {
        key(engine::KeyCode::F11);
        app().world().resource<SettingsState>()->window_mode = mode;
        click(settings_button("Apply"));
        ASSERT_FALSE(app().world().resource<SettingsState>()->open);
    };
    apply_mode(AppWindowMode::Fullscreen);
    settle([&] { return (SDL_GetWindowFlags(sdl_window()) & SDL_WINDOW_FULLSCREEN) != 0; });
    EXPECT_TRUE(SDL_GetWindowFlags(sdl_window()) & SDL_WINDOW_FULLSCREEN);
    EXPECT_TRUE(app().world().resource<RenderScaleTarget>()->image.has_value()) << "the 3D view goes through the image";
    const AppConfig& config = *app().world().resource<AppConfig>();
    // Read from the running configuration after the first apply, not taken from the 1024 × 700
    // written above, so the comparison holds for whatever size that apply stored.
    const glm::ivec2 configured(int(config.window.width), int(config.window.height));

    apply_mode(AppWindowMode::Windowed);
    int w = 0, h = 0;
    settle([&] {
        SDL_GetWindowSize(sdl_window(), &w, &h);
        // Mode and size can arrive in separate events, so the wait goes on until both are right;
        // fullscreen may end while the window still has the monitor's size.
        return !(SDL_GetWindowFlags(sdl_window()) & SDL_WINDOW_FULLSCREEN) && glm::ivec2(w, h) == configured;
    });
    EXPECT_FALSE(SDL_GetWindowFlags(sdl_window()) & SDL_WINDOW_FULLSCREEN);
    EXPECT_EQ(glm::ivec2(w, h), configured);
    EXPECT_EQ(window().resolution.width(), float(configured.x));
    EXPECT_FALSE(app().world().resource<RenderScaleTarget>()->image.has_value());
}

namespace {

// A client whose config.toml holds values that would break the game where they are applied starts,
// enters the meadow and turns its camera at the sane sensitivity, and leaves the file alone.
class HandEditedConfig : public Screens {
protected:
    // The table goes to the end of the text and the sensitivity before it, since TOML would count
    // a later key as part of [window]. An ASSERT in here leaves only this function, which is why
    // the tests have nothing after the call.
    void start_and_play(const std::string& window_table, const std::string& sensitivity, const std::string& shot) {
        write_config("player_name = \"Bun\"\nquality = \"Low\"\nmouse_sensitivity = " + sensitivity + "\n[window]\n" +
                     window_table);
        start();
        const std::string before = file_text();
        ASSERT_EQ(state(), AppState::HomeScreen);
        std::uint32_t widest = 0;
        // The widest mode offered is the bound for both the image and the window: a width of 1e12
        // has to come down to at most this.
        for (const auto& m : app().world().resource<AvailableResolutions>()->options) widest = std::max(widest, m.width);
        ASSERT_NE(app().world().resource<engine::GpuLimits>(), nullptr);
        EXPECT_GE(app().world().resource<engine::GpuLimits>()->max_render_target_size, 4096u);
        const RenderScaleTarget& target = *app().world().resource<RenderScaleTarget>();
        // The image exists only when the 3D view is drawn at a resolution of its own, as in
        // fullscreen. Its width is limited, while the usable height of 720 is kept as written.
        if (target.image) {
            EXPECT_LE(target.width, widest);
            EXPECT_EQ(target.height, 720u);
        }
        settle([&] { return window().resolution.width() <= float(widest); });
        EXPECT_LE(window().resolution.width(), float(widest));

        enter_room();
        ASSERT_EQ(state(), AppState::InGame);
        const float yaw = app().world().resource<CameraOrbit>()->yaw;
        // The camera turns while the right button is held, so press, movement and release go into
        // separate frames in that order.
        send(app(), engine::MouseButtonInput{engine::MouseButton::Right, engine::ButtonState::Pressed, {}});
        frames(1);
        send(app(), engine::MouseMotion{glm::vec2(100.0f, 0.0f)});
        frames(1);
        send(app(), engine::MouseButtonInput{engine::MouseButton::Right, engine::ButtonState::Released, {}});
        frames(2);
        // A movement of 100 to the right lowers the yaw by 100 times the default sensitivity. A
        // NaN from the file would make this comparison fail, since NaN is near to nothing.
        EXPECT_NEAR(app().world().resource<CameraOrbit>()->yaw, yaw - 100.0f * DEFAULT_MOUSE_SENSITIVITY, 1e-4f);
        auto cameras = app().world().find_storage<engine::Camera3d>()->entities();
        ASSERT_EQ(cameras.size(), 1u);
        const glm::vec3 eye = app().world().get<engine::Transform>(cameras[0])->translation;
        // A yaw that is not a number would spread into the camera's position, and nothing could be
        // drawn from there.
        EXPECT_TRUE(std::isfinite(eye.x) && std::isfinite(eye.y) && std::isfinite(eye.z));
        // The meadow is drawn: the lower half of the window is not the clear colour.
        screenshot(shot);
        // The picture's height is not stored, so it is worked out from the byte count: four bytes
        // per pixel, divided by the width.
        const int shot_w = last_width_, shot_h = int(last_pixels_.size() / 4 / std::size_t(shot_w));
        int cream = 0;
        for (int y = shot_h / 2; y < shot_h; y += 8)
            for (int x = 0; x < shot_w; x += 8) cream += pixel(x, y) == std::array<int, 3>{255, 245, 240};
        // One pixel in 8 is sampled both ways over the lower half. At 1280 × 720 that is 160 × 45
        // = 7200 samples, of which fewer than 720 may be cream.
        EXPECT_LT(cream, (shot_w / 8) * (shot_h / 16) / 10);
        EXPECT_EQ(file_text(), before) << "the file is not rewritten before the player applies or exits";
    }
};

}  // namespace

TEST_F(HandEditedConfig, AWidthOf1e12InFullscreenStartsAndPlays) {
    REQUIRE_DISPLAY();
    // 1e12 is a valid TOML number but far beyond a 32-bit length. In fullscreen it would become
    // the width of the image the 3D view is drawn into.
    start_and_play("width = 1e12\nheight = 720.0\nmode = \"Fullscreen\"\n", "0.003", "menu_sane_fullscreen");
}

TEST_F(HandEditedConfig, AWidthOf1e12InAWindowStartsAndPlays) {
    REQUIRE_DISPLAY();
    // The same width in a window: here it is the window itself that has to come down to a width
    // the display offers.
    start_and_play("width = 1e12\nheight = 720.0\nmode = \"Windowed\"\n", "0.003", "menu_sane_windowed");
}

TEST_F(HandEditedConfig, AMouseSensitivityOfNanStartsAndPlays) {
    REQUIRE_DISPLAY();
    // "nan" is a valid float in TOML, so the file loads and the value has to be replaced
    // afterwards.
    start_and_play("width = 1024.0\nheight = 700.0\nmode = \"Windowed\"\n", "nan", "menu_sane_nan");
}

TEST_F(Screens, ThePauseMenuAndTheSettingsOverTheMeadow) {
    REQUIRE_DISPLAY();
    write_config("player_name = \"Bun\"\nquality = \"Low\"\n[window]\nwidth = 1024\nheight = 640\nmode = \"Windowed\"\n");
    start();
    enter_room();
    key(engine::KeyCode::Escape);
    ASSERT_TRUE(app().world().resource<PauseMenuOpen>()->open);
    frames(2);
    ImGuiWindow* menu = menu_window("Paused");
    ASSERT_NE(menu, nullptr);
    expect_centred(menu, 220.0f);
    // The four buttons one below the other, 32 high with 6 points between them (and the GUI's 3).
    const ImVec2 resume = must_find_in("Paused", "▶  Resume");
    // From one button's centre to the next: 32 + 6 + 3 = 41 points. The pointer is put 41, 82 and
    // 123 below "Resume", and the GUI's hovered id tells which button is there.
    const float step = 32.0f + 6.0f + 3.0f;
    const char* below[] = {"⚙  Settings", "🚪  Leave Room", "✕  Exit Game"};
    for (int i = 0; i < 3; ++i) {
        point(ImVec2(resume.x, resume.y + step * float(i + 1)));
        EXPECT_EQ(gui()->HoveredId, ImHashStr(std::string(below[i]).c_str(), 0, menu->ID)) << below[i];
    }
    const ImVec2 settings(resume.x, resume.y + step);
    point(resume);
    screenshot("menu_pause_meadow");
    // The hovered button is outlined; the others are plain grey with brown text.
    click(settings);
    EXPECT_FALSE(app().world().resource<PauseMenuOpen>()->open);
    EXPECT_TRUE(app().world().resource<SettingsState>()->open);
    frames(2);
    point(ImVec2(display().x * 0.5f, display().y - 30.0f));
    screenshot("menu_settings_meadow");
    // Escape closes the panel and leaves the game without the menu.
    key(engine::KeyCode::Escape);
    EXPECT_FALSE(app().world().resource<SettingsState>()->open);
    EXPECT_FALSE(app().world().resource<PauseMenuOpen>()->open);
    key(engine::KeyCode::Escape);
    frames(2);
    // The menu reopens centred with the same layout, so the place of "Resume" found earlier still
    // serves: two steps, 82 points, below it.
    click(ImVec2(resume.x, resume.y + 2.0f * step));  // "🚪  Leave Room"
    EXPECT_EQ(state(), AppState::HomeScreen);
    EXPECT_FALSE(app().world().resource<PauseMenuOpen>()->open);
}
