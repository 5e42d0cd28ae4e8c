#pragma once

// The command line of both modes, and the room's address on the signalling server.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/log.hpp"

// The declared command line.
struct Cli {
    bool server = false;
    std::optional<std::string> room;
    std::optional<std::string> room_name;
    std::optional<std::string> name;
    std::optional<std::string> signaling_url;
    std::optional<std::int32_t> window_x;
    std::optional<std::int32_t> window_y;
    std::uint64_t flower_goal = 100;
    std::optional<engine::LogLevel> log_level;  // info unless given here or in the environment
};

// The environment variable that sets the log level when the command line does not.
inline constexpr const char* LOG_LEVEL_VARIABLE = "PELLWICK_LOG_LEVEL";

// What parsing came to: a command line, or the process's exit with what to print.
struct CliExit {
    int status;          // 0 for help, 2 for a bad command line
    std::string stdout_text;
    std::string stderr_text;
};

// Parses the arguments (argv[0] is the program's path and names it in the usage line).
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// Takes the log level from the environment's value of LOG_LEVEL_VARIABLE (null or empty when unset)
// unless the command line gave one. A value that names no level is passed over, with the warning
// returned for the program to show: a typo in the environment should not keep a host from starting.
std::optional<std::string> log_level_from_environment(Cli& cli, const char* value);

// A fresh random UUID (version 4) as 36 lower-case characters; throws std::system_error when the
// system's random source cannot supply the bytes.
std::string generate_room_uuid();
// Fills `bytes` from the system's cryptographic random source; throws std::system_error when it
// cannot be read.
void system_random_bytes(std::span<unsigned char> bytes);

// Every byte but the unreserved characters (letters, digits, "-", ".", "_", "~") as "%XX".
std::string percent_encode(std::string_view text);

// The signalling address without any trailing "/", then "/" and the room id, percent-encoded.
std::string room_url(std::string signaling_url, const std::string& room_id);

// Why the signalling server would turn every connection to this room away, in one line, or
// nothing when it takes the id. Its rule holds for the id as it goes in the room URL.
std::optional<std::string> room_id_refusal(std::string_view room_id);
