#include "engine/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace engine {

namespace {
std::mutex sink_mutex;
LogSink sink;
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

void write_log(LogLevel level, std::string_view target, std::string_view message) {
    std::lock_guard lock(sink_mutex);
    if (sink) sink(level, target, message);
}

void LogPlugin::build(App&) const {
    min_level = int(level);
    set_log_sink([](LogLevel l, std::string_view target, std::string_view message) {
        fmt::print(stderr, "{:5} {}: {}\n", level_name(l), target, message);
    });
}

}  // namespace engine
