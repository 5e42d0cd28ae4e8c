// pellwick-signaling: the websocket rendezvous through which the peers of a room find each other.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "server.hpp"

namespace {

// Where the rooms' host roles are kept when no --state-file is given: the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state), one file per port, so that servers on other ports of the
// same machine keep their own.
std::filesystem::path default_state_file(std::uint16_t port) {
    std::filesystem::path folder;
    // A variable that is set but empty counts as unset, so XDG_STATE_HOME="" falls through to
    // HOME.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        folder = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folder = std::filesystem::path(home) / ".local" / "state";
    } else {
        // With neither variable there is no folder to use: main takes the empty path to mean that
        // the roles stay in memory.
        return {};
    }
    // Port 3536 with only HOME set gives ~/.local/state/pellwick/signaling-3536.json.
    return folder / "pellwick" / ("signaling-" + std::to_string(port) + ".json");
}

}  // namespace

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 3536;
    // Every connection holds a descriptor: use all the system allows before choosing the cap.
    const std::uint64_t descriptor_limit = signaling::raise_descriptor_limit();
    signaling::Limits limits;
    // Set before the options are declared, because capture_default_str() records the value a
    // variable holds at that moment for the help text.
    limits.max_connections = signaling::default_max_connections(descriptor_limit);

    CLI::App cli{"Signalling server: peers meet in rooms named by the URL path (ws://host:port/<room id>)"};
    cli.add_option("--bind", bind, "Address to listen on")->capture_default_str();
    cli.add_option("--port", port, "Port to listen on; 0 picks a free one")->capture_default_str();
    cli.add_option("--max-connections", limits.max_connections,
                   "Connections held at once; newcomers past it are turned away (503)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
    // The option speaks in hours while the limit is kept in milliseconds: 21,600,000 ms shows as
    // 6. The value is converted back after parsing.
    double host_role_hold_hours = std::chrono::duration<double, std::ratio<3600>>(limits.host_role_hold).count();
    cli.add_option("--host-role-hold", host_role_hold_hours,
                   "Hours a room's host role waits for its host to come back before anyone else may take it")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 24.0 * 365));
    cli.add_option("--max-connections-per-address", limits.max_connections_per_address,
                   "Connections held at once from one remote address; newcomers past it are turned away (429); "
                   "0: no cap")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 30));
    cli.add_option("--max-room-players-per-address", limits.max_room_players_per_address,
                   "Players of one room from one remote address, its host aside; newcomers past it are turned "
                   "away; 0: no cap")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 30));
    // The limit is an interval and the option a rate: 1,000 ms between connections shows as 60 a
    // minute.
    double connections_per_minute = 60'000.0 / double(limits.connection_interval.count());
    cli.add_option("--connection-rate-per-address", connections_per_minute,
                   "New connections a minute from one remote address, after a first " +
                       std::to_string(limits.connection_burst) + "; more are turned away (429); 0: no limit")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1e6));
    // Optional, so that an option left out (the default path) differs from one given as empty
    // (memory only).
    std::optional<std::string> state_file;
    cli.add_option("--state-file", state_file,
                   "Where the rooms' host roles outlive a restart (default: "
                   "$XDG_STATE_HOME/pellwick/signaling-<port>.json; empty: kept in memory only)");
    // Returns from main by itself on --help or a bad argument, so nothing below runs with
    // unchecked values.
    CLI11_PARSE(cli, argc, argv);

    // Back from rate to interval, cut to whole milliseconds: 90 a minute gives 666 ms. A rate
    // above 60,000 would be cut to 0, which means no limit, so the interval is kept at 1 ms or
    // more; only a rate of 0 yields the zero interval.
    limits.connection_interval = connections_per_minute > 0.0
                                     ? std::chrono::milliseconds(std::max<std::int64_t>(
                                           1, static_cast<std::int64_t>(60'000.0 / connections_per_minute)))
                                     : std::chrono::milliseconds(0);
    limits.host_role_hold = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::ratio<3600>>(host_role_hold_hours));

    boost::system::error_code ec;
    // Takes literal addresses only and looks up no names: "localhost" ends with exit code 2.
    auto address = boost::asio::ip::make_address(bind, ec);
    if (ec) {
        std::cerr << "pellwick-signaling: not an IP address: " << bind << "\n";
        return 2;
    }

    // Declared before the server, so that it outlives it: the server's acceptor and timers refer
    // to it. The 1 tells Asio that a single thread runs it.
    boost::asio::io_context io{1};
    try {
        // Binds and listens at once, and throws when the port is taken, which the catch below
        // turns into exit code 1. No connection is handled before io.run().
        signaling::Server server(io, {address, port}, limits);
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // Waits once and is not renewed, so after the first signal this wait no longer keeps
        // io.run() from returning.
        signals.async_wait([&](const boost::system::error_code&, int) { server.stop(); });

        const auto endpoint = server.local_endpoint();
        // Named after the port actually bound, not the one asked for, which may be 0.
        const std::filesystem::path roles = state_file ? std::filesystem::path(*state_file) : default_state_file(endpoint.port());
        // Done before io.run(), so that the roles held from an earlier run are known before the
        // first peer can claim one.
        if (const auto trouble = roles.empty() ? std::nullopt : server.keep_host_roles_in(roles)) {
            std::cerr << "pellwick-signaling: the host roles cannot be kept: " << *trouble
                      << " (--state-file \"\" keeps them in memory only)\n";
            return 1;
        }
        // Scripts and tests that ask for port 0 read the chosen port from this line.
        std::cout << "listening on ws://" << endpoint.address().to_string() << ':' << endpoint.port() << std::endl;
        // Blocks until a signal has stopped the server and its connections have closed or been
        // dropped.
        io.run();
    } catch (const boost::system::system_error& e) {
        std::cerr << "pellwick-signaling: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
