// The host process as an operator runs it, on loopback: its processor time idle and with N
// players (16) each sending its position R times a second (20) and receiving the snapshots, and
// the time from a restart of the signalling server to a newcomer admitted in the room.
//
//   host_process_bench [--host PATH] [--players N] [--rate R] [--seconds T] [--trials K]
//
// PATH defaults to the `pellwick` of this build; give another build's to compare. Every figure is
// the median of K trials (3); the machine's load average is printed with them. The players run in
// this process on the engine's socket; only the host's own processor time is counted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.hpp"
#include "bench_room.hpp"
#include "child_process.hpp"
#include "loopback.hpp"
#include "scripted_player.hpp"
#include "engine/net/peer_socket.hpp"
#include "net/messages.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;
using test_support::poll_until;
using Player = test_support::ScriptedPlayer;
namespace cm = net::client_message;

using bench::load_average;
using bench::median;

namespace {

struct Options {
    std::string host = PELLWICK_EXE;
    int players = 16;
    int rate = 20;
    int seconds = 5;
    int trials = 3;
};

// Processor time of the host over `span`, in percent of one core.
double host_cpu_percent(ChildProcess& host, std::chrono::seconds span, const std::function<void()>& meanwhile) {
    const auto cpu_before = host.cpu_time();
    const auto start = Clock::now();
    while (Clock::now() - start < span) meanwhile();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return 100.0 * double((host.cpu_time() - cpu_before).count()) / wall;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--host") o.host = value;
        else if (flag == "--players") o.players = std::stoi(value);
        else if (flag == "--rate") o.rate = std::stoi(value);
        else if (flag == "--seconds") o.seconds = std::stoi(value);
        else if (flag == "--trials") o.trials = std::stoi(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    bench::offer_loopback_only();
    const std::string config = "/tmp/pellwick-host-bench-" + std::to_string(getpid());
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    std::vector<double> idle, busy, busy_rss, restart_ms, snapshot_rate;
    for (int trial = 0; trial < o.trials; ++trial) {
        bench::HostRoom room(o.host, "bench");
        if (!room.host) {
            std::fprintf(stderr, "trial %d: the signalling server did not start\n", trial);
            continue;
        }
        std::this_thread::sleep_for(2s);  // past the start-up work
        idle.push_back(host_cpu_percent(*room.host, std::chrono::seconds(o.seconds),
                                        [] { std::this_thread::sleep_for(10ms); }));

        std::vector<std::unique_ptr<Player>> players;
        for (int i = 0; i < o.players; ++i) players.push_back(std::make_unique<Player>(room.room_url, "Player " + std::to_string(i)));
        const bool all_in = poll_until(60s, [&] {
            bool in = true;
            for (auto& p : players) {
                p->pump();
                in = in && p->id.has_value();
            }
            return in;
        });
        if (!all_in) {
            std::fprintf(stderr, "trial %d: not every player got in\n", trial);
            continue;
        }
        const auto period = std::chrono::microseconds(1'000'000 / o.rate);
        auto next = Clock::now();
        float x = 0.0f;
        long snapshots_before = 0;
        for (auto& p : players) snapshots_before += long(p->snapshots.size());
        busy.push_back(host_cpu_percent(*room.host, std::chrono::seconds(o.seconds), [&] {
            if (Clock::now() >= next) {
                next += period;
                x += 0.01f;
                for (auto& p : players)
                    p->socket->send(*p->host, 1, net::encode_client_message(cm::Position{x, 0.5f, 0.0f, 0.0f}));
            }
            for (auto& p : players) p->pump();
            std::this_thread::sleep_for(1ms);
        }));
        long snapshots = -snapshots_before;
        for (auto& p : players) snapshots += long(p->snapshots.size());
        snapshot_rate.push_back(double(snapshots) / double(o.players) / double(o.seconds));
        busy_rss.push_back(double(room.host->resident_kib()) / 1024.0);

        // The signalling server restarts; a newcomer joins.
        const std::string port = room.base_url.substr(room.base_url.rfind(':') + 1);
        room.signaling.kill(SIGKILL);
        room.signaling.wait();
        std::this_thread::sleep_for(200ms);
        const auto restarted = Clock::now();
        ChildProcess signaling(bench::signaling_command(port));
        signaling.wait_for("listening on ", 5s);
        Player newcomer(room.room_url, "Newcomer");
        if (poll_until(40s, [&] {
                newcomer.pump();
                for (auto& p : players) p->pump();
                return newcomer.id.has_value();
            })) {
            restart_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - restarted).count());
        }
        players.clear();
    }
    std::printf("load average: %s\n", load_average().c_str());
    std::printf("host %s\n", o.host.c_str());
    std::printf("host CPU idle:                       %.2f %% of a core (median of %zu)\n", median(idle), idle.size());
    std::printf("host CPU, %d players at %d Hz:       %.2f %% of a core (median of %zu)\n", o.players, o.rate,
                median(busy), busy.size());
    std::printf("snapshots per player per second:     %.1f\n", median(snapshot_rate));
    std::printf("host memory with them:               %.1f MiB\n", median(busy_rss));
    std::printf("signalling restart to newcomer in:   %.0f ms (median of %zu)\n", median(restart_ms), restart_ms.size());
    return 0;
}
