#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/app.hpp"

namespace engine {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// Where log lines go. With no sink installed (the headless host) lines are discarded without
// being formatted.
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
void set_log_sink(LogSink sink);
bool log_enabled(LogLevel level);
void write_log(LogLevel level, std::string_view target, std::string_view message);

template <class... A>
void log_at(LogLevel level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
    if (!log_enabled(level)) return;
    write_log(level, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    log_at(LogLevel::Info, target, format, std::forward<A>(args)...);
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    log_at(LogLevel::Warn, target, format, std::forward<A>(args)...);
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    log_at(LogLevel::Error, target, format, std::forward<A>(args)...);
}

// The level named "trace", "debug", "info", "warn" or "error", in any case; nothing for any other
// text.
std::optional<LogLevel> parse_log_level(std::string_view name);

// One line as `LogPlugin` writes it, without its line break: the UTC time to the millisecond, the
// level, the target and the message, as in
//   2025-06-01T14:03:27.512Z INFO  pellwick::net::server: Player 'Ann' joined (id=0, ...)
// Messages carry text that others sent (names, reasons), so every hidden control in the line
// (`is_hidden_control` in engine/utf8.hpp) is written as an escape (\x1B for C0 and DEL, \u{85} for
// C1, \u{202E} for the others): nothing in it can end the line early, forge another, reverse or
// hide the rest of it or drive the reader's terminal.
std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level, std::string_view target,
                            std::string_view message);

// Writes log lines at or above a level to standard error, one `format_log_line` each.
struct LogPlugin {
    LogLevel level = LogLevel::Info;
    void build(App& app) const;
};

}  // namespace engine
