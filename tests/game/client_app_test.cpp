/*
 * Checks the pieces the client is built from and then the assembled client. The first tests call
 * plain functions or run a bare App with a few plugins, and need no display. The ClientApp tests
 * write a config.toml into a folder of their own, assemble the app from it and a Cli, run frames
 * by hand, and compare the resources, the real window and the file left behind. The configuration
 * is written before the app is assembled, and the window helpers need an app that already has its
 * primary window. Where the window system answers late, the checks wait through step_until.
 */
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "main.hpp"
#include "net/client.hpp"
#include "shell/app_state.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/config.hpp"
#include "shell/sound.hpp"
#include "shell/window_settings.hpp"
#include "engine/default_plugins.hpp"
#include "engine/render/camera.hpp"
#include "../engine/wait.hpp"

namespace fs = std::filesystem;
using engine::App;

// Declared outside the unnamed namespace on purpose: inside it the name would have internal
// linkage and could not refer to a definition elsewhere in the program.
std::optional<std::pair<long, long>> x11_icon_size(SDL_Window* window);

namespace {

// A macro and not a function because GTEST_SKIP returns from the function it stands in: called
// from a helper it would leave the helper and the test would run on. SetUp has already run by
// then, and TearDown still follows.
#define REQUIRE_DISPLAY() \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test.sh starts one)"

// Has to come last in a configuration text. In TOML a key after a table header belongs to that
// table, so a player_name written below it would become a member of [window].
const std::string WINDOW_TABLE = "[window]\nwidth = 1280\nheight = 720\nmode = \"Windowed\"\n";

// Gives the app under test a configuration folder of its own, so that the user's real
// configuration is neither read nor overwritten.
class ClientApp : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 0 keeps a driver already chosen in the environment; without one, SDL's
        // dummy driver lets the audio start on a machine with no sound device.
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the path, which is why whatever is left there is removed before the folder is made
        // again.
        root_ = fs::temp_directory_path() / ("pellwick-client-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "pellwick");
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    // The tests hold their App as a local variable, so it is destroyed before this removes the
    // folder. XDG_CONFIG_HOME keeps its value until the next SetUp sets it again.
    void TearDown() override { fs::remove_all(root_); }

    // The temporary stream is closed at the end of the statement, so the whole text is in the file
    // before the caller goes on to assemble the app. An earlier configuration is replaced.
    void write_config(const std::string& text) { std::ofstream(root_ / "pellwick" / "config.toml") << text; }
    bool config_exists() const { return fs::exists(root_ / "pellwick" / "config.toml"); }
    AppConfig saved() const { return load_config_from(root_ / "pellwick" / "config.toml"); }

    fs::path root_;
};

// Needs an app with a primary window: the storage pointer is not checked, and front() of an empty
// list is undefined.
engine::Entity primary(App& app) { return app.world().find_storage<engine::PrimaryWindow>()->entities().front(); }
const engine::Window& window(App& app) { return *app.world().get<engine::Window>(primary(app)); }
SDL_Window* sdl_window(App& app) { return app.world().resource<engine::PlatformWindows>()->get(primary(app)); }

// Runs frames until the condition holds or the patience is used up. The condition is tested before
// a frame, so one that already holds costs none. It does not report which of the two ended the
// wait; the caller has to check the outcome itself.
void step_until(App& app, const std::function<bool()>& done) {
    test_support::poll_until(
        test_support::PATIENCE,
        [&] {
            // Window events are taken in before the update, so that the same frame can react to
            // them.
            if (done()) return true;
            engine::pump_window_events(app.world());
            app.update();
            return false;
        },
        std::chrono::milliseconds(5));
}

// No argument means that --name was not given, which differs from an empty name: std::nullopt lets
// the configured name decide, while "" overrides it.
Cli cli_with(std::optional<std::string> name = std::nullopt) {
    Cli cli;
    cli.name = std::move(name);
    return cli;
}

}  // namespace

TEST(Resolutions, VideoModesBecomeASortedListWithoutRepeats) {
    using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* name;
        Sizes modes;
        Sizes expected;
    };
    // The result is the union of the modes, ordered by width and then by height: 1280 × 1024, 1280
    // × 720 and 1280 × 800 come out as heights 720, 800, 1024.
    const Case cases[] = {
        {"refresh rates collapse", {{1920, 1080}, {1920, 1080}, {1280, 720}}, {{1280, 720}, {1920, 1080}}},
        {"two monitors give the union", {{2560, 1440}, {1920, 1080}, {1920, 1080}, {1024, 768}},
         {{1024, 768}, {1920, 1080}, {2560, 1440}}},
        {"equal widths by height", {{1280, 1024}, {1280, 720}, {1280, 800}}, {{1280, 720}, {1280, 800}, {1280, 1024}}},
        {"a single mode", {{800, 600}}, {{800, 600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = resolution_options(c.modes);
        Sizes got;
        for (const auto& o : options) got.emplace_back(o.width, o.height);
        EXPECT_EQ(got, c.expected);
    }
    // With no modes at all a built-in list of 18 sizes takes over. The count is asserted because
    // index 17 is read below.
    auto fallback = resolution_options({});
    ASSERT_EQ(fallback.size(), 18u);
    EXPECT_EQ(fallback[0].label, "640 × 480");
    EXPECT_EQ(fallback[5].label, "1280 × 720");
    EXPECT_EQ(fallback[17].label, "3440 × 1440");
}

TEST(WindowLength, ConvertsLikeASaturatingCast) {
    struct Case {
        float in;
        std::uint32_t out;
    };
    // The fraction is dropped (800.9 gives 800), negative numbers and NaN give 0, and what is too
    // large gives the greatest 32-bit value. 4294967296 is 2^32, one more than fits; a plain cast
    // of such a float is undefined behaviour in C++.
    const Case cases[] = {{800.9f, 800},       {1280.0f, 1280}, {-1.0f, 0},
                          {std::nanf(""), 0},   {0.0f, 0},       {4294967296.0f, 4294967295u},
                          {1e30f, 4294967295u}, {std::numeric_limits<float>::infinity(), 4294967295u}};
    for (const auto& c : cases) EXPECT_EQ(window_length_from_config(c.in), c.out) << c.in;
}

TEST(Sound, GlobalVolumeFollowsTheConfiguredVolumeNotBelowZero) {
    struct Case {
        float configured, global;
    };
    // There is a lower bound but no upper one: -0.5 and NaN become 0, while 2.0 passes unchanged.
    const Case cases[] = {{1.0f, 1.0f}, {-0.5f, 0.0f}, {2.0f, 2.0f}, {std::nanf(""), 0.0f}, {0.25f, 0.25f}};
    for (const auto& c : cases) {
        App app;
        AppConfig config;
        config.volume = c.configured;
        app.insert_resource(config).init_resource<engine::GlobalVolume>();
        app.add_systems(engine::Update, sync_global_volume);
        app.update();
        EXPECT_EQ(app.world().resource<engine::GlobalVolume>()->volume, c.global) << c.configured;
    }
    // Only a change of the configuration moves it.
    App app;
    app.insert_resource(AppConfig{}).init_resource<engine::GlobalVolume>();
    app.add_systems(engine::Update, sync_global_volume);
    app.update();
    // The update before this has taken in the newly inserted configuration. From here on nothing
    // in it changes, so a system that copied the volume on every frame would overwrite the 0.5 and
    // fail the test.
    app.world().resource<engine::GlobalVolume>()->volume = 0.5f;
    app.update();
    EXPECT_EQ(app.world().resource<engine::GlobalVolume>()->volume, 0.5f);
}

TEST(Sound, EveryEventStartsItsOwnSound) {
    App app;
    app.add_plugins(BuiltinAssetsPlugin{}, engine::TaskPoolPlugin{}, engine::TimePlugin{}, engine::AssetPlugin{},
                    engine::AudioPlugin{}, SoundPlugin{});
    app.insert_resource(AppConfig{});
    // Sent before the sounds have loaded: they wait for them.
    app.update();
    auto* events = app.world().resource<engine::Events<UiSound>>();
    events->send(UiSound::Pickup);
    events->send(UiSound::Pickup);
    events->send(UiSound::Hover);
    app.update();
    const auto& sounds = *app.world().resource<SoundAssets>();
    int pickups = 0, hovers = 0;
    for (auto e : app.world().alive_entities()) {
        const auto* player = app.world().get<engine::AudioPlayer>(e);
        if (!player) continue;
        // Despawn is what removes the entity after its sound has ended; the wait for an empty
        // storage below depends on it.
        EXPECT_EQ(app.world().get<engine::PlaybackSettings>(e)->mode, engine::PlaybackSettings::Mode::Despawn);
        // A comparison counts as 0 or 1 here. Two equal events in one frame must give two players,
        // not one merged sound.
        pickups += player->source == sounds[UiSound::Pickup];
        hovers += player->source == sounds[UiSound::Hover];
    }
    EXPECT_EQ(pickups, 2);
    EXPECT_EQ(hovers, 1);
    // Each plays (on its own channel) once its sound has loaded, and then its entity goes.
    step_until(app, [&] { return app.world().find_storage<engine::AudioPlayer>()->size() == 0; });
    EXPECT_EQ(app.world().find_storage<engine::AudioPlayer>()->size(), 0u);
}

TEST_F(ClientApp, StartsInTheStateTheNameDecides) {
    REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        std::optional<std::string> cli_name;
        std::string configured_name;
        AppState state;
        std::string session;
        std::string title;
    };
    // A name given on the command line decides even when it is empty. Without one, an empty
    // configured name leads to character setup, while three spaces count as a name and are shown
    // untrimmed in the title.
    const Case cases[] = {
        {"empty --name", "", "", AppState::HomeScreen, "", "Pellwick []"},
        {"no name at all", std::nullopt, "", AppState::CharSetup, "", "Pellwick []"},
        {"a configured name of spaces", std::nullopt, "   ", AppState::HomeScreen, "   ", "Pellwick [   ]"},
        {"--name over the configured one", "Mimi", "Bun", AppState::HomeScreen, "Mimi", "Pellwick [Mimi]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config("player_name = \"" + c.configured_name + "\"\nquality = \"Medium\"\n" + WINDOW_TABLE);
        App app;
        assemble_client_app(app, cli_with(c.cli_name));
        app.update();
        EXPECT_EQ(app.world().resource<engine::State<AppState>>()->get(), c.state);
        EXPECT_EQ(app.world().resource<SessionName>()->name, c.session);
        EXPECT_EQ(window(app).title, c.title);
        EXPECT_STREQ(SDL_GetWindowTitle(sdl_window(app)), c.title.c_str());
        // The option's name is for this run only.
        EXPECT_EQ(app.world().resource<AppConfig>()->player_name, c.configured_name);
    }
}

TEST_F(ClientApp, InsertsTheStartResources) {
    REQUIRE_DISPLAY();
    // The sizes are written as floats here and as whole numbers in WINDOW_TABLE; both forms have
    // to load.
    write_config("quality = \"Low\"\nvolume = 0.5\n[window]\nwidth = 1024.0\nheight = 700.0\nmode = \"Windowed\"\n");
    Cli cli;
    cli.signaling_url = "ws://127.0.0.1:9999";
    cli.room = "  room with spaces  ";
    App app;
    assemble_client_app(app, cli);
    app.update();
    auto& w = app.world();

    const auto& clear = w.resource<engine::ClearColor>()->color;
    EXPECT_EQ(clear, engine::Color::srgb(1.0f, 0.961f, 0.941f));
    EXPECT_EQ(w.resource<AppConfig>()->signaling_url, "ws://127.0.0.1:9999");
    EXPECT_EQ(w.resource<AppConfig>()->quality, QualityPreset::Low);
    EXPECT_EQ(*w.resource<QualityPreset>(), QualityPreset::Low);
    EXPECT_EQ(*w.resource<AppWindowMode>(), AppWindowMode::Windowed);
    EXPECT_EQ(*w.resource<AppResolution>(), (AppResolution{1024, 700}));
    // A room on the command line does not start a connection: there is no address to connect to
    // yet.
    EXPECT_FALSE(w.resource<net::ConnectTarget>()->url.has_value());
    EXPECT_EQ(w.resource<engine::GlobalVolume>()->volume, 0.5f);
    ASSERT_NE(w.resource<SoundAssets>(), nullptr);
    for (const auto& h : w.resource<SoundAssets>()->sounds) EXPECT_TRUE(h.valid());

    // The resolution list comes from the display's modes: sorted, each size once.
    const auto& options = w.resource<AvailableResolutions>()->options;
    ASSERT_FALSE(options.empty());
    // Strictly less, pair by pair, proves the order and the absence of repeats in one comparison.
    for (std::size_t i = 1; i < options.size(); ++i)
        EXPECT_LT(std::pair(options[i - 1].width, options[i - 1].height), std::pair(options[i].width, options[i].height));
    EXPECT_EQ(options[0].label, std::to_string(options[0].width) + " × " + std::to_string(options[0].height));

    // The window: its size, its minimum, and the built-in icon as the window system sees it.
    int ww = 0, wh = 0, min_w = 0, min_h = 0;
    SDL_GetWindowSize(sdl_window(app), &ww, &wh);
    SDL_GetWindowMinimumSize(sdl_window(app), &min_w, &min_h);
    EXPECT_EQ(glm::ivec2(ww, wh), glm::ivec2(1024, 700));
    EXPECT_EQ(glm::ivec2(min_w, min_h), glm::ivec2(800, 600));
    EXPECT_EQ(x11_icon_size(sdl_window(app)), std::pair(256L, 256L));
}

TEST_F(ClientApp, PlacesAndSizesTheWindowFromTheCommandLineAndConfig) {
    REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        std::optional<int> x, y;
        float width;
        std::optional<glm::ivec2> position;
        std::uint32_t resolution_width;
        int window_width;
    };
    // A position needs both coordinates, so x = 10 alone leaves it unset. The resource and the
    // window can differ: a width of -5 is stored as 0, but the window stays at its minimum of 800.
    const Case cases[] = {
        {"only --window-x: automatic placement", 10, std::nullopt, 1280.0f, std::nullopt, 1280, 1280},
        {"both, negative passed on", -20, 35, 1280.0f, glm::ivec2(-20, 35), 1280, 1280},
        {"a fractional width is cut", std::nullopt, std::nullopt, 800.9f, std::nullopt, 800, 800},
        {"a negative width: 0, but the window keeps its minimum", std::nullopt, std::nullopt, -5.0f, std::nullopt, 0,
         800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(fmt::format("quality = \"Medium\"\n[window]\nwidth = {}\nheight = 700.0\nmode = \"Windowed\"\n",
                                 c.width));
        Cli cli;
        cli.window_x = c.x;
        cli.window_y = c.y;
        App app;
        assemble_client_app(app, cli);
        app.update();
        EXPECT_EQ(window(app).position, c.position);
        EXPECT_EQ(app.world().resource<AppResolution>()->width, c.resolution_width);
        int ww = 0, wh = 0;
        // The window system may apply a size some frames later, so the real width is polled and
        // not read once.
        step_until(app, [&] {
            SDL_GetWindowSize(sdl_window(app), &ww, &wh);
            return ww == c.window_width;
        });
        EXPECT_EQ(ww, c.window_width);
    }
}

TEST_F(ClientApp, OpensFullscreenWithLowQualityFromTheFirstFrame) {
    REQUIRE_DISPLAY();
    write_config("quality = \"Low\"\n[window]\nwidth = 1280\nheight = 720\nmode = \"Fullscreen\"\n");
    App app;
    assemble_client_app(app, Cli{});
    // A camera and a sun that exist before the first frame get the preset.
    engine::Entity camera = app.world().spawn();
    app.world().insert(camera, engine::Camera{});
    // Starts with the opposite of what the Low preset sets, as does the sun below with its
    // shadows, so the later checks can pass only if the preset was applied.
    app.world().insert(camera, engine::Msaa::Sample4);
    engine::Entity sun = app.world().spawn();
    app.world().insert(sun, engine::DirectionalLight{.shadows_enabled = true});
    app.update();
    app.update();
    EXPECT_EQ(window(app).mode, engine::WindowMode::Fullscreen);
    EXPECT_TRUE(SDL_GetWindowFlags(sdl_window(app)) & SDL_WINDOW_FULLSCREEN);
    EXPECT_EQ(*app.world().get<engine::Msaa>(camera), engine::Msaa::Off);
    EXPECT_FALSE(app.world().get<engine::DirectionalLight>(sun)->shadows_enabled);
    // The resolution is the 3D image's then; the window keeps the monitor's size.
    *app.world().resource<AppResolution>() = {1600, 900};
    // The value above is written through a plain pointer, so the change tick is advanced by hand
    // for systems that look for a changed resolution.
    app.world().resource_box<AppResolution>()->changed = app.world().increment_change_tick();
    app.update();
    EXPECT_EQ(window(app).mode, engine::WindowMode::Fullscreen);
}

TEST_F(ClientApp, ExitGameSavesTheConfigurationWithTheLiveWindowSize) {
    REQUIRE_DISPLAY();
    write_config("quality = \"High\"\n[window]\nwidth = 1280\nheight = 720\nmode = \"Windowed\"\n");
    Cli cli;
    cli.signaling_url = "ws://127.0.0.1:4000";
    cli.name = "Mimi";
    App app;
    assemble_client_app(app, cli);
    app.update();
    // The player made the window smaller by hand.
    app.world().get_mut<engine::Window>(primary(app))->resolution.set(1000, 640);
    step_until(app, [&] {
        int w = 0, h = 0;
        SDL_GetWindowSize(sdl_window(app), &w, &h);
        return w == 1000 && h == 640;
    });
    // With the file gone, its presence after the exit proves that the exit wrote it, and not that
    // the text from the start of the test is still there.
    fs::remove(root_ / "pellwick" / "config.toml");
    app.world().resource<engine::Events<engine::AppExit>>()->send(engine::AppExit::success());
    app.update();

    ASSERT_TRUE(config_exists());
    AppConfig stored = saved();
    EXPECT_EQ(stored.signaling_url, "ws://127.0.0.1:4000");
    EXPECT_EQ(stored.quality, QualityPreset::High);
    EXPECT_EQ(stored.window.width, 1000.0f);
    EXPECT_EQ(stored.window.height, 640.0f);
    EXPECT_EQ(stored.player_name, "");  // --name is for this run only
    // The resource itself keeps the configured size.
    EXPECT_EQ(app.world().resource<AppConfig>()->window.width, 1280.0f);
}

TEST_F(ClientApp, ClosingTheWindowSavesTheConfiguration) {
    REQUIRE_DISPLAY();
    write_config("quality = \"Medium\"\n[window]\nwidth = 900\nheight = 650\nmode = \"Windowed\"\n");
    App app;
    assemble_client_app(app, cli_with("Mimi"));
    app.update();
    fs::remove(root_ / "pellwick" / "config.toml");

    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    // The event carries the window's SDL id, so that it can be matched to the app's own window.
    close.window.windowID = SDL_GetWindowID(sdl_window(app));
    SDL_PushEvent(&close);
    // Nothing else in the test ends the loop: run() comes back only if closing the window leads to
    // an exit.
    app.run();

    ASSERT_TRUE(config_exists());
    EXPECT_EQ(saved().window.width, 900.0f);
    EXPECT_EQ(saved().window.height, 650.0f);
}

// Unlike the windowed exit above, the live size must not be stored: it is the monitor's, and would
// replace the 1111 × 777 that the player configured. An exit with an error goes through the same
// saving.
TEST_F(ClientApp, AFullscreenExitSavesTheConfiguredSize) {
    REQUIRE_DISPLAY();
    write_config("quality = \"Medium\"\n[window]\nwidth = 1111\nheight = 777\nmode = \"BorderlessFullscreen\"\n");
    App app;
    assemble_client_app(app, cli_with("Mimi"));
    app.update();
    app.world().resource<engine::Events<engine::AppExit>>()->send(engine::AppExit::error());
    app.update();
    ASSERT_TRUE(config_exists());
    EXPECT_EQ(saved().window.width, 1111.0f);
    EXPECT_EQ(saved().window.mode, AppWindowMode::BorderlessFullscreen);
}
