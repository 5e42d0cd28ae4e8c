#pragma once

// Windows on SDL2 with one OpenGL 3.3 core context.
//
// - A window is an entity with a `Window` component; the primary one also has `PrimaryWindow`.
//   Writing the component (its mode, size, title, cursor...) changes the real window at the end
//   of the pass. The platform keeps its fields up to date (size after a resize, cursor position,
//   focus, minimized, hidden) without counting as a write.
// - The platform window of an entity is created in the first PreStartup (for windows spawned
//   later: in First) and destroyed when the entity or its Window goes away.
// - The GL context is created with the first window and stays current on the main thread. The
//   window layer fills `RenderTargetSize` (engine/render/camera.hpp) from the primary window at
//   the start of every pass, clears the primary window to `ClearColor` at the start of Render
//   (unless the renderer is there, which draws the whole window itself), and the runner swaps the
//   buffers after the simulation of the pass that follows one that drew (run_window_pass), at
//   most once per refresh period of the display and less often while the window is unfocused or
//   out of sight (`cap_frame_rate`, FramePacer). GL
//   objects must be deleted while `GlContext` lives: keep a copy of its `keep_alive`.
// - Closing a window: its close request (WindowCloseRequested) closes it, or, when it is the last
//   window (or the primary one, depending on ExitCondition), sends the exit request and keeps it
//   open. The runner then runs one more pass before it closes everything, so every system that
//   reads AppExit (saving, for one) sees it with the windows still there, whichever way the exit
//   came (a button, the window's close box, SIGINT or SIGTERM).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/app.hpp"
#include "engine/input.hpp"

struct SDL_Window;

namespace engine {

enum class WindowMode : std::uint8_t {
    Windowed,
    // Covers the monitor that holds the window, at the desktop's resolution.
    BorderlessFullscreen,
    // Takes the monitor that holds the window exclusively, in that monitor's largest video mode.
    Fullscreen,
};

enum class CursorGrabMode : std::uint8_t {
    None,
    Confined,  // kept inside the window
    Locked,    // held in place; only MouseMotion reports movement
};

struct CursorOptions {
    bool visible = true;
    CursorGrabMode grab_mode = CursorGrabMode::None;
    friend bool operator==(const CursorOptions&, const CursorOptions&) = default;
};

// The size of a window: physical pixels, and the factor from logical to physical pixels (the
// override when one is set, else what the platform reports).
class WindowResolution {
public:
    WindowResolution() = default;
    // A window of this logical size at scale factor 1.
    WindowResolution(float logical_width, float logical_height) { set(logical_width, logical_height); }

    std::uint32_t physical_width() const { return physical_width_; }
    std::uint32_t physical_height() const { return physical_height_; }
    float width() const { return float(physical_width_) / scale_factor(); }
    float height() const { return float(physical_height_) / scale_factor(); }
    float scale_factor() const { return scale_factor_override_ ? *scale_factor_override_ : base_scale_factor_; }
    float base_scale_factor() const { return base_scale_factor_; }
    std::optional<float> scale_factor_override() const { return scale_factor_override_; }

    // Logical size: physical = logical × scale factor, each truncated toward zero and clamped to
    // the unsigned 32-bit range.
    void set(float logical_width, float logical_height);
    void set_physical_resolution(std::uint32_t width, std::uint32_t height) {
        physical_width_ = width;
        physical_height_ = height;
    }
    void set_scale_factor_override(std::optional<float> factor) { scale_factor_override_ = factor; }
    // What the platform reports; set by the window layer.
    void set_base_scale_factor(float factor) { base_scale_factor_ = factor; }

    friend bool operator==(const WindowResolution&, const WindowResolution&) = default;

private:
    std::uint32_t physical_width_ = 1280;
    std::uint32_t physical_height_ = 720;
    float base_scale_factor_ = 1.0f;
    std::optional<float> scale_factor_override_;
};

// Limits on the logical size, whoever resizes the window.
struct WindowResizeConstraints {
    float min_width = 180.0f;
    float min_height = 120.0f;
    float max_width = 1e9f;
    float max_height = 1e9f;
    friend bool operator==(const WindowResizeConstraints&, const WindowResizeConstraints&) = default;
};

struct Window {
    std::string title = "App";
    WindowMode mode = WindowMode::Windowed;
    WindowResolution resolution;
    // Top-left corner in screen pixels; none lets the system place the window.
    std::optional<glm::ivec2> position;
    WindowResizeConstraints resize_constraints;
    bool resizable = true;
    bool decorations = true;
    bool vsync = true;
    CursorOptions cursor;

    // Kept by the platform:
    bool focused = false;
    // Iconified, or taken off the screen by the window system (unmapped): nothing of the window
    // can be seen until it is restored or shown again.
    bool minimized = false;
    bool hidden = false;
    // Where the cursor is, in logical pixels from the top-left corner; none outside the window.
    std::optional<glm::vec2> cursor_position() const { return cursor_position_; }
    void set_cursor_position(std::optional<glm::vec2> p) { cursor_position_ = p; }

private:
    std::optional<glm::vec2> cursor_position_;
};

struct PrimaryWindow {};

// A window's close box was pressed (or the system asked it to close).
struct WindowCloseRequested {
    Entity window{};
};
// The platform window is gone.
struct WindowClosed {
    Entity window{};
};
// The window's logical size changed.
struct WindowResized {
    Entity window{};
    float width = 0.0f;
    float height = 0.0f;
};

// A window icon: 8-bit RGBA pixels, rows from top to bottom.
class WindowIcon {
public:
    // Fails (with the reason) unless rgba holds exactly width × height × 4 bytes.
    static std::variant<WindowIcon, std::string> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                           std::uint32_t height);
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const std::vector<std::uint8_t>& rgba() const { return rgba_; }

private:
    std::vector<std::uint8_t> rgba_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

struct VideoMode {
    std::uint32_t width = 0;   // physical pixels
    std::uint32_t height = 0;
    std::uint16_t bit_depth = 0;
    std::uint32_t refresh_rate_millihertz = 0;
};

struct MonitorInfo {
    std::string name;
    std::vector<VideoMode> video_modes;
};

namespace detail {
struct VideoState;
}

// The platform windows, by entity. Only for the main thread (every system runs there).
class PlatformWindows {
public:
    explicit PlatformWindows(std::shared_ptr<detail::VideoState> state);
    ~PlatformWindows();
    PlatformWindows(PlatformWindows&&) noexcept;
    PlatformWindows& operator=(PlatformWindows&&) noexcept;

    // The SDL window of an entity, if it has one.
    SDL_Window* get(Entity window) const;
    bool set_icon(Entity window, const WindowIcon& icon) const;
    // Every monitor attached to the desktop with every video mode it offers.
    std::vector<MonitorInfo> monitors() const;

    detail::VideoState& state() const { return *state_; }
    const std::shared_ptr<detail::VideoState>& shared_state() const { return state_; }

private:
    std::shared_ptr<detail::VideoState> state_;
};

// The GL context of the windows (present from the first PreStartup).
struct GlContext {
    void* context = nullptr;  // SDL_GLContext
    // Keeps the context and the windows alive: holders of GL objects keep a copy.
    std::shared_ptr<void> keep_alive;
    // Buffer swaps so far. A window's back buffer takes a new size of the window only at the next
    // swap: until then a frame of the new size does not fit it.
    std::uint64_t presented = 0;
};

// The primary window's frame between the layers that draw it and the runner. A pass whose picture
// would be exactly the one on the screen draws nothing: the drawing layers that find so leave
// `unchanged` set, and the runner then does not swap. The window layer sets `redraw` when the
// picture on the screen was lost (the window was exposed, shown, restored or resized); the
// drawing layers clear it when they draw a frame. With `skip_unchanged` off every pass draws
// (benchmarks). The runner sets `hold` for a pass that is not to draw at all, whatever changed
// (see FramePacer): the drawing layers leave the window as it is, as for an unchanged picture.
// `drawn`: a pass has gone through its drawing; run_window_pass shows nothing before the first.
struct WindowFrame {
    bool unchanged = false;
    bool redraw = true;
    bool skip_unchanged = true;
    bool hold = false;
    bool drawn = false;
};

// What the GPU can draw into, measured when the GL context is created (present from then on).
struct GpuLimits {
    // The largest width or height of an image that a camera renders into, in pixels.
    std::uint32_t max_render_target_size = 0;
};

// What the player can see of a window, which is what the runner works for.
enum class WindowPresence : std::uint8_t {
    Focused,     // on the screen and taking the input
    Unfocused,   // on the screen while another window takes the input
    OutOfSight,  // minimized or hidden
};
WindowPresence window_presence(const Window& window);

// Passes per second while the primary window is unfocused or out of sight: the network, the timers
// and the simulation go on (the player stays in the room, nothing times out) at a small cost.
inline constexpr int BACKGROUND_PASSES_PER_SECOND = 10;
// Frames drawn per second while the primary window is on the screen but not focused: enough to
// follow a chat or a room from the corner of an eye.
inline constexpr int UNFOCUSED_FRAMES_PER_SECOND = 5;
// The share of one processor core that the whole process may use while the primary window is
// unfocused: a frame that costs more than this share of the time since the last one waits.
inline constexpr double UNFOCUSED_PROCESSOR_SHARE = 0.1;

// How the runner paces passes and frames by the primary window's presence (none: as focused).
// Focused, a pass starts every refresh period and may draw. Unfocused, passes come at
// BACKGROUND_PASSES_PER_SECOND and draw at most UNFOCUSED_FRAMES_PER_SECOND frames, and no more
// than keeps the process within UNFOCUSED_PROCESSOR_SHARE of a core, plus one at once whenever the
// window lost its picture. Out of sight, passes come as slowly and draw nothing. The runner waits
// out each period itself; the time of a pass and the processor time the process has used so far
// are given, so that tests step them.
class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    // Whether the pass that starts at `now` may draw, the process having used `processor` of
    // processor time in all; sets WindowFrame::hold to the opposite.
    bool begin_pass(World& world, Clock::time_point now, std::chrono::nanoseconds processor);
    // The process's processor time so far, all threads together.
    static std::chrono::nanoseconds processor_time();
    // From the start of one pass to the start of the next.
    static std::chrono::nanoseconds pass_period(World& world);

private:
    // The unfocused frames' time slot of the last pass that drew.
    std::optional<std::int64_t> drawn_slot_;
    // When the last unfocused frame was drawn, and the processor time used by then.
    Clock::time_point drawn_at_{};
    std::chrono::nanoseconds drawn_processor_{0};
};

enum class ExitCondition : std::uint8_t {
    OnPrimaryClosed,  // closing the primary window ends the application
    OnAllClosed,      // closing the last window ends it
    DontExit,
};

// Windows, their events, the GL context and the runner that drives the passes from the window
// event loop until an exit request.
struct WindowPlugin {
    std::optional<Window> primary_window = Window{};
    ExitCondition exit_condition = ExitCondition::OnAllClosed;
    // Whether a close request closes the window (or ends the application, see above); when false
    // the application handles WindowCloseRequested itself.
    bool close_when_requested = true;
    // The runner starts a pass at most once per refresh period of the primary window's display
    // (60 Hz where the display reports none), on top of vsync where the display has it, and less
    // often while the window is unfocused or out of sight (FramePacer). Benchmarks lift the cap:
    // every pass then draws, whatever the window's presence.
    bool cap_frame_rate = true;
    void build(App& app) const;
};

// Reads the platform's pending events into the world (input, window events, close requests).
// The runner does it before each pass; tests may call it to take in events they pushed to SDL.
void pump_window_events(World& world);
// Shows what the last pass drew in every window.
void present_windows(World& world);
// One pass as the runner drives it: the platform's events, the simulation, then the previous
// pass's picture shown, then this pass's drawing handed to the GL driver. The software driver
// draws on its own threads, so the previous picture is finished while the simulation runs rather
// than before it starts; a picture reaches the screen one simulation later. `pacer`, when given,
// decides whether this pass draws.
void run_window_pass(App& app, FramePacer* pacer);
// The software GL driver allocates and frees its per-frame buffers (megabytes) on the main thread
// every frame. With glibc's default thresholds each of them is a fresh mapping or a heap grown
// and trimmed again, which faults its pages in anew every frame; this keeps freed memory in the
// heap for the next frame. The runner calls it once before the first pass.
void keep_heap_between_frames();

}  // namespace engine
