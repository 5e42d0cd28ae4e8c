// Frame time of a scene shaped like the meadow at 1280 × 720: the 101 × 101 terrain with vertex
// colours, the five pond discs, the 961 flowers of the shared list (stem, centre and petals as in
// the game), the small trees' 732 foliage spheres with outline shells, the sun and the ambient light, seen from the
// camera's start position behind the player.
//
// Run under a display (xvfb-run -a build/.../render_bench); LP_NUM_THREADS sets llvmpipe's
// threads. Prints the median frame time and the draw calls and triangles per frame for each
// setting: Medium (4 × MSAA and shadows) and Low (neither), with a still scene (the shadow map is
// reused) and with the foliage swaying (the shadow map is redrawn every frame).
#include <SDL2/SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "world/world_layout.hpp"

using namespace engine;

namespace {

constexpr std::uint32_t WIDTH = 1280, HEIGHT = 720;
constexpr float TAU = 6.2831855f;

struct FoliageSway {
    float phase;
    glm::vec3 base;
};

Mesh terrain_mesh() {
    Mesh m;
    for (int i = 0; i <= 100; ++i)
        for (int j = 0; j <= 100; ++j) {
            const float x = float(j) - 50.0f, z = float(i) - 50.0f;
            m.positions.emplace_back(x, terrain_height(x, z), z);
            const float dx = terrain_height(x + 0.5f, z) - terrain_height(x - 0.5f, z);
            const float dz = terrain_height(x, z + 0.5f) - terrain_height(x, z - 0.5f);
            m.normals.push_back(glm::normalize(glm::vec3(-dx, 1.0f, -dz)));
            m.uvs.emplace_back(float(j) / 100.0f, float(i) / 100.0f);
            const float n = 0.18f * std::sin(0.085f * x + 1.7f) * std::cos(0.073f * z + 0.9f);
            glm::vec3 c(std::clamp(0.3f + 0.4f * n, 0.0f, 1.0f), std::clamp(0.55f + n, 0.0f, 1.0f),
                        std::clamp(0.3f + 0.2f * n, 0.0f, 1.0f));
            const float w = path_weight(path_distance(x, z));
            c += w * (glm::vec3(0.72f, 0.6f, 0.45f) - c);
            m.colors.emplace_back(srgb_to_linear(c.r), srgb_to_linear(c.g), srgb_to_linear(c.b), 1.0f);
        }
    for (std::uint32_t i = 0; i < 100; ++i)
        for (std::uint32_t j = 0; j < 100; ++j) {
            const std::uint32_t v = i * 101 + j, w = v + 101;
            m.indices.insert(m.indices.end(), {v, w, v + 1, v + 1, w, w + 1});
        }
    return m;
}

StandardMaterial matte(Color c) {
    StandardMaterial m;
    m.base_color = c;
    m.perceptual_roughness = 1.0f;
    return m;
}

void build_meadow(World& w, bool quality_low) {
    auto& meshes = *w.resource<Assets<Mesh>>();
    auto& materials = *w.resource<Assets<StandardMaterial>>();

    w.insert_resource(AmbientLight{Color::srgb(1.0f, 0.97f, 0.9f), 800.0f});
    w.insert_resource(ClearColor{Color::srgb(1.0f, 0.961f, 0.941f)});
    StandardMaterial ground = matte(Color::white());
    Entity terrain = w.spawn();
    w.insert(terrain, Transform{});
    w.insert(terrain, Mesh3d{meshes.add(terrain_mesh())});
    w.insert(terrain, MeshMaterial3d{materials.add(ground)});

    Entity sun = w.spawn();
    DirectionalLight light;
    light.illuminance = 2000.0f;
    light.shadows_enabled = !quality_low;
    w.insert(sun, light);
    w.insert(sun, Transform::from_rotation(glm::quat(0.89243f, -0.37731f, -0.22787f, 0.09634f)));

    Entity camera = w.spawn();
    w.insert(camera, Transform::from_xyz(0, 5, 9).looking_at({0, 0.5f, 0}, {0, 1, 0}));
    w.insert(camera, Camera{});
    w.insert(camera, Camera3d{});
    w.insert(camera, quality_low ? Msaa::Off : Msaa::Sample4);

    StandardMaterial water;
    water.base_color = Color::srgba(0.1f, 0.4f, 0.7f, 0.75f);
    water.alpha_mode = AlphaMode::Blend;
    water.perceptual_roughness = 0.05f;
    water.reflectance = 0.6f;
    Handle<StandardMaterial> water_material = materials.add(water);
    for (const Pond& p : PONDS) {
        const PondWater pw = pond_level(p.x, p.z, p.r0, p.rmax);
        Entity disc = w.spawn();
        w.insert(disc, Transform::from_xyz(p.x, pw.level, p.z));
        w.insert(disc, Mesh3d{meshes.add(Mesh::disc(pw.radius, 48))});
        w.insert(disc, MeshMaterial3d{water_material});
    }

    // Flowers, built as the game builds them.
    static const glm::vec3 petal_colors[8] = {{1.0f, 0.75f, 0.82f}, {0.82f, 0.75f, 1.0f}, {1.0f, 1.0f, 0.65f},
                                              {0.68f, 0.88f, 1.0f}, {1.0f, 0.85f, 0.72f}, {0.72f, 1.0f, 0.82f},
                                              {1.0f, 0.78f, 0.78f}, {0.88f, 0.78f, 1.0f}};
    std::vector<Handle<StandardMaterial>> kinds;
    for (const glm::vec3& c : petal_colors) kinds.push_back(materials.add(matte(Color::srgb(c.r, c.g, c.b))));
    const Handle<StandardMaterial> stem_material = materials.add(matte(Color::srgb(0.35f, 0.65f, 0.25f)));
    const Handle<StandardMaterial> centre_material = materials.add(matte(Color::srgb(1.0f, 0.95f, 0.35f)));
    const Handle<Mesh> stem = meshes.add(Mesh::cylinder(0.012f, 0.06f, 32, 1));
    const Handle<Mesh> centre = meshes.add(Mesh::ico_sphere(0.035f, 5));
    const Handle<Mesh> petal = meshes.add(Mesh::capsule(0.018f, 0.02f, 32, 16, 0));
    auto child = [&](Entity parent, Transform t) {
        Entity e = w.spawn();
        w.insert(e, t);
        w.add_child(parent, e);
        return e;
    };
    auto drawn = [&](Entity e, const Handle<Mesh>& mesh, const Handle<StandardMaterial>& material) {
        w.insert(e, Mesh3d{mesh});
        w.insert(e, MeshMaterial3d{material});
    };
    for (const FlowerRecord& f : flower_spawn_points()) {
        const std::uint32_t c = position_code(f.x, f.z);
        const float tilt = hash_fraction(c + 1013904223u) * TAU * 0.25f;
        const float yaw = hash_fraction(c + 2027808446u) * TAU;
        const float s = hash_fraction(c) * 4.5f + 0.5f;
        Entity root = w.spawn();
        w.insert(root, Transform::from_xyz(f.x, terrain_height(f.x, f.z) - 0.1f, f.z).with_scale(glm::vec3(s)));
        drawn(child(root, Transform::from_xyz(0, 0.06f, 0)), stem, stem_material);
        const float h = std::sin(tilt * 0.5f);
        Entity pivot = child(root, Transform::from_xyz(0, 0.12f, 0)
                                       .with_rotation(glm::quat(std::cos(tilt * 0.5f), h * std::cos(yaw), 0, h * std::sin(yaw))));
        drawn(child(pivot, Transform{}), centre, centre_material);
        for (std::uint32_t i = 0; i < f.petals; ++i) {
            const float a = float(i) / float(f.petals) * TAU;
            const glm::quat q = glm::normalize(glm::quat(1.0f, std::sin(a), 0.0f, -std::cos(a)));
            drawn(child(pivot, Transform::from_xyz(0.055f * std::cos(a), 0, 0.055f * std::sin(a)).with_rotation(q)), petal,
                  kinds[std::size_t(f.kind) % 8]);
        }
    }

    // Foliage: spheres, each with a dark shell a little larger that shows only its back faces.
    static const glm::vec3 foliage_colors[7] = {{0.70f, 0.95f, 0.80f}, {0.72f, 0.85f, 0.68f}, {0.65f, 0.90f, 0.80f},
                                                {0.82f, 0.95f, 0.65f}, {0.88f, 0.98f, 0.72f}, {0.75f, 0.90f, 0.70f},
                                                {0.80f, 0.95f, 0.85f}};
    std::vector<Handle<StandardMaterial>> foliage;
    for (const glm::vec3& c : foliage_colors) foliage.push_back(materials.add(matte(Color::srgb(c.r, c.g, c.b))));
    StandardMaterial outline_material;
    outline_material.base_color = Color::srgb(0.05f, 0.05f, 0.05f);
    outline_material.cull_mode = Face::Front;
    const Handle<StandardMaterial> outline = materials.add(outline_material);
    const Handle<Mesh> sphere = meshes.add(Mesh::ico_sphere(1.0f, 5));
    // The small trees and bushes of the meadow: clusters, then a grid, each candidate kept where
    // placement allows; a bush has three spheres, a stacked tree four, a crown five.
    struct Cluster {
        float x, z, r;
        std::uint32_t count, kind, colour;
    };
    static const Cluster clusters[17] = {
        {-42, -2, 9, 20, 0, 0}, {30, -20, 8, 18, 1, 3}, {5, 31, 9, 20, 0, 5}, {-20, -5, 8, 18, 1, 2},
        {38, -35, 6, 14, 2, 4}, {-45, -25, 6, 12, 1, 6}, {15, -20, 5, 12, 2, 1}, {-8, -42, 5, 10, 0, 3},
        {40, 40, 7, 16, 1, 5}, {-15, 40, 7, 16, 2, 0}, {22, 25, 7, 16, 0, 6}, {-35, 10, 6, 14, 1, 2},
        {-5, 15, 5, 10, 0, 1}, {45, 0, 5, 10, 1, 3}, {-25, -45, 5, 10, 2, 5}, {0, -12, 5, 10, 0, 6},
        {12, 8, 5, 10, 2, 4}};
    struct Candidate {
        GroundPoint p;
        std::uint32_t kind, colour;
    };
    std::vector<Candidate> candidates;
    for (const Cluster& c : clusters)
        for (const GroundPoint& p : disc_sample({c.x, c.z, c.r, c.count}, 2606174492u, 3620078715u))
            candidates.push_back({p, c.kind, c.colour});
    for (const GroundPoint& p : cell_sample(10, 10.0f, 5, 3669526752u, 388463679u)) candidates.push_back({p, 0, 0});
    for (const Candidate& c : candidates) {
        const float x = c.p.x, z = c.p.z;
        if (placement_rejected(x, z)) continue;
        const std::uint32_t code = position_code(x, z);
        const float s = hash_fraction(code + 917381688u) * 0.6f + 0.8f;
        const std::uint32_t kind = (std::uint32_t(hash_fraction(code + 1931285911u) * 3.0f) + c.kind) % 3;
        const std::uint32_t colour = (std::uint32_t(hash_fraction(code + 2945190134u) * 7.0f) + c.colour) % 7;
        const float h = terrain_height(x, z), phase = 0.37f * x + 0.53f * z;
        const float hf = (std::sin(phase) * 0.5f + 0.5f) * 0.35f + 0.85f;
        const float top = hf * (s * 2.0f) + h;
        std::vector<glm::vec4> spheres;
        if (kind == 0) {
            const float y0 = top - 0.3f * s, a = 0.85f * s * 0.55f;
            spheres = {{x, y0, z, 0.85f * s}, {x - a, y0 - 0.15f * s, z + 0.4f * a, 0.85f * s * 0.7f},
                       {x + 0.8f * a, y0 - 0.1f * s, z - 0.5f * a, 0.85f * s * 0.65f}};
        } else if (kind == 1) {
            const float b = top - 0.25f * s;
            spheres = {{x, b, z, 0.75f * s}, {x, b + 0.9f * s, z, 0.58f * s}, {x, b + 1.6f * s, z, 0.42f * s},
                       {x, b + 2.15f * s, z, 0.28f * s}};
        } else {
            const float y0 = top - 0.25f * s, y1 = y0 - 0.1f * s, m = 0.75f * s * 0.85f;
            spheres = {{x, y0, z, 0.75f * s}, {x + m, y1, z, 0.55f * s}, {x - m, y1, z, 0.55f * s},
                       {x, y1, z + m, 0.55f * s}, {x, y1, z - m, 0.55f * s}};
        }
        for (std::size_t k = 0; k < spheres.size(); ++k) {
            const glm::vec3 centre_point(spheres[k]);
            const float r = spheres[k].w;
            Entity leaf = w.spawn();
            w.insert(leaf, Transform::from_translation(centre_point).with_scale(glm::vec3(r)));
            w.insert(leaf, FoliageSway{phase + 0.4f * float(k), centre_point});
            drawn(leaf, sphere, foliage[colour]);
            Entity shell = w.spawn();
            w.insert(shell, Transform::from_translation(centre_point).with_scale(glm::vec3(r * 1.04f)));
            w.insert(shell, NotShadowCaster{});
            drawn(shell, sphere, outline);
        }
    }
}

void sway(Query<Transform&, const FoliageSway&> leaves, Res<Time> time) {
    const float t = time->elapsed_seconds();
    for (auto [transform, s] : leaves) {
        transform.translation.x = 0.06f * std::sin(0.7f * t + s.phase) + s.base.x;
        transform.translation.z = 0.05f * std::sin((s.phase + 0.5f * t) + 1.2f) + s.base.z;
    }
}

double cpu_ms() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Result {
    double median_ms;
    double cpu_ms;  // processor time of all threads per frame, a measure of work that load does not stretch
    RenderStats stats;
};

Result measure(bool quality_low, bool swaying, SDL_Window* window, const char* screenshot) {
    App app;
    app.add_plugins(TimePlugin{}, RenderPlugin{});
    app.insert_resource(TimeUpdateStrategy::manual(std::chrono::milliseconds(16)));
    app.insert_resource(RenderTargetSize{WIDTH, HEIGHT, 1.0f});
    build_meadow(app.world(), quality_low);
    if (swaying) app.add_systems(Update, sway);
    for (int i = 0; i < 5; ++i) {
        app.update();
        SDL_GL_SwapWindow(window);
    }
    if (screenshot) {
        auto pixels = read_window_pixels(app.world());
        if (pixels) write_png(screenshot, WIDTH, HEIGHT, *pixels);
    }
    std::vector<double> times;
    const double cpu_start = cpu_ms();
    for (int i = 0; i < 30; ++i) {
        const auto start = std::chrono::steady_clock::now();
        app.update();
        glFinish();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        SDL_GL_SwapWindow(window);
    }
    const double cpu = (cpu_ms() - cpu_start) / 30.0;
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], cpu, *app.world().resource<RenderStats>()};
}

}  // namespace

int main(int argc, char** argv) {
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
    const char* shots = argc > 1 ? argv[1] : nullptr;  // a folder for screenshots
    std::printf("%-8s %-7s %9s %7s %7s %11s %7s %11s\n", "quality", "scene", "median_ms", "cpu_ms", "draws",
                "triangles", "shadow", "shadow_tris");
    for (bool low : {false, true})
        for (bool swaying : {false, true}) {
            std::string shot = shots ? std::string(shots) + (low ? "/meadow_low.png" : "/meadow_medium.png") : "";
            Result r = measure(low, swaying, window, shots && !swaying ? shot.c_str() : nullptr);
            std::printf("%-8s %-7s %9.1f %7.1f %7u %11llu %7u %11llu\n", low ? "Low" : "Medium",
                        swaying ? "swaying" : "still", r.median_ms, r.cpu_ms, r.stats.draw_calls, static_cast<unsigned long long>(r.stats.triangles),
                        r.stats.shadow_draw_calls, static_cast<unsigned long long>(r.stats.shadow_triangles));
        }
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
