#include "main.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/default_plugins.hpp"
#include "menus/char_setup.hpp"
#include "menus/home_screen.hpp"
#include "menus/main_menu.hpp"
#include "menus/pause_menu.hpp"
#include "menus/settings.hpp"
#include "net/client.hpp"
#include "net/host_identity.hpp"
#include "net/server.hpp"
#include "play/chat.hpp"
#include "play/games_window.hpp"
#include "play/hide_seek_hud.hpp"
#include "play/hud.hpp"
#include "play/inventory.hpp"
#include "play/minigame_vote.hpp"
#include "play/nameplate.hpp"
#include "play/scavenger_hud.hpp"
#include "play/stamps.hpp"
#include "play/zone_hud.hpp"
#include "shell/app_state.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/config.hpp"
#include "shell/render_scale.hpp"
#include "shell/sound.hpp"
#include "shell/update_check.hpp"
#include "shell/window_settings.hpp"
#include "world/bees.hpp"
#include "world/celebration.hpp"
#include "world/fish.hpp"
#include "world/ingame.hpp"
#include "world/leaves.hpp"

namespace {
// Smaller windows cut the menus off.
constexpr float MIN_WINDOW_WIDTH = 800.0f;
constexpr float MIN_WINDOW_HEIGHT = 600.0f;
}  // namespace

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
    defaults.log.level = cli.log_level.value_or(engine::LogLevel::Info);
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
    app.add_plugins(PauseMenuPlugin{});
    app.add_plugins(CharSetupPlugin{});
    app.add_plugins(HomeScreenPlugin{});
    app.add_plugins(UpdateCheckPlugin{});
    app.add_plugins(MainMenuPlugin{});
    // The --room value replaces the empty field the plugin registered.
    app.insert_resource(MainMenuState{cli.room.value_or("")});
    app.add_plugins(InGamePlugin{});
    app.add_plugins(CelebrationPlugin{});
    app.add_plugins(FishPlugin{});
    app.add_plugins(BeePlugin{});
    app.add_plugins(LeavesPlugin{});
    app.add_plugins(HudPlugin{});
    app.add_plugins(NameplatePlugin{});
    app.add_plugins(InventoryPlugin{});
    app.add_plugins(ChatPlugin{});
    app.add_plugins(MinigameVotePlugin{});
    app.add_plugins(ScavengerHuntPlugin{});
    app.add_plugins(HideSeekHudPlugin{});
    app.add_plugins(GamesWindowPlugin{});
    app.add_plugins(SoundPlugin{});
    app.add_plugins(ZoneHudPlugin{});
    app.add_plugins(StampsPlugin{});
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

    // The same peer to the signalling server as the last host of this room on this machine, so that
    // it takes the room's host role back at once; and the only host of this room here.
    std::optional<net::HostIdentityClaim> identity;
    try {
        identity = net::claim_host_identity(net::host_state_folder(), room_id);
    } catch (const std::system_error& e) {
        fmt::print(stderr, "error: {}\n", e.what());
        return 1;
    }
    for (const std::string& change : identity->changes) fmt::print(stderr, "{}\n", change);
    if (!identity->identity) {
        fmt::print(stderr, "error: {}\n", identity->note);
        return 1;
    }
    if (!identity->note.empty()) fmt::print(stderr, "{}\n", identity->note);

    engine::App app;
    // The operator's view of the room: who joins and leaves, picks, votes and games.
    app.add_plugins(engine::LogPlugin{cli.log_level.value_or(engine::LogLevel::Info)});
    // A server sleeps while nothing happens: the loop waits for a packet or the room's next
    // deadline instead of running passes back to back. Stopped by a signal, it closes its players'
    // connections on the way out, so that they hear of it at once.
    app.add_plugins(engine::MinimalPlugins{
        engine::ScheduleRunnerPlugin::when_woken(net::HOST_LONGEST_SLEEP, net::HOST_SHORTEST_PASS)
            .stopping_on_termination()});
    app.add_plugins(net::ServerPlugin{room_url(signaling_url, room_id), room_name, room_id, cli.flower_goal,
                                      identity->identity->secret()});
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
    if (auto warning = log_level_from_environment(cli, std::getenv(LOG_LEVEL_VARIABLE)))
        std::fputs((*warning + "\n").c_str(), stderr);
    if (!cli.server) {
        build_client_app(std::move(cli));
        return 0;
    }
    return run_host(cli);
}
