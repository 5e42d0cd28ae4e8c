// One process of crowd_bench's room: COUNT scripted players, named from "Player FIRST" on, that
// join ROOM_URL one after another when told to and then stay, sending their positions and keeping
// the snapshots they receive, as the players of a real room do while it fills.
//
//   crowd_bench_player ROOM_URL FIRST COUNT
//
// Commands, one a line on standard input, and what each answers on standard output:
//   (at start)           "ready"
//   "join"               "joined MS" for each player in turn (its socket opened to its YouAre),
//                        then "in"; "failed: ..." instead when a player is not in within the
//                        deadline, with how far it got
//   "report FROM TO"     "snapshots N..." (each player's snapshots received between the two
//                        steady-clock instants, in nanoseconds) and "connections N..." (the peer
//                        connections each player's socket holds now)
//   "quit"               leaves the room and ends
// The process also ends when its standard input closes or its parent dies, so that a driver that
// fails leaves no player behind.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "scripted_player.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Player = test_support::ScriptedPlayer;

namespace {

// A player not in by then is reported failed: the machine may be busy, but not this busy.
constexpr std::chrono::seconds JOIN_DEADLINE{60};
// How long a pass waits for a command: the players are pumped between, as a client's frames do.
constexpr int PASS_MS = 1;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// How far a player that is not in got, for the bench's report.
std::string how_far(Player& p) {
    const auto peers = p.socket->connected_peers();
    const auto host = p.socket->host();
    const auto id = p.socket->id();
    std::string state = (id ? "peer " + id->to_string() : "no peer id yet") + ", " + std::to_string(peers.size()) +
                        " peer connections, ";
    if (!host) state += "no host named by the signalling server";
    else if (std::find(peers.begin(), peers.end(), *host) == peers.end()) state += "not connected to the host";
    else state += p.host ? "HostAnnounce received, no YouAre" : "connected to the host, no HostAnnounce";
    return state;
}

Clock::time_point instant(long long nanoseconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 4) {
        std::fprintf(stderr, "usage: crowd_bench_player ROOM_URL FIRST COUNT\n");
        return 2;
    }
    const std::string url = argv[1];
    const int first = std::stoi(argv[2]);
    const int count = std::stoi(argv[3]);

    std::vector<std::unique_ptr<Player>> players;
    const auto pump_all = [&] {
        for (auto& p : players) p->pump();
    };
    const auto join = [&] {
        for (int i = 0; i < count; ++i) {
            const auto opened = Clock::now();
            players.push_back(std::make_unique<Player>(url, "Player " + std::to_string(first + i)));
            Player& newcomer = *players.back();
            if (!test_support::poll_until(JOIN_DEADLINE, [&] {
                    pump_all();
                    return newcomer.id.has_value();
                })) {
                say("failed: " + how_far(newcomer));
                return;
            }
            say("joined " + std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - opened).count()));
        }
        say("in");
    };
    const auto report = [&](Clock::time_point from, Clock::time_point to) {
        std::string snapshots = "snapshots", connections = "connections";
        for (auto& p : players) {
            snapshots += " " + std::to_string(p->snapshots_between(from, to));
            connections += " " + std::to_string(p->socket->connected_peers().size());
        }
        say(snapshots);
        say(connections);
    };

    say("ready");
    std::string input;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, PASS_MS) > 0) {
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) return 0;
            input.append(chunk, static_cast<std::size_t>(n));
        }
        pump_all();
        for (auto newline = input.find('\n'); newline != std::string::npos; newline = input.find('\n')) {
            std::istringstream command(input.substr(0, newline));
            input.erase(0, newline + 1);
            std::string word;
            command >> word;
            if (word == "join") {
                join();
            } else if (word == "report") {
                long long from = 0, to = 0;
                command >> from >> to;
                report(instant(from), instant(to));
            } else if (word == "quit") {
                return 0;
            }
        }
    }
}
