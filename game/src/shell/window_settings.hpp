#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "engine/ecs.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/light.hpp"
#include "engine/window.hpp"

// The declared command line.
struct Cli {
    bool server = false;
    std::optional<std::string> room;
    std::optional<std::string> room_name;
    std::optional<std::string> name;
    std::optional<std::string> signaling_url;
    std::optional<std::int32_t> window_x;
    std::optional<std::int32_t> window_y;
    std::uint64_t flower_goal = 100;
};

// What parsing came to: a command line, or the process's exit with what to print.
struct CliExit {
    int status;          // 0 for help, 2 for a bad command line
    std::string stdout_text;
    std::string stderr_text;
};

// Parses the arguments (argv[0] is the program's path and names it in the usage line).
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// A fresh random UUID (version 4) as 36 lower-case characters; throws std::system_error when the
// system's random source cannot supply the bytes.
std::string generate_room_uuid();

// The signalling address without any trailing "/", then "/" and the room id with every byte but
// the unreserved characters (letters, digits, "-", ".", "_", "~") percent-encoded.
std::string room_url(std::string signaling_url, const std::string& room_id);

// ---- the client ----

// The chosen size: the window's logical size in Windowed, the pixel size of the off-screen 3D
// image in the fullscreen modes.
struct AppResolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const AppResolution&, const AppResolution&) = default;
};

struct ResolutionOption {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string label;  // "{} × {}"
    friend bool operator==(const ResolutionOption&, const ResolutionOption&) = default;
};

// The sizes the settings offer, in list order (the settings address them by index).
struct AvailableResolutions {
    std::vector<ResolutionOption> options;
};

// Offered when the monitors report no video mode, in this order.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 18> FALLBACK_RESOLUTIONS = {{
    {640, 480}, {800, 600}, {1024, 768}, {1280, 960}, {1600, 1200}, {1280, 720},
    {1360, 768}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}, {1280, 800},
    {1440, 900}, {1680, 1050}, {1920, 1200}, {2560, 1600}, {2560, 1080}, {3440, 1440},
}};

// The list for these video-mode sizes: sorted by width then height, each size once; the fallback
// list when there are none.
std::vector<ResolutionOption> resolution_options(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes);

// A configured window length in whole pixels: the fraction dropped, negative values and NaN 0,
// values from 2^32 up 4,294,967,295.
std::uint32_t window_length_from_config(float length);

engine::WindowMode engine_window_mode(AppWindowMode mode);

void set_window_icon(engine::Query<engine::Entity, engine::With<engine::PrimaryWindow>> windows,
                     engine::Option<engine::Res<engine::PlatformWindows>> platform_windows);
void populate_available_resolutions(engine::Query<engine::Entity, engine::With<engine::PrimaryWindow>> windows,
                                    engine::Option<engine::Res<engine::PlatformWindows>> platform_windows,
                                    engine::ResMut<AvailableResolutions> available);
void apply_window_mode(engine::Res<AppWindowMode> mode,
                       engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows);
void apply_window_resolution(engine::Res<AppResolution> resolution, engine::Res<AppWindowMode> mode,
                             engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows);
void apply_quality_preset(engine::Res<QualityPreset> quality,
                          engine::Query<engine::Msaa&, engine::With<engine::Camera>> cameras,
                          engine::Query<engine::DirectionalLight&> lights);
// Saves config.toml once for every exit request, with the window's live logical size when it is
// windowed.
void save_config_on_exit(engine::EventReader<engine::AppExit> exits, engine::Res<AppConfig> config,
                         engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows);

// Everything of the client up to running it: configuration, window, start resources, initial
// state, plugins and systems.
void assemble_client_app(engine::App& app, Cli cli);
// Assembles the client and runs it until it stops.
void build_client_app(Cli cli);

// The process: parses the command line and runs the client or the host. Returns the exit status.
int pellwick_main(int argc, const char* const* argv);
