/*
 * Brings up one hidden SDL window with an OpenGL context on first demand and shares it between the
 * tests of the program. The outcome is kept in a static, so a failed start is remembered and not
 * tried again. A test first makes sure of the context, then add_renderer sizes the window and sets
 * up the app, and once the app has drawn, the picture functions copy pixels and size into a
 * Picture for sampling, averaging or saving.
 */
#include "gl_fixture.hpp"

#include <SDL2/SDL.h>
#include <cstdlib>
#include <filesystem>

#include "../xvfb.hpp"

namespace render_test {

namespace {

// Process id of the server started here, or -1 while there is none.
pid_t xvfb_pid = -1;

void stop_xvfb() {
    test_xvfb::stop(xvfb_pid);
    xvfb_pid = -1;
}

// Starts Xvfb on a free display it picks itself and points DISPLAY at it.
bool start_xvfb() {
    const auto xvfb = test_xvfb::start("1920x1080x24");
    if (!xvfb) return false;
    xvfb_pid = xvfb->pid;
    // Registered once the id is stored, so a display that was already in the environment is left
    // running at exit.
    std::atexit(stop_xvfb);
    // The last argument allows overwriting: DISPLAY may exist but be empty, which make_context
    // treats as missing.
    setenv("DISPLAY", xvfb->display.c_str(), 1);
    return true;
}

struct Context {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
};

// Returns null as soon as a step fails. The display must be settled before SDL_Init, which
// connects to it.
Context* make_context() {
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !start_xvfb()) return nullptr;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return nullptr;
    // SDL applies these attributes to windows and contexts created afterwards, so they must
    // precede SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, 0);
    // As the window layer asks: the renderer draws straight into such a back buffer.
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 1);
    auto* c = new Context;
    c->window = SDL_CreateWindow("render test", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!c->window) return nullptr;
    c->gl = SDL_GL_CreateContext(c->window);
    if (!c->gl) return nullptr;
    SDL_GL_MakeCurrent(c->window, c->gl);
    return c;
}

Context* context() {
    static Context* c = make_context();
    return c;
}

}  // namespace

bool ensure_gl_context() { return context() != nullptr; }

glm::vec4 Picture::at(std::uint32_t x, std::uint32_t y) const {
    // Four bytes per pixel, row by row: in a picture 64 wide, (3, 2) starts at (2 * 64 + 3) * 4 =
    // 524. Coordinates are not checked against the size.
    const std::size_t i = (std::size_t(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

glm::vec4 Picture::mean(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
    glm::vec4 sum(0.0f);
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) sum += at(x, y);
    // The rectangle must hold at least one pixel, since the sum is divided by its area.
    return sum / float((x1 - x0) * (y1 - y0));
}

void Picture::save(const std::string& name) const {
    std::filesystem::create_directories("render-screens");
    engine::write_png("render-screens/" + name + ".png", width, height, rgba);
}

Picture window_picture(engine::World& world) {
    auto pixels = engine::read_window_pixels(world);
    const auto* size = world.resource<engine::RenderTargetSize>();
    // Without pixels or a size the result is an empty 0 × 0 Picture, which must not be sampled.
    if (!pixels || !size) return {};
    return {size->physical_width, size->physical_height, std::move(*pixels)};
}

Picture image_picture(engine::World& world, const engine::Handle<engine::Image>& image) {
    auto pixels = engine::read_image_pixels(world, image);
    const engine::Image* i = world.resource<engine::Assets<engine::Image>>()->get(image);
    if (!pixels || !i) return {};
    return {i->width, i->height, std::move(*pixels)};
}

void add_renderer(engine::App& app, std::uint32_t width, std::uint32_t height) {
    // The window's back buffer is the frame's surface: it takes the size the frame is drawn at.
    // The GL driver takes a new size at the next swap.
    if (Context* c = context()) {
        SDL_SetWindowSize(c->window, int(width), int(height));
        SDL_GL_SwapWindow(c->window);
    }
    app.add_plugins(engine::RenderPlugin{});
    // At scale 1 logical and physical pixels coincide, so tests can use one set of coordinates.
    app.insert_resource(engine::RenderTargetSize{width, height, 1.0f});
}

}  // namespace render_test
