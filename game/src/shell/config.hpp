#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/hats.hpp"

enum class QualityPreset : std::uint8_t {
    Low = 0,
    Medium = 1,
    High = 2,
};

enum class AppWindowMode : std::uint8_t {
    Windowed = 0,
    BorderlessFullscreen = 1,
    Fullscreen = 2,
};

// The signalling server that a fresh install talks to.
inline constexpr std::string_view DEFAULT_SIGNALING_URL = "ws://127.0.0.1:3536";

// Radians the orbit camera turns per count of mouse motion.
inline constexpr float DEFAULT_MOUSE_SENSITIVITY = 0.003f;
// Beyond this the camera spins half round at a touch, and a value near the float range would
// overflow the camera's angles on the first motion.
inline constexpr float MAX_MOUSE_SENSITIVITY = 1.0f;

struct WindowConfig {
    float width = 1280.0f;  // logical pixels
    float height = 720.0f;
    AppWindowMode mode = AppWindowMode::Windowed;
    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// Everything config.toml holds. Values are kept as loaded: consumers bound what they use.
struct AppConfig {
    WindowConfig window;
    QualityPreset quality = QualityPreset::Medium;
    std::string player_name;
    std::uint8_t avatar_index = 0;
    std::string signaling_url{DEFAULT_SIGNALING_URL};
    float volume = 1.0f;
    float mouse_sensitivity = DEFAULT_MOUSE_SENSITIVITY;
    std::optional<std::string> hat_kind;
    std::optional<std::string> hat_color;
    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The display name for this run of the client: `--name`, else the configured name. Never saved.
struct SessionName {
    std::string name;
};

// The sensitivity the camera turns with: a configured value that is not a finite number gives the
// default, and one beyond MAX_MOUSE_SENSITIVITY either way is held there. A negative value (an
// inverted camera) stays.
float sane_mouse_sensitivity(float configured);

std::string_view quality_name(QualityPreset q);
std::string_view window_mode_name(AppWindowMode m);

// $XDG_CONFIG_HOME/pellwick/config.toml, else ~/.config/pellwick/config.toml, else
// ./pellwick/config.toml. Computed afresh on every call.
std::filesystem::path config_path();

// The stored configuration, or the defaults when anything about the file is wrong. Never writes.
AppConfig load_config();
// Writes the whole record. Failures are dropped: the old file stays as it was. A file there that
// holds no configuration is first kept beside it as config.toml.broken, and said on standard
// error; when it cannot be kept, it is not replaced.
void save_config(const AppConfig& config);

// The same, on an explicit path (for tools and tests).
AppConfig load_config_from(const std::filesystem::path& path);
void save_config_to(const AppConfig& config, const std::filesystem::path& path);

// Writes all of `data` to the descriptor, through short writes and interruptions; false on an
// error, with errno telling which.
bool write_all(int fd, std::string_view data);

// Parses config.toml text; nothing when it is not a complete, valid configuration.
std::optional<AppConfig> parse_config(std::string_view text);
// The file's exact text for a record.
std::string format_config(const AppConfig& config);

std::optional<HatColor> parse_hat_color(std::string_view id);
// The stored hat, when both ids name a known kind and colour.
std::optional<std::pair<HatKind, HatColor>> config_hat(const AppConfig& config);
// The same hat as the (kind, colour) bytes that messages carry.
std::optional<std::pair<std::uint8_t, std::uint8_t>> config_hat_for_net(const AppConfig& config);
