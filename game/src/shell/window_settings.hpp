#pragma once

// The window's mode and size, the resolutions on offer, the quality preset, the window icon, and
// the save of config.toml when the client exits.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/ecs.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/light.hpp"
#include "engine/window.hpp"
#include "shell/config.hpp"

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

// The chosen size held to what the screens and the GPU can take, whatever config.toml said: no
// side beyond the largest monitor mode in the list (the fallback sizes' largest while the list is
// empty) nor beyond the largest image the GPU renders into, when that is known.
AppResolution sane_resolution(AppResolution wanted, const AvailableResolutions& available,
                              const engine::GpuLimits* gpu);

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
                             engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                             engine::Res<AvailableResolutions> available, engine::Option<engine::Res<engine::GpuLimits>> gpu);
void apply_quality_preset(engine::Res<QualityPreset> quality,
                          engine::Query<engine::Msaa&, engine::With<engine::Camera>> cameras,
                          engine::Query<engine::DirectionalLight&> lights);
// Saves config.toml once for every exit request, with the window's live logical size when it is
// windowed.
void save_config_on_exit(engine::EventReader<engine::AppExit> exits, engine::Res<AppConfig> config,
                         engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows);
