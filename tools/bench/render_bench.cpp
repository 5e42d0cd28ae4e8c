// Frame time of the room's world as the game builds it, at 1280 × 720: the game's own InGamePlugin
// enters the room (terrain, ponds, sun, camera, the local avatar, the vegetation of the shared
// lists: decorations and big trees with their leaf blobs, outline shells and ladder rungs), the
// 961 flowers are spawned from the shared list, and the game's systems run every frame (the
// foliage sways, the avatar breathes, the camera follows). No interface is drawn.
//
// Two scenes of the same world: "meadow" has the vegetation taken out again (what the room held
// before it had vegetation), "full" is the room as it is; each at Medium (4 × MSAA and shadows)
// and at Low (neither). Every measurement runs in a process of its own, as a client that has
// just entered a room: a process that has drawn other scenes before has a heap already grown
// and fragmented, and llvmpipe's per-frame allocations then cost it far fewer page faults than
// they cost the client. The two scenes alternate, and so does which of them goes first.
//
// Run under a display (xvfb-run -a build/.../render_bench); LP_NUM_THREADS sets llvmpipe's
// threads. Arguments: [--runs N] (alternations, default 1) [--shots DIR] (a screenshot of each
// scene and quality). Prints, per quality and scene, the median over the runs of the median frame
// time of 30 frames, the processor time per frame over all threads, and the draw calls, mesh
// copies and triangles of a frame (the shadow pass's among them), the casters drawn into the moving
// casters' shadow map and whether the cached map was served as it was. One measurement alone:
// --measure medium|low meadow|full [--shot FILE].
#include <SDL2/SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_figures.hpp"
#include "engine/assets.hpp"
#include "engine/ecs.hpp"
#include "engine/input.hpp"
#include "engine/plugins.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "shell/app_state.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/config.hpp"
#include "shell/render_scale.hpp"
#include "world/avatar.hpp"
#include "world/climbing.hpp"
#include "world/flowers.hpp"
#include "world/ingame.hpp"
#include "world/vegetation.hpp"

using namespace engine;
using bench::median;

namespace {

constexpr std::uint32_t WIDTH = 1280, HEIGHT = 720;
constexpr int WARMUP_FRAMES = 5;
constexpr int MEASURED_FRAMES = 30;

// Everything the vegetation added: the outline shells, the pieces they surround (each shell
// shares its piece's mesh), the rungs and the climbable roots.
void remove_vegetation(World& world) {
    std::set<AssetId> outlined;
    std::vector<Entity> doomed;
    if (auto* shells = world.find_storage<CelOutline>())
        for (Entity e : shells->entities()) {
            outlined.insert(world.get<Mesh3d>(e)->mesh.id());
            doomed.push_back(e);
        }
    for (Entity e : world.find_storage<Mesh3d>()->entities())
        if (!world.has<CelOutline>(e) && outlined.contains(world.get<Mesh3d>(e)->mesh.id())) doomed.push_back(e);
    if (auto* rungs = world.find_storage<LadderRung>())
        for (Entity e : rungs->entities()) doomed.push_back(e);
    if (auto* roots = world.find_storage<ClimbableTree>())
        for (Entity e : roots->entities()) doomed.push_back(e);
    for (Entity e : doomed) world.despawn(e);
}

// The client's room without its windowing, menus and interface: the same world plugin, assets and
// renderer, on the bench's own GL context.
void enter_room(App& app, bool low, bool vegetation) {
    app.add_plugins(BuiltinAssetsPlugin{});
    app.add_plugins(MinimalPlugins{}, InputPlugin{}, AssetPlugin{}, RenderPlugin{});
    app.insert_resource(TimeUpdateStrategy::manual(std::chrono::milliseconds(16)))
        .insert_resource(AppConfig{})
        .insert_resource(low ? QualityPreset::Low : QualityPreset::Medium)
        .insert_resource(AppWindowMode::Windowed)
        .insert_resource(AppResolution{WIDTH, HEIGHT})
        .insert_resource(RenderTargetSize{WIDTH, HEIGHT, 1.0f})
        .insert_resource(ClearColor{Color::srgb(1.0f, 0.961f, 0.941f)})
        .init_resource<RenderScaleTarget>();
    app.init_state<AppState>(AppState::HomeScreen);
    app.add_plugins(InGamePlugin{});
    Window window;
    window.resolution = WindowResolution(float(WIDTH), float(HEIGHT));
    const Entity primary = app.world().spawn();
    app.world().insert(primary, window);
    app.world().insert(primary, PrimaryWindow{});
    app.update();
    app.world().resource<NextState<AppState>>()->set(AppState::InGame);
    app.update();
    app.world().resource<PendingFlowerState>()->ids = std::vector<std::uint32_t>{};
    app.update();
    // The avatar's model loads in the background.
    for (int i = 0; i < 2000; ++i) {
        auto* done = app.world().find_storage<QuibbitColorized>();
        if (done && done->size() == 1) break;
        app.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!vegetation) remove_vegetation(app.world());
}

struct Result {
    double median_ms = 0.0;
    double cpu_ms = 0.0;  // processor time of all threads per frame, a measure of work that load does not stretch
    RenderStats stats;
};

Result measure(bool low, bool vegetation, SDL_Window* window, const std::string& screenshot) {
    App app;
    enter_room(app, low, vegetation);
    for (int i = 0; i < WARMUP_FRAMES; ++i) {
        app.update();
        SDL_GL_SwapWindow(window);
    }
    if (!screenshot.empty())
        if (auto pixels = read_window_pixels(app.world())) write_png(screenshot, WIDTH, HEIGHT, *pixels);
    std::vector<double> times;
    const double cpu_start = bench::cpu_ms();
    for (int i = 0; i < MEASURED_FRAMES; ++i) {
        const auto start = std::chrono::steady_clock::now();
        app.update();
        glFinish();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        SDL_GL_SwapWindow(window);
    }
    const double cpu = (bench::cpu_ms() - cpu_start) / MEASURED_FRAMES;
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], cpu, *app.world().resource<RenderStats>()};
}

// One measurement in this process, printed as one line for the driver below.
int measure_here(bool low, bool vegetation, const std::string& shot) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "no display: %s\n", SDL_GetError());
        return 1;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_Window* window = SDL_CreateWindow("render bench", 0, 0, WIDTH, HEIGHT, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
    if (!context) {
        std::fprintf(stderr, "no GL 3.3 core context: %s\n", SDL_GetError());
        return 1;
    }
    SDL_GL_SetSwapInterval(0);
    const Result r = measure(low, vegetation, window, shot);
    std::printf("%f %f %u %u %llu %u %llu %u %d\n", r.median_ms, r.cpu_ms, r.stats.draw_calls, r.stats.instances,
                static_cast<unsigned long long>(r.stats.triangles), r.stats.shadow_draw_calls,
                static_cast<unsigned long long>(r.stats.shadow_triangles), r.stats.moving_shadow_casters,
                int(r.stats.shadow_map_reused));
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

std::string self_path(const char* argv0) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, std::size_t(n)) : std::string(argv0);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1;
    std::string shots;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--measure") && i + 2 < argc) {
            const bool low = !std::strcmp(argv[i + 1], "low");
            const bool vegetation = !std::strcmp(argv[i + 2], "full");
            const std::string shot = i + 4 < argc && !std::strcmp(argv[i + 3], "--shot") ? argv[i + 4] : "";
            return measure_here(low, vegetation, shot);
        }
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (!std::strcmp(argv[i], "--shots") && i + 1 < argc) shots = argv[++i];
    }
    const std::string self = self_path(argv[0]);
    std::printf("%-8s %-7s %9s %7s %7s %9s %11s %7s %11s %7s %6s\n", "quality", "scene", "median_ms", "cpu_ms", "draws",
                "instances", "triangles", "shadow", "shadow_tris", "moving", "cached");
    for (bool low : {false, true}) {
        std::vector<double> times[2], cpu[2];
        RenderStats stats[2];
        for (int run = 0; run < runs; ++run) {
            for (int k = 0; k < 2; ++k) {
                const bool vegetation = (k + run) % 2 == 1;
                std::string command = self + " --measure " + (low ? "low" : "medium") + (vegetation ? " full" : " meadow");
                if (!shots.empty() && run == 0)
                    command += " --shot " + shots + "/" + (low ? "low" : "medium") + (vegetation ? "_full.png" : "_meadow.png");
                FILE* child = popen(command.c_str(), "r");
                Result r;
                unsigned long long triangles = 0, shadow_triangles = 0;
                int reused = 0;
                const bool read = child && std::fscanf(child, "%lf %lf %u %u %llu %u %llu %u %d", &r.median_ms, &r.cpu_ms,
                                                       &r.stats.draw_calls, &r.stats.instances, &triangles,
                                                       &r.stats.shadow_draw_calls, &shadow_triangles,
                                                       &r.stats.moving_shadow_casters, &reused) == 9;
                if (child) pclose(child);
                if (!read) {
                    std::fprintf(stderr, "the measurement failed: %s\n", command.c_str());
                    return 1;
                }
                r.stats.triangles = triangles;
                r.stats.shadow_triangles = shadow_triangles;
                r.stats.shadow_map_reused = reused != 0;
                times[vegetation].push_back(r.median_ms);
                cpu[vegetation].push_back(r.cpu_ms);
                stats[vegetation] = r.stats;
            }
        }
        for (int v = 0; v < 2; ++v) {
            std::printf("%-8s %-7s %9.1f %7.1f %7u %9u %11llu %7u %11llu %7u %6s\n", low ? "Low" : "Medium",
                        v ? "full" : "meadow", median(times[v]), median(cpu[v]), stats[v].draw_calls, stats[v].instances,
                        static_cast<unsigned long long>(stats[v].triangles), stats[v].shadow_draw_calls,
                        static_cast<unsigned long long>(stats[v].shadow_triangles), stats[v].moving_shadow_casters,
                        stats[v].shadow_map_reused ? "yes" : "no");
        }
        std::fflush(stdout);
    }
    return 0;
}
