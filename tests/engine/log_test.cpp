/*
 * Checks the text of a log line, the parsing of level names and the level threshold. The first two
 * tests run tables of input and expected result through format_log_line and parse_log_level. The
 * last one works on state outside the App: building a LogPlugin changes what log_enabled answers,
 * and set_log_sink(nullptr) turns every level off. It therefore clears the sink again at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "engine/app.hpp"
#include "engine/log.hpp"

using namespace engine;
using namespace std::chrono_literals;

namespace {

// 2025-06-01 14:03:27.512 UTC.
const std::chrono::system_clock::time_point AT{1748786607s + 512ms};

}  // namespace

// Messages carry text that peers sent: whatever it holds, the line stays one line of plain text,
// and a control or invisible format character shows as an escape rather than acting on the
// terminal or on the rest of the line.
TEST(LogLine, TimeLevelTargetAndMessageWithEveryHiddenControlEscaped) {
    struct Case {
        const char* what;
        LogLevel level;
        // A std::string rather than a const char*, because a message may hold a NUL. That case
        // passes the length 6 explicitly; built from the bare literal, the message would end after
        // "a".
        std::string message;
        std::string line;
    };
    // The time part shared by the table's cases, made from AT: its 512 ms become ".512".
    const std::string head = "2025-06-01T14:03:27.512Z ";
    const Case cases[] = {
        {"info", LogLevel::Info, "Player 'Ann' joined (id=0, avatar=2, hat=None)",
         head + "INFO  pellwick::net::server: Player 'Ann' joined (id=0, avatar=2, hat=None)"},
        {"error, the longest level", LogLevel::Error, "x", head + "ERROR pellwick::net::server: x"},
        {"escape sequences and a line break", LogLevel::Warn, "ctl\x1B[31mRED\x1B[0m\r\nINFO  fake",
         head + "WARN  pellwick::net::server: ctl\\x1B[31mRED\\x1B[0m\\x0D\\x0AINFO  fake"},
        {"NUL, tab and DEL", LogLevel::Info, std::string("a\0b\tc\x7F", 6),
         head + "INFO  pellwick::net::server: a\\x00b\\x09c\\x7F"},
        {"C1 controls as code points", LogLevel::Info, "x\xC2\x85y\xC2\x9B" "z\xC2\x80",
         head + "INFO  pellwick::net::server: x\\u{85}y\\u{9B}z\\u{80}"},
        {"a right-to-left override", LogLevel::Info, "Player '\xE2\x80\xAEnnA' joined",
         head + "INFO  pellwick::net::server: Player '\\u{202E}nnA' joined"},
        {"invisible format characters of every length", LogLevel::Info,
         "\xC2\xAD|\xE2\x80\x8B|\xE2\x81\xA6|\xEF\xBB\xBF|\xF3\xA0\x81\xA7|\xE2\x80\xA8|\xE2\x80\xA9",
         head + "INFO  pellwick::net::server: \\u{AD}|\\u{200B}|\\u{2066}|\\u{FEFF}|\\u{E0067}|\\u{2028}|\\u{2029}"},
        {"joiners and variation selectors as they are", LogLevel::Info,
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 \xE2\x80\x8C \xE2\x9D\xA4\xEF\xB8\x8F",
         head + "INFO  pellwick::net::server: "
                "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 \xE2\x80\x8C \xE2\x9D\xA4\xEF\xB8\x8F"},
        {"bytes that are not UTF-8 as they are, a control after them escaped", LogLevel::Info,
         "\xE2\x80|\xE2\x1B|\xC0\xAE",
         head + "INFO  pellwick::net::server: \xE2\x80|\xE2\\x1B|\xC0\xAE"},
        {"other text as it is", LogLevel::Info, "Zo\xC3\xAB \xF0\x9F\x8C\xB8 \xC2\xA0\xC4\x80 \\x1B —",
         head + "INFO  pellwick::net::server: Zo\xC3\xAB \xF0\x9F\x8C\xB8 \xC2\xA0\xC4\x80 \\x1B —"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(format_log_line(AT, c.level, "pellwick::net::server", c.message), c.line);
    }
    // The zero time point is the Unix epoch; its milliseconds are still written with three digits.
    EXPECT_EQ(format_log_line(std::chrono::system_clock::time_point{}, LogLevel::Debug, "t", "m"),
              "1970-01-01T00:00:00.000Z DEBUG t: m");
}

TEST(LogLevelName, TheFiveLevelsInAnyCaseAndNothingElse) {
    struct Case {
        const char* name;
        std::optional<LogLevel> level;
    };
    // The whole name has to match, whatever its case: "inf" is too short, "warning" too long, and
    // the space in " info" is not trimmed. A refused name gives nullopt, not a default level.
    const Case cases[] = {
        {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
        {"warn", LogLevel::Warn},   {"error", LogLevel::Error}, {"WARN", LogLevel::Warn},
        {"Error", LogLevel::Error}, {"", std::nullopt},         {"warning", std::nullopt},
        {"inf", std::nullopt},      {" info", std::nullopt},    {"off", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_log_level(c.name), c.level);
    }
}

TEST(LogPluginLevel, OnlyLinesAtOrAboveTheChosenLevelAreWritten) {
    App app;
    // The plugin is built directly, and the level holds as soon as build returns; the App is never
    // updated in this test.
    LogPlugin{LogLevel::Warn}.build(app);
    EXPECT_FALSE(log_enabled(LogLevel::Info));
    EXPECT_TRUE(log_enabled(LogLevel::Warn));
    EXPECT_TRUE(log_enabled(LogLevel::Error));
    // A later build replaces the level, even on the same App: Warn gives way to Trace, and the
    // lowest level is now enabled.
    LogPlugin{LogLevel::Trace}.build(app);
    EXPECT_TRUE(log_enabled(LogLevel::Trace));
    // The level is still Trace, yet even Error is now disabled: log_enabled needs a sink as well
    // as a high enough level.
    set_log_sink(nullptr);
    EXPECT_FALSE(log_enabled(LogLevel::Error)) << "no sink, no lines";
    LogPlugin{}.build(app);
    EXPECT_FALSE(log_enabled(LogLevel::Debug)) << "info unless chosen";
    // Leaves no sink behind for tests that run later in the same process.
    set_log_sink(nullptr);
}
