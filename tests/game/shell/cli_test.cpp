/*
 * Tests the command line in two ways: by calling the parser and its helpers directly, and by
 * running the real executable as a host. The direct tests go through parse, which yields either a
 * Cli with the values or a CliExit with a status and the text to print. The process tests go
 * through run_host, which starts the program with a pipe for its standard output and reports the
 * lines it printed and whether it kept running. Their fixture gives each test its own
 * configuration directory, so stored settings come only from the test itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <variant>
#include <string>
#include <vector>

#include "shell/cli.hpp"
#include "../../engine/wait.hpp"

namespace {

// Puts a program name first, as a real argv has. The pointers refer to the strings in args, so
// args must not change once they are taken.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/games/pellwick");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    return parse_cli(int(argv.size()), argv.data());
}

}  // namespace

TEST(Cli, NoArgumentsIsClientModeWithDefaults) {
    auto r = parse({});
    ASSERT_TRUE(std::holds_alternative<Cli>(r));
    const Cli& cli = std::get<Cli>(r);
    EXPECT_FALSE(cli.server);
    // The optionals are tested for presence, not value: an option that was not given stays empty,
    // which differs from one given as an empty string.
    EXPECT_FALSE(cli.room || cli.room_name || cli.name || cli.signaling_url || cli.window_x || cli.window_y);
    EXPECT_EQ(cli.flower_goal, 100u);
}

TEST(Cli, ValuesAreTakenUnchangedInEitherForm) {
    // Mixes `--option value` with `--option=value`. Blanks, slashes and empty strings must come
    // through as they are, a value may begin with a minus sign, and the numbers are the extremes
    // of their types.
    auto r = parse({"--server", "--room", " a/b ", "--room-name=", "--name", "", "--signaling-url=ws://h:1//",
                    "--window-x", "-2147483648", "--window-y=2147483647", "--flower-goal", "18446744073709551615"});
    // The message is evaluated only when the check fails, and then the variant holds a CliExit, so
    // std::get does not throw.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<CliExit>(r).stderr_text;
    const Cli& cli = std::get<Cli>(r);
    EXPECT_TRUE(cli.server);
    EXPECT_EQ(cli.room, " a/b ");
    EXPECT_EQ(cli.room_name, "");
    EXPECT_EQ(cli.name, "");
    EXPECT_EQ(cli.signaling_url, "ws://h:1//");
    EXPECT_EQ(cli.window_x, INT32_MIN);
    EXPECT_EQ(cli.window_y, INT32_MAX);
    EXPECT_EQ(cli.flower_goal, UINT64_MAX);
}

TEST(Cli, BadCommandLinesExitWithStatusTwoAndUsage) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // The numeric cases lie just outside their ranges: 18446744073709551616 is one more than the
    // largest 64-bit value, and 2147483648 one more than the largest 32-bit signed one. The bytes
    // ff and fe occur nowhere in valid UTF-8.
    const Case cases[] = {
        {"undeclared option", {"--fly"}},
        {"short form", {"-s"}},
        {"positional argument", {"abc"}},
        {"flag given twice", {"--server", "--server"}},
        {"flag given a value", {"--server=true"}},
        {"option given twice", {"--room", "a", "--room=b"}},
        {"missing value", {"--room"}},
        {"negative goal", {"--flower-goal", "-1"}},
        {"goal above u64", {"--flower-goal", "18446744073709551616"}},
        {"goal in hexadecimal", {"--flower-goal", "0x10"}},
        {"empty goal", {"--flower-goal="}},
        {"window-x not a number", {"--window-x", "ten"}},
        {"window-x above i32", {"--window-x", "2147483648"}},
        {"window-y below i32", {"--window-y", "-2147483649"}},
        {"window-x fraction", {"--window-x", "1.5"}},
        {"invalid UTF-8 value", {"--name", "\xff\xfe"}},
        {"checked in host mode too", {"--server", "--window-x", "ten"}},
        {"version option", {"--version"}},
        {"unknown log level", {"--server", "--log-level", "verbose"}},
        {"empty log level", {"--log-level="}},
        {"log level given twice", {"--log-level", "info", "--log-level", "warn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(r));
        const CliExit& exit = std::get<CliExit>(r);
        EXPECT_EQ(exit.status, 2);
        // The complaint and the usage go to standard error, so a script reading standard output
        // gets nothing.
        EXPECT_EQ(exit.stdout_text, "");
        EXPECT_NE(exit.stderr_text.find("Usage: pellwick [OPTIONS]"), std::string::npos) << exit.stderr_text;
        EXPECT_NE(exit.stderr_text.find("--help"), std::string::npos);
    }
}

TEST(Cli, HelpListsEveryOptionAndExitsWithZero) {
    for (const char* flag : {"--help", "-h"}) {
        // The flag follows another valid option, so help must win over starting a host.
        auto r = parse({"--server", flag});
        ASSERT_TRUE(std::holds_alternative<CliExit>(r));
        const CliExit& exit = std::get<CliExit>(r);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.stderr_text, "");
        const std::string& help = exit.stdout_text;
        // Looks for pieces rather than the whole text, so layout may change, but option names,
        // value names and the defaults for address and goal must stay.
        for (const char* text :
             {"Cozy 3D chatroom", "Usage: pellwick [OPTIONS]", "--server", "Run as a headless dedicated server",
              "--room ROOM", "--room-name ROOM_NAME", "--name NAME", "--signaling-url SIGNALING_URL",
              "ws://127.0.0.1:3536", "--window-x WINDOW_X", "--window-y WINDOW_Y", "--flower-goal FLOWER_GOAL",
              "100", "(server mode only)", "--log-level LOG_LEVEL", "trace, debug, info, warn or error",
              "PELLWICK_LOG_LEVEL"})
            EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

// The command line's level wins over the environment's; an environment value that names no level
// is passed over with a warning, since a host should not fail to start over its log.
TEST(Cli, LogLevelFromTheCommandLineThenTheEnvironmentThenInfo) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Null stands for a variable that is not set, as getenv reports it.
        const char* environment;
        std::optional<engine::LogLevel> level;
        bool warned;
    };
    // An empty level means that neither source named one. A bad environment value brings no
    // warning when the command line has already settled the level, and an empty value counts as
    // not set.
    const Case cases[] = {
        {"neither", {"--server"}, nullptr, std::nullopt, false},
        {"command line", {"--log-level", "warn"}, nullptr, engine::LogLevel::Warn, false},
        {"command line, any case", {"--log-level=DEBUG"}, nullptr, engine::LogLevel::Debug, false},
        {"environment", {"--server"}, "error", engine::LogLevel::Error, false},
        {"both: the command line wins", {"--log-level", "trace"}, "error", engine::LogLevel::Trace, false},
        {"both, the environment's bad", {"--log-level", "trace"}, "loud", engine::LogLevel::Trace, false},
        {"environment empty", {"--server"}, "", std::nullopt, false},
        {"environment names no level", {"--server"}, "loud", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(r));
        // Not const, because log_level_from_environment fills in the level on this same object and
        // returns only the warning.
        Cli& cli = std::get<Cli>(r);
        const auto warning = log_level_from_environment(cli, c.environment);
        EXPECT_EQ(cli.log_level, c.level);
        EXPECT_EQ(warning.has_value(), c.warned);
        if (warning) {
            // The warning must quote the variable and its value, so that the user can find what to
            // correct.
            EXPECT_NE(warning->find("PELLWICK_LOG_LEVEL=loud"), std::string::npos) << *warning;
        }
    }
}

// A host starts with a room id exactly when the signalling server takes it, as it goes in the room
// URL (percent-encoded, 1 to 128 characters); a client takes any id to show in its join screen.
TEST(Cli, AHostTakesExactlyTheRoomIdsTheSignallingServerTakes) {
    const auto times = [](const std::string& text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += text;
        return out;
    };
    // One letter, two bytes, and six characters once each byte is percent-encoded.
    const std::string e_acute = "\xC3\xA9";  // "%C3%A9" on the wire
    struct Case {
        const char* name;
        std::string room;
        bool taken;
    };
    // The limit applies to the encoded length, not to the bytes given. A slash becomes %2F, so 42
    // slashes and two letters make 42 * 3 + 2 = 128 and pass, while 43 slashes make 129 and fail.
    // In the same way 21 accented letters and two plain ones make 21 * 6 + 2 = 128.
    const Case cases[] = {
        {"empty", "", false},
        {"one character", "r", true},
        {"a generated id", "3f2b7c1e-0a4d-4e5f-8a9b-1c2d3e4f5a6b", true},
        {"128 on the wire", std::string(128, 'a'), true},
        {"129 on the wire", std::string(129, 'a'), false},
        {"200 characters", std::string(200, 'r'), false},
        {"a blank, which goes as %20", "a b", true},
        {"only a blank", " ", true},
        {"42 slashes and 2 letters: 128 on the wire", times("/", 42) + "ab", true},
        {"43 slashes: 129 on the wire", times("/", 43), false},
        {"21 two-byte letters and 2 letters: 128 on the wire", times(e_acute, 21) + "ab", true},
        {"22 two-byte letters: 132 on the wire", times(e_acute, 22), false},
        {"43 bytes of text: 43 on the wire", std::string(43, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = parse({"--server", "--room", c.room});
        if (c.taken) {
            ASSERT_TRUE(std::holds_alternative<Cli>(host)) << std::get<CliExit>(host).stderr_text;
            EXPECT_EQ(std::get<Cli>(host).room, c.room);
        } else {
            ASSERT_TRUE(std::holds_alternative<CliExit>(host));
            const CliExit& exit = std::get<CliExit>(host);
            EXPECT_EQ(exit.status, 2);
            // rfind with position 0 tests only the start of the text, so the error line must come
            // first, before the usage.
            EXPECT_EQ(exit.stderr_text.rfind("error: --room: ", 0), 0u) << exit.stderr_text;
            EXPECT_NE(exit.stderr_text.find("Usage: pellwick [OPTIONS]"), std::string::npos);
        }
        // The same id without --server must be accepted unchanged, even when it is empty or too
        // long for a host.
        auto client = parse({"--room", c.room});
        ASSERT_TRUE(std::holds_alternative<Cli>(client));
        EXPECT_EQ(std::get<Cli>(client).room, c.room);
    }
}

TEST(RoomUrl, TrailingSlashesAreRemovedAndNothingElse) {
    EXPECT_EQ(room_url("ws://127.0.0.1:3536", "abc"), "ws://127.0.0.1:3536/abc");
    EXPECT_EQ(room_url("ws://127.0.0.1:3536///", "abc"), "ws://127.0.0.1:3536/abc");
    // This address ends in a blank, so its slash is not a trailing one and stays. The separating
    // slash is added even for an empty room id.
    EXPECT_EQ(room_url(" ws://h/ ", ""), " ws://h/ /");
    EXPECT_EQ(room_url("///", "r"), "/r");
}

TEST(RoomUuid, IsAFreshLowerCaseVersionFourUuid) {
    // The 4 is the version digit, and 8, 9, a or b is the variant digit, whose two top bits are
    // 10.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string a = generate_room_uuid(), b = generate_room_uuid();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
}

// ---- the real executable in host mode ----

namespace {

// Runs pellwick with args, collects its standard output until `lines` lines have arrived, the
// output ends or the time is up, checks that it is still running, then stops it.
struct HostRun {
    // Complete lines without their newline; an unfinished last line is left out. There may be more
    // than were asked for if they arrived in one read.
    std::vector<std::string> lines;
    bool still_running = false;
    // Set only when the program ended by itself; -1 also stands for an end by signal.
    int exit_status = -1;
};

// Starts the program, gathers its output, and reaps it before returning, so no process outlives
// the call.
HostRun run_host(std::vector<std::string> args, std::size_t lines, const std::filesystem::path& config_home) {
    std::vector<std::string> full{PELLWICK_EXE};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    // The child's whole environment is this one variable, so neither a log level nor a
    // configuration directory set for the test run can reach it.
    std::string xdg = "XDG_CONFIG_HOME=" + config_home.string();
    std::vector<char*> envp{xdg.data(), nullptr};

    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output becomes the pipe's write end. Standard error is not redirected, so usage
    // texts do not show up among the lines.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end, or read would not report the end of
    // output when the child exits.
    close(out[1]);

    HostRun run;
    std::string buffer;
    bool output_ended = false;
    auto deadline = std::chrono::steady_clock::now() + test_support::PATIENCE;
    while (run.lines.size() < lines && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waits at most 50 ms at a time, so the deadline is looked at again even when the host
        // prints nothing.
        if (poll(&p, 1, 50) <= 0) continue;
        char chunk[512];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) {
            output_ended = true;
            break;
        }
        buffer.append(chunk, std::size_t(n));
        // One read may bring several lines or part of one. Whole lines are moved out, and the rest
        // waits in the buffer for the next read.
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
            run.lines.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
        }
    }
    // Still running a moment after its last line? One whose output has ended is on its way out,
    // and is waited for.
    int status = 0;
    // waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended, so 0 here
    // means still running.
    pid_t ended = 0;
    if (output_ended) {
        // The pipe can close slightly before the process can be reaped; a single check here could
        // take an exiting program for a running one.
        test_support::poll_until(test_support::PATIENCE, [&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; });
    } else {
        // Gives a host that fails just after printing its lines time to do so and be noticed.
        usleep(200 * 1000);
        ended = waitpid(pid, &status, WNOHANG);
    }
    run.still_running = ended == 0;
    if (run.still_running) {
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise remain as a zombie. A child that ended by
        // itself was reaped above, so its pid must not be signalled again.
        waitpid(pid, &status, 0);
    } else {
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Closed only once the child is gone, since a host that wrote to a pipe without a reader would
    // be stopped by SIGPIPE.
    close(out[0]);
    return run;
}

class HostProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        home_ = std::filesystem::temp_directory_path() / ("pellwick-cli-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }
    std::filesystem::path home_;
};

}  // namespace

TEST_F(HostProcess, NamedRoomPrintsTheThreeLinesAndKeepsRunning) {
    // Without --room-name the room id serves as the display name. The test starts no signalling
    // server, and the host must keep running all the same.
    HostRun run = run_host({"--server", "--room", "abc", "--signaling-url", "ws://127.0.0.1:9///"}, 3, home_);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Room UUID:      abc", "Display name:  abc",
                                                   "Signaling URL: ws://127.0.0.1:9/abc"}));
    EXPECT_TRUE(run.still_running);
}

TEST_F(HostProcess, GeneratedRoomIsPrintedFirstAndNamesTheRoom) {
    // Four lines, since a generated id is announced before the usual three. The player name must
    // not turn up as the room's display name.
    HostRun run = run_host({"--server", "--window-x", "10", "--name", "ignored"}, 4, home_);
    ASSERT_EQ(run.lines.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.lines[0], m, std::regex("Generated room UUID: ([0-9a-f-]{36})")));
    // Copied out as a string, to be compared with the lines that follow.
    std::string id = m[1];
    EXPECT_EQ(run.lines[1], "Room UUID:      " + id);
    EXPECT_EQ(run.lines[2], "Display name:  " + id);
    EXPECT_EQ(run.lines[3], "Signaling URL: ws://127.0.0.1:3536/" + id);
    EXPECT_TRUE(run.still_running);
}

TEST_F(HostProcess, BrokenConfigFallsBackToTheBuiltInAddressAndIsLeftAlone) {
    auto file = home_ / "pellwick" / "config.toml";
    std::filesystem::create_directories(file.parent_path());
    // The first two lines are valid and only the table header lacks its bracket. The address must
    // still not be used: one syntax error discards the whole file.
    const std::string broken = "quality = \"Medium\"\nsignaling_url = \"ws://elsewhere:1\"\n[window\n";
    { std::ofstream(file) << broken; }
    HostRun run = run_host({"--server", "--room", "r", "--room-name", "Meadow"}, 3, home_);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Room UUID:      r", "Display name:  Meadow",
                                                   "Signaling URL: ws://127.0.0.1:3536/r"}));
    std::ifstream in(file);
    // The host must not overwrite the file with defaults, which would lose what the user wrote.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}

TEST_F(HostProcess, StoredAddressIsUsedUnlessOverridden) {
    auto file = home_ / "pellwick" / "config.toml";
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file) << "quality = \"Low\"\nsignaling_url = \"ws://stored:7/\"\n[window]\nwidth = 1\nheight = 2\nmode = \"Windowed\"\n"; }
    HostRun run = run_host({"--server", "--room", "r"}, 3, home_);
    ASSERT_EQ(run.lines.size(), 3u);
    // The stored address replaces the built-in one and loses its trailing slash like one from the
    // command line.
    EXPECT_EQ(run.lines[2], "Signaling URL: ws://stored:7/r");
}

TEST_F(HostProcess, BadCommandLineExitsWithTwoBeforePrintingAnything) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a negative goal", {"--server", "--flower-goal", "-1"}},
        {"an empty room id", {"--server", "--room", ""}},
        {"a room id of 200 characters", {"--server", "--room", std::string(200, 'r')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One line is asked for but none should come, so the reading stops when the output ends.
        HostRun run = run_host(c.args, 1, home_);
        EXPECT_TRUE(run.lines.empty());
        EXPECT_FALSE(run.still_running);
        // The value 2 also shows a normal exit, since an end by signal would leave -1.
        EXPECT_EQ(run.exit_status, 2);
    }
}
