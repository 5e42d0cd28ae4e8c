#pragma once

#include <functional>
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

// Writes log lines at or above a level to standard error.
struct LogPlugin {
    LogLevel level = LogLevel::Info;
    void build(App& app) const;
};

}  // namespace engine
