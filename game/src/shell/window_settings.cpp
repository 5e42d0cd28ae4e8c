/*
 * Carries the window, resolution and quality settings to the live engine objects and writes the
 * window size back to the config on exit. The monitors' video modes are pooled into
 * AvailableResolutions, which serves both as the list on offer and as the upper bound that
 * sane_resolution puts on a chosen size. The apply functions act only in runs where their settings
 * have changed. In the fullscreen modes the window's size is neither set from the resolution nor
 * saved, so the configured windowed size survives.
 */
#include "shell/window_settings.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <stb/stb_image.h>

#include "engine/log.hpp"
#include "shell/builtin_assets.hpp"

namespace {
constexpr const char* LOG_TARGET = "pellwick";
}  // namespace

// The two maxima are taken independently, so the bound can be a pair that no monitor reports:
// modes 1920×1200 and 2560×1080 together allow 2560×1200. Smaller sides pass through unchanged.
AppResolution sane_resolution(AppResolution wanted, const AvailableResolutions& available, const engine::GpuLimits* gpu) {
    AppResolution largest;
    for (const ResolutionOption& o : available.options) {
        largest.width = std::max(largest.width, o.width);
        largest.height = std::max(largest.height, o.height);
    }
    // Without this step an empty list would leave the bound at 0×0 and shrink every request to
    // nothing; the fallback sizes give 3840×2160.
    if (available.options.empty())
        for (auto [w, h] : FALLBACK_RESOLUTIONS) {
            largest.width = std::max(largest.width, w);
            largest.height = std::max(largest.height, h);
        }
    // A null pointer or a limit of 0 means the limit is unknown, and the bound from the list
    // stands alone.
    if (gpu && gpu->max_render_target_size > 0) {
        largest.width = std::min(largest.width, gpu->max_render_target_size);
        largest.height = std::min(largest.height, gpu->max_render_target_size);
    }
    // Each side is cut by itself, so the aspect ratio may change: 5000×1000 against 3840×2160
    // becomes 3840×1000.
    return {std::min(wanted.width, largest.width), std::min(wanted.height, largest.height)};
}

std::uint32_t window_length_from_config(float length) {
    if (!(length > 0.0f)) return 0;  // negative and NaN
    // This must come before the cast, since converting an out-of-range float to an integer is
    // undefined. The test uses 2^32 because a float cannot hold 4,294,967,295 exactly.
    if (length >= 4294967296.0f) return 4294967295u;
    return std::uint32_t(length);
}

std::vector<ResolutionOption> resolution_options(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes) {
    std::sort(sizes.begin(), sizes.end());
    // std::unique drops only neighbouring duplicates, so it relies on the sort above.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    // Filled in after the sort, so the fallback sizes keep their written order.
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
    // Reached only by a value outside the three enumerators.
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
    // The final 4 forces RGBA output, so the buffer holds width × height × 4 bytes whatever number
    // of channels the file has and `channels` reports.
    stbi_uc* pixels = stbi_load_from_memory(png.data(), int(png.size()), &width, &height, &channels, 4);
    if (!pixels) {
        engine::log_warn(LOG_TARGET, "Failed to decode icon.png: {}", stbi_failure_reason());
        return;
    }
    // Both factors are widened before multiplying so that the product is not computed in int. The
    // copy lets stb's buffer be freed at once, before the early return below.
    std::vector<std::uint8_t> rgba(pixels, pixels + std::size_t(width) * std::size_t(height) * 4);
    stbi_image_free(pixels);
    auto icon = engine::WindowIcon::from_rgba(std::move(rgba), std::uint32_t(width), std::uint32_t(height));
    if (auto* error = std::get_if<std::string>(&icon)) {
        engine::log_warn(LOG_TARGET, "Failed to create window icon: {}", *error);
        return;
    }
    // std::get cannot throw here, because the error alternative has already returned.
    platform_windows->set_icon(*window, std::get<engine::WindowIcon>(icon));
}

void populate_available_resolutions(engine::Query<engine::Entity, engine::With<engine::PrimaryWindow>> windows,
                                    engine::Option<engine::Res<engine::PlatformWindows>> platform_windows,
                                    engine::ResMut<AvailableResolutions> available) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    // With no primary window or no platform window behind it, `sizes` stays empty and
    // resolution_options supplies the fallback list.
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
                             engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows,
                             engine::Res<AvailableResolutions> available, engine::Option<engine::Res<engine::GpuLimits>> gpu) {
    // The mode counts as well: on a return to Windowed the size has to be set again even though
    // the resolution itself did not change.
    if (!resolution.is_changed() && !mode.is_changed()) return;
    // In the fullscreen modes the mode decides the window's size; the resolution sizes the 3D image.
    if (*mode != AppWindowMode::Windowed) return;
    // Only the window gets the limited size; the AppResolution resource keeps what was chosen.
    const AppResolution size = sane_resolution(*resolution, *available, gpu ? &gpu.get() : nullptr);
    if (engine::Window* window = windows.single()) window->resolution.set(float(size.width), float(size.height));
}

void apply_quality_preset(engine::Res<QualityPreset> quality,
                          engine::Query<engine::Msaa&, engine::With<engine::Camera>> cameras,
                          engine::Query<engine::DirectionalLight&> lights) {
    if (!quality.is_changed()) return;
    bool low = *quality == QualityPreset::Low;
    // Low turns off both multisampling and shadows; any other preset gives 4 samples and shadows.
    for (engine::Msaa& msaa : cameras) msaa = low ? engine::Msaa::Off : engine::Msaa::Sample4;
    for (engine::DirectionalLight& light : lights) light.shadows_enabled = !low;
}

void save_config_on_exit(engine::EventReader<engine::AppExit> exits, engine::Res<AppConfig> config,
                         engine::Query<const engine::Window&, engine::With<engine::PrimaryWindow>> windows) {
    // read() is called once, in the initialiser, and its count fixes the number of saves.
    for (std::size_t i = 0, n = exits.read().size(); i < n; ++i) {
        AppConfig copy = *config;
        const engine::Window* window = windows.single();
        // A fullscreen window's size says nothing about the windowed one, so in that case the copy
        // keeps the size already in the config.
        if (window && window->mode == engine::WindowMode::Windowed) {
            copy.window.width = window->resolution.width();
            copy.window.height = window->resolution.height();
        }
        save_config(copy);
    }
}
