// Measures the peer socket on loopback against a local signalling server:
//  1. open-to-both-channels-open time between two peers (a cold process, then warm repeats);
//  2. a room of N peer processes (16 by default), a star as the signalling server makes it: the
//     first peer holds the room's host role and sends a packet of S bytes (200) to every other, and
//     each other to it alone, on both channels R times a second (20) for T seconds (10): delivery
//     per channel, latency percentiles, CPU per process while exchanging and while idle, memory
//     and threads.
//
//   peer_socket_bench [--peers N] [--seconds T] [--rate R] [--size S] [--idle-seconds I] [--trials K]
//                     [--poll-ms P]
//
// Every address is 127.0.0.1; no STUN server is asked. A peer process polls its socket every P
// milliseconds (1), so the latencies are the socket's own, not a frame's; the CPU figures are
// given with and without that polling loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.hpp"
#include "bench_room.hpp"
#include "child_process.hpp"
#include "engine/net/peer_socket.hpp"

using namespace engine::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;

namespace {

// The parsed command line, shared by both roles of this program. The driver hands peers, seconds,
// rate, size and poll_ms on to each child it starts; trials and idle_seconds are read by the
// driver alone.
struct Options {
    // Counts the hub too, so 16 means a hub and 15 others.
    int peers = 16;
    int seconds = 10;
    int rate = 20;
    int size = 200;
    int idle_seconds = 10;
    int trials = 10;
    int poll_ms = 1;
    // This peer process holds the room's host role (the hub of the star).
    bool hub = false;
};

// On Linux the steady clock counts from the same origin in each process of the machine. That is
// why a time written by one process can be compared in another, both for the latencies and for the
// common schedule.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU seconds of the whole process, or of the calling thread alone (the polling loop).
double cpu_seconds(int who = RUSAGE_SELF) { return bench::cpu_ms(who) / 1e3; }

// CPU seconds used so far by another process.
double process_cpu_seconds(pid_t pid) { return double(ChildProcess::cpu_time_of(pid).count()) / 1e3; }

// A room is a star around the holder of its host role: the hub claims it, the others connect to
// it alone, as a host and its players do.
PeerSocketSettings local_settings(const std::string& url, bool hub) {
    PeerSocketSettings settings;
    settings.room_url = url;
    settings.stun_servers.clear();
    settings.ice_addresses = {"127.0.0.1"};
    settings.claim_host = hub;
    settings.host_only = !hub;
    return settings;
}

// Nearest-rank percentile, 0 for an empty list. It takes the values by copy because it sorts them.
// For 10 values and p = 50 the index is 0.5 * 9 + 0.5 = 5, the sixth smallest; for 200 values and
// p = 99 it is 197.51, cut to 197.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// ---- one peer of the room, in its own process ----

constexpr std::uint8_t DATA_PACKET = 1;

// The child's side of a line protocol with run_room: it prints "ready" once its partners are
// connected, waits on stdin for "go" with two absolute times, idles until the second, sends, and
// then prints one "result" line and two latency lines. It returns 1 if "go" has not come within 60
// s or the socket closes first.
int run_peer(const std::string& url, const Options& options) {
    auto socket = open_peer_socket(local_settings(url, options.hub));
    const auto others = static_cast<std::size_t>(options.peers - 1);
    // The hub must see all the others before it is ready, and each other peer just the hub.
    const std::size_t partners = options.hub ? others : 1;
    const auto give_up = Clock::now() + 60s;

    // Everyone connected: say so, then wait for the common schedule.
    bool ready = false;
    // A send_start of 0 means that no schedule has come yet; the loop below runs until "go" sets
    // it.
    std::int64_t idle_start = 0, send_start = 0;
    std::string command;
    // A blocking read would stop the loop below from calling update_peers while the room is still
    // forming. With O_NONBLOCK an empty pipe gives -1, which the n > 0 test passes over.
    fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
    std::vector<std::vector<double>> latencies_us(2);
    std::vector<std::uint64_t> received(2, 0);
    // Takes in all that has arrived on both channels. One clock reading serves the whole batch, so
    // a packet's latency includes the time it waited for this poll.
    auto drain = [&] {
        socket->update_peers();
        const std::int64_t now = now_ns();
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (const auto& packet : socket->receive(channel)) {
                // A measured packet has a 13-byte header: the type in byte 0, the sequence number
                // in bytes 1 to 4 and the send time in bytes 5 to 12. Shorter packets and other
                // types are not counted.
                if (packet.bytes.size() < 13 || packet.bytes[0] != DATA_PACKET) continue;
                std::int64_t sent = 0;
                // The time stands at offset 5, which need not be aligned for a 64-bit read, hence
                // the copy.
                std::memcpy(&sent, packet.bytes.data() + 5, sizeof sent);
                latencies_us[channel].push_back(static_cast<double>(now - sent) / 1000.0);
                ++received[channel];
            }
        }
    };
    while (send_start == 0) {
        if (Clock::now() > give_up || socket->closed()) return 1;
        socket->update_peers();
        if (!ready && socket->connected_peers().size() == partners) {
            std::printf("ready %s\n", socket->id()->to_string().c_str());
            // stdout is a pipe here and so fully buffered; without the flush the driver would not
            // see the line and would wait out its time limit.
            std::fflush(stdout);
            ready = true;
        }
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n > 0) command.append(chunk, static_cast<std::size_t>(n));
        // The line may come in pieces, so it is collected in command and parsed only once its
        // newline is there. Otherwise a number cut in half could be taken for the whole one.
        if (command.find('\n') != std::string::npos) std::sscanf(command.c_str(), "go %ld %ld", &idle_start, &send_start);
        std::this_thread::sleep_for(std::chrono::milliseconds(options.poll_ms));
    }

    // Keeps receiving until time t, so packets do not lie unread between two sends. A time already
    // past returns at once.
    auto wait_until = [&](std::int64_t t) {
        while (now_ns() < t) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(options.poll_ms));
        }
    };
    wait_until(idle_start);
    const double cpu_idle_begin = cpu_seconds();
    // RUSAGE_THREAD covers just this thread, which does the polling. run_room subtracts it from
    // the figure for the whole process to get the share of the socket's own threads.
    const double loop_idle_begin = cpu_seconds(RUSAGE_THREAD);
    wait_until(send_start);
    const double cpu_idle = cpu_seconds() - cpu_idle_begin;
    const double loop_idle = cpu_seconds(RUSAGE_THREAD) - loop_idle_begin;
    const std::int64_t threads_idle = ChildProcess::threads_of(getpid());

    // The hub sends to everyone and the others to the hub alone.
    const auto peers = socket->connected_peers();
    const int ticks = options.seconds * options.rate;
    // Nanoseconds between ticks: at 20 Hz 50,000,000, that is 50 ms, and 10 s make 200 ticks.
    const std::int64_t period = 1'000'000'000LL / options.rate;
    // The filler after the header has no meaning to the receiver. The header needs 13 bytes, and
    // main raises a smaller --size to 16.
    std::vector<std::uint8_t> packet(static_cast<std::size_t>(options.size), 0x5a);
    packet[0] = DATA_PACKET;
    const double cpu_send_begin = cpu_seconds();
    const double loop_send_begin = cpu_seconds(RUSAGE_THREAD);
    for (int tick = 0; tick < ticks; ++tick) {
        // Each tick is timed from send_start and not from the tick before, so a late tick does not
        // push back the ones after it.
        wait_until(send_start + tick * period);
        const std::uint32_t seq = static_cast<std::uint32_t>(tick);
        std::memcpy(packet.data() + 1, &seq, sizeof seq);
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (const auto& peer : peers) {
                // The time is read anew for each send. One reading per tick would add the time
                // spent on the earlier peers and channel to the latency of the later ones.
                const std::int64_t sent = now_ns();
                std::memcpy(packet.data() + 5, &sent, sizeof sent);
                socket->send(peer, channel, packet);
            }
        }
    }
    // Waits out the last period too, so the CPU figure covers the full sending time that run_room
    // divides by.
    wait_until(send_start + ticks * period);
    // CPU, memory and threads are read before the wait for late packets, so those two extra
    // seconds do not count.
    const double cpu_send = cpu_seconds() - cpu_send_begin;
    const double loop_send = cpu_seconds(RUSAGE_THREAD) - loop_send_begin;
    const long rss_kb = ChildProcess::resident_kib_of(getpid());
    const long threads = ChildProcess::threads_of(getpid());
    wait_until(now_ns() + 2'000'000'000LL);  // late packets

    // The order of these fields must match the sscanf in run_room. The second is what this peer
    // should receive per channel: with the defaults 200 * 15 = 3000 for the hub and 200 for each
    // other peer.
    std::printf("result %zu %llu %llu %llu %.6f %.6f %ld %ld %ld %.6f %.6f\n", peers.size(),
                static_cast<unsigned long long>(static_cast<std::uint64_t>(ticks) * partners),
                static_cast<unsigned long long>(received[0]), static_cast<unsigned long long>(received[1]), cpu_send,
                cpu_idle, rss_kb, threads, static_cast<long>(threads_idle), loop_send, loop_idle);
    // One line per channel, in whole microseconds and in channel order, which is how run_room
    // tells them apart.
    for (std::size_t channel = 0; channel < 2; ++channel) {
        std::printf("latency%zu", channel);
        for (double v : latencies_us[channel]) std::printf(" %.0f", v);
        std::printf("\n");
    }
    std::fflush(stdout);
    return 0;
}

// ---- the driver ----

std::string start_server(std::unique_ptr<ChildProcess>& server) {
    // The caller's pointer keeps the server process alive after this returns. An empty result
    // means that the line with its address did not come within 5 s.
    server = std::make_unique<ChildProcess>(bench::signaling_command("0"));
    return server->wait_for("listening on ", 5s).value_or("");
}

void measure_open_time(const std::string& base, const Options& options) {
    // A pair counts as open only when each side lists the other, since one may see the connection
    // before its partner does.
    auto both_connected = [](PeerSocket& a, PeerSocket& b, const PeerId& ida, const PeerId& idb) {
        a.update_peers();
        b.update_peers();
        auto pa = a.connected_peers();
        auto pb = b.connected_peers();
        return std::find(pa.begin(), pa.end(), idb) != pa.end() && std::find(pb.begin(), pb.end(), ida) != pb.end();
    };
    // Polls both sockets every half millisecond until they are connected, which also limits how
    // fine the result is.
    auto wait = [&](PeerSocket& a, PeerSocket& b) -> std::optional<double> {
        const auto start = Clock::now();
        std::optional<PeerId> ida, idb;
        while (Clock::now() - start < 20s) {
            if (!ida) ida = a.id();
            if (!idb) idb = b.id();
            if (ida && idb && both_connected(a, b, *ida, *idb)) {
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }
            std::this_thread::sleep_for(500us);
        }
        // After 20 s without a connection there is no time to give: the cold case prints that, and
        // a warm trial is left out, which shows in the "%zu of %d" count.
        return std::nullopt;
    };

    // Cold: the first two sockets of a process, opened together (GStreamer and the DTLS
    // certificate start with them).
    {
        // This must stay ahead of the warm trials, for any socket opened earlier in the process
        // would make it a warm start. The block closes both sockets before those trials begin.
        auto a = open_peer_socket(local_settings(base + "/open-cold", /*hub=*/true));
        auto b = open_peer_socket(local_settings(base + "/open-cold", /*hub=*/false));
        auto ms = wait(*a, *b);
        if (ms) {
            std::printf("open to both channels open, cold process: %.1f ms\n", *ms);
        } else {
            std::printf("open to both channels open, cold process: no connection within 20 s\n");
        }
    }
    // Warm: a peer waiting in the room, a newcomer opening its socket.
    std::vector<double> times;
    for (int trial = 0; trial < options.trials; ++trial) {
        // A room of its own for each trial, so a newcomer cannot meet a peer of the trial before.
        const std::string url = base + "/open-" + std::to_string(trial);
        auto a = open_peer_socket(local_settings(url, /*hub=*/true));
        while (!a->id()) std::this_thread::sleep_for(1ms);
        auto b = open_peer_socket(local_settings(url, /*hub=*/false));
        if (auto ms = wait(*a, *b)) times.push_back(*ms);
    }
    if (!times.empty()) {
        std::printf("open to both channels open, warm (%zu of %d): median %.1f ms, min %.1f ms, max %.1f ms\n",
                    times.size(), options.trials, percentile(times, 50), *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()));
    }
}

// Starts the peers, gives them one schedule, samples the server while they send, and then gathers
// and prints their results. The result is 0 only if the reliable channel delivered exactly the
// expected number of packets.
int run_room(const std::string& self, const std::string& base, pid_t server_pid, const Options& options) {
    const std::string url = base + "/room-of-" + std::to_string(options.peers);
    std::vector<std::unique_ptr<ChildProcess>> children;
    const auto formed_from = Clock::now();
    for (int i = 0; i < options.peers; ++i) {
        // Each child is this same program with --peer, and the first gets the hub role. The idle
        // time is not passed on, since the two times in the "go" line contain it.
        children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{self, "--peer", url, "--peers", std::to_string(options.peers), "--seconds",
                                     std::to_string(options.seconds), "--rate", std::to_string(options.rate), "--size",
                                     std::to_string(options.size), "--poll-ms", std::to_string(options.poll_ms),
                                     "--hub", i == 0 ? "1" : "0"},
            ChildProcess::Stderr::Inherited, ChildProcess::Stdin::Piped));
    }
    // The children are read one after another, but the room counts as formed only when the last
    // has reported, so the order does not change the time printed.
    for (auto& child : children) {
        auto line = child->read_line(60s);
        if (!line || line->rfind("ready ", 0) != 0) {
            std::printf("room: a peer never saw its partners connected\n");
            return 1;
        }
    }
    std::printf("room of %d formed (the hub connected to every other peer) in %.0f ms\n", options.peers,
                std::chrono::duration<double, std::milli>(Clock::now() - formed_from).count());

    // Idle is measured from 2 s after the room formed: the last connections are still settling.
    const std::int64_t idle_start = now_ns() + 2'000'000'000LL;
    // With 10 idle seconds, sending starts 12 s after the room formed. All peers get the same
    // absolute times and so start together, however long it takes to write the lines.
    const std::int64_t send_start = idle_start + options.idle_seconds * 1'000'000'000LL;
    for (auto& child : children) child->write_line("go " + std::to_string(idle_start) + " " + std::to_string(send_start));
    while (now_ns() < send_start) std::this_thread::sleep_for(1ms);
    // Sampled at the start of sending and again after the sending time, so neither the forming of
    // the room nor the idle time is in the server's figure.
    const double server_cpu_begin = process_cpu_seconds(server_pid);
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const double server_cpu = process_cpu_seconds(server_pid) - server_cpu_begin;
    const long server_rss = ChildProcess::resident_kib_of(server_pid);
    const long server_threads = ChildProcess::threads_of(server_pid);

    std::uint64_t expected = 0, got0 = 0, got1 = 0;
    std::vector<double> lat0, lat1, cpu_send, cpu_idle, rss, threads, threads_idle, socket_send, socket_idle;
    for (auto& child : children) {
        std::optional<std::string> line;
        // Passes over any other output that comes before the result line.
        while ((line = child->read_line(30s)) && line->rfind("result ", 0) != 0) {
        }
        if (!line) {
            std::printf("room: a peer gave no result\n");
            return 1;
        }
        std::size_t n = 0;
        unsigned long long e = 0, r0 = 0, r1 = 0;
        double cs = 0, ci = 0, ls = 0, li = 0;
        long kb = 0, th = 0, thi = 0;
        std::sscanf(line->c_str(), "result %zu %llu %llu %llu %lf %lf %ld %ld %ld %lf %lf", &n, &e, &r0, &r1, &cs, &ci,
                    &kb, &th, &thi, &ls, &li);
        // For example, 0.5 s of process CPU with 0.2 s in the polling loop over 10 s gives 3% of a
        // core for the socket's threads, and 5% in cpu_send below.
        socket_send.push_back((cs - ls) / options.seconds * 100.0);
        socket_idle.push_back((ci - li) / options.idle_seconds * 100.0);
        expected += e;
        got0 += r0;
        got1 += r1;
        cpu_send.push_back(cs / options.seconds * 100.0);
        cpu_idle.push_back(ci / options.idle_seconds * 100.0);
        rss.push_back(static_cast<double>(kb) / 1024.0);
        threads.push_back(static_cast<double>(th));
        threads_idle.push_back(static_cast<double>(thi));
        for (auto* target : {&lat0, &lat1}) {
            auto samples = child->read_line(30s);
            if (!samples) continue;
            // Cuts off the "latency0" label. If a channel received nothing the line has no space:
            // find gives npos, npos + 1 wraps to 0, and the whole label is parsed, which yields no
            // number and so no samples.
            std::istringstream in(samples->substr(samples->find(' ') + 1));
            double v;
            while (in >> v) target->push_back(v / 1000.0);
        }
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    };
    auto max = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    const double expected_d = static_cast<double>(expected);
    std::printf("room of %d, %d-byte packets at %d Hz between the hub and each other peer on both channels for %d s:\n",
                options.peers, options.size, options.rate, options.seconds);
    // With the defaults expected is 6000 per channel: 3000 at the hub and 200 at each of 15
    // others. The min keeps the unsigned subtraction from wrapping if more arrived than expected.
    std::printf("  channel 0 (reliable): %llu of %llu delivered, %llu lost (%.3f%%)\n",
                static_cast<unsigned long long>(got0), static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(expected - std::min(expected, got0)),
                100.0 * (expected_d - static_cast<double>(got0)) / expected_d);
    std::printf("  channel 1 (unreliable): %llu of %llu delivered, %llu lost (%.3f%%)\n",
                static_cast<unsigned long long>(got1), static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(expected - std::min(expected, got1)),
                100.0 * (expected_d - static_cast<double>(got1)) / expected_d);
    std::printf("  latency channel 0: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(lat0, 50),
                percentile(lat0, 99), max(lat0));
    std::printf("  latency channel 1: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(lat1, 50),
                percentile(lat1, 99), max(lat1));
    std::printf("  CPU per peer process while exchanging: mean %.1f%%, max %.1f%% of one core\n", mean(cpu_send),
                max(cpu_send));
    std::printf("  CPU per peer process while idle (connected, %d s): mean %.2f%%, max %.2f%% of one core\n",
                options.idle_seconds, mean(cpu_idle), max(cpu_idle));
    std::printf("  of which the socket's own threads (all but the polling loop): exchanging mean %.1f%%, max %.1f%%;"
                " idle mean %.2f%%, max %.2f%%\n",
                mean(socket_send), max(socket_send), mean(socket_idle), max(socket_idle));
    std::printf("  memory per peer process (RSS): mean %.1f MiB, max %.1f MiB\n", mean(rss), max(rss));
    std::printf("  threads per peer process: %.0f to %.0f (idle %.0f to %.0f)\n",
                *std::min_element(threads.begin(), threads.end()), max(threads),
                *std::min_element(threads_idle.begin(), threads_idle.end()), max(threads_idle));
    std::printf("  signalling server: CPU %.2f%% while exchanging, RSS %.1f MiB, %ld threads\n",
                server_cpu / options.seconds * 100.0, static_cast<double>(server_rss) / 1024.0, server_threads);
    // Losses on the unreliable channel are allowed and do not change the exit code.
    return got0 == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string peer_url;
    // Flags and values come in pairs, hence the step of two. --peer and --hub are what run_room
    // passes to its children.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--peer") peer_url = value;
        else if (flag == "--peers") options.peers = std::stoi(value);
        else if (flag == "--seconds") options.seconds = std::stoi(value);
        else if (flag == "--rate") options.rate = std::stoi(value);
        else if (flag == "--size") options.size = std::max(16, std::stoi(value));
        else if (flag == "--idle-seconds") options.idle_seconds = std::stoi(value);
        else if (flag == "--trials") options.trials = std::stoi(value);
        else if (flag == "--poll-ms") options.poll_ms = std::max(1, std::stoi(value));
        else if (flag == "--hub") options.hub = value == "1";
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    // A child turns off here, before a server is started; it uses the one its driver already runs.
    if (!peer_url.empty()) return run_peer(peer_url, options);

    std::unique_ptr<ChildProcess> server;
    const std::string base = start_server(server);
    if (base.empty()) {
        std::fprintf(stderr, "the signalling server did not start\n");
        return 1;
    }
    std::printf("signalling server at %s\n", base.c_str());
    std::fflush(stdout);
    measure_open_time(base, options);
    std::fflush(stdout);
    char self[4096];
    // The path of the running program itself, which holds whatever argv[0] or the working
    // directory is. readlink writes no terminating zero, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    return run_room(self, base, server->pid(), options);
}
