// What reaches the screen: the window's pixels as the X server holds them after the swap, against
// colours known in advance and against the renderer's own read-back of the same frame.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/time.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "../wait.hpp"
#include "../xvfb.hpp"

std::optional<std::vector<std::uint8_t>> x11_window_pixels(SDL_Window* window, int width, int height);

using namespace engine;

namespace {

constexpr int WIDTH = 320, HEIGHT = 240;

glm::ivec3 pixel(const std::vector<std::uint8_t>& rgba, int x, int y) {
    const std::size_t i = (std::size_t(y) * WIDTH + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

// The renderer's shading of a matte, non-reflective surface facing both the camera and the sun:
// Lambert diffuse under the sun, the ambient term with the environment fit at n·v = 1 and
// roughness 1, the neutral tone curve, then sRGB bytes.
glm::ivec3 lit_colour(Color base, float lux, float ambient) {
    const float exposure = 1.0f / (1.2f * std::exp2(9.7f));
    const float ab_y = 1.04f * 0.015f - 0.018f;  // the fit's scale term at n·v = 1, roughness 1
    glm::vec3 c = glm::vec3(base.to_linear()) * (lux * exposure / 3.14159265f) +
                  (glm::vec3(base.to_linear()) + ab_y) * (ambient * exposure);
    const float x = std::min({c.r, c.g, c.b});
    c -= x < 0.08f ? x - 6.25f * x * x : 0.04f;
    EXPECT_LT(std::max({c.r, c.g, c.b}), 0.76f) << "the tone curve's straight part";
    return {std::lround(linear_to_srgb(c.r) * 255.0f), std::lround(linear_to_srgb(c.g) * 255.0f),
            std::lround(linear_to_srgb(c.b) * 255.0f)};
}

void expect_near(glm::ivec3 actual, glm::ivec3 expected, int tolerance, const char* what) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << what << ", channel " << k;
}

bool same_within(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int tolerance) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3 && std::abs(int(a[i]) - int(b[i])) > tolerance) return false;  // alpha aside
    return true;
}

}  // namespace

TEST(WindowPixels, ClearAndLitColoursReachTheScreenUnchanged) {
    // The server's pixels of our window are read: on the shared display the windows of the tests
    // running beside this one could cover it.
    test_xvfb::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    const Color clear = Color::srgb(1.0f, 0.961f, 0.941f);
    const Color base = Color::srgb(0.6f, 0.4f, 0.25f);
    const glm::ivec3 expected_lit = lit_colour(base, 2000.0f, 800.0f);
    for (Msaa msaa : {Msaa::Off, Msaa::Sample4}) {
        SCOPED_TRACE(msaa == Msaa::Off ? "Low" : "Medium");
        App app;
        WindowPlugin plugin;
        plugin.primary_window->resolution = WindowResolution(WIDTH, HEIGHT);
        plugin.primary_window->resize_constraints.min_width = 1;
        plugin.primary_window->resize_constraints.min_height = 1;
        plugin.primary_window->position = glm::ivec2(0, 0);
        plugin.primary_window->vsync = false;
        app.add_plugins(TimePlugin{}, plugin, RenderPlugin{});
        World& w = app.world();
        app.insert_resource(ClearColor{clear});
        app.insert_resource(AmbientLight{Color::white(), 800.0f});

        StandardMaterial matte;
        matte.base_color = base;
        matte.perceptual_roughness = 1.0f;
        matte.reflectance = 0.0f;
        Entity wall = w.spawn();
        w.insert(wall, Transform{});
        w.insert(wall, Mesh3d{w.resource<Assets<Mesh>>()->add(Mesh::cuboid(2.0f, 2.0f, 0.1f))});
        w.insert(wall, MeshMaterial3d{w.resource<Assets<StandardMaterial>>()->add(matte)});
        // The sun shines along -z, straight onto the wall's front.
        DirectionalLight sun;
        sun.illuminance = 2000.0f;
        Entity light = w.spawn();
        w.insert(light, sun);
        w.insert(light, Transform{});
        Entity camera = w.spawn();
        w.insert(camera, Transform::from_xyz(0, 0, 5).looking_at({0, 0, 0}, {0, 1, 0}));
        w.insert(camera, Camera{});
        w.insert(camera, Camera3d{});
        w.insert(camera, msaa);

        for (int i = 0; i < 3; ++i) {
            pump_window_events(w);
            app.update();
            if (i < 2) present_windows(w);
        }
        const auto drawn = read_window_pixels(w);
        ASSERT_TRUE(drawn.has_value());
        SDL_Window* sdl = w.resource<PlatformWindows>()->get(w.find_storage<PrimaryWindow>()->entities().front());
        // Under load the window may not be viewable yet: show the frame again until it can be read.
        std::optional<std::vector<std::uint8_t>> screen;
        test_support::poll_until(
            test_support::PATIENCE,
            [&] {
                pump_window_events(w);
                SDL_RaiseWindow(sdl);
                present_windows(w);
                screen = x11_window_pixels(sdl, WIDTH, HEIGHT);
                return screen && same_within(*screen, *drawn, 1);
            },
            std::chrono::milliseconds(50));
        ASSERT_TRUE(screen.has_value());

        const int cx = WIDTH / 2, cy = HEIGHT / 2;
        expect_near(pixel(*screen, 5, 5), {255, 245, 240}, 1, "clear colour on the screen");
        expect_near(pixel(*screen, cx, cy), expected_lit, 1, "lit colour on the screen");
        expect_near(pixel(*drawn, cx, cy), expected_lit, 1, "lit colour read back");
        for (int y = 0; y < HEIGHT; y += 7)
            for (int x = 0; x < WIDTH; x += 11) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
                expect_near(pixel(*screen, x, y), pixel(*drawn, x, y), 1, "screen against read-back");
            }
    }
}
