#include <gtest/gtest.h>

#include <SDL.h>
#include <epoxy/gl.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "engine/audio.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/render/camera.hpp"
#include "engine/window.hpp"
#include "wait.hpp"
#include "xvfb.hpp"

using namespace engine;

namespace {

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

#define REQUIRE_DISPLAY() \
    if (!has_display()) GTEST_SKIP() << "no display (scripts/test.sh starts one)"

Window test_window() {
    Window w;
    w.title = "Test ✓ window";
    w.resolution = WindowResolution(900, 700);
    w.resize_constraints.min_width = 800;
    w.resize_constraints.min_height = 600;
    return w;
}

Entity primary(App& app) { return app.world().find_storage<PrimaryWindow>()->entities().front(); }

SDL_Window* sdl_window(App& app) { return app.world().resource<PlatformWindows>()->get(primary(app)); }

// Passes until the platform reports the size asked for (it arrives as an event).
glm::ivec2 settled_size(App& app, glm::ivec2 wanted) {
    glm::ivec2 size{0};
    test_support::poll_until(
        test_support::PATIENCE,
        [&] {
            pump_window_events(app.world());
            app.update();
            SDL_GetWindowSize(sdl_window(app), &size.x, &size.y);
            return size == wanted;
        },
        std::chrono::milliseconds(10));
    return size;
}

using test_xvfb::PrivateDisplay;

}  // namespace

// tests/engine/x11_pointer.cpp
std::pair<int, int> x11_pointer();
void x11_move_pointer_to(int x, int y);
void x11_move_pointer_by(int dx, int dy);

TEST(WindowIcon, NeedsExactlyFourBytesPerPixel) {
    EXPECT_TRUE(std::holds_alternative<WindowIcon>(WindowIcon::from_rgba(std::vector<std::uint8_t>(2 * 3 * 4), 2, 3)));
    EXPECT_TRUE(std::holds_alternative<std::string>(WindowIcon::from_rgba(std::vector<std::uint8_t>(2 * 3 * 3), 2, 3)));
    EXPECT_TRUE(std::holds_alternative<std::string>(WindowIcon::from_rgba({}, 1, 1)));
}

TEST(WindowResolution, LogicalSizeTimesScaleIsTruncatedAndSaturated) {
    WindowResolution r;
    r.set_scale_factor_override(1.5f);
    r.set(1280, 720);
    EXPECT_EQ(r.physical_width(), 1920u);
    EXPECT_EQ(r.physical_height(), 1080u);
    r.set(800.9f, -3);
    EXPECT_EQ(r.physical_width(), 1201u);
    EXPECT_EQ(r.physical_height(), 0u);
    r.set(5e9f, 1);
    EXPECT_EQ(r.physical_width(), 4294967295u);
}

TEST(Window, OpensWithItsSettingsAndFollowsTheComponent) {
    REQUIRE_DISPLAY();
    App app;
    WindowPlugin plugin;
    plugin.primary_window = test_window();
    app.add_plugins(TimePlugin{}, plugin);
    app.update();

    SDL_Window* sdl = sdl_window(app);
    ASSERT_NE(sdl, nullptr);
    EXPECT_STREQ(SDL_GetWindowTitle(sdl), "Test ✓ window");
    ASSERT_NE(app.world().resource<GlContext>(), nullptr);
    const auto* target = app.world().resource<RenderTargetSize>();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->physical_width, 900u);
    EXPECT_EQ(target->physical_height, 700u);
    EXPECT_NE(reinterpret_cast<const char*>(glGetString(GL_VERSION)), nullptr);

    // A resize through the component, then one below the minimum size.
    app.world().get_mut<Window>(primary(app))->resolution.set(1000, 650);
    EXPECT_EQ(settled_size(app, {1000, 650}), glm::ivec2(1000, 650));
    EXPECT_FLOAT_EQ(app.world().get<Window>(primary(app))->resolution.width(), 1000.0f);
    app.world().get_mut<Window>(primary(app))->resolution.set(0, 0);
    EXPECT_EQ(settled_size(app, {800, 600}), glm::ivec2(800, 600));

    app.world().get_mut<Window>(primary(app))->title = "Renamed";
    app.update();
    EXPECT_STREQ(SDL_GetWindowTitle(sdl), "Renamed");
}

TEST(Window, WithoutADisplayTheAppEndsWithAnErrorInsteadOfDrawingNowhere) {
    // A display that does not exist, and no other kind: SDL would fall back to drawing off screen.
    // The environment is put back afterwards for the tests that share this process.
    struct Restore {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        explicit Restore(std::initializer_list<const char*> names) {
            for (const char* name : names) {
                const char* value = std::getenv(name);
                saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            }
        }
        ~Restore() {
            for (const auto& [name, value] : saved) {
                if (value) setenv(name.c_str(), value->c_str(), 1);
                else unsetenv(name.c_str());
            }
        }
    } restore{"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    setenv("DISPLAY", ":65000", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    App app;
    WindowPlugin plugin;
    plugin.primary_window = test_window();
    app.add_plugins(LogPlugin{}, TimePlugin{}, plugin);
    testing::internal::CaptureStderr();
    app.update();
    const std::string said = testing::internal::GetCapturedStderr();
    const auto exit = app.should_exit();
    ASSERT_TRUE(exit.has_value()) << "the app went on without a window";
    EXPECT_FALSE(exit->is_success());
    EXPECT_NE(said.find("no display could be reached"), std::string::npos) << said;
    EXPECT_EQ(app.world().resource<PlatformWindows>()->get(primary(app)), nullptr);
}

TEST(Window, ClosingTheLastWindowEndsTheAppAfterAPassWithTheWindowStillOpen) {
    REQUIRE_DISPLAY();
    App app;
    WindowPlugin plugin;
    plugin.primary_window = test_window();
    app.add_plugins(TimePlugin{}, plugin);
    struct Seen {
        int exits = 0;
        bool window_was_open = false;
    };
    app.init_resource<Seen>();
    app.add_systems(Update, [](EventReader<AppExit> exits, Query<Entity, With<PrimaryWindow>> windows,
                               Res<PlatformWindows> platform, ResMut<Seen> seen) {
        for (std::size_t i = 0, n = exits.read().size(); i < n; ++i) {
            seen->exits += 1;
            auto w = windows.single();
            seen->window_was_open = w && platform->get(*w) != nullptr;
        }
    });
    app.update();

    // The close box, as the window system reports it.
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = SDL_GetWindowID(sdl_window(app));
    SDL_PushEvent(&close);
    AppExit result = app.run();

    EXPECT_TRUE(result.is_success());
    EXPECT_EQ(app.world().resource<Seen>()->exits, 1);
    EXPECT_TRUE(app.world().resource<Seen>()->window_was_open);
}

TEST(Window, ALockedCursorComesBackWhereTheLockBegan) {
    REQUIRE_DISPLAY();
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    App app;
    WindowPlugin plugin;
    plugin.primary_window = test_window();
    plugin.primary_window->position = glm::ivec2(100, 80);
    app.add_plugins(TimePlugin{}, plugin);
    app.update();
    SDL_RaiseWindow(sdl_window(app));
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pump_window_events(app.world());
            app.update();
        }
    };
    // Until the window has the focus (with no window manager, the platform gives it itself).
    ASSERT_TRUE(test_support::poll_until(test_support::PATIENCE, [&] {
        frames(1);
        return app.world().get<Window>(primary(app))->focused;
    })) << "the window never had the focus";
    const std::pair origin(400, 300);  // inside the window
    x11_move_pointer_to(origin.first, origin.second);
    frames(1);
    ASSERT_EQ(x11_pointer(), origin);

    app.world().get_mut<Window>(primary(app))->cursor = CursorOptions{false, CursorGrabMode::Locked};
    frames(3);
    // A drag far to the right and down: only motion is reported, the pointer stays hidden.
    auto& motion = *app.world().resource<Events<MouseMotion>>();
    std::uint64_t seen = 0;
    motion.read_from(seen, [](const MouseMotion&) {});
    glm::vec2 moved(0.0f);
    for (int i = 0; i < 20; ++i) {
        x11_move_pointer_by(40, 25);
        frames(1);
        motion.read_from(seen, [&](const MouseMotion& m) { moved += m.delta; });
    }
    // The motion of a busy machine's server may come in a few frames late.
    test_support::poll_until(test_support::PATIENCE, [&] {
        frames(1);
        motion.read_from(seen, [&](const MouseMotion& m) { moved += m.delta; });
        return moved.x > 400.0f && moved.y > 250.0f;
    });
    EXPECT_GT(moved.x, 400.0f);
    EXPECT_GT(moved.y, 250.0f);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

    app.world().get_mut<Window>(primary(app))->cursor = CursorOptions{};
    frames(5);
    test_support::poll_until(test_support::PATIENCE, [&] {
        frames(1);
        return x11_pointer() == origin;
    });
    EXPECT_EQ(x11_pointer(), origin) << "the pointer reappears where the drag began";
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_FALSE(SDL_GetRelativeMouseMode());
}

// The window system's word on the window, as SDL reports it (a synthetic event each), left in
// SDL's queue for the next pass...
void queue_report(App& app, Uint8 what) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = what;
    event.window.windowID = SDL_GetWindowID(sdl_window(app));
    SDL_PushEvent(&event);
}

// ...or taken in at once.
void report(App& app, Uint8 what) {
    queue_report(app, what);
    pump_window_events(app.world());
}

// An app whose window has settled on a display of its own, focused (with no window manager, the
// platform gives a new window the focus itself): no event of the real window system is still on
// its way to disturb the synthetic ones.
struct SettledWindow {
    PrivateDisplay display;
    App app;
    SettledWindow() {
        if (!display.ready()) return;
        WindowPlugin plugin;
        plugin.primary_window = test_window();
        app.add_plugins(TimePlugin{}, plugin);
        app.update();
        test_support::poll_until(
            test_support::PATIENCE,
            [&] {
                pump_window_events(app.world());
                return window().focused;
            },
            std::chrono::milliseconds(10));
        pump_window_events(app.world());
    }
    Window& window() { return *app.world().get_mut<Window>(primary(app)); }
    WindowFrame& frame() { return *app.world().resource<WindowFrame>(); }
};

TEST(Window, KnowsWhatThePlayerCanSeeOfIt) {
    REQUIRE_DISPLAY();
    SettledWindow w;
    ASSERT_TRUE(w.display.ready());
    ASSERT_TRUE(w.window().focused);
    EXPECT_EQ(window_presence(w.window()), WindowPresence::Focused);
    struct Case {
        Uint8 event;
        WindowPresence presence;
        bool picture_lost;  // the window shows again what it showed: it must be drawn anew
    };
    const Case cases[] = {
        {SDL_WINDOWEVENT_FOCUS_LOST, WindowPresence::Unfocused, false},
        {SDL_WINDOWEVENT_MINIMIZED, WindowPresence::OutOfSight, false},
        {SDL_WINDOWEVENT_HIDDEN, WindowPresence::OutOfSight, false},
        {SDL_WINDOWEVENT_SHOWN, WindowPresence::OutOfSight, true},  // still minimized
        {SDL_WINDOWEVENT_RESTORED, WindowPresence::Unfocused, true},
        {SDL_WINDOWEVENT_FOCUS_GAINED, WindowPresence::Focused, false},
        {SDL_WINDOWEVENT_HIDDEN, WindowPresence::OutOfSight, false},
        {SDL_WINDOWEVENT_SHOWN, WindowPresence::Focused, true},
        {SDL_WINDOWEVENT_MINIMIZED, WindowPresence::OutOfSight, false},
        {SDL_WINDOWEVENT_MAXIMIZED, WindowPresence::Focused, true},
        {SDL_WINDOWEVENT_EXPOSED, WindowPresence::Focused, true},
    };
    for (const Case& c : cases) {
        w.frame().redraw = false;
        report(w.app, c.event);
        EXPECT_EQ(window_presence(w.window()), c.presence) << "event " << int(c.event);
        if (c.picture_lost) {
            EXPECT_TRUE(w.frame().redraw) << "event " << int(c.event);
        }
    }
}

// The runner's pacing, stepped by hand: passes at given times, as the runner would start them.
TEST(Window, DrawsAsOftenAsThePlayerCanSeeIt) {
    REQUIRE_DISPLAY();
    SettledWindow w;
    ASSERT_TRUE(w.display.ready());
    World& world = w.app.world();
    struct Passes {
        int run = 0;
    };
    w.app.init_resource<Passes>();
    w.app.add_systems(Update, [](ResMut<Passes> passes) { ++passes->run; });
    FramePacer pacer;
    using std::chrono::milliseconds;
    using Clock = FramePacer::Clock;
    // The process's processor time as the pacer is told it: each frame drawn costs `frame_cost`.
    std::chrono::nanoseconds processor{0}, frame_cost{0};
    // Whether the pass at this time drew a frame and showed it.
    auto drawn = [&](Clock::time_point at) {
        const std::uint64_t shown = world.resource<GlContext>()->presented;
        pump_window_events(world);
        pacer.begin_pass(world, at, processor);
        w.app.update();
        present_windows(world);
        const bool drew = world.resource<GlContext>()->presented > shown;
        if (drew) processor += frame_cost;
        return drew;
    };
    // Passes for this long from `from`, each one period after the last; the frames they drew.
    auto frames = [&](Clock::time_point from, milliseconds span) {
        int n = 0;
        for (auto at = from; at < from + span; at += FramePacer::pass_period(world)) n += drawn(at);
        return n;
    };
    auto passes = [&] { return world.resource<Passes>()->run; };
    const auto background = std::chrono::nanoseconds(1'000'000'000 / BACKGROUND_PASSES_PER_SECOND);
    const auto unfocused_frame = std::chrono::nanoseconds(1'000'000'000 / UNFOCUSED_FRAMES_PER_SECOND);
    // The unfocused frames keep to slots of the clock: start at the beginning of one.
    const Clock::time_point t0 = Clock::now() + unfocused_frame - Clock::now().time_since_epoch() % unfocused_frame;

    EXPECT_LT(FramePacer::pass_period(world), background);
    const int focused = frames(t0, milliseconds(1000));
    EXPECT_EQ(focused, passes()) << "a frame every pass";
    EXPECT_GE(passes(), 50) << "a pass every refresh period";

    report(w.app, SDL_WINDOWEVENT_FOCUS_LOST);
    EXPECT_EQ(FramePacer::pass_period(world), background);
    int before = passes();
    const Clock::time_point t1 = t0 + std::chrono::seconds(2);
    EXPECT_EQ(frames(t1, milliseconds(2000)), 2 * UNFOCUSED_FRAMES_PER_SECOND);
    EXPECT_EQ(passes() - before, 2 * BACKGROUND_PASSES_PER_SECOND) << "the passes go on";
    const Clock::time_point t2 = t1 + std::chrono::seconds(2);
    EXPECT_TRUE(drawn(t2)) << "a new slot";
    EXPECT_FALSE(drawn(t2 + milliseconds(1))) << "one frame a slot";
    report(w.app, SDL_WINDOWEVENT_EXPOSED);
    EXPECT_TRUE(drawn(t2 + milliseconds(2))) << "uncovered: its picture is drawn again at once";

    report(w.app, SDL_WINDOWEVENT_MINIMIZED);
    report(w.app, SDL_WINDOWEVENT_HIDDEN);
    EXPECT_EQ(FramePacer::pass_period(world), background);
    before = passes();
    const Clock::time_point t3 = t2 + std::chrono::seconds(1);
    EXPECT_EQ(frames(t3, milliseconds(3000)), 0) << "nothing drawn out of sight";
    EXPECT_EQ(passes() - before, 3 * BACKGROUND_PASSES_PER_SECOND) << "the passes go on";

    // Shown, restored and focused again: every pass draws from the first one on.
    report(w.app, SDL_WINDOWEVENT_SHOWN);
    report(w.app, SDL_WINDOWEVENT_RESTORED);
    report(w.app, SDL_WINDOWEVENT_FOCUS_GAINED);
    EXPECT_LT(FramePacer::pass_period(world), background);
    before = passes();
    const int refocused = frames(t3 + std::chrono::seconds(3), milliseconds(500));
    EXPECT_EQ(refocused, passes() - before);

    // Unfocused again with frames that cost 145 ms of processor time each: a frame at once, then
    // one after 1.5 s, when the process is back within a tenth of a core. An uncovered window is
    // drawn at once all the same.
    report(w.app, SDL_WINDOWEVENT_FOCUS_LOST);
    frame_cost = milliseconds(145);
    const Clock::time_point t4 = t3 + std::chrono::seconds(4);
    EXPECT_EQ(frames(t4, milliseconds(3000)), 2);
    report(w.app, SDL_WINDOWEVENT_EXPOSED);
    EXPECT_TRUE(drawn(t4 + milliseconds(3001)));
    EXPECT_FALSE(drawn(t4 + milliseconds(3201))) << "a new slot, but over the share";
}

// The runner's pass: a pass's picture is shown after the next pass's simulation (the driver
// finishes it meanwhile), never one that was not drawn, and a picture lost in between is still
// drawn again.
TEST(Window, APictureIsShownAfterTheNextSimulation) {
    REQUIRE_DISPLAY();
    SettledWindow w;
    ASSERT_TRUE(w.display.ready());
    World& world = w.app.world();
    struct Seen {
        std::vector<std::uint64_t> presented;  // swaps so far when each simulation ran
    };
    w.app.init_resource<Seen>();
    w.app.add_systems(Update, [](Res<GlContext> gl, ResMut<Seen> seen) { seen->presented.push_back(gl->presented); });
    const std::uint64_t start = world.resource<GlContext>()->presented;
    for (int i = 0; i < 3; ++i) run_window_pass(w.app, nullptr);
    std::vector<std::uint64_t> expected{start, start, start + 1};
    EXPECT_EQ(world.resource<Seen>()->presented, expected) << "nothing shown before the first drawing";
    EXPECT_EQ(world.resource<GlContext>()->presented, start + 2);

    // Unfocused, a pass in the slot of the last frame draws only for a lost picture.
    report(w.app, SDL_WINDOWEVENT_FOCUS_LOST);
    FramePacer pacer;
    run_window_pass(w.app, &pacer);
    EXPECT_FALSE(w.frame().hold) << "the first unfocused pass draws";
    queue_report(w.app, SDL_WINDOWEVENT_EXPOSED);
    run_window_pass(w.app, &pacer);
    EXPECT_FALSE(w.frame().hold) << "the picture lost before the last one was shown";
}

TEST(Gui, DrawsOverTheClearColour) {
    REQUIRE_DISPLAY();
    App app;
    WindowPlugin plugin;
    plugin.primary_window = test_window();
    app.add_plugins(TimePlugin{}, plugin, GuiPlugin{});
    app.insert_resource(ClearColor{Color::srgb(1.0f, 0.961f, 0.941f)});
    app.add_systems(Update, [](Res<GuiContext> gui) {
        ImGui::SetNextWindowPos(ImVec2(40, 40));
        ImGui::SetNextWindowSize(ImVec2(420, 220));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(201, 184, 255, 255));
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(124, 92, 78, 255));
        ImGui::Begin("symbols", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::PushFont(gui->font(FontStyle::Bold, 40));
        ImGui::TextUnformatted("Pellwick");
        ImGui::PopFont();
        ImGui::PushFont(gui->font(FontStyle::Italic, 16));
        ImGui::TextUnformatted("a cozy place to chat");
        ImGui::PopFont();
        ImGui::PushFont(gui->font(FontStyle::Monospace, 22));
        ImGui::TextUnformatted("  (\\_/)\n (•ᴥ•)\n />  🌸");
        ImGui::PopFont();
        ImGui::TextUnformatted("▶ ⚙ ✕ ✓ → • … ■ — × 🚪");
        ImGui::End();
        ImGui::PopStyleColor(2);
    });
    app.update();

    std::vector<std::uint8_t> pixels(900 * 700 * 4);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, 900, 700, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    auto at = [&](int x, int y) {  // y from the top
        const std::uint8_t* p = &pixels[(std::size_t(699 - y) * 900 + x) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(600, 500), (std::array<int, 3>{255, 245, 240}));  // the clear colour
    EXPECT_EQ(at(450, 250), (std::array<int, 3>{201, 184, 255}));  // the panel
    int text = 0;
    for (int y = 40; y < 260; ++y)
        for (int x = 40; x < 460; ++x)
            if (at(x, y)[2] < 200) ++text;  // far from both backgrounds' blue
    EXPECT_GT(text, 1000);
    // For a person to look at: gui_test_frame.png in the test's working folder.
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < 700; ++y) {
        const std::uint8_t* row = &pixels[std::size_t(699 - y) * 900 * 4];
        rows.insert(rows.end(), row, row + 900 * 4);
    }
    stbi_write_png("gui_test_frame.png", 900, 700, 4, rows.data(), 900 * 4);
}

TEST(Audio, GainSaturatesAtFullScale) {
    struct Case {
        float gain;
        std::int16_t in, out;
    };
    const Case cases[] = {{1.0f, 1000, 1000},   {2.0f, 1000, 2000},  {2.0f, 30000, 32767}, {2.0f, -30000, -32768},
                          {0.5f, -1001, -500}, {0.0f, 1234, 0},     {-0.5f, 1234, 0}};
    for (const auto& c : cases) {
        std::int16_t s = c.in;
        apply_gain(&s, 1, c.gain);
        EXPECT_EQ(s, c.out) << "gain " << c.gain << " on " << c.in;
    }
}

TEST(Audio, SoundsOverlapAndTheirEntitiesGoWhenTheyEnd) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    App app;
    app.add_plugins(TaskPoolPlugin{}, TimePlugin{}, AssetPlugin{}, AudioPlugin{});
    // 0.05 s of a quiet tone, 16-bit mono at 44.1 kHz.
    std::vector<std::uint8_t> wav;
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(std::uint8_t(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { wav.push_back(std::uint8_t(v)); wav.push_back(std::uint8_t(v >> 8)); };
    const std::uint32_t samples = 2205;
    for (char c : std::string("RIFF")) wav.push_back(std::uint8_t(c));
    u32(36 + samples * 2);
    for (char c : std::string("WAVEfmt ")) wav.push_back(std::uint8_t(c));
    u32(16), u16(1), u16(1), u32(44100), u32(88200), u16(2), u16(16);
    for (char c : std::string("data")) wav.push_back(std::uint8_t(c));
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(std::uint16_t(std::int16_t((i % 100) * 20 - 1000)));
    auto& sources = *app.world().resource<Assets<AudioSource>>();
    Handle<AudioSource> tone = sources.add(AudioSource{std::make_shared<const std::vector<std::uint8_t>>(wav)});

    Entity a = app.world().spawn(), b = app.world().spawn();
    for (Entity e : {a, b}) {
        app.world().insert(e, AudioPlayer{tone});
        app.world().insert(e, PlaybackSettings::despawn());
    }
    app.update();
    EXPECT_TRUE(app.world().has<AudioSink>(a));
    EXPECT_TRUE(app.world().has<AudioSink>(b));
    EXPECT_NE(app.world().get<AudioSink>(a)->channel, app.world().get<AudioSink>(b)->channel);
    test_support::poll_until(
        test_support::PATIENCE,
        [&] {
            app.update();
            return !app.world().contains(a) && !app.world().contains(b);
        },
        std::chrono::milliseconds(10));
    EXPECT_FALSE(app.world().contains(a));
    EXPECT_FALSE(app.world().contains(b));
}
