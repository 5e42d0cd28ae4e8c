/*
 * Turns the command line into a Cli, or into a CliExit with the exit code and text to show, and
 * holds the helpers for log level, random bytes and room ids. Numbers and the log level are bound
 * as text, checked by validators during the parse and converted afterwards with the same
 * functions. The room id check measures the same percent-encoding that room_url puts in the URL,
 * so the two must change together. The environment's log level is a second step on a finished Cli,
 * as it fills only what the option left unset.
 */
#include "shell/cli.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "engine/utf8.hpp"

namespace {

constexpr const char* ABOUT = "Cozy 3D chatroom";

// A validator accepts by returning an empty string; any other string is the error message.
const CLI::Validator utf8_text(
    [](std::string& value) -> std::string { return engine::is_valid_utf8(value) ? "" : "the value is not valid Unicode text"; },
    "", "TEXT");

// Plain decimal integers only (an optional sign, then digits): no hexadecimal, octal, binary or
// digit separators, which a general number parser would let through.
template <class T>
std::optional<T> parse_decimal(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
    // Refuses an empty text and a lone "+", which has nothing left once its sign is skipped.
    if (first == last || (std::is_unsigned_v<T> && *first == '-')) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(first, last, value, 10);
    // from_chars stops at the first character it cannot use, so the whole text must be consumed:
    // "0x10" stops at the "x" and "12px" at the "p". A number too large for T, such as 2147483648
    // for a 32-bit signed one, sets ec instead.
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

template <class T>
CLI::Validator decimal_in_range() {
    // Only checks: the parsed number is dropped and the text stays as typed, to be parsed again
    // when the Cli is filled.
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (parse_decimal<T>(value)) return "";
            return fmt::format("{} is not a decimal integer from {} to {}", value, std::numeric_limits<T>::min(),
                               std::numeric_limits<T>::max());
        },
        "", "");
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    // Only the last part of the path the program was started by goes into the help and usage line;
    // the fixed name serves when there is no argv[0].
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "pellwick";
    CLI::App app(ABOUT, program);
    app.allow_extras(false);
    app.positionals_at_end(false);

    bool server = false;
    // The numbers are strings here so that parse_decimal, not the library's own conversion,
    // decides what counts as one. flower_goal needs its starting text because it is converted even
    // when the option is absent.
    std::string room, room_name, name, signaling_url, window_x, window_y, flower_goal = "100", log_level;

    app.add_flag("--server", server, "Run as a headless dedicated server")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    auto* room_opt = app.add_option("--room", room,
                                    "Room UUID. In server mode, sets the hosted room (auto-generated if omitted). "
                                    "In client mode, pre-populates the Room ID field in the main menu")
                         ->type_name("ROOM");
    auto* room_name_opt =
        app.add_option("--room-name", room_name, "Human-readable display name for the room (server mode only)")
            ->type_name("ROOM_NAME");
    auto* name_opt =
        app.add_option("--name", name, "Override player display name for this session only (not saved to config)")
            ->type_name("NAME");
    auto* url_opt = app.add_option("--signaling-url", signaling_url,
                                   "Override the signaling server URL for this session (e.g. ws://127.0.0.1:3536)")
                        ->type_name("SIGNALING_URL");
    auto* x_opt = app.add_option("--window-x", window_x,
                                 "Initial horizontal screen position of the window in pixels (client mode only)")
                      ->type_name("WINDOW_X")
                      ->check(decimal_in_range<std::int32_t>());
    auto* y_opt = app.add_option("--window-y", window_y,
                                 "Initial vertical screen position of the window in pixels (client mode only)")
                      ->type_name("WINDOW_Y")
                      ->check(decimal_in_range<std::int32_t>());
    app.add_option("--flower-goal", flower_goal,
                   "Target number of flowers picked room-wide to trigger the GoalReached broadcast (server mode only)")
        ->type_name("FLOWER_GOAL")
        ->default_str("100")
        ->check(decimal_in_range<std::uint64_t>());

    auto* log_level_opt =
        app.add_option("--log-level", log_level,
                       fmt::format("Least important log lines written to standard error: trace, debug, info, warn or "
                                   "error (default: the {} environment variable, else info)",
                                   LOG_LEVEL_VARIABLE))
            ->type_name("LOG_LEVEL")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    if (engine::parse_log_level(value)) return "";
                    return fmt::format("{} is not one of trace, debug, info, warn, error", value);
                },
                "", ""));

    // Runs after every option is registered, so that each one taking a value gets the same rules:
    // given at most once, exactly one value, valid UTF-8.
    for (CLI::Option* opt : app.get_options()) {
        if (opt->get_expected_min() == 0) continue;  // flags and --help
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw)->check(utf8_text)->allow_extra_args(false);
    }

    std::string usage = fmt::format("Usage: {} [OPTIONS]", program);
    auto failure = [&](const std::string& what) {
        return CliExit{2, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", what, usage)};
    };

    // The parser reads "--room=" as a missing value and lets "--server=true" through; here an empty
    // value after "=" is a value like any other, and a flag takes none.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--server=")) return failure("--server takes no value");
        // "--room=" is split into "--room" and an empty argument. "--name=a=" passes unchanged,
        // since its first "=" is not its last character, and the length test keeps a bare "--="
        // out.
        if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
            args.push_back(arg.substr(0, arg.size() - 1));
            args.emplace_back();
        } else {
            args.push_back(std::move(arg));
        }
    }
    std::reverse(args.begin(), args.end());  // the parser takes its vector back to front

    try {
        // The help request is itself a kind of ParseError, so its handler must come first;
        // otherwise --help would end as a failure with code 2.
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        return CliExit{0, app.help(), ""};
    } catch (const CLI::ParseError& e) {
        return failure(e.what());
    }

    // A host whose room id the signalling server refuses would try to reach its room for ever.
    if (server && room_opt->count()) {
        if (auto refusal = room_id_refusal(room)) return failure("--room: " + *refusal);
    }

    Cli cli;
    cli.server = server;
    // Presence is judged by count(), not by the text, so "--name=" gives an empty name while
    // leaving the option out gives none.
    if (room_opt->count()) cli.room = room;
    if (room_name_opt->count()) cli.room_name = room_name;
    if (name_opt->count()) cli.name = name;
    if (url_opt->count()) cli.signaling_url = signaling_url;
    if (x_opt->count()) cli.window_x = parse_decimal<std::int32_t>(window_x);
    if (y_opt->count()) cli.window_y = parse_decimal<std::int32_t>(window_y);
    // The text is either the default "100" or has passed the same parse in its validator, so there
    // is a value to dereference.
    cli.flower_goal = *parse_decimal<std::uint64_t>(flower_goal);
    if (log_level_opt->count()) cli.log_level = engine::parse_log_level(log_level);
    return cli;
}

std::optional<std::string> log_level_from_environment(Cli& cli, const char* value) {
    // The command line wins over the environment, and an unset or empty variable counts as no
    // choice, without a warning.
    if (cli.log_level || value == nullptr || *value == '\0') return std::nullopt;
    // An unknown level leaves the field empty and hands the warning back for the caller to show,
    // so a bad variable does not stop the program as a bad option does.
    if ((cli.log_level = engine::parse_log_level(value))) return std::nullopt;
    return fmt::format("warning: {}={} is not one of trace, debug, info, warn, error; the log level is info",
                       LOG_LEVEL_VARIABLE, value);
}

void system_random_bytes(std::span<unsigned char> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so each round requests only the rest,
        // placed after what has arrived.
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            // A signal interrupted the call before any bytes came; that is no failure, so the same
            // request is made again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read the system's random source");
        }
        got += std::size_t(n);
    }
}

std::string generate_room_uuid() {
    unsigned char bytes[16];
    system_random_bytes(bytes);
    // The high four bits are replaced and the low four stay random: 0xAB becomes 0x4B.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    // Only the top two bits are fixed here: 0xFF becomes 0xBF, so the digit shown is 8, 9, a or b.
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // variant 10
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes group the 32 digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    // Goes byte by byte, and unsigned, so bytes from 0x80 up match no range below and come out as
    // two hex digits: "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved)
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Trailing slashes are dropped first so that exactly one stands before the id: a base ending in
// "//" with the id "a b" ends in "/a%20b".
std::string room_url(std::string signaling_url, const std::string& room_id) {
    while (!signaling_url.empty() && signaling_url.back() == '/') signaling_url.pop_back();
    // The id is one path segment whatever it holds: "/", "?", "#", "%" or a space cannot lead to
    // another path.
    return signaling_url + "/" + percent_encode(room_id);
}

std::optional<std::string> room_id_refusal(std::string_view room_id) {
    // The signalling server takes 1 to MAX_ROOM_ID_BYTES printable ASCII characters without blanks
    // (the URL path after its slash). Percent-encoding leaves only such characters, so the length
    // on the wire is all that can break the rule.
    constexpr std::size_t MAX_ROOM_ID_BYTES = 128;
    if (room_id.empty()) return "a room id cannot be empty";
    // Counts the encoded length, not the typed one: 42 spaces take 126 characters and pass, 43
    // take 129 and are refused.
    const std::size_t sent = percent_encode(room_id).size();
    if (sent <= MAX_ROOM_ID_BYTES) return std::nullopt;
    return fmt::format("the room id takes {} characters in the room URL, where the signalling server takes at most {} "
                       "(each byte but a letter, a digit, \"-\", \".\", \"_\" or \"~\" takes three there)",
                       sent, MAX_ROOM_ID_BYTES);
}
