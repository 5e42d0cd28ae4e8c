#include "main.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <stb/stb_image.h>

#include "app_state.hpp"
#include "builtin_assets.hpp"
#include "char_setup.hpp"
#include "chat.hpp"
#include "config.hpp"
#include "engine/default_plugins.hpp"
#include "engine/ecs.hpp"
#include "engine/utf8.hpp"
#include "home_screen.hpp"
#include "hud.hpp"
#include "ingame.hpp"
#include "inventory.hpp"
#include "main_menu.hpp"
#include "net/client.hpp"
#include "net/server.hpp"
#include "render_scale.hpp"
#include "settings.hpp"
#include "sound.hpp"
#include "update_check.hpp"

namespace {

constexpr const char* ABOUT = "Cozy 3D chatroom";

const CLI::Validator utf8_text(
    [](std::string& value) -> std::string { return engine::is_valid_utf8(value) ? "" : "the value is not valid Unicode text"; },
    "", "TEXT");

// Plain decimal integers only (an optional sign, then digits): no hexadecimal, octal, binary or
// digit separators, which a general number parser would let through.
template <class T>
std::optional<T> parse_decimal(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
    if (first == last || (std::is_unsigned_v<T> && *first == '-')) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(first, last, value, 10);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

template <class T>
CLI::Validator decimal_in_range() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (parse_decimal<T>(value)) return "";
            return fmt::format("{} is not a decimal integer from {} to {}", value, std::numeric_limits<T>::min(),
                               std::numeric_limits<T>::max());
        },
        "", "");
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "pellwick";
    CLI::App app(ABOUT, program);
    app.allow_extras(false);
    app.positionals_at_end(false);

    bool server = false;
    std::string room, room_name, name, signaling_url, window_x, window_y, flower_goal = "100";

    app.add_flag("--server", server, "Run as a headless dedicated server")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    auto* room_opt = app.add_option("--room", room,
                                    "Room UUID. In server mode, sets the hosted room (auto-generated if omitted). "
                                    "In client mode, pre-populates the Room ID field in the main menu")
                         ->type_name("ROOM");
    auto* room_name_opt =
        app.add_option("--room-name", room_name, "Human-readable display name for the room (server mode only)")
            ->type_name("ROOM_NAME");
    auto* name_opt =
        app.add_option("--name", name, "Override player display name for this session only (not saved to config)")
            ->type_name("NAME");
    auto* url_opt = app.add_option("--signaling-url", signaling_url,
                                   "Override the signaling server URL for this session (e.g. ws://127.0.0.1:3536)")
                        ->type_name("SIGNALING_URL");
    auto* x_opt = app.add_option("--window-x", window_x,
                                 "Initial horizontal screen position of the window in pixels (client mode only)")
                      ->type_name("WINDOW_X")
                      ->check(decimal_in_range<std::int32_t>());
    auto* y_opt = app.add_option("--window-y", window_y,
                                 "Initial vertical screen position of the window in pixels (client mode only)")
                      ->type_name("WINDOW_Y")
                      ->check(decimal_in_range<std::int32_t>());
    app.add_option("--flower-goal", flower_goal,
                   "Target number of flowers picked room-wide to trigger the GoalReached broadcast (server mode only)")
        ->type_name("FLOWER_GOAL")
        ->default_str("100")
        ->check(decimal_in_range<std::uint64_t>());

    for (CLI::Option* opt : app.get_options()) {
        if (opt->get_expected_min() == 0) continue;  // flags and --help
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw)->check(utf8_text)->allow_extra_args(false);
    }

    std::string usage = fmt::format("Usage: {} [OPTIONS]", program);
    auto failure = [&](const std::string& what) {
        return CliExit{2, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", what, usage)};
    };

    // The parser reads "--room=" as a missing value and lets "--server=true" through; here an empty
    // value after "=" is a value like any other, and a flag takes none.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--server=")) return failure("--server takes no value");
        if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
            args.push_back(arg.substr(0, arg.size() - 1));
            args.emplace_back();
        } else {
            args.push_back(std::move(arg));
        }
    }
    std::reverse(args.begin(), args.end());  // the parser takes its vector back to front

    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        return CliExit{0, app.help(), ""};
    } catch (const CLI::ParseError& e) {
        return failure(e.what());
    }

    Cli cli;
    cli.server = server;
    if (room_opt->count()) cli.room = room;
    if (room_name_opt->count()) cli.room_name = room_name;
    if (name_opt->count()) cli.name = name;
    if (url_opt->count()) cli.signaling_url = signaling_url;
    if (x_opt->count()) cli.window_x = parse_decimal<std::int32_t>(window_x);
    if (y_opt->count()) cli.window_y = parse_decimal<std::int32_t>(window_y);
    cli.flower_goal = *parse_decimal<std::uint64_t>(flower_goal);
    return cli;
}

std::string generate_room_uuid() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read the system's random source");
        }
        got += std::size_t(n);
    }
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // variant 10
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::string room_url(std::string signaling_url, const std::string& room_id) {
    while (!signaling_url.empty() && signaling_url.back() == '/') signaling_url.pop_back();
    // The id is one path segment whatever it holds: every byte but the unreserved characters is
    // percent-encoded, so that "/", "?", "#", "%" or a space cannot lead to another path.
    std::string url = signaling_url + "/";
    for (unsigned char c : room_id) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved)
            url += char(c);
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}


// ---------------------------------------------------------------- the client

namespace {
constexpr const char* LOG_TARGET = "pellwick";
// Smaller windows cut the menus off.
constexpr float MIN_WINDOW_WIDTH = 800.0f;
constexpr float MIN_WINDOW_HEIGHT = 600.0f;
}  // namespace

std::uint32_t window_length_from_config(float length) {
    if (!(length > 0.0f)) return 0;  // negative and NaN
    if (length >= 4294967296.0f) return 4294967295u;
    return std::uint32_t(length);
}

std::vector<ResolutionOption> resolution_options(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes) {
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    if (sizes.empty()) sizes.assign(FALLBACK_RESOLUTIONS.begin(), FALLBACK_RESOLUTIONS.end());
    std::vector<ResolutionOption> options;
    for (auto [w, h] : sizes) options.push_back({w, h, fmt::format("{} \u00d7 {}", w, h)});
    return options;
}

engine::WindowMode engine_window_mode(AppWindowMode mode) {
    switch (mode) {
        case AppWindowMode::Windowed: return engine::WindowMode::Windowed;
        case AppWindowMode::BorderlessFullscreen: return engine::WindowMode::BorderlessFullscreen;
        case AppWindowMode::Fullscreen: return engine::WindowMode::Fullscreen;
    }
    return engine::WindowMode::Windowed;
}

void set_window_icon(engine::Query<engine::Entity, engine::With<engine::PrimaryWindow>> windows,
                     engine::Option<engine::Res<engine::PlatformWindows>> platform_windows) {
    auto window = windows.single();
    if (!window || !platform_windows || !platform_windows->get(*window)) return;
    // The program's own copy of the bytes, decoded here rather than through the asset server so
    // that the icon is there from the first frame.
    std::span<const std::uint8_t> png = builtin_asset_bytes("icon.png");
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(png.data(), int(png.size()), &width, &height, &channels, 4);
    if (!pixels) {
        engine::log_warn(LOG_TARGET, "Failed to decode icon.png: {}", stbi_failure_reason());
        return;
    }
    std::vector<std::uint8_t> rgba(pixels, pixels + std::size_t(width) * std::size_t(height) * 4);
    stbi_image_free(pixels);
    auto icon = engine::WindowIcon::from_rgba(std::move(rgba), std::uint32_t(width), std::uint32_t(height));
    if (auto* error = std::get_if<std::string>(&icon)) {
        engine::log_warn(LOG_TARGET, "Failed to create window icon: {}", *error);
        return;
    }
    platform_windows->set_icon(*window, std::get<engine::WindowIcon>(icon));
}

void populate_available_resolutions(engine::Query<engine::Entity, engine::With<engine::PrimaryWindow>> windows,
                                    engine::Option<engine::Res<engine::PlatformWindows>> platform_windows,
                                    engine::ResMut<AvailableResolutions> available) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    auto window = windows.single();
    if (window && platform_windows && platform_windows->get(*window))
        for (const auto& monitor : platform_windows->monitors())
            for (const auto& mode : monitor.video_modes) sizes.emplace_back(mode.width, mode.height);
    available->options = resolution_options(std::move(sizes));
}

void apply_window_mode(engine::Res<AppWindowMode> mode,
                       engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows) {
    if (!mode.is_changed()) return;
    if (engine::Window* window = windows.single()) window->mode = engine_window_mode(*mode);
}

void apply_window_resolution(engine::Res<AppResolution> resolution, engine::Res<AppWindowMode> mode,
                             engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows) {
    if (!resolution.is_changed() && !mode.is_changed()) return;
    // In the fullscreen modes the mode decides the window's size; the resolution sizes the 3D image.
    if (*mode != AppWindowMode::Windowed) return;
    if (engine::Window* window = windows.single())
        window->resolution.set(float(resolution->width), float(resolution->height));
}

void apply_quality_preset(engine::Res<QualityPreset> quality,
                          engine::Query<engine::Msaa&, engine::With<engine::Camera>> cameras,
                          engine::Query<engine::DirectionalLight&> lights) {
    if (!quality.is_changed()) return;
    bool low = *quality == QualityPreset::Low;
    for (engine::Msaa& msaa : cameras) msaa = low ? engine::Msaa::Off : engine::Msaa::Sample4;
    for (engine::DirectionalLight& light : lights) light.shadows_enabled = !low;
}

void save_config_on_exit(engine::EventReader<engine::AppExit> exits, engine::Res<AppConfig> config,
                         engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows) {
    for (std::size_t i = 0, n = exits.read().size(); i < n; ++i) {
        AppConfig copy = *config;
        const engine::Window* window = windows.single();
        if (window && window->mode == engine::WindowMode::Windowed) {
            copy.window.width = window->resolution.width();
            copy.window.height = window->resolution.height();
        }
        save_config(copy);
    }
}

void assemble_client_app(engine::App& app, Cli cli) {
    AppConfig config = load_config();
    if (cli.signaling_url) config.signaling_url = *cli.signaling_url;

    std::string display_name = cli.name ? *cli.name : config.player_name;
    // Nothing is trimmed: a name of spaces is a name.
    bool name_known = cli.name.has_value() || !config.player_name.empty();
    std::uint32_t width = window_length_from_config(config.window.width);
    std::uint32_t height = window_length_from_config(config.window.height);

    engine::Window window;
    window.title = fmt::format("Pellwick [{}]", display_name);
    window.mode = engine_window_mode(config.window.mode);
    window.resolution = engine::WindowResolution(float(width), float(height));
    if (cli.window_x && cli.window_y) window.position = glm::ivec2(*cli.window_x, *cli.window_y);
    window.resize_constraints.min_width = MIN_WINDOW_WIDTH;
    window.resize_constraints.min_height = MIN_WINDOW_HEIGHT;

    // The built-in files must replace the default source before the asset plugin is built.
    app.add_plugins(BuiltinAssetsPlugin{});
    engine::DefaultPlugins defaults;
    defaults.window.primary_window = std::move(window);
    app.add_plugins(defaults);

    app.insert_resource(engine::ClearColor{engine::Color::srgb(1.0f, 0.961f, 0.941f)})
        .insert_resource(config)
        .insert_resource(config.quality)
        .insert_resource(config.window.mode)
        .insert_resource(AppResolution{width, height})
        .insert_resource(AvailableResolutions{})
        .init_resource<RenderScaleTarget>()
        .insert_resource(SessionName{display_name})
        .insert_resource(net::ConnectTarget{});
    app.init_state<AppState>(name_known ? AppState::HomeScreen : AppState::CharSetup);

    app.add_plugins(SettingsPlugin{});
    app.add_plugins(CharSetupPlugin{});
    app.add_plugins(HomeScreenPlugin{});
    app.add_plugins(UpdateCheckPlugin{});
    app.add_plugins(MainMenuPlugin{});
    // The --room value replaces the empty field the plugin registered.
    app.insert_resource(MainMenuState{cli.room.value_or("")});
    app.add_plugins(InGamePlugin{});
    app.add_plugins(HudPlugin{});
    app.add_plugins(InventoryPlugin{});
    app.add_plugins(ChatPlugin{});
    app.add_plugins(SoundPlugin{});
    app.add_plugins(RenderScalePlugin{});
    app.add_plugins(net::ClientPlugin{});

    app.add_systems(engine::Startup, set_window_icon, populate_available_resolutions);
    app.add_systems(engine::Update, apply_window_mode,
                    engine::into_configs(apply_window_resolution).after(apply_window_mode), apply_quality_preset,
                    save_config_on_exit);
}

void build_client_app(Cli cli) {
    engine::App app;
    assemble_client_app(app, std::move(cli));
    (void)app.run();
}

namespace {

void print_line(const std::string& line) {
    // Each line leaves at once, so a pipe reading the host sees it while the host runs.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

int run_host(const Cli& cli) {
    AppConfig config = load_config();
    std::string signaling_url = cli.signaling_url ? *cli.signaling_url : config.signaling_url;

    std::string room_id;
    if (cli.room) {
        room_id = *cli.room;
    } else {
        try {
            room_id = generate_room_uuid();
        } catch (const std::system_error& e) {
            fmt::print(stderr, "error: {}\n", e.what());
            return 1;
        }
        print_line(fmt::format("Generated room UUID: {}\n", room_id));
    }
    std::string room_name = cli.room_name ? *cli.room_name : room_id;

    engine::App app;
    app.add_plugins(engine::MinimalPlugins{});
    app.add_plugins(net::ServerPlugin{room_url(signaling_url, room_id), room_name, room_id, cli.flower_goal});
    (void)app.run();
    return 0;
}

}  // namespace

int pellwick_main(int argc, const char* const* argv) {
    auto parsed = parse_cli(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        std::fputs(exit->stdout_text.c_str(), stdout);
        std::fputs(exit->stderr_text.c_str(), stderr);
        return exit->status;
    }
    Cli& cli = std::get<Cli>(parsed);
    if (!cli.server) {
        build_client_app(std::move(cli));
        return 0;
    }
    return run_host(cli);
}
