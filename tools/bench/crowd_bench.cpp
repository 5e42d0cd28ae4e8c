// A room filling up on loopback as a real one does: a signalling server, a host process and N
// headless players, K to a process (crowd_bench_player), joining one after another. For each N it
// reports every player's join time (its socket opened to its YouAre), the last one's and the total,
// then, over a steady phase of T seconds with everyone in, the threads and memory of each player
// process and of the host, the host's processor time, the peer connections each player holds and
// the snapshots each player receives a second.
//
//   crowd_bench [--host PATH] [--players N[,N...]] [--per-process K] [--seconds T] [--trials R]
//
// N defaults to 16,32, K to 4, T to 5 and R to 3; PATH to the `pellwick` of this build (give
// another build's to compare hosts). Every figure is the median of the R trials, each in a room
// of its own; the machine's load average is printed before and after. Every process the bench
// starts is ended by it, also when a trial fails or the bench is stopped by a signal.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.hpp"
#include "bench_room.hpp"
#include "child_process.hpp"
#include "loopback_room_env.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;

using bench::load_average;
using bench::median;

namespace {

struct Options {
    std::string host = PELLWICK_EXE;
    std::vector<int> players{16, 32};
    int per_process = 4;
    int seconds = 5;
    int trials = 3;
};

// The host's start: its claim of the room's host role reaches the signalling server.
constexpr auto HOST_DEADLINE = 30s;
// A player process's start, before it opens any socket.
constexpr auto PROCESS_DEADLINE = 30s;
// Between two lines of a joining process: past its own deadline for one player (60 s), after which
// it says it failed.
constexpr auto JOIN_LINE_DEADLINE = 90s;
// A process told to quit leaves the room within this, or is killed.
constexpr auto QUIT_DEADLINE = 10s;
// With everyone in, the connections that the last joins started settle before the steady phase.
constexpr auto SETTLE = 2s;
// How often the host's and the signalling server's output is read while the bench waits.
constexpr auto DRAIN_PERIOD = 10ms;

// ---- every child ends with the bench ----

// Room for the pids of one trial's children: the room holds at most 64 peers, hence that many
// player processes, besides the host and the signalling server.
constexpr std::size_t MAX_CHILDREN = 128;
std::array<std::atomic<pid_t>, MAX_CHILDREN> children_to_end{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read by a signal handler");

// A signal that ends the bench ends its children first: kill() is safe in a handler, and no
// destructor runs past it.
void end_children_and_die(int signal) {
    for (auto& child : children_to_end) {
        if (const pid_t pid = child.load(); pid > 0) ::kill(pid, SIGKILL);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The pids of one trial's children for that handler, forgotten when it goes. Declared after the
// children, it goes before they are reaped, so that the handler never kills a pid that is no
// longer ours.
class EndedWithTheBench {
public:
    EndedWithTheBench() = default;
    EndedWithTheBench(const EndedWithTheBench&) = delete;
    EndedWithTheBench& operator=(const EndedWithTheBench&) = delete;
    ~EndedWithTheBench() {
        for (auto* slot : slots_) slot->store(0);
    }

    void add(pid_t pid) {
        // Not a child (its start failed): kill() takes 0 and -1 for whole groups of processes.
        if (pid <= 0) return;
        for (auto& slot : children_to_end) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, pid)) {
                slots_.push_back(&slot);
                return;
            }
        }
    }

private:
    std::vector<std::atomic<pid_t>*> slots_;
};

// ---- reading the children ----

// How many of the host's last lines a failed trial shows.
constexpr std::size_t HOST_LOG_TAIL = 20;

// A trial's signalling server and host, and the host's last lines.
struct Room : bench::HostRoom {
    using HostRoom::HostRoom;
    std::deque<std::string> host_log;
};

// The host and the signalling server write lines as peers come and go; unread, they would fill
// their pipes and stall those processes. `reading` is the one whose lines the caller wants.
void drain(Room& room, const ChildProcess* reading = nullptr) {
    while (reading != &room.signaling && room.signaling.read_line(0ms)) {
    }
    while (auto line = room.host->read_line(0ms)) {
        room.host_log.push_back(std::move(*line));
        if (room.host_log.size() > HOST_LOG_TAIL) room.host_log.pop_front();
    }
}

// The next line of `from`, the room's other output drained meanwhile; nothing when the deadline
// passes, `from`'s output ends or the host or the signalling server has gone.
std::optional<std::string> next_line(ChildProcess& from, Room& room, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && !from.output_ended() && !room.host->output_ended() &&
           !room.signaling.output_ended()) {
        if (auto line = from.read_line(DRAIN_PERIOD)) return line;
        drain(room, &from);
    }
    return std::nullopt;
}

void wait_draining(Room& room, Clock::duration span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        drain(room);
        std::this_thread::sleep_for(DRAIN_PERIOD);
    }
}

// How a child whose output has ended went, without reaping it: its pid stays ours until its
// ChildProcess reaps it.
std::string how_it_ended(const ChildProcess& child) {
    siginfo_t info{};
    for (int tries = 0; tries < 100; ++tries) {
        if (waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
            return std::string("was ended by signal ") + strsignal(info.si_status);
        }
        std::this_thread::sleep_for(10ms);
    }
    return "closed its output but still runs";
}

std::string host_log_tail(const Room& room) {
    std::string tail = "the host's last lines:";
    for (const auto& line : room.host_log) tail += "\n    " + line;
    return tail;
}

// Why `process` said nothing within `waited`, for a failed trial's report.
std::string why_silent(Room& room, const ChildProcess& process, Clock::duration waited) {
    if (room.host->output_ended()) return "the host " + how_it_ended(*room.host) + "; " + host_log_tail(room);
    if (room.signaling.output_ended()) return "the signalling server " + how_it_ended(room.signaling);
    if (process.output_ended()) return "its player process " + how_it_ended(process);
    return "no word from its player process within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long long nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The numbers of a line "<word> n n n ...".
std::vector<double> numbers_after(const std::string& line, const std::string& word) {
    std::vector<double> values;
    if (line.rfind(word + " ", 0) != 0 && line != word) return values;
    std::istringstream in(line.substr(word.size()));
    for (double v; in >> v;) values.push_back(v);
    return values;
}

double sum_of(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
}

double max_of(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }
double min_of(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

// ---- one trial ----

struct Trial {
    std::vector<double> joins_ms;  // by order of arrival
    double all_in_ms = 0;
    double host_fill_cpu_ms = 0;
    // Over the player processes: the median and the largest, and the sum over all of them.
    double process_threads = 0, process_threads_max = 0, all_threads = 0;
    double process_rss_mib = 0, process_rss_mib_max = 0, all_rss_mib = 0;
    double host_threads = 0, host_rss_mib = 0, host_cpu_percent = 0;
    // Over the players.
    double snapshots_per_s = 0, snapshots_per_s_lowest = 0;
    double connections = 0, connections_max = 0;
};

void note(int players, int trial, const std::string& what) {
    std::fprintf(stderr, "%d players, trial %d: %s\n", players, trial + 1, what.c_str());
}

std::optional<Trial> fail(int players, int trial, const std::string& why) {
    note(players, trial, why);
    return std::nullopt;
}

std::optional<Trial> run_trial(const Options& o, int players, int trial) {
    const std::string room_id = "crowd-" + std::to_string(players) + "-" + std::to_string(trial);
    Room room(o.host, room_id);
    std::vector<std::unique_ptr<ChildProcess>> processes;
    EndedWithTheBench ended;
    ended.add(room.signaling.pid());
    if (!room.host) return fail(players, trial, "the signalling server did not start");
    ended.add(room.host->pid());

    const std::string host_in = " holds the host role of room " + room_id;
    for (std::optional<std::string> line; !line || line->find(host_in) == std::string::npos;) {
        line = next_line(room.signaling, room, HOST_DEADLINE);
        if (!line) return fail(players, trial, "the host did not reach the signalling server");
    }

    for (int first = 0; first < players; first += o.per_process) {
        const int count = std::min(o.per_process, players - first);
        processes.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{CROWD_PLAYER_EXE, room.room_url, std::to_string(first), std::to_string(count)},
            ChildProcess::Stderr::Inherited, ChildProcess::Stdin::Piped));
        ended.add(processes.back()->pid());
    }
    for (auto& process : processes) {
        if (next_line(*process, room, PROCESS_DEADLINE) != "ready")
            return fail(players, trial, "a player process did not start: " + why_silent(room, *process, PROCESS_DEADLINE));
    }

    // The room fills: each process adds its players in turn, the next process once the last is in.
    Trial t;
    const auto host_cpu_before = room.host->cpu_time();
    const auto fill_start = Clock::now();
    for (auto& process : processes) {
        process->write_line("join");
        for (;;) {
            const auto line = next_line(*process, room, JOIN_LINE_DEADLINE);
            const std::string player = "player " + std::to_string(t.joins_ms.size());
            if (!line) return fail(players, trial, player + " did not get in: " + why_silent(room, *process, JOIN_LINE_DEADLINE));
            if (line->starts_with("failed"))
                return fail(players, trial, player + " was not in within its process's deadline" + line->substr(6) + "; " +
                                                host_log_tail(room));
            if (*line == "in") break;
            if (auto v = numbers_after(*line, "joined"); v.size() == 1) t.joins_ms.push_back(v[0]);
        }
    }
    t.all_in_ms = ms(Clock::now() - fill_start);
    t.host_fill_cpu_ms = double((room.host->cpu_time() - host_cpu_before).count());

    // The steady phase.
    wait_draining(room, SETTLE);
    const auto from = Clock::now();
    const auto host_cpu_from = room.host->cpu_time();
    wait_draining(room, std::chrono::seconds(o.seconds));
    const auto to = Clock::now();
    t.host_cpu_percent = 100.0 * double((room.host->cpu_time() - host_cpu_from).count()) / ms(to - from);
    t.host_threads = double(room.host->threads());
    t.host_rss_mib = double(room.host->resident_kib()) / 1024.0;
    std::vector<double> threads, rss, snapshot_rates, connections;
    for (auto& process : processes) {
        threads.push_back(double(process->threads()));
        rss.push_back(double(process->resident_kib()) / 1024.0);
    }
    const double span_s = std::chrono::duration<double>(to - from).count();
    for (auto& process : processes) {
        process->write_line("report " + std::to_string(nanoseconds(from)) + " " + std::to_string(nanoseconds(to)));
        const auto counted = next_line(*process, room, PROCESS_DEADLINE);
        const auto held = next_line(*process, room, PROCESS_DEADLINE);
        if (!counted || !held)
            return fail(players, trial, "a player process gave no report: " + why_silent(room, *process, PROCESS_DEADLINE));
        for (double n : numbers_after(*counted, "snapshots")) snapshot_rates.push_back(n / span_s);
        for (double n : numbers_after(*held, "connections")) connections.push_back(n);
    }
    if (snapshot_rates.size() != std::size_t(players)) return fail(players, trial, "a player process's report is short");
    t.process_threads = median(threads);
    t.process_threads_max = max_of(threads);
    t.process_rss_mib = median(rss);
    t.process_rss_mib_max = max_of(rss);
    t.all_threads = sum_of(threads);
    t.all_rss_mib = sum_of(rss);
    t.snapshots_per_s = median(snapshot_rates);
    t.snapshots_per_s_lowest = min_of(snapshot_rates);
    t.connections = median(connections);
    t.connections_max = max_of(connections);

    // The players leave before the host and the signalling server go. A process that fails to
    // leave cleanly is told of, though the trial's figures stand.
    for (auto& process : processes) process->write_line("quit");
    for (auto& process : processes) {
        while (next_line(*process, room, QUIT_DEADLINE)) {
        }
        const std::string ended = process->output_ended() ? how_it_ended(*process) : "did not leave in time";
        if (ended != "exited with status 0") note(players, trial, "a player process, leaving, " + ended);
    }
    return t;
}

// ---- the report ----

template <typename... Values>
std::string text_of(const char* format, Values... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// The median over the trials of one figure.
template <typename Figure>
double over_trials(const std::vector<Trial>& trials, Figure figure) {
    std::vector<double> values;
    for (const Trial& t : trials) values.push_back(figure(t));
    return median(values);
}

void report(const Options& o, int players, const std::vector<Trial>& trials) {
    const int processes = (players + o.per_process - 1) / o.per_process;
    std::printf("\n%d players, %d to a process (%d processes): %zu of %d trials complete\n", players, o.per_process,
                processes, trials.size(), o.trials);
    if (trials.empty()) return;
    auto figure = [&](auto member) { return over_trials(trials, [&](const Trial& t) { return t.*member; }); };
    std::printf("  join, socket opened to YouAre, ms by order of arrival (| between processes):\n   ");
    for (int i = 0; i < players; ++i) {
        if (i > 0 && i % o.per_process == 0) std::printf(" |");
        std::printf(" %.0f", over_trials(trials, [&](const Trial& t) { return t.joins_ms[std::size_t(i)]; }));
    }
    std::printf("\n");
    const auto line = [](const std::string& label, const std::string& text) {
        std::printf("  %-34s %s\n", (label + ":").c_str(), text.c_str());
    };
    line("last player in", text_of("%.0f ms", over_trials(trials, [](const Trial& t) { return t.joins_ms.back(); })));
    line("all " + std::to_string(players) + " in",
         text_of("%.0f ms (first player's socket opened to last YouAre)", figure(&Trial::all_in_ms)));
    line("host CPU while they joined", text_of("%.0f ms", figure(&Trial::host_fill_cpu_ms)));
    std::printf("  then over %d s with everyone in:\n", o.seconds);
    line("player process", text_of("%.0f threads (largest %.0f), %.1f MiB (largest %.1f)", figure(&Trial::process_threads),
                               figure(&Trial::process_threads_max), figure(&Trial::process_rss_mib),
                               figure(&Trial::process_rss_mib_max)));
    line("all player processes", text_of("%.0f threads, %.1f MiB", figure(&Trial::all_threads), figure(&Trial::all_rss_mib)));
    line("peer connections per player", text_of("%.0f (most %.0f)", figure(&Trial::connections), figure(&Trial::connections_max)));
    line("host", text_of("%.0f threads, %.1f MiB, CPU %.1f %% of a core", figure(&Trial::host_threads),
                     figure(&Trial::host_rss_mib), figure(&Trial::host_cpu_percent)));
    line("snapshots per player per second",
         text_of("%.1f (lowest %.1f)", figure(&Trial::snapshots_per_s), figure(&Trial::snapshots_per_s_lowest)));
    std::fflush(stdout);
}

std::vector<int> numbers_in(const std::string& list) {
    std::vector<int> values;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoi(item));
    return values;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
        const std::string value = argv[i + 1];
        if (flag == "--host") o.host = value;
        else if (flag == "--players") o.players = numbers_in(value);
        else if (flag == "--per-process") o.per_process = std::stoi(value);
        else if (flag == "--seconds") o.seconds = std::stoi(value);
        else if (flag == "--trials") o.trials = std::stoi(value);
        else throw std::invalid_argument("unknown option " + flag);
    }
    const bool sizes_ok = std::all_of(o.players.begin(), o.players.end(), [](int n) { return n >= 1 && n <= 63; });
    if (!sizes_ok || o.players.empty() || o.per_process < 1 || o.seconds < 1 || o.trials < 1)
        throw std::invalid_argument("players 1 to 63 (the room holds 64 peers with its host), others at least 1");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\nusage: crowd_bench [--host PATH] [--players N[,N...]] [--per-process K] "
                             "[--seconds T] [--trials R]\n",
                     e.what());
        return 2;
    }
    // A child that has gone fails a write to it instead of ending the bench.
    std::signal(SIGPIPE, SIG_IGN);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) std::signal(s, end_children_and_die);
    try {
        // Config and state folders of the bench's own, no STUN server, loopback only.
        test_support::LoopbackRoomEnv env("crowd-bench");
        std::printf("crowd_bench: host %s, %d s steady phase, median of %d trials\n", o.host.c_str(), o.seconds,
                    o.trials);
        std::printf("load average before: %s\n", load_average().c_str());
        std::fflush(stdout);
        bool all_complete = true;
        for (int players : o.players) {
            std::vector<Trial> trials;
            for (int trial = 0; trial < o.trials; ++trial) {
                if (auto t = run_trial(o, players, trial)) trials.push_back(std::move(*t));
            }
            all_complete = all_complete && int(trials.size()) == o.trials;
            report(o, players, trials);
        }
        std::printf("\nload average after: %s\n", load_average().c_str());
        return all_complete ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crowd_bench: %s\n", e.what());
        return 1;
    }
}
