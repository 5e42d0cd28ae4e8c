#include "shell/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/utf8.hpp"

namespace fs = std::filesystem;

float sane_mouse_sensitivity(float configured) {
    if (!std::isfinite(configured)) return DEFAULT_MOUSE_SENSITIVITY;
    return std::clamp(configured, -MAX_MOUSE_SENSITIVITY, MAX_MOUSE_SENSITIVITY);
}

std::string_view quality_name(QualityPreset q) {
    switch (q) {
        case QualityPreset::Low: return "Low";
        case QualityPreset::Medium: return "Medium";
        case QualityPreset::High: return "High";
    }
    return "Medium";
}

std::string_view window_mode_name(AppWindowMode m) {
    switch (m) {
        case AppWindowMode::Windowed: return "Windowed";
        case AppWindowMode::BorderlessFullscreen: return "BorderlessFullscreen";
        case AppWindowMode::Fullscreen: return "Fullscreen";
    }
    return "Windowed";
}

fs::path config_path() {
    // The XDG base directory rules: a relative $XDG_CONFIG_HOME is ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "pellwick" / "config.toml";
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".config" / "pellwick" / "config.toml";
    return fs::path(".") / "pellwick" / "config.toml";
}

// ---------------------------------------------------------------- loading

namespace {

// The key whose value is missing or not allowed.
struct MappingError {
    std::string key;
};

// A 64-bit float to the nearest 32-bit float; beyond the float range that is an infinity.
float to_f32(double d) {
    if (std::isnan(d) || std::isinf(d)) return float(d);
    // Halfway between FLT_MAX and the next power of two rounds (to even) up to infinity.
    constexpr double overflow = 0x1.ffffffp127;
    if (std::fabs(d) >= overflow) return d > 0 ? INFINITY : -INFINITY;
    if (std::fabs(d) > double(FLT_MAX)) return d > 0 ? FLT_MAX : -FLT_MAX;
    return float(d);
}

float map_float(const toml::node& node, std::string_view key) {
    if (auto f = node.as_floating_point()) return to_f32(f->get());
    if (auto i = node.as_integer()) return float(i->get());
    throw MappingError{std::string(key)};
}

std::string map_string(const toml::node& node, std::string_view key) {
    if (auto s = node.as_string()) return s->get();
    throw MappingError{std::string(key)};
}

// An enumeration is its value's name, either as a string or as a table whose only key is that
// name, holding an empty table or array.
template <class E, std::size_t N>
E map_enum(const toml::node& node, const std::pair<std::string_view, E> (&values)[N], std::string_view field) {
    std::string_view name;
    if (auto s = node.as_string()) {
        name = s->get();
    } else if (auto t = node.as_table()) {
        if (t->size() != 1) throw MappingError{std::string(field)};
        for (auto&& [key, value] : *t) {
            bool empty_value = (value.is_table() && value.as_table()->empty()) ||
                               (value.is_array() && value.as_array()->empty());
            if (!empty_value) throw MappingError{std::string(field)};
            name = key.str();
        }
    } else {
        throw MappingError{std::string(field)};
    }
    for (const auto& [text, v] : values)
        if (text == name) return v;
    throw MappingError{std::string(field)};
}

constexpr std::pair<std::string_view, QualityPreset> QUALITY_NAMES[] = {
    {"Low", QualityPreset::Low}, {"Medium", QualityPreset::Medium}, {"High", QualityPreset::High}};
constexpr std::pair<std::string_view, AppWindowMode> MODE_NAMES[] = {
    {"Windowed", AppWindowMode::Windowed},
    {"BorderlessFullscreen", AppWindowMode::BorderlessFullscreen},
    {"Fullscreen", AppWindowMode::Fullscreen}};

WindowConfig map_window(const toml::node& node) {
    WindowConfig w;
    if (auto t = node.as_table()) {
        const toml::node* width = t->get("width");
        const toml::node* height = t->get("height");
        const toml::node* mode = t->get("mode");
        if (!width) throw MappingError{"window.width"};
        if (!height) throw MappingError{"window.height"};
        if (!mode) throw MappingError{"window.mode"};
        w.width = map_float(*width, "window.width");
        w.height = map_float(*height, "window.height");
        w.mode = map_enum(*mode, MODE_NAMES, "window.mode");
        return w;
    }
    if (auto a = node.as_array()) {
        // The positional form: width, height, mode; anything after the third is ignored.
        if (a->size() < 3) throw MappingError{"window"};
        w.width = map_float(*a->get(0), "window");
        w.height = map_float(*a->get(1), "window");
        w.mode = map_enum(*a->get(2), MODE_NAMES, "window");
        return w;
    }
    throw MappingError{"window"};
}

AppConfig map_config(const toml::table& root) {
    AppConfig c;
    const toml::node* window = root.get("window");
    const toml::node* quality = root.get("quality");
    if (!window) throw MappingError{"window"};
    if (!quality) throw MappingError{"quality"};
    c.window = map_window(*window);
    c.quality = map_enum(*quality, QUALITY_NAMES, "quality");
    if (auto n = root.get("player_name")) c.player_name = map_string(*n, "player_name");
    if (auto n = root.get("avatar_index")) {
        auto i = n->as_integer();
        if (!i || i->get() < 0 || i->get() > 255) throw MappingError{"avatar_index"};
        c.avatar_index = std::uint8_t(i->get());
    }
    if (auto n = root.get("signaling_url")) c.signaling_url = map_string(*n, "signaling_url");
    if (auto n = root.get("volume")) c.volume = map_float(*n, "volume");
    if (auto n = root.get("mouse_sensitivity")) c.mouse_sensitivity = map_float(*n, "mouse_sensitivity");
    if (auto n = root.get("hat_kind")) c.hat_kind = map_string(*n, "hat_kind");
    if (auto n = root.get("hat_color")) c.hat_color = map_string(*n, "hat_color");
    return c;
}

// The configuration the text holds, or what keeps it from holding one.
std::variant<AppConfig, std::string> read_config_text(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) text.remove_prefix(bom.size());
    if (!engine::is_valid_utf8(text)) return std::string("it is not UTF-8 text");
    try {
        toml::table root = toml::parse(text);
        return map_config(root);
    } catch (const toml::parse_error& e) {
        return fmt::format("line {}: {}", e.source().begin.line, e.description());
    } catch (const MappingError& e) {
        return fmt::format("{} is missing or has a value that is not allowed", e.key);
    }
}

}  // namespace

std::optional<AppConfig> parse_config(std::string_view text) {
    auto read = read_config_text(text);
    if (auto* config = std::get_if<AppConfig>(&read)) return std::move(*config);
    return std::nullopt;
}

AppConfig load_config_from(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return AppConfig{};
    if (fs::is_directory(path, ec)) return AppConfig{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return AppConfig{};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return AppConfig{};
    return parse_config(buffer.str()).value_or(AppConfig{});
}

AppConfig load_config() { return load_config_from(config_path()); }

// ---------------------------------------------------------------- saving

namespace {

// The shortest decimal that reads back as the same 64-bit value, always positional, with ".0"
// on whole numbers.
std::string format_float(float value) {
    double d = value;
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

    std::string shortest = fmt::format("{}", d);  // shortest round trip, may use an exponent
    std::string sign;
    if (shortest[0] == '-') {
        sign = "-";
        shortest.erase(0, 1);
    }
    int exponent = 0;
    if (auto e = shortest.find_first_of("eE"); e != std::string::npos) {
        exponent = std::stoi(shortest.substr(e + 1));
        shortest.erase(e);
    }
    // digits d1 d2 ... with the decimal point after `point` of them.
    std::string digits;
    int point;
    if (auto dot = shortest.find('.'); dot != std::string::npos) {
        digits = shortest.substr(0, dot) + shortest.substr(dot + 1);
        point = int(dot);
    } else {
        digits = shortest;
        point = int(shortest.size());
    }
    point += exponent;
    // Leading zeros carry no digits of their own.
    while (digits.size() > 1 && digits[0] == '0') {
        digits.erase(0, 1);
        --point;
    }
    while (digits.size() > 1 && digits.back() == '0' && int(digits.size()) > point) digits.pop_back();

    std::string out;
    if (point <= 0) {
        out = "0." + std::string(std::size_t(-point), '0') + digits;
    } else if (point >= int(digits.size())) {
        out = digits + std::string(std::size_t(point - int(digits.size())), '0') + ".0";
    } else {
        out = digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
    }
    return sign + out;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string format_string(std::string_view s) {
    bool plain = true, literal_ok = true;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || is_control(c)) plain = false;
        if (c == '\'' || is_control(c)) literal_ok = false;
    }
    if (plain) return "\"" + std::string(s) + "\"";
    if (literal_ok) return "'" + std::string(s) + "'";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (is_control(c))
                    out += fmt::format("\\u{:04X}", unsigned(c));
                else
                    out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string format_config(const AppConfig& c) {
    std::string out;
    auto line = [&](std::string_view key, const std::string& value) { out += fmt::format("{} = {}\n", key, value); };
    line("quality", format_string(quality_name(c.quality)));
    line("player_name", format_string(c.player_name));
    line("avatar_index", std::to_string(c.avatar_index));
    line("signaling_url", format_string(c.signaling_url));
    line("volume", format_float(c.volume));
    line("mouse_sensitivity", format_float(c.mouse_sensitivity));
    if (c.hat_kind) line("hat_kind", format_string(*c.hat_kind));
    if (c.hat_color) line("hat_color", format_string(*c.hat_color));
    out += "\n[window]\n";
    line("width", format_float(c.window.width));
    line("height", format_float(c.window.height));
    line("mode", format_string(window_mode_name(c.window.mode)));
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

namespace {

// The text goes to a temporary file beside the path, which is then renamed over it: a crash or a
// full disk leaves either the old file or the new one, never a truncated mix.
bool replace_file(const fs::path& path, std::string_view text, std::optional<mode_t> mode) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = path;
    temp += fmt::format(".{}-{}.tmp", ::getpid(), counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    if (ok && mode) ok = ::fchmod(fd, *mode) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// A file that is there but holds no configuration (a typo, a value in the wrong case) still holds
// the player's settings: before a save replaces it, it is kept beside as config.toml.broken,
// replacing an older one, and the player is told on standard error. The save that follows makes
// the file readable, so this happens once for each broken file. False when the file cannot be
// kept (or not even read): then it must not be replaced either.
bool keep_if_broken(const fs::path& path, mode_t mode) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    const std::string text = buffer.str();
    const auto read = read_config_text(text);
    const auto* problem = std::get_if<std::string>(&read);
    if (!problem) return true;
    fs::path kept = path;
    kept += ".broken";
    if (!replace_file(kept, text, mode)) return false;
    fmt::print(stderr, "{} could not be read ({}), so the defaults were used; the file is kept as {}\n",
               path.string(), *problem, kept.string());
    return true;
}

}  // namespace

void save_config_to(const AppConfig& config, const fs::path& requested) {
    std::error_code ec;
    fs::path path = requested;
    // Keep a symlinked config a symlink: replace the file it points to.
    if (fs::is_symlink(path, ec)) {
        path = fs::weakly_canonical(path, ec);
        if (ec) return;
    }
    fs::path dir = path.parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);

    struct stat old {};
    bool existed = ::stat(path.c_str(), &old) == 0;
    // A file the user made read-only stays as it is.
    if (existed && S_ISREG(old.st_mode) && (!(old.st_mode & S_IWUSR) || ::access(path.c_str(), W_OK) != 0)) return;
    if (existed && S_ISREG(old.st_mode) && !keep_if_broken(path, old.st_mode & 07777)) return;

    std::optional<mode_t> mode;
    if (existed && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    replace_file(path, format_config(config), mode);
}

void save_config(const AppConfig& config) { save_config_to(config, config_path()); }

// ---------------------------------------------------------------- hats

std::optional<HatColor> parse_hat_color(std::string_view id) {
    for (const auto& info : HAT_COLORS)
        if (info.id == id) return info.color;
    return std::nullopt;
}

std::optional<std::pair<HatKind, HatColor>> config_hat(const AppConfig& config) {
    if (!config.hat_kind) return std::nullopt;
    std::optional<HatKind> kind;
    for (const auto& info : HAT_KINDS)
        if (info.id == *config.hat_kind) kind = info.kind;
    if (!kind || !config.hat_color) return std::nullopt;
    auto color = parse_hat_color(*config.hat_color);
    if (!color) return std::nullopt;
    return std::pair{*kind, *color};
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> config_hat_for_net(const AppConfig& config) {
    auto hat = config_hat(config);
    if (!hat) return std::nullopt;
    return std::pair{std::uint8_t(hat->first), std::uint8_t(hat->second)};
}
