#include "engine/window.hpp"

#include <SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>

#include <malloc.h>
#include <unordered_map>

#include "engine/log.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/render.hpp"
#include "key_repress.hpp"

namespace engine {

namespace {
constexpr const char* LOG = "engine::window";

// Code points of UTF-8 text as SDL delivers it (valid by contract; anything else is skipped).
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::uint32_t saturate_u32(float v) {
    if (!(v > 0.0f)) return 0;  // negative and NaN
    if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(v);
}
}  // namespace

void WindowResolution::set(float logical_width, float logical_height) {
    float scale = scale_factor();
    physical_width_ = saturate_u32(logical_width * scale);
    physical_height_ = saturate_u32(logical_height * scale);
}

std::variant<WindowIcon, std::string> WindowIcon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                            std::uint32_t height) {
    std::uint64_t expected = std::uint64_t(width) * height * 4;
    if (rgba.size() != expected)
        return fmt::format("the icon's {} bytes are not {} × {} RGBA pixels ({} bytes)", rgba.size(), width, height,
                           expected);
    WindowIcon icon;
    icon.rgba_ = std::move(rgba);
    icon.width_ = width;
    icon.height_ = height;
    return icon;
}

namespace detail {

struct PlatformWindow {
    SDL_Window* sdl = nullptr;
    Window applied;  // the component as the real window last matched it
    bool primary = false;
    // Where the pointer was on the screen when its lock began.
    std::optional<glm::ivec2> lock_origin;
};

struct VideoState {
    bool video_ready = false;
    bool video_failed = false;
    SDL_GLContext gl = nullptr;
    bool had_window = false;
    std::unordered_map<Entity, PlatformWindow> windows;
    std::unordered_map<Uint32, Entity> by_id;
    std::chrono::steady_clock::time_point last_present{};
    InputSequence input = 0;  // the last input event's sequence number
    KeyRepressWatch repress;

    ~VideoState() {
        if (gl) SDL_GL_DeleteContext(gl);
        for (auto& [e, w] : windows) SDL_DestroyWindow(w.sdl);
        if (video_ready) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
};

}  // namespace detail

PlatformWindows::PlatformWindows(std::shared_ptr<detail::VideoState> state) : state_(std::move(state)) {}
PlatformWindows::~PlatformWindows() = default;
PlatformWindows::PlatformWindows(PlatformWindows&&) noexcept = default;
PlatformWindows& PlatformWindows::operator=(PlatformWindows&&) noexcept = default;

SDL_Window* PlatformWindows::get(Entity window) const {
    auto it = state_->windows.find(window);
    return it == state_->windows.end() ? nullptr : it->second.sdl;
}

bool PlatformWindows::set_icon(Entity window, const WindowIcon& icon) const {
    SDL_Window* sdl = get(window);
    if (!sdl) return false;
    // SDL copies the pixels into the window's icon; the surface only borrows them.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(icon.rgba().data()),
                                                              int(icon.width()), int(icon.height()), 32,
                                                              int(icon.width() * 4), SDL_PIXELFORMAT_RGBA32);
    if (!surface) {
        log_warn(LOG, "cannot make the window icon: {}", SDL_GetError());
        return false;
    }
    SDL_SetWindowIcon(sdl, surface);
    SDL_FreeSurface(surface);
    return true;
}

std::vector<MonitorInfo> PlatformWindows::monitors() const {
    std::vector<MonitorInfo> out;
    if (!state_->video_ready) return out;
    int displays = SDL_GetNumVideoDisplays();
    for (int d = 0; d < displays; ++d) {
        MonitorInfo monitor;
        if (const char* name = SDL_GetDisplayName(d)) monitor.name = name;
        int modes = SDL_GetNumDisplayModes(d);
        for (int m = 0; m < modes; ++m) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(d, m, &mode) != 0) continue;
            monitor.video_modes.push_back(VideoMode{std::uint32_t(std::max(mode.w, 0)), std::uint32_t(std::max(mode.h, 0)),
                                                    std::uint16_t(SDL_BITSPERPIXEL(mode.format)),
                                                    std::uint32_t(std::max(mode.refresh_rate, 0)) * 1000u});
        }
        out.push_back(std::move(monitor));
    }
    return out;
}

namespace {

detail::VideoState& video(World& world) { return world.resource<PlatformWindows>()->state(); }

template <class E>
void send(World& world, E event) {
    if (auto* events = world.resource<Events<E>>()) events->send(std::move(event));
}

// SDL measures windows in its own units; the drawable is in physical pixels. Their ratio is the
// platform's scale factor (1 on X11, 2 on a doubled display elsewhere).
float platform_ratio(SDL_Window* sdl) {
    int w = 0, h = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(sdl, &w, &h);
    SDL_GL_GetDrawableSize(sdl, &dw, &dh);
    return w > 0 && dw > 0 ? float(dw) / float(w) : 1.0f;
}

// The size in SDL units that gives the window this logical size, within its limits.
glm::ivec2 sdl_size_for(const Window& window, float ratio) {
    const auto& c = window.resize_constraints;
    float w = std::clamp(window.resolution.width(), c.min_width, std::max(c.min_width, c.max_width));
    float h = std::clamp(window.resolution.height(), c.min_height, std::max(c.min_height, c.max_height));
    float scale = window.resolution.scale_factor() / ratio;
    auto units = [](float v) { return int(std::clamp(v, 1.0f, 16384.0f)); };
    return {units(w * scale), units(h * scale)};
}

void apply_constraints(SDL_Window* sdl, const Window& window, float ratio) {
    const auto& c = window.resize_constraints;
    float scale = window.resolution.scale_factor() / ratio;
    auto units = [](float v) { return int(std::clamp(v, 1.0f, 16384.0f)); };
    SDL_SetWindowMinimumSize(sdl, units(c.min_width * scale), units(c.min_height * scale));
    SDL_SetWindowMaximumSize(sdl, units(c.max_width * scale), units(c.max_height * scale));
}

void apply_mode(SDL_Window* sdl, WindowMode mode) {
    switch (mode) {
        case WindowMode::Windowed:
            SDL_SetWindowFullscreen(sdl, 0);
            break;
        case WindowMode::BorderlessFullscreen:
            SDL_SetWindowFullscreen(sdl, SDL_WINDOW_FULLSCREEN_DESKTOP);
            break;
        case WindowMode::Fullscreen: {
            // The largest mode of the monitor that holds the window, not the one nearest its size.
            int display = std::max(SDL_GetWindowDisplayIndex(sdl), 0);
            SDL_DisplayMode best{};
            bool found = false;
            for (int i = 0, n = SDL_GetNumDisplayModes(display); i < n; ++i) {
                SDL_DisplayMode m;
                if (SDL_GetDisplayMode(display, i, &m) != 0) continue;
                auto key = [](const SDL_DisplayMode& x) {
                    return std::tuple(std::int64_t(x.w) * x.h, x.w, SDL_BITSPERPIXEL(x.format), x.refresh_rate);
                };
                if (!found || key(m) > key(best)) best = m, found = true;
            }
            if (found) SDL_SetWindowDisplayMode(sdl, &best);
            if (SDL_SetWindowFullscreen(sdl, SDL_WINDOW_FULLSCREEN) != 0)
                log_warn(LOG, "cannot make the window fullscreen: {}", SDL_GetError());
            break;
        }
    }
}

// A locked pointer is hidden and only its motion is reported, but underneath it still wanders to
// the window's edge, and SDL puts it back where its own count of the motion left it. So the place
// where the lock began is kept, and the pointer goes back there when the lock ends: to the player
// it never moved.
void apply_cursor(detail::PlatformWindow& pw, const CursorOptions& cursor) {
    const bool locked = cursor.grab_mode == CursorGrabMode::Locked;
    if (locked && !pw.lock_origin) {
        glm::ivec2 at;
        SDL_GetGlobalMouseState(&at.x, &at.y);
        pw.lock_origin = at;
    }
    SDL_SetRelativeMouseMode(locked ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowMouseGrab(pw.sdl, cursor.grab_mode == CursorGrabMode::Confined ? SDL_TRUE : SDL_FALSE);
    SDL_ShowCursor(cursor.visible && !locked ? SDL_ENABLE : SDL_DISABLE);
    if (!locked && pw.lock_origin) {
        SDL_WarpMouseGlobal(pw.lock_origin->x, pw.lock_origin->y);
        pw.lock_origin.reset();
    }
}

// Takes the real size into the component (and the remembered copy) without counting as a write.
// A size the application asked for and that has not been applied yet stays in the component, so
// that a late event from an earlier resize cannot undo it.
void read_back_size(detail::PlatformWindow& pw, Window& window) {
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(pw.sdl, &dw, &dh);
    bool pending = window.resolution != pw.applied.resolution;
    pw.applied.resolution.set_base_scale_factor(platform_ratio(pw.sdl));
    pw.applied.resolution.set_physical_resolution(std::uint32_t(std::max(dw, 0)), std::uint32_t(std::max(dh, 0)));
    if (!pending) {
        window.resolution = pw.applied.resolution;
    } else {
        window.resolution.set_base_scale_factor(pw.applied.resolution.base_scale_factor());
    }
}

bool init_video(detail::VideoState& state) {
    if (state.video_ready) return true;
    if (state.video_failed) return false;
    // Closing the last window is a close request like any other, handled by the application.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        log_error(LOG, "Cannot open a window: {}", SDL_GetError());
        state.video_failed = true;
        return false;
    }
    // Without a display SDL falls back to drivers that draw nowhere: a program that ran on, its
    // window never seen, would be a failure passed off as success. They serve only when asked for.
    const char* current = SDL_GetCurrentVideoDriver();
    const std::string_view driver = current ? current : "";
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if ((driver == "offscreen" || driver == "dummy") && (asked == nullptr || driver != asked)) {
        log_error(LOG, "Cannot open a window: no display could be reached (is DISPLAY or WAYLAND_DISPLAY set?)");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        state.video_failed = true;
        return false;
    }
    detail::KeyRepressWatch::enable();
    state.video_ready = true;
    return true;
}

SDL_Window* create_sdl_window(const Window& window) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    // Nothing draws with a stencil. Without one the depth buffer has a spare byte, and a software
    // rasterizer clears depth alone with a plain fill instead of a read-modify-write that keeps
    // the stencil bits (several times the cost of the colour clear, every frame).
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
    if (window.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (!window.decorations) flags |= SDL_WINDOW_BORDERLESS;
    glm::ivec2 size = sdl_size_for(window, 1.0f);
    int x = window.position ? window.position->x : int(SDL_WINDOWPOS_UNDEFINED);
    int y = window.position ? window.position->y : int(SDL_WINDOWPOS_UNDEFINED);
    // An sRGB-capable framebuffer lets the renderer encode on write; fall back when the display
    // has none.
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 1);
    SDL_Window* sdl = SDL_CreateWindow(window.title.c_str(), x, y, size.x, size.y, flags);
    if (!sdl) {
        SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
        sdl = SDL_CreateWindow(window.title.c_str(), x, y, size.x, size.y, flags);
    }
    return sdl;
}

void create_windows(World& world) {
    auto& state = video(world);
    auto* storage = world.find_storage<Window>();
    if (!storage) return;
    std::vector<Entity> missing;
    for (Entity e : storage->entities())
        if (!state.windows.contains(e)) missing.push_back(e);
    if (missing.empty()) return;
    if (!init_video(state)) {
        if (!state.had_window) {
            state.had_window = true;  // report once
            send(world, AppExit::error());
        }
        return;
    }
    for (Entity e : missing) {
        Window& window = *world.get<Window>(e);
        SDL_Window* sdl = create_sdl_window(window);
        if (!sdl) {
            log_error(LOG, "Cannot open a window: {}", SDL_GetError());
            send(world, AppExit::error());
            world.remove<Window>(e);
            continue;
        }
        if (!state.gl) {
            state.gl = SDL_GL_CreateContext(sdl);
            if (!state.gl) {
                log_error(LOG, "Cannot create an OpenGL 3.3 core context: {}", SDL_GetError());
                SDL_DestroyWindow(sdl);
                send(world, AppExit::error());
                world.remove<Window>(e);
                continue;
            }
            world.insert_resource(GlContext{state.gl, world.resource<PlatformWindows>()->shared_state()});
            // A render target is a texture and a renderbuffer for its depth: both must fit.
            GLint texture = 0, renderbuffer = 0;
            glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
            glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
            world.insert_resource(GpuLimits{std::uint32_t(std::max(std::min(texture, renderbuffer), 0))});
        }
        SDL_GL_MakeCurrent(sdl, state.gl);
        SDL_GL_SetSwapInterval(window.vsync ? 1 : 0);

        detail::PlatformWindow pw;
        pw.sdl = sdl;
        pw.primary = world.has<PrimaryWindow>(e);
        float ratio = platform_ratio(sdl);
        apply_constraints(sdl, window, ratio);
        if (ratio != 1.0f) {
            glm::ivec2 size = sdl_size_for(window, ratio);
            SDL_SetWindowSize(sdl, size.x, size.y);
        }
        if (window.mode != WindowMode::Windowed) apply_mode(sdl, window.mode);
        apply_cursor(pw, window.cursor);
        window.focused = (SDL_GetWindowFlags(sdl) & SDL_WINDOW_INPUT_FOCUS) != 0;
        pw.applied = window;
        read_back_size(pw, window);
        state.by_id[SDL_GetWindowID(sdl)] = e;
        state.windows.emplace(e, std::move(pw));
        state.had_window = true;
    }
    // The primary window's context is the current one between passes.
    for (auto& [e, pw] : state.windows)
        if (pw.primary) SDL_GL_MakeCurrent(pw.sdl, state.gl);
}

// Destroys the platform windows whose entity (or Window) is gone, then ends the application when
// the exit condition says so.
void close_removed_windows(World& world, ExitCondition condition) {
    auto& state = video(world);
    std::vector<Entity> gone;
    for (auto& [e, pw] : state.windows)
        if (!world.has<Window>(e)) gone.push_back(e);
    bool primary_gone = false;
    for (Entity e : gone) {
        auto& pw = state.windows.at(e);
        primary_gone |= pw.primary;
        state.by_id.erase(SDL_GetWindowID(pw.sdl));
        SDL_DestroyWindow(pw.sdl);
        state.windows.erase(e);
        send(world, WindowClosed{e});
    }
    if (gone.empty()) return;
    if ((condition == ExitCondition::OnAllClosed && state.windows.empty()) ||
        (condition == ExitCondition::OnPrimaryClosed && primary_gone))
        send(world, AppExit::success());
}

void sync_windows(World& world) {
    auto& state = video(world);
    for (auto& [e, pw] : state.windows) {
        Window* window = world.get<Window>(e);
        if (!window) continue;
        Window& old = pw.applied;
        float ratio = platform_ratio(pw.sdl);
        if (window->title != old.title) SDL_SetWindowTitle(pw.sdl, window->title.c_str());
        if (window->resize_constraints != old.resize_constraints ||
            window->resolution.scale_factor() != old.resolution.scale_factor())
            apply_constraints(pw.sdl, *window, ratio);
        if (window->resizable != old.resizable) SDL_SetWindowResizable(pw.sdl, window->resizable ? SDL_TRUE : SDL_FALSE);
        if (window->decorations != old.decorations) SDL_SetWindowBordered(pw.sdl, window->decorations ? SDL_TRUE : SDL_FALSE);
        if (window->mode != old.mode) apply_mode(pw.sdl, window->mode);
        bool size_changed = window->resolution.physical_width() != old.resolution.physical_width() ||
                            window->resolution.physical_height() != old.resolution.physical_height() ||
                            window->resolution.scale_factor() != old.resolution.scale_factor();
        // A fullscreen window's size is the mode's; the windowed size comes back with the mode.
        if (window->mode == WindowMode::Windowed && (size_changed || window->mode != old.mode)) {
            glm::ivec2 size = sdl_size_for(*window, ratio);
            SDL_SetWindowSize(pw.sdl, size.x, size.y);
        }
        if (window->position != old.position && window->position)
            SDL_SetWindowPosition(pw.sdl, window->position->x, window->position->y);
        if (window->vsync != old.vsync) {
            SDL_GL_MakeCurrent(pw.sdl, state.gl);
            SDL_GL_SetSwapInterval(window->vsync ? 1 : 0);
        }
        if (window->cursor != old.cursor) apply_cursor(pw, window->cursor);
        pw.applied = *window;
    }
    for (auto& [e, pw] : state.windows)
        if (pw.primary) SDL_GL_MakeCurrent(pw.sdl, state.gl);
}

std::optional<Entity> primary_window(World& world) {
    auto* storage = world.find_storage<PrimaryWindow>();
    if (!storage || storage->size() != 1) return std::nullopt;
    Entity e = storage->entities().front();
    if (!world.has<Window>(e)) return std::nullopt;
    return e;
}

void update_render_target_size(World& world) {
    RenderTargetSize size;
    if (auto e = primary_window(world)) {
        auto& state = video(world);
        auto it = state.windows.find(*e);
        if (it != state.windows.end()) {
            const Window& w = *world.get<Window>(*e);
            size.physical_width = w.resolution.physical_width();
            size.physical_height = w.resolution.physical_height();
            size.scale_factor = w.resolution.scale_factor();
            SDL_GL_MakeCurrent(it->second.sdl, state.gl);
        }
    }
    auto* current = world.resource<RenderTargetSize>();
    if (!current || current->physical_width != size.physical_width || current->physical_height != size.physical_height ||
        current->scale_factor != size.scale_factor)
        world.insert_resource(size);
}

float encode_srgb(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// Whatever no camera covers shows the clear colour. With the renderer, which draws the whole
// window and clears it itself, this would be a second full-window write per frame.
void clear_primary_window(World& world) {
    if (world.has_resource<RenderStats>()) return;
    auto e = primary_window(world);
    if (!e) return;
    auto& state = video(world);
    auto it = state.windows.find(*e);
    if (it == state.windows.end() || !state.gl) return;
    const Window& w = *world.get<Window>(*e);
    ClearColor clear;
    if (auto* c = world.resource<ClearColor>()) clear = *c;
    const Color& col = clear.color;
    bool linear = col.space == Color::Space::Linear;
    float r = linear ? encode_srgb(col.r) : col.r, g = linear ? encode_srgb(col.g) : col.g,
          b = linear ? encode_srgb(col.b) : col.b;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, GLsizei(w.resolution.physical_width()), GLsizei(w.resolution.physical_height()));
    glClearColor(r, g, b, col.a);
    glClearDepth(1.0);
    glDepthMask(GL_TRUE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (auto* frame = world.resource<WindowFrame>()) frame->redraw = false;
}

// A close request closes its window, unless closing it would end the application: then the exit
// request goes out and the window stays until the runner's exit pass is over.
auto handle_close_requests(ExitCondition condition) {
    return [condition](EventReader<WindowCloseRequested> requests, Query<Entity, With<Window>> windows,
                       Query<Entity, With<PrimaryWindow>> primary, EventWriter<AppExit> exit, Commands commands) {
        bool exiting = false;
        std::size_t open = windows.count();
        for (const WindowCloseRequested& r : requests.read()) {
            if (!windows.contains(r.window)) continue;
            bool ends = (condition == ExitCondition::OnAllClosed && open == 1) ||
                        (condition == ExitCondition::OnPrimaryClosed && primary.contains(r.window));
            if (ends) {
                if (!exiting) exit.send(AppExit::success());
                exiting = true;
            } else {
                commands.entity(r.window).despawn();
                --open;
            }
        }
    };
}

KeyCode key_from_scancode(SDL_Scancode s) {
    if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z) return KeyCode(int(KeyCode::KeyA) + (s - SDL_SCANCODE_A));
    if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9) return KeyCode(int(KeyCode::Digit1) + (s - SDL_SCANCODE_1));
    if (s >= SDL_SCANCODE_F1 && s <= SDL_SCANCODE_F12) return KeyCode(int(KeyCode::F1) + (s - SDL_SCANCODE_F1));
    if (s >= SDL_SCANCODE_KP_1 && s <= SDL_SCANCODE_KP_9) return KeyCode(int(KeyCode::Numpad1) + (s - SDL_SCANCODE_KP_1));
    switch (s) {
        case SDL_SCANCODE_0: return KeyCode::Digit0;
        case SDL_SCANCODE_RETURN: return KeyCode::Enter;
        case SDL_SCANCODE_ESCAPE: return KeyCode::Escape;
        case SDL_SCANCODE_BACKSPACE: return KeyCode::Backspace;
        case SDL_SCANCODE_TAB: return KeyCode::Tab;
        case SDL_SCANCODE_SPACE: return KeyCode::Space;
        case SDL_SCANCODE_MINUS: return KeyCode::Minus;
        case SDL_SCANCODE_EQUALS: return KeyCode::Equal;
        case SDL_SCANCODE_LEFTBRACKET: return KeyCode::BracketLeft;
        case SDL_SCANCODE_RIGHTBRACKET: return KeyCode::BracketRight;
        case SDL_SCANCODE_BACKSLASH: return KeyCode::Backslash;
        case SDL_SCANCODE_SEMICOLON: return KeyCode::Semicolon;
        case SDL_SCANCODE_APOSTROPHE: return KeyCode::Quote;
        case SDL_SCANCODE_GRAVE: return KeyCode::Backquote;
        case SDL_SCANCODE_COMMA: return KeyCode::Comma;
        case SDL_SCANCODE_PERIOD: return KeyCode::Period;
        case SDL_SCANCODE_SLASH: return KeyCode::Slash;
        case SDL_SCANCODE_CAPSLOCK: return KeyCode::CapsLock;
        case SDL_SCANCODE_PRINTSCREEN: return KeyCode::PrintScreen;
        case SDL_SCANCODE_SCROLLLOCK: return KeyCode::ScrollLock;
        case SDL_SCANCODE_PAUSE: return KeyCode::Pause;
        case SDL_SCANCODE_INSERT: return KeyCode::Insert;
        case SDL_SCANCODE_HOME: return KeyCode::Home;
        case SDL_SCANCODE_PAGEUP: return KeyCode::PageUp;
        case SDL_SCANCODE_DELETE: return KeyCode::Delete;
        case SDL_SCANCODE_END: return KeyCode::End;
        case SDL_SCANCODE_PAGEDOWN: return KeyCode::PageDown;
        case SDL_SCANCODE_RIGHT: return KeyCode::ArrowRight;
        case SDL_SCANCODE_LEFT: return KeyCode::ArrowLeft;
        case SDL_SCANCODE_DOWN: return KeyCode::ArrowDown;
        case SDL_SCANCODE_UP: return KeyCode::ArrowUp;
        case SDL_SCANCODE_NUMLOCKCLEAR: return KeyCode::NumLock;
        case SDL_SCANCODE_KP_DIVIDE: return KeyCode::NumpadDivide;
        case SDL_SCANCODE_KP_MULTIPLY: return KeyCode::NumpadMultiply;
        case SDL_SCANCODE_KP_MINUS: return KeyCode::NumpadSubtract;
        case SDL_SCANCODE_KP_PLUS: return KeyCode::NumpadAdd;
        case SDL_SCANCODE_KP_ENTER: return KeyCode::NumpadEnter;
        case SDL_SCANCODE_KP_0: return KeyCode::Numpad0;
        case SDL_SCANCODE_KP_PERIOD: return KeyCode::NumpadDecimal;
        case SDL_SCANCODE_LCTRL: return KeyCode::ControlLeft;
        case SDL_SCANCODE_LSHIFT: return KeyCode::ShiftLeft;
        case SDL_SCANCODE_LALT: return KeyCode::AltLeft;
        case SDL_SCANCODE_LGUI: return KeyCode::SuperLeft;
        case SDL_SCANCODE_RCTRL: return KeyCode::ControlRight;
        case SDL_SCANCODE_RSHIFT: return KeyCode::ShiftRight;
        case SDL_SCANCODE_RALT: return KeyCode::AltRight;
        case SDL_SCANCODE_RGUI: return KeyCode::SuperRight;
        default: return KeyCode::Unidentified;
    }
}

MouseButton mouse_button(Uint8 b) {
    switch (b) {
        case SDL_BUTTON_LEFT: return MouseButton::Left;
        case SDL_BUTTON_RIGHT: return MouseButton::Right;
        case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
        case SDL_BUTTON_X1: return MouseButton::Back;
        case SDL_BUTTON_X2: return MouseButton::Forward;
        default: return MouseButton::Other;
    }
}

}  // namespace

void pump_window_events(World& world) {
    auto* platform = world.resource<PlatformWindows>();
    if (!platform || !platform->state().video_ready) return;
    auto& state = platform->state();
    auto entity_of = [&](Uint32 id) -> std::optional<Entity> {
        auto it = state.by_id.find(id);
        if (it == state.by_id.end() || !state.windows.contains(it->second)) return std::nullopt;
        return it->second;
    };
    // The picture on the screen is gone: the next frame is drawn whatever changed.
    auto lost_picture = [&] {
        if (auto* frame = world.resource<WindowFrame>()) frame->redraw = true;
    };
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
        switch (ev.type) {
            case SDL_QUIT:  // SIGINT, SIGTERM or the session ending
                send(world, AppExit::success());
                break;
            case SDL_WINDOWEVENT: {
                auto e = entity_of(ev.window.windowID);
                if (!e) break;
                auto& pw = state.windows.at(*e);
                Window* window = world.get<Window>(*e);
                if (!window) break;
                switch (ev.window.event) {
                    case SDL_WINDOWEVENT_CLOSE:
                        send(world, WindowCloseRequested{*e});
                        break;
                    case SDL_WINDOWEVENT_HIDDEN:
                    case SDL_WINDOWEVENT_SHOWN:
                        window->hidden = pw.applied.hidden = ev.window.event == SDL_WINDOWEVENT_HIDDEN;
                        if (!window->hidden) lost_picture();
                        break;
                    case SDL_WINDOWEVENT_MINIMIZED:
                    case SDL_WINDOWEVENT_RESTORED:
                    case SDL_WINDOWEVENT_MAXIMIZED:
                        window->minimized = pw.applied.minimized = ev.window.event == SDL_WINDOWEVENT_MINIMIZED;
                        if (!window->minimized) lost_picture();
                        break;
                    case SDL_WINDOWEVENT_EXPOSED:
                        lost_picture();
                        break;
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                    case SDL_WINDOWEVENT_RESIZED: {
                        lost_picture();
                        float old_w = window->resolution.width(), old_h = window->resolution.height();
                        read_back_size(pw, *window);
                        if (window->resolution.width() != old_w || window->resolution.height() != old_h)
                            send(world, WindowResized{*e, window->resolution.width(), window->resolution.height()});
                        break;
                    }
                    case SDL_WINDOWEVENT_MOVED:
                        if (window->mode == WindowMode::Windowed) {
                            window->position = glm::ivec2(ev.window.data1, ev.window.data2);
                            pw.applied.position = window->position;
                        }
                        break;
                    case SDL_WINDOWEVENT_ENTER:
                        send(world, CursorEntered{*e});
                        break;
                    case SDL_WINDOWEVENT_LEAVE:
                        window->set_cursor_position(std::nullopt);
                        send(world, CursorLeft{*e, ++state.input});
                        break;
                    case SDL_WINDOWEVENT_FOCUS_GAINED:
                    case SDL_WINDOWEVENT_FOCUS_LOST: {
                        bool focused = ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
                        window->focused = pw.applied.focused = focused;
                        send(world, WindowFocused{*e, focused});
                        break;
                    }
                    default:
                        break;
                }
                break;
            }
            case SDL_SYSWMEVENT:
                state.repress.note(ev);
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                const bool repress = state.repress.take_repress();
                const Entity window = entity_of(ev.key.windowID).value_or(Entity::null());
                const KeyCode key = key_from_scancode(ev.key.keysym.scancode);
                if (ev.key.repeat) {
                    // The keyboard's own repeat of a held key is no new press; a press that SDL
                    // took for one is, and the release it dropped comes first.
                    if (!repress) break;
                    send(world, KeyboardInput{key, ButtonState::Released, window, ++state.input});
                }
                send(world, KeyboardInput{key, ev.type == SDL_KEYDOWN ? ButtonState::Pressed : ButtonState::Released,
                                          window, ++state.input});
                break;
            }
            case SDL_TEXTINPUT: {
                auto e = entity_of(ev.text.windowID).value_or(Entity::null());
                for (char32_t c : decode_utf8(ev.text.text)) send(world, ReceivedCharacter{e, c, ++state.input});
                break;
            }
            case SDL_MOUSEMOTION: {
                send(world, MouseMotion{glm::vec2(float(ev.motion.xrel), float(ev.motion.yrel))});
                auto e = entity_of(ev.motion.windowID);
                if (!e || SDL_GetRelativeMouseMode()) break;
                Window* window = world.get<Window>(*e);
                if (!window) break;
                float to_logical = platform_ratio(state.windows.at(*e).sdl) / window->resolution.scale_factor();
                glm::vec2 p(float(ev.motion.x) * to_logical, float(ev.motion.y) * to_logical);
                window->set_cursor_position(p);
                send(world, CursorMoved{*e, p, ++state.input});
                break;
            }
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                auto e = entity_of(ev.button.windowID);
                send(world, MouseButtonInput{mouse_button(ev.button.button),
                                             ev.type == SDL_MOUSEBUTTONDOWN ? ButtonState::Pressed : ButtonState::Released,
                                             e.value_or(Entity::null()), ++state.input});
                break;
            }
            case SDL_MOUSEWHEEL: {
                auto e = entity_of(ev.wheel.windowID).value_or(Entity::null());
                float flip = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
                send(world, MouseWheel{MouseScrollUnit::Line, ev.wheel.preciseX * flip, ev.wheel.preciseY * flip, e,
                                       ++state.input});
                break;
            }
            default:
                break;
        }
    }
}

void present_windows(World& world) {
    auto* platform = world.resource<PlatformWindows>();
    if (!platform) return;
    WindowFrame* frame = world.resource<WindowFrame>();
    if (frame) {
        const bool unchanged = frame->unchanged;
        frame->unchanged = false;
        if (unchanged || frame->hold) return;
    }
    auto& state = platform->state();
    if (!state.gl) return;
    SDL_Window* primary = nullptr;
    for (auto& [e, pw] : state.windows) {
        SDL_GL_MakeCurrent(pw.sdl, state.gl);
        SDL_GL_SwapWindow(pw.sdl);
        if (pw.primary) primary = pw.sdl;
    }
    if (primary) SDL_GL_MakeCurrent(primary, state.gl);
    if (auto* context = world.resource<GlContext>()) ++context->presented;
}

void keep_heap_between_frames() {
#ifdef __GLIBC__
    constexpr int MMAP_THRESHOLD = 32 * 1024 * 1024;   // glibc's largest
    constexpr int TRIM_THRESHOLD = 256 * 1024 * 1024;  // the heap shrinks past this much free memory
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

void run_window_pass(App& app, FramePacer* pacer) {
    pump_window_events(app.world());
    app.update_simulation();
    if (WindowFrame* frame = app.world().resource<WindowFrame>(); !frame || frame->drawn) present_windows(app.world());
    if (pacer) pacer->begin_pass(app.world(), FramePacer::Clock::now(), FramePacer::processor_time());
    app.update_drawing();
    // Until it is flushed, the driver's threads do not start on what was handed to it last.
    if (SDL_GL_GetCurrentContext()) glFlush();
    if (WindowFrame* frame = app.world().resource<WindowFrame>()) frame->drawn = true;
}

WindowPresence window_presence(const Window& window) {
    if (window.minimized || window.hidden) return WindowPresence::OutOfSight;
    return window.focused ? WindowPresence::Focused : WindowPresence::Unfocused;
}

namespace {

// A display that reports no refresh rate (a virtual one, say) is paced at this rate.
constexpr int FALLBACK_REFRESH_HZ = 60;

// The primary window's display refresh period. Presenting with vsync blocks for as long where the
// display has it; where it does not (a virtual display), waiting out the rest of the period keeps
// a still menu or room from drawing frames nobody can see.
std::chrono::nanoseconds frame_period(World& world) {
    int hz = 0;
    if (auto e = primary_window(world))
        if (SDL_Window* sdl = world.resource<PlatformWindows>()->get(*e)) {
            SDL_DisplayMode mode{};
            const int display = SDL_GetWindowDisplayIndex(sdl);
            if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0) hz = mode.refresh_rate;
        }
    if (hz <= 0) hz = FALLBACK_REFRESH_HZ;
    return std::chrono::nanoseconds(1'000'000'000 / hz);
}

WindowPresence primary_presence(World& world) {
    auto e = primary_window(world);
    return e ? window_presence(*world.get<Window>(*e)) : WindowPresence::Focused;
}

constexpr std::chrono::nanoseconds BACKGROUND_PASS_PERIOD{1'000'000'000 / BACKGROUND_PASSES_PER_SECOND};
constexpr std::chrono::nanoseconds UNFOCUSED_FRAME_PERIOD{1'000'000'000 / UNFOCUSED_FRAMES_PER_SECOND};

// Sleeps until the next pass is due: one period after the previous one, or at once when the
// passes fell behind (a slow frame is not made up for by a burst of fast ones). The periods of an
// unfocused or hidden window are long, so that wait takes the platform's events in as they come:
// the pass starts at once when one of them brings the window into focus or asks for its picture
// again (an exposure, say).
void wait_for_pass(World& world, FramePacer::Clock::time_point& due) {
    using Clock = FramePacer::Clock;
    const auto now = Clock::now();
    const auto period = FramePacer::pass_period(world);
    due = due + period < now ? now : due + period;
    if (primary_presence(world) == WindowPresence::Focused) {
        std::this_thread::sleep_until(due);
        return;
    }
    for (auto at = now; at < due; at = Clock::now()) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(due - at);
        // A null event leaves the event in the queue: the pass's own pump takes it as usual.
        if (SDL_WaitEventTimeout(nullptr, int(rest.count())) != 1) continue;
        pump_window_events(world);
        const WindowPresence presence = primary_presence(world);
        const WindowFrame* frame = world.resource<WindowFrame>();
        if (presence == WindowPresence::Focused ||
            (presence == WindowPresence::Unfocused && frame && frame->redraw)) {
            due = Clock::now();
            return;
        }
    }
}

}  // namespace

bool FramePacer::begin_pass(World& world, Clock::time_point now, std::chrono::nanoseconds processor) {
    bool draws = true;
    WindowFrame* frame = world.resource<WindowFrame>();
    switch (primary_presence(world)) {
        case WindowPresence::Focused:
            drawn_slot_.reset();
            break;
        case WindowPresence::Unfocused: {
            // Frames on a fixed grid of slots: one in each slot, whatever the passes' jitter, once
            // the process's processor time since the last one is within its share of the time.
            const std::int64_t slot = now.time_since_epoch() / UNFOCUSED_FRAME_PERIOD;
            const bool within_share =
                !drawn_slot_ || double((processor - drawn_processor_).count()) <=
                                    UNFOCUSED_PROCESSOR_SHARE * double((now - drawn_at_).count());
            draws = (slot != drawn_slot_ && within_share) || (frame && frame->redraw);
            if (draws) {
                drawn_slot_ = slot;
                drawn_at_ = now;
                drawn_processor_ = processor;
            }
            break;
        }
        case WindowPresence::OutOfSight:
            draws = false;
            break;
    }
    if (frame) frame->hold = !draws;
    return draws;
}

std::chrono::nanoseconds FramePacer::processor_time() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::nanoseconds FramePacer::pass_period(World& world) {
    return primary_presence(world) == WindowPresence::Focused ? frame_period(world) : BACKGROUND_PASS_PERIOD;
}

void WindowPlugin::build(App& app) const {
    app.add_plugins(InputPlugin{});
    app.add_event<WindowCloseRequested>().add_event<WindowClosed>().add_event<WindowResized>();
    app.insert_resource(PlatformWindows(std::make_shared<detail::VideoState>()));
    app.init_resource<WindowFrame>();
    if (primary_window) {
        Entity e = app.world().spawn();
        app.world().insert(e, *primary_window);
        app.world().insert(e, PrimaryWindow{});
    }
    ExitCondition condition = exit_condition;
    app.add_systems(PreStartup, named(create_windows, "create windows"));
    app.add_systems(First, named(create_windows, "create windows"),
                    named(update_render_target_size, "update render target size"));
    if (close_when_requested)
        app.add_systems(Update, named(handle_close_requests(condition), "close windows when requested"));
    app.add_systems(Render, named(clear_primary_window, "clear the primary window"));
    app.add_systems(Last, named([condition](World& w) { close_removed_windows(w, condition); }, "close removed windows"),
                    named(sync_windows, "apply window changes"));

    app.set_runner([cap = cap_frame_rate](App& a) {
        keep_heap_between_frames();
        FramePacer pacer;
        FramePacer::Clock::time_point due{};
        for (;;) {
            if (cap) wait_for_pass(a.world(), due);
            run_window_pass(a, cap ? &pacer : nullptr);
            if (auto exit = a.should_exit()) {
                // Systems that react to the exit request read it in the pass after the one that
                // sent it; they get that pass, with every window still open.
                pump_window_events(a.world());
                a.update();
                present_windows(a.world());
                return *exit;
            }
        }
    });
}

}  // namespace engine
