// What one player's flood costs another, on loopback: a host process, a well-behaved player and a
// flooder. For each kind of flood (none, chat lines, hat changes, minigame proposals, pond
// entries, flower picks over the flooder's data channels; ICE candidates of 60 kB from four
// websockets through the signalling server, or from four that the server turned away before any
// welcome) the well-behaved player counts the snapshots it
// receives, the time its own chat lines take to come back from the host, and how many of the
// flooded messages reach it; the bench notes when the host disconnected the flooder, if it did,
// and the processor time of the host and of the signalling server.
//
//   flood_bench [--host PATH] [--signaling PATH] [--seconds T] [--trials K] [--flood NAME]
//
// The PATHs default to the `pellwick` and `pellwick-signaling` of this build; give another
// build's to compare. Every figure is the median of K trials (3); the machine's load average is
// printed with them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench_figures.hpp"
#include "bench_room.hpp"
#include "child_process.hpp"
#include "loopback.hpp"
#include "net/messages.hpp"
#include "scripted_player.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
using test_support::ChildProcess;
using test_support::poll_until;
using Player = test_support::ScriptedPlayer;
namespace cm = net::client_message;
namespace sm = net::server_message;

using bench::load_average;
using bench::median;

namespace {

struct Options {
    std::string host = PELLWICK_EXE;
    std::string signaling = PELLWICK_SIGNALING_EXE;
    int seconds = 5;
    int trials = 3;
    std::string flood;  // empty: every kind
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Flood {
    const char* name;
    // What the flooder sends in one millisecond, `i` counting them.
    std::function<void(Player&, long i)> burst;
    std::size_t tag;  // of the server message that each relayed flood message becomes
    // Websockets that flood the host through the signalling server for the length of the trial.
    int websocket_flooders = 0;
    // They claim the room's host role, which its host holds: the server turns them away before any
    // welcome, and they send on regardless.
    bool websockets_refused = false;
};

struct Result {
    double snapshots_per_s, echo_ms, flood_per_s, host_cpu_percent, signaling_cpu_percent;
    double flooder_cut_ms;  // when the host's players heard the flooder leave; -1: never
};

// A websocket in the room that sends the host ICE candidates of 60 kB as fast as its connection
// takes them, on a thread of its own, until the server closes it or the trial ends. One that claims
// the host role is turned away, and never reads to learn it.
class WebsocketFlooder {
public:
    WebsocketFlooder(const std::string& base_url, const std::string& room, const std::string& host_id,
                     bool claim_host)
        : thread_([this, base_url, room, host_id, claim_host] { run(base_url, room, host_id, claim_host); }) {}
    ~WebsocketFlooder() {
        stop_ = true;
        beast::error_code ignored;
        {
            std::lock_guard lock(mutex_);
            if (socket_) socket_->close(ignored);
        }
        thread_.join();
    }

private:
    void run(const std::string& base_url, const std::string& room, const std::string& host_id, bool claim_host) {
        namespace websocket = beast::websocket;
        boost::asio::io_context io;
        websocket::stream<beast::tcp_stream> ws(io);
        const std::string port = base_url.substr(base_url.rfind(':') + 1);
        beast::error_code ec;
        beast::get_lowest_layer(ws).connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))}, ec);
        if (claim_host) {
            ws.set_option(websocket::stream_base::decorator(
                [](websocket::request_type& request) { request.set("Pellwick-Role", "host"); }));
        }
        if (!ec) ws.handshake("127.0.0.1:" + port, "/" + room, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            socket_ = &beast::get_lowest_layer(ws).socket();
        }
        const std::string candidate =
            nlohmann::json{{"type", "candidate"}, {"to", host_id}, {"candidate", std::string(60'000, 'c')}, {"mline", 0}}
                .dump();
        while (!stop_ && !ec) ws.write(boost::asio::buffer(candidate), ec);
        std::lock_guard lock(mutex_);
        socket_ = nullptr;
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    std::thread thread_;
};

Result run(const Options& o, const Flood& flood) {
    bench::HostRoom room(o.host, "flood", "0", o.signaling);
    if (!room.host) return {-1, -1, -1, -1, -1, -1};
    ChildProcess& host = *room.host;
    const std::string& url = room.room_url;
    Player watcher(url, "Watcher");
    Player flooder(url, "Flooder");
    if (!poll_until(30s, [&] {
            watcher.pump();
            flooder.pump();
            while (host.read_line(0ms)) {
            }
            return watcher.id && flooder.id && watcher.joined.contains("Flooder");
        })) {
        std::fprintf(stderr, "the players never met\n");
        return {-1, -1, -1, -1, -1, -1};
    }
    std::this_thread::sleep_for(500ms);
    watcher.pump();
    flooder.pump();
    const std::uint64_t flooder_id = *flooder.id;
    std::optional<Clock::time_point> flooder_cut;

    const std::size_t snapshots_before = watcher.snapshots.size();
    const std::size_t flood_before = watcher.received[flood.tag];
    const std::size_t chat_before = watcher.chat_received.size();
    std::vector<std::pair<std::string, Clock::time_point>> echoes;
    const auto cpu_before = host.cpu_time();
    const auto signaling_cpu_before = room.signaling.cpu_time();
    const auto start = Clock::now();
    std::vector<std::unique_ptr<WebsocketFlooder>> websockets;
    for (int k = 0; k < flood.websocket_flooders; ++k)
        websockets.push_back(std::make_unique<WebsocketFlooder>(room.base_url, "flood", flooder.host->to_string(),
                                                                flood.websockets_refused));
    auto next_burst = start;
    auto next_echo = start;
    long i = 0;
    while (Clock::now() - start < std::chrono::seconds(o.seconds)) {
        const auto now = Clock::now();
        while (next_burst <= now) {
            flood.burst(flooder, i++);
            next_burst += 1ms;
        }
        if (now >= next_echo) {
            echoes.emplace_back("echo " + std::to_string(echoes.size()), now);
            watcher.socket->send(*watcher.host, 0, net::encode_client_message(cm::Chat{echoes.back().first}));
            next_echo += 250ms;
        }
        watcher.pump();
        flooder.pump();
        if (!flooder_cut && watcher.left.contains(flooder_id)) flooder_cut = Clock::now();
        while (host.read_line(0ms)) {
        }
        std::this_thread::sleep_for(500us);
    }
    const double wall = ms(Clock::now() - start);
    const double cpu = 100.0 * double((host.cpu_time() - cpu_before).count()) / wall;
    const double signaling_cpu = 100.0 * double((room.signaling.cpu_time() - signaling_cpu_before).count()) / wall;
    websockets.clear();
    const std::size_t snapshots = watcher.snapshots.size() - snapshots_before;
    std::size_t flooded = watcher.received[flood.tag] - flood_before;
    if (flood.tag == net::ServerMessage(sm::Chat{}).index()) {
        // The watcher's own lines are not the flood.
        flooded = std::size_t(std::count_if(watcher.chat_received.begin() + std::ptrdiff_t(chat_before),
                                            watcher.chat_received.end(),
                                            [](const auto& r) { return !r.first.starts_with("echo "); }));
    }
    // Echoes still under way get two more seconds; one that never came counts as those.
    poll_until(2s, [&] {
        watcher.pump();
        flooder.pump();
        return false;
    });
    std::vector<double> delays;
    for (const auto& [text, sent] : echoes) {
        auto it = std::find_if(watcher.chat_received.begin(), watcher.chat_received.end(),
                               [&](const auto& r) { return r.first == text; });
        delays.push_back(it == watcher.chat_received.end() ? ms(Clock::now() - sent) : ms(it->second - sent));
    }
    return {double(snapshots) * 1000.0 / wall, median(delays), double(flooded) * 1000.0 / wall, cpu, signaling_cpu,
            flooder_cut ? ms(*flooder_cut - start) : -1.0};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int a = 1; a + 1 < argc; a += 2) {
        const std::string flag = argv[a];
        if (flag == "--host") o.host = argv[a + 1];
        if (flag == "--signaling") o.signaling = argv[a + 1];
        if (flag == "--seconds") o.seconds = std::atoi(argv[a + 1]);
        if (flag == "--trials") o.trials = std::atoi(argv[a + 1]);
        if (flag == "--flood") o.flood = argv[a + 1];
    }
    bench::offer_loopback_only();

    const std::string line(1000, 'f');
    const auto send = [](Player& p, std::size_t channel, const net::ClientMessage& m) {
        p.socket->send(*p.host, channel, net::encode_client_message(m));
    };
    const std::vector<Flood> floods{
        {"none", [](Player&, long) {}, net::ServerMessage(sm::Chat{}).index()},
        // 1 000 lines of 1 000 bytes a second.
        {"chat", [&](Player& p, long) { send(p, 0, cm::Chat{line}); }, net::ServerMessage(sm::Chat{}).index()},
        // 20 000 hat changes a second.
        {"hat",
         [&](Player& p, long i) {
             for (int k = 0; k < 20; ++k) send(p, 0, cm::HatChange{net::WireHat{std::uint8_t((i + k) % 4), 1}});
         },
         net::ServerMessage(sm::HatChanged{}).index()},
        // 1 000 proposals a second, each declined by the proposer at once.
        {"proposal",
         [&](Player& p, long) {
             send(p, 0, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
             send(p, 0, cm::Vote{false});
         },
         net::ServerMessage(sm::GameProposed{}).index()},
        // In and out of a pond 500 times a second.
        {"fish",
         [&](Player& p, long i) {
             if (i % 2 == 0)
                 send(p, 1, cm::Position{32.0f, -100.0f, 18.0f, 0.0f});
             else
                 send(p, 1, cm::Position{0.0f, 5.0f, 0.0f, 0.0f});
         },
         net::ServerMessage(sm::FishScatter{}).index()},
        // 20 000 picks a second, going round the whole flower list (961 flowers).
        {"pick",
         [&](Player& p, long i) {
             for (long k = 0; k < 20; ++k) send(p, 0, cm::PickFlower{std::uint32_t((i * 20 + k) % 961)});
         },
         net::ServerMessage(sm::FlowerPicked{}).index()},
        // Four websockets sending the host ICE candidates of 60 kB as fast as they can.
        {"signal", [](Player&, long) {}, net::ServerMessage(sm::Chat{}).index(), 4},
        // The same from four websockets that the server turned away.
        {"refused", [](Player&, long) {}, net::ServerMessage(sm::Chat{}).index(), 4, true},
    };

    std::printf("host %s, signalling server %s, %d s per trial, median of %d trials; load average before: %s\n",
                o.host.c_str(), o.signaling.c_str(), o.seconds, o.trials, load_average().c_str());
    std::printf("%-9s %14s %14s %18s %10s %12s %16s\n", "flood", "snapshots/s", "chat echo ms", "flood relayed/s",
                "host cpu %", "server cpu %", "flooder cut ms");
    for (const Flood& flood : floods) {
        if (!o.flood.empty() && o.flood != flood.name) continue;
        std::vector<double> snapshots, echo, relayed, cpu, signaling_cpu, cut;
        for (int t = 0; t < o.trials; ++t) {
            const Result r = run(o, flood);
            snapshots.push_back(r.snapshots_per_s);
            echo.push_back(r.echo_ms);
            relayed.push_back(r.flood_per_s);
            cpu.push_back(r.host_cpu_percent);
            signaling_cpu.push_back(r.signaling_cpu_percent);
            cut.push_back(r.flooder_cut_ms);
        }
        std::printf("%-9s %14.1f %14.1f %18.1f %10.1f %12.1f %16.0f\n", flood.name, median(snapshots), median(echo),
                    median(relayed), median(cpu), median(signaling_cpu), median(cut));
        std::fflush(stdout);
    }
    std::printf("load average after: %s\n", load_average().c_str());
}
