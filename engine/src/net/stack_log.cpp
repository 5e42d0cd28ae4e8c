/*
 * Installs a GLib log writer that filters each structured record by the engine's level, picks out
 * its domain and message, and passes them on as one engine log line.
 */
#include "stack_log.hpp"

#include <mutex>
#include <string_view>

#include <glib.h>

#include "engine/log.hpp"

namespace engine::net::detail {

namespace {

constexpr std::string_view LOG_TARGET = "engine::net::stack";

LogLevel level_of(GLogLevelFlags flags) {
    // The flags are a bit mask that may carry other bits too, so they are tested by mask, most
    // severe first.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::Error;
    if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
    return LogLevel::Debug;
}

GLogWriterOutput write_stack_log(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    const LogLevel level = level_of(flags);
    // Reporting a dropped record as handled keeps GLib from falling back to its default writer.
    if (!log_enabled(level)) return G_LOG_WRITER_HANDLED;
    std::string_view domain = "GLib", message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        if (key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
        const auto* value = static_cast<const char*>(fields[i].value);
        if (value == nullptr) continue;
        // A negative length marks a NUL-terminated string; otherwise the length counts the bytes,
        // and no terminator may follow.
        const std::string_view text = fields[i].length < 0 ? std::string_view(value) : std::string_view(value, std::size_t(fields[i].length));
        (key == "MESSAGE" ? message : domain) = text;
    }
    write_log(level, LOG_TARGET, fmt::format("{}: {}", domain, message));
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_stack_logs() {
    static std::once_flag once;
    // GLib accepts a writer function only once per process, so repeated calls must not reach it.
    std::call_once(once, [] { g_log_set_writer_func(write_stack_log, nullptr, nullptr); });
}

}  // namespace engine::net::detail
