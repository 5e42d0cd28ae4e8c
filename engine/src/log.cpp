/*
 * Filters, formats and delivers log lines through one process-wide sink. Callers can ask
 * log_enabled cheaply, without a lock, while write_log takes the mutex and hands the message to
 * the sink. LogPlugin::build installs a sink that turns each message into one escaped UTC line on
 * stderr.
 */
#include "engine/log.hpp"

#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "engine/utf8.hpp"

namespace engine {

namespace {
std::mutex sink_mutex;
LogSink sink;
// Mirrors whether `sink` is set, so that log_enabled can test it without taking the mutex.
std::atomic<bool> has_sink{false};
std::atomic<int> min_level{int(LogLevel::Info)};

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "?";
}
}  // namespace

void set_log_sink(LogSink new_sink) {
    std::lock_guard lock(sink_mutex);
    sink = std::move(new_sink);
    has_sink = bool(sink);
}

bool log_enabled(LogLevel level) { return has_sink && int(level) >= min_level; }

// The sink runs with the mutex held, so calls never overlap, and a sink must not log or replace
// itself from inside the call: the mutex is not recursive.
void write_log(LogLevel level, std::string_view target, std::string_view message) {
    std::lock_guard lock(sink_mutex);
    if (sink) sink(level, target, message);
}

// Ignores ASCII case but wants the whole name: "warn" gives Warn, "warning" gives nothing because
// its length differs.
std::optional<LogLevel> parse_log_level(std::string_view name) {
    constexpr std::array levels{LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error};
    for (LogLevel level : levels) {
        const std::string_view known = level_name(level);
        if (name.size() != known.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            const char c = name[i];
            same = (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) == known[i];
        }
        if (same) return level;
    }
    return std::nullopt;
}

std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level, std::string_view target,
                            std::string_view message) {
    const auto since_epoch = at.time_since_epoch();
    // Floor, not truncation, keeps the milliseconds in 0 to 999 before the epoch too: -1 ms
    // becomes second -1 plus 999 ms.
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - whole_seconds).count();
    const time_t whole = time_t(whole_seconds.count());
    tm utc{};
    gmtime_r(&whole, &utc);
    const std::string line =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:5} {}: {}", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis, level_name(level), target, message);

    std::string out;
    out.reserve(line.size());
    // Escapes the finished line, so target and message are both covered; code point 0x1B held in
    // one byte becomes \x1B.
    for (std::size_t i = 0; i < line.size();) {
        const auto hidden = hidden_control_at(line, i);
        if (!hidden) {
            out += line[i++];
            continue;
        }
        if (hidden->length == 1)
            out += fmt::format("\\x{:02X}", std::uint32_t(hidden->code_point));
        else
            out += fmt::format("\\u{{{:X}}}", std::uint32_t(hidden->code_point));
        i += hidden->length;
    }
    return out;
}

void LogPlugin::build(App&) const {
    // Set before the sink, so a thread that sees the sink also sees this level.
    min_level = int(level);
    set_log_sink([](LogLevel l, std::string_view target, std::string_view message) {
        // One write per line: a line never mixes with what other code writes there.
        const std::string line = format_log_line(std::chrono::system_clock::now(), l, target, message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    });
}

}  // namespace engine
