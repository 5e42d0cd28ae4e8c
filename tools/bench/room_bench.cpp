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
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_figures.hpp"
#include "client_in_room.hpp"
#include "engine/render/render.hpp"

using engine::App;

namespace {

constexpr int WARMUP_FRAMES = 30;

struct Result {
    double median_ms = 0.0;
    double cpu_ms = 0.0;
    double app_thread_ms = 0.0;
    engine::RenderStats stats;
};

// No value when a frame, warm-up or measured, was not drawn in the room (said on standard error).
std::optional<Result> measure(const char* quality, int avatars, int frames, const std::string& screenshot) {
    std::optional<Result> result;
    bench::ClientInRoom client(quality, avatars);
    App& app = client.app;
    for (int i = 0; i < WARMUP_FRAMES; ++i) client.frame();
    if (!client.drew_the_room()) {
        client.say_not_in_the_room(quality, "after the warm-up");
        return result;
    }
    if (!screenshot.empty()) {
        if (auto pixels = engine::read_window_pixels(app.world())) {
            const auto* size = app.world().resource<engine::RenderTargetSize>();
            engine::write_png(screenshot, size->physical_width, size->physical_height, *pixels);
        }
    }

    std::vector<double> times;
    const double cpu_start = bench::cpu_ms(), thread_start = bench::cpu_ms(RUSAGE_THREAD);
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        client.frame();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Every measured frame, outside its timing: the client may leave the room at any one.
        if (!client.drew_the_room()) {
            client.say_not_in_the_room(quality, fmt::format("in measured frame {} of {}", i + 1, frames));
            return result;
        }
    }
    result.emplace();
    result->cpu_ms = (bench::cpu_ms() - cpu_start) / frames;
    result->app_thread_ms = (bench::cpu_ms(RUSAGE_THREAD) - thread_start) / frames;
    result->median_ms = bench::median(times);
    result->stats = *app.world().resource<engine::RenderStats>();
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
