// Frame cost of the real client in a room at 1280 × 720: the client is assembled as the program
// assembles it, joins a room through a scripted socket (no network) and receives what a host sends
// on joining: its player id, the flower state and N other players standing in view in front of the
// camera, a quarter of them with hats; then, as a host does, their positions 20 times a second for
// the whole run. Everything the game builds for a room is therefore drawn, whatever the world holds
// at the time. A measured frame that was not drawn in the room (the client left it, or never got
// in) ends the run with an error and exit status 1: its figures would be some other screen's.
//
// Run under a display (xvfb-run -a build/.../room_bench [avatars] [frames] [screenshot folder]);
// LP_NUM_THREADS sets llvmpipe's threads; ROOM_BENCH_QUALITY picks one preset. For Medium and Low
// it prints per frame: the median wall time (update, drawing and presenting), the processor time
// of all threads and of the application's own thread (both means), and the draw calls and
// triangles of the last frame.
// Passes are driven here as the runner drives them (run_window_pass), as fast as they go, and
// every one draws: the runner's frame pacing and the skipping of unchanged pictures are not
// involved.
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "bench_figures.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "fake_peer_socket.hpp"
#include "main.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "net/server.hpp"
#include "shell/app_state.hpp"
#include "world/world_layout.hpp"

namespace fs = std::filesystem;
using engine::App;

namespace {

constexpr float PI = 3.14159265f;
constexpr int WARMUP_FRAMES = 30;

engine::net::PeerId host_peer() {
    engine::net::PeerId id;
    id.bytes.fill(0xEE);
    return id;
}

void deliver(test_support::FakeSocketState& socket, std::size_t channel, const net::ServerMessage& message) {
    socket.inbox[channel].push_back(engine::net::Packet{host_peer(), net::encode_server_message(message)});
}

// The room's host as the client sees it. A host sends the positions of a room with players in it
// every SNAPSHOT_PERIOD, and a client leaves a host that has sent nothing for HOST_SILENCE_LIMIT:
// one that fell silent after the join would have the client time the connect screen from then on.
class StandInHost {
public:
    // What a host sends a client that joins a room where `avatars` players stand: the avatars on a
    // grid from 3 to 3 + 2·rows units in front of the local player, turned toward the camera.
    StandInHost(test_support::FakeSocketState& socket, int avatars) : socket_(socket) {
        socket.changes.push_back({host_peer(), engine::net::PeerState::Connected});
        net::server_message::HostAnnounce announce;
        announce.host_peer_id = host_peer().bytes;
        deliver(socket, 0, announce);
        deliver(socket, 0, net::server_message::YouAre{1});
        deliver(socket, 0, net::server_message::FlowerState{});
        for (int i = 0; i < avatars; ++i) {
            const std::uint64_t id = 2 + std::uint64_t(i);
            net::server_message::PlayerJoined joined;
            joined.player_id = id;
            joined.name = "Guest " + std::to_string(i);
            joined.avatar = std::uint8_t(i % 4);
            if (i % 4 == 1) joined.hat = net::WireHat{std::uint8_t(i / 4 % 3), std::uint8_t(i % 5)};
            deliver(socket, 0, joined);
            const float x = -3.0f + 2.0f * float(i % 4), z = -3.0f - 2.0f * float(i / 4);
            snapshot_.players.push_back({id, x, terrain_height(x, z) + 0.5f, z, PI + 0.3f * float(i % 3 - 1)});
        }
        deliver(socket, 1, snapshot_);
        next_snapshot_ = std::chrono::steady_clock::now() + net::SNAPSHOT_PERIOD;
    }

    // Every snapshot due by now, one for each period that passed, as a host's clock sends them
    // however long the client's frames take.
    void send_due() {
        const auto now = std::chrono::steady_clock::now();
        for (; next_snapshot_ <= now; next_snapshot_ += net::SNAPSHOT_PERIOD) deliver(socket_, 1, snapshot_);
    }

private:
    test_support::FakeSocketState& socket_;
    net::server_message::Snapshot snapshot_;  // the players stand still
    std::chrono::steady_clock::time_point next_snapshot_;
};

// Whether the last pass drew the room: the client is in it and the meadow was drawn (the menu
// screens draw nothing of the world).
bool drew_the_room(engine::World& world) {
    const auto* state = world.resource<engine::State<AppState>>();
    return state && state->get() == AppState::InGame && world.resource<engine::RenderStats>()->draw_calls > 0;
}

void say_not_in_the_room(engine::World& world, const char* quality, const std::string& when) {
    const auto* state = world.resource<engine::State<AppState>>();
    fmt::print(stderr, "error: {} {}: the client drew {} ({} draw calls), not the room; no figures\n", quality, when,
               state && state->get() == AppState::InGame ? "nothing of the room" : "another screen",
               world.resource<engine::RenderStats>()->draw_calls);
}

struct Result {
    double median_ms = 0.0;
    double cpu_ms = 0.0;
    double app_thread_ms = 0.0;
    engine::RenderStats stats;
};

// No value when a frame, warm-up or measured, was not drawn in the room (said on standard error).
std::optional<Result> measure(const char* quality, int avatars, int frames, const std::string& screenshot) {
    // The client reads its settings from the configuration folder, as the program does.
    const fs::path config_home = fs::temp_directory_path() / ("pellwick-room-bench-" + std::to_string(getpid()));
    fs::create_directories(config_home / "pellwick");
    std::ofstream(config_home / "pellwick" / "config.toml")
        << "quality = \"" << quality << "\"\nplayer_name = \"Bench\"\nvolume = 0.0\n"
        << "[window]\nwidth = 1280\nheight = 720\nmode = \"Windowed\"\n";
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);

    auto socket = std::make_shared<test_support::FakeSocketState>();
    socket->record = false;
    std::optional<Result> result;
    {
        App app;
        app.insert_resource(net::ClientSocketOpener{[socket](engine::net::PeerSocketSettings) {
            return std::unique_ptr<engine::net::PeerSocket>(std::make_unique<test_support::FakePeerSocket>(socket));
        }});
        Cli cli;
        cli.window_x = 0;
        cli.window_y = 0;
        assemble_client_app(app, cli);
        app.insert_resource(net::ConnectTarget{"ws://127.0.0.1:1/bench"});
        // Every frame is drawn, even one whose picture would be the last one's.
        app.world().resource<engine::WindowFrame>()->skip_unchanged = false;
        app.world().resource<engine::NextState<AppState>>()->set(AppState::Connecting);
        StandInHost host(*socket, avatars);

        // Passes as the runner drives them: the picture of one is shown after the next one's
        // simulation. A pass's time is therefore the frame time the player gets.
        auto frame = [&] {
            host.send_due();
            engine::run_window_pass(app, nullptr);
        };
        for (int i = 0; i < WARMUP_FRAMES; ++i) frame();
        if (!drew_the_room(app.world())) {
            say_not_in_the_room(app.world(), quality, "after the warm-up");
        } else {
            if (!screenshot.empty()) {
                if (auto pixels = engine::read_window_pixels(app.world())) {
                    const auto* size = app.world().resource<engine::RenderTargetSize>();
                    engine::write_png(screenshot, size->physical_width, size->physical_height, *pixels);
                }
            }

            std::vector<double> times;
            bool in_room = true;
            const double cpu_start = bench::cpu_ms(), thread_start = bench::cpu_ms(RUSAGE_THREAD);
            for (int i = 0; i < frames && in_room; ++i) {
                const auto start = std::chrono::steady_clock::now();
                frame();
                times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                // Every measured frame, outside its timing: the client may leave the room at any one.
                in_room = drew_the_room(app.world());
                if (!in_room) say_not_in_the_room(app.world(), quality, fmt::format("in measured frame {} of {}", i + 1, frames));
            }
            if (in_room) {
                result.emplace();
                result->cpu_ms = (bench::cpu_ms() - cpu_start) / frames;
                result->app_thread_ms = (bench::cpu_ms(RUSAGE_THREAD) - thread_start) / frames;
                result->median_ms = bench::median(times);
                result->stats = *app.world().resource<engine::RenderStats>();
            }
        }
    }
    fs::remove_all(config_home);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int avatars = argc > 1 ? std::clamp(std::atoi(argv[1]), 0, 64) : 16;
    const int frames = argc > 2 ? std::clamp(std::atoi(argv[2]), 5, 10000) : 60;
    const std::string shots = argc > 3 ? argv[3] : "";
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    engine::keep_heap_between_frames();  // as the runner does
    // The update check on the home screen is never reached; keep it on this machine all the same.
    setenv("PELLWICK_UPDATE_HOST", "http://127.0.0.1:1", 1);
    std::printf("%-8s %7s %9s %7s %9s %6s %10s %7s %11s\n", "quality", "avatars", "median_ms", "cpu_ms",
                "app_ms", "draws", "triangles", "shadow", "shadow_tris");
    // ROOM_BENCH_QUALITY=Low (or Medium) measures that preset alone, e.g. under a profiler.
    const char* only = std::getenv("ROOM_BENCH_QUALITY");
    for (const char* quality : {"Medium", "Low"}) {
        if (only && std::string(only) != quality) continue;
        const std::string shot = shots.empty() ? "" : shots + "/room_" + quality + ".png";
        const std::optional<Result> measured = measure(quality, avatars, frames, shot);
        if (!measured) return 1;
        const Result& r = *measured;
        std::printf("%-8s %7d %9.1f %7.1f %9.1f %6u %10llu %7u %11llu\n", quality, avatars, r.median_ms, r.cpu_ms,
                    r.app_thread_ms, r.stats.draw_calls, static_cast<unsigned long long>(r.stats.triangles),
                    r.stats.shadow_draw_calls, static_cast<unsigned long long>(r.stats.shadow_triangles));
        std::fflush(stdout);
    }
    return 0;
}
