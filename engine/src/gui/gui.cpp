#include "engine/gui.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui_impl_opengl3.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/embedded.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "engine/render/ui.hpp"
#include "engine/time.hpp"
#include "engine/window.hpp"

// The font files built into the program (engine/platform.cmake).
std::span<const engine::EmbeddedFile> engine_gui_font_files();

namespace engine {

namespace {

// Pictographs beyond U+FFFF and the private code points that stand for them in the atlas.
struct Pictograph {
    char32_t code_point;
    char32_t private_use;
};
constexpr Pictograph PICTOGRAPHS[] = {{0x1F338, 0xE000}, {0x1F6AA, 0xE001}};

// What every style covers: Latin, Greek and Cyrillic, punctuation, arrows, shapes and symbols.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x024F,  // Latin
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x1D00, 0x1DBF,  // phonetic extensions (U+1D25)
    0x2000, 0x206F,  // punctuation
    0x2070, 0x209F,  // super- and subscripts
    0x20A0, 0x20CF,  // currency
    0x2100, 0x214F,  // letterlike symbols
    0x2190, 0x21FF,  // arrows
    0x2200, 0x22FF,  // mathematical operators
    0x2300, 0x23FF,  // technical
    0x2500, 0x25FF,  // box drawing, blocks, geometric shapes
    0x2600, 0x27BF,  // symbols and dingbats
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

// Large sizes show titles, banners and the avatar picture: Latin-1 and the symbols are enough, and
// the atlas stays small.
constexpr ImWchar DISPLAY_RANGES[] = {
    0x0020, 0x00FF,  // Latin-1
    0x1D00, 0x1DBF,  // phonetic extensions (U+1D25)
    0x2000, 0x206F,  // punctuation
    0x2190, 0x21FF,  // arrows
    0x2500, 0x25FF,  // box drawing, blocks, geometric shapes
    0x2600, 0x27BF,  // symbols and dingbats
    0xFFFD, 0xFFFD,  // replacement character
    0,
};
constexpr float DISPLAY_SIZE = 22.0f;

const EmbeddedFile& font_file(std::string_view name) {
    for (const EmbeddedFile& f : engine_gui_font_files())
        if (f.path.ends_with("/" + std::string(name)) || f.path == name) return f;
    throw std::logic_error("font not built in: " + std::string(name));
}

struct Rasteriser {
    stbtt_fontinfo info{};
    explicit Rasteriser(const EmbeddedFile& file) {
        if (!stbtt_InitFont(&info, file.bytes.data(), stbtt_GetFontOffsetForIndex(file.bytes.data(), 0)))
            throw std::runtime_error("cannot read font " + std::string(file.path));
    }
    // The ascent ImGui gives a font of this pixel size (it rounds away from the baseline).
    float ascent_px(float size) const {
        int ascent = 0, descent = 0, gap = 0;
        stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
        float scale = stbtt_ScaleForPixelHeight(&info, size);
        return std::floor(float(ascent) * scale + 1.0f);
    }
};

struct PictographRect {
    int rect_id;
    char32_t code_point;
    float scale;
};

struct Fonts {
    ImFontAtlas atlas;
    struct Entry {
        FontStyle style;
        float size;
        ImFont* font;
    };
    std::vector<Entry> entries;
};

void add_style(Fonts& fonts, FontStyle style, std::string_view file, std::span<const float> sizes,
               const Rasteriser& symbols, const EmbeddedFile& symbols_file, std::vector<PictographRect>& pictographs) {
    const EmbeddedFile& main = font_file(file);
    Rasteriser main_raster(main);
    for (float size : sizes) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // the bytes are the program's own constant data
        config.OversampleH = size < 20.0f ? 2 : 1;
        config.OversampleV = 1;
        std::snprintf(config.Name, sizeof config.Name, "%.*s %.1f", int(file.size()), file.data(), double(size));
        const ImWchar* ranges = size >= DISPLAY_SIZE ? DISPLAY_RANGES : TEXT_RANGES;
        ImFont* font = fonts.atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(main.bytes.data()), int(main.bytes.size()),
                                                        size, &config, ranges);
        ImFontConfig fill = config;
        fill.MergeMode = true;  // only what the main face lacks
        fonts.atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(symbols_file.bytes.data()),
                                         int(symbols_file.bytes.size()), size, &fill, ranges);
        float ascent = main_raster.ascent_px(size);
        float scale = stbtt_ScaleForPixelHeight(&symbols.info, size);
        for (const Pictograph& p : PICTOGRAPHS) {
            int x0, y0, x1, y1, advance, bearing;
            stbtt_GetCodepointBitmapBox(&symbols.info, int(p.code_point), scale, scale, &x0, &y0, &x1, &y1);
            stbtt_GetCodepointHMetrics(&symbols.info, int(p.code_point), &advance, &bearing);
            int id = fonts.atlas.AddCustomRectFontGlyph(font, ImWchar(p.private_use), std::max(x1 - x0, 1),
                                                        std::max(y1 - y0, 1), float(advance) * scale,
                                                        ImVec2(float(x0), ascent + float(y0)));
            pictographs.push_back({id, p.code_point, scale});
        }
        fonts.entries.push_back({style, size, font});
    }
}

// One atlas for the process: building it takes a while, and every GUI context can share it.
std::shared_ptr<Fonts> shared_fonts() {
    static std::mutex mutex;
    static std::weak_ptr<Fonts> cache;
    std::lock_guard lock(mutex);
    if (auto fonts = cache.lock()) return fonts;
    auto fonts = std::make_shared<Fonts>();
    const EmbeddedFile& symbols_file = font_file("Symbola_hint.ttf");
    Rasteriser symbols(symbols_file);
    std::vector<PictographRect> pictographs;
    add_style(*fonts, FontStyle::Proportional, "DejaVuSans.ttf", PROPORTIONAL_SIZES, symbols, symbols_file, pictographs);
    add_style(*fonts, FontStyle::Bold, "DejaVuSans-Bold.ttf", BOLD_SIZES, symbols, symbols_file, pictographs);
    add_style(*fonts, FontStyle::Italic, "DejaVuSans-Oblique.ttf", ITALIC_SIZES, symbols, symbols_file, pictographs);
    add_style(*fonts, FontStyle::Monospace, "DejaVuSansMono.ttf", MONOSPACE_SIZES, symbols, symbols_file, pictographs);
    fonts->atlas.Flags |= ImFontAtlasFlags_NoMouseCursors;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    fonts->atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    // The pictographs go into their reserved rectangles as white with coverage in alpha, like
    // every other glyph.
    std::vector<unsigned char> coverage;
    for (const PictographRect& p : pictographs) {
        const ImFontAtlasCustomRect* rect = fonts->atlas.GetCustomRectByIndex(p.rect_id);
        coverage.assign(std::size_t(rect->Width) * rect->Height, 0);
        stbtt_MakeCodepointBitmap(&symbols.info, coverage.data(), rect->Width, rect->Height, rect->Width, p.scale, p.scale,
                                  int(p.code_point));
        for (int y = 0; y < rect->Height; ++y)
            for (int x = 0; x < rect->Width; ++x) {
                unsigned char* px = pixels + (std::size_t(rect->Y + y) * width + rect->X + x) * 4;
                px[0] = px[1] = px[2] = 255;
                px[3] = coverage[std::size_t(y) * rect->Width + x];
            }
    }
    cache = fonts;
    return fonts;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Rewrites each code point of valid UTF-8 text; bytes that are not valid UTF-8 pass unchanged.
template <class F>
std::string map_code_points(std::string_view s, F map) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; ok && k < len; ++k) {
            unsigned char cc = s[i + k];
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out += char(c);
            ++i;
            continue;
        }
        append_utf8(out, map(cp));
        i += len;
    }
    return out;
}

char32_t to_atlas(char32_t c) {
    for (const Pictograph& p : PICTOGRAPHS)
        if (p.code_point == c) return p.private_use;
    return c > 0xFFFF ? char32_t(0xFFFD) : c;
}

}  // namespace

std::string gui_text(std::string_view utf8) { return map_code_points(utf8, to_atlas); }

std::string plain_text(std::string_view gui_utf8) {
    return map_code_points(gui_utf8, [](char32_t c) {
        for (const Pictograph& p : PICTOGRAPHS)
            if (p.private_use == c) return p.code_point;
        return c;
    });
}

// ---- the context ----

struct GuiContext::Impl {
    std::shared_ptr<Fonts> fonts;
    ImGuiContext* context = nullptr;
    bool frame_open = false;
    bool renderer_ready = false;
    std::shared_ptr<void> gl_keep_alive;
    // Mouse buttons pressed and released within one pass: held for that frame so that the GUI
    // sees the click, released at the start of the next.
    std::array<bool, 5> release_next{};
    // Keys pressed and released within one pass: the release waits for the next pass, so that
    // the GUI sees the press (a quick tap, or a scripted one).
    std::array<bool, 512> key_release_next{};
    std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors{};
    ImGuiMouseCursor last_cursor = ImGuiMouseCursor_Arrow;
    // What the last frame drawn drew: an equal frame with an unchanged window is not drawn.
    std::uint64_t drawn_signature = 0;

    ~Impl() {
        if (!context) return;
        ImGui::SetCurrentContext(context);
        if (frame_open) ImGui::EndFrame();
        if (renderer_ready) ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext(context);
        for (SDL_Cursor* c : cursors)
            if (c) SDL_FreeCursor(c);
    }
};

GuiContext::GuiContext() : impl_(std::make_unique<Impl>()) {
    impl_->fonts = shared_fonts();
    impl_->context = ImGui::CreateContext(&impl_->fonts->atlas);
    ImGui::SetCurrentContext(impl_->context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the interface is kept between runs
    io.LogFilename = nullptr;
    io.FontDefault = font(FontStyle::Proportional, TEXT_BODY);
    io.DisplaySize = ImVec2(800, 600);
    io.BackendPlatformName = "pellwick_engine";
    io.KeyMap[ImGuiKey_Tab] = int(KeyCode::Tab);
    io.KeyMap[ImGuiKey_LeftArrow] = int(KeyCode::ArrowLeft);
    io.KeyMap[ImGuiKey_RightArrow] = int(KeyCode::ArrowRight);
    io.KeyMap[ImGuiKey_UpArrow] = int(KeyCode::ArrowUp);
    io.KeyMap[ImGuiKey_DownArrow] = int(KeyCode::ArrowDown);
    io.KeyMap[ImGuiKey_PageUp] = int(KeyCode::PageUp);
    io.KeyMap[ImGuiKey_PageDown] = int(KeyCode::PageDown);
    io.KeyMap[ImGuiKey_Home] = int(KeyCode::Home);
    io.KeyMap[ImGuiKey_End] = int(KeyCode::End);
    io.KeyMap[ImGuiKey_Insert] = int(KeyCode::Insert);
    io.KeyMap[ImGuiKey_Delete] = int(KeyCode::Delete);
    io.KeyMap[ImGuiKey_Backspace] = int(KeyCode::Backspace);
    io.KeyMap[ImGuiKey_Space] = int(KeyCode::Space);
    io.KeyMap[ImGuiKey_Enter] = int(KeyCode::Enter);
    io.KeyMap[ImGuiKey_Escape] = int(KeyCode::Escape);
    io.KeyMap[ImGuiKey_KeyPadEnter] = int(KeyCode::NumpadEnter);
    io.KeyMap[ImGuiKey_A] = int(KeyCode::KeyA);
    io.KeyMap[ImGuiKey_C] = int(KeyCode::KeyC);
    io.KeyMap[ImGuiKey_V] = int(KeyCode::KeyV);
    io.KeyMap[ImGuiKey_X] = int(KeyCode::KeyX);
    io.KeyMap[ImGuiKey_Y] = int(KeyCode::KeyY);
    io.KeyMap[ImGuiKey_Z] = int(KeyCode::KeyZ);
    io.SetClipboardTextFn = [](void*, const char* text) {
        if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_SetClipboardText(text);
    };
    io.GetClipboardTextFn = [](void*) -> const char* {
        static std::string held;
        held.clear();
        if (SDL_WasInit(SDL_INIT_VIDEO))
            if (char* text = SDL_GetClipboardText()) {
                held = text;
                SDL_free(text);
            }
        return held.c_str();
    };
    // The interface's default spacing: 8 × 3 points between widgets, 4 × 1 inside buttons.
    ImGuiStyle& style = ImGui::GetStyle();
    style.ItemSpacing = ImVec2(8.0f, 3.0f);
    style.FramePadding = ImVec2(4.0f, 1.0f);
}

GuiContext::~GuiContext() = default;
GuiContext::GuiContext(GuiContext&&) noexcept = default;
GuiContext& GuiContext::operator=(GuiContext&&) noexcept = default;

ImGuiContext* GuiContext::context() const { return impl_->context; }

ImFont* GuiContext::font(FontStyle style, float size) const {
    ImFont* best = nullptr;
    float best_distance = FLT_MAX;
    for (const auto& e : impl_->fonts->entries) {
        if (e.style != style) continue;
        float d = std::fabs(e.size - size);
        if (d < best_distance) best = e.font, best_distance = d;
    }
    return best;
}

namespace {

int key_index(KeyCode k) { return int(k); }

void feed_keys(ImGuiIO& io, std::array<bool, 512>& release_next, const EventReader<KeyboardInput>& keys) {
    static_assert(IM_ARRAYSIZE(ImGuiIO{}.KeysDown) <= 512);
    for (int i = 0; i < int(IM_ARRAYSIZE(io.KeysDown)); ++i)
        if (release_next[std::size_t(i)]) io.KeysDown[i] = release_next[std::size_t(i)] = false;
    std::array<bool, 512> pressed_now{};
    for (const KeyboardInput& k : keys.read()) {
        int i = key_index(k.key_code);
        if (i <= 0 || i >= int(IM_ARRAYSIZE(io.KeysDown))) continue;
        if (k.state == ButtonState::Pressed) {
            io.KeysDown[i] = pressed_now[std::size_t(i)] = true;
        } else if (pressed_now[std::size_t(i)]) {
            release_next[std::size_t(i)] = true;
        } else {
            io.KeysDown[i] = false;
        }
    }
    auto down = [&](KeyCode k) { return io.KeysDown[key_index(k)]; };
    io.KeyShift = down(KeyCode::ShiftLeft) || down(KeyCode::ShiftRight);
    io.KeyCtrl = down(KeyCode::ControlLeft) || down(KeyCode::ControlRight);
    io.KeyAlt = down(KeyCode::AltLeft) || down(KeyCode::AltRight);
    io.KeySuper = down(KeyCode::SuperLeft) || down(KeyCode::SuperRight);
}

int imgui_button(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return 0;
        case MouseButton::Right: return 1;
        case MouseButton::Middle: return 2;
        case MouseButton::Back: return 3;
        case MouseButton::Forward: return 4;
        default: return -1;
    }
}

ImGuiMouseCursor apply_cursor_shape(GuiContext::Impl& gui, ImGuiIO& io) {
    ImGuiMouseCursor wanted = io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor();
    if (wanted == gui.last_cursor || !SDL_WasInit(SDL_INIT_VIDEO) || io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange)
        return wanted;
    static constexpr SDL_SystemCursor SYSTEM[ImGuiMouseCursor_COUNT] = {
        SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,    SDL_SYSTEM_CURSOR_SIZEALL, SDL_SYSTEM_CURSOR_SIZENS,
        SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_HAND,
        SDL_SYSTEM_CURSOR_NO};
    if (wanted >= 0 && wanted < ImGuiMouseCursor_COUNT) {
        if (!gui.cursors[wanted]) gui.cursors[wanted] = SDL_CreateSystemCursor(SYSTEM[wanted]);
        if (gui.cursors[wanted]) SDL_SetCursor(gui.cursors[wanted]);
    }
    gui.last_cursor = wanted;
    return wanted;
}

void begin_gui_frame(ResMut<GuiContext> gui_res, Res<Time> time, Option<Res<GlContext>> gl,
                     Query<const Window&, With<PrimaryWindow>> windows, EventReader<KeyboardInput> keys,
                     EventReader<MouseButtonInput> buttons, EventReader<CursorMoved> moved,
                     EventReader<CursorLeft> left, EventReader<MouseWheel> wheel,
                     EventReader<ReceivedCharacter> characters, EventReader<WindowFocused> focus,
                     ResMut<InputCapture> capture) {
    GuiContext::Impl& gui = gui_res.get().impl();
    ImGui::SetCurrentContext(gui.context);
    ImGuiIO& io = ImGui::GetIO();
    if (gl && !gui.renderer_ready) {
        ImGui_ImplOpenGL3_Init("#version 330 core");
        gui.renderer_ready = true;
        gui.gl_keep_alive = gl->keep_alive;
    }
    if (const Window* window = windows.single()) {
        io.DisplaySize = ImVec2(window->resolution.width(), window->resolution.height());
        float scale = window->resolution.scale_factor();
        io.DisplayFramebufferScale = ImVec2(scale, scale);
    }
    io.DeltaTime = std::max(time->delta_seconds(), 1e-4f);

    for (int b = 0; b < 5; ++b)
        if (gui.release_next[b]) io.MouseDown[b] = gui.release_next[b] = false;
    std::array<bool, 5> pressed_now{};
    for (const MouseButtonInput& m : buttons.read()) {
        int b = imgui_button(m.button);
        if (b < 0) continue;
        if (m.state == ButtonState::Pressed) {
            io.MouseDown[b] = pressed_now[b] = true;
        } else if (pressed_now[b]) {
            gui.release_next[b] = true;
        } else {
            io.MouseDown[b] = false;
        }
    }
    for (const CursorMoved& m : moved.read()) io.MousePos = ImVec2(m.position.x, m.position.y);
    if (!left.empty()) {
        left.clear();
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    for (const MouseWheel& w : wheel.read()) {
        io.MouseWheel += w.y;
        io.MouseWheelH += w.x;
    }
    feed_keys(io, gui.key_release_next, keys);
    for (const ReceivedCharacter& c : characters.read()) io.AddInputCharacter(unsigned(to_atlas(c.character)));
    for (const WindowFocused& f : focus.read())
        if (!f.focused) {
            // Keys released elsewhere never come back to us.
            std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
            io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
        }

    // The shape the previous frame asked for: starting a frame sets the request back to the arrow.
    apply_cursor_shape(gui, io);
    if (gui.renderer_ready) ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    gui.frame_open = true;
    capture->keyboard = io.WantCaptureKeyboard || io.WantTextInput;
    capture->pointer = io.WantCaptureMouse;
}

// Vertices, indices and commands: everything a frame of the GUI draws, and where.
std::uint64_t draw_data_signature(const ImDrawData& data) {
    std::uint64_t h = 1469598103934665603ull;
    auto add = [&](const void* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) h = (h ^ static_cast<const unsigned char*>(bytes)[i]) * 1099511628211ull;
    };
    add(&data.DisplaySize, sizeof data.DisplaySize);
    add(&data.FramebufferScale, sizeof data.FramebufferScale);
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        add(list.VtxBuffer.Data, std::size_t(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        add(list.IdxBuffer.Data, std::size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            add(&cmd.ClipRect, sizeof cmd.ClipRect);
            add(&cmd.TextureId, sizeof cmd.TextureId);
            add(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            add(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            add(&cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
    return h;
}

void draw_gui_frame(World& world) {
    GuiContext* gui_res = world.resource<GuiContext>();
    if (!gui_res) return;
    GuiContext::Impl& gui = gui_res->impl();
    if (!gui.frame_open) return;
    ImGui::SetCurrentContext(gui.context);
    ImGui::Render();
    gui.frame_open = false;
    const GlContext* gl = world.resource<GlContext>();
    auto* windows = world.find_storage<PrimaryWindow>();
    const Window* window = windows && windows->size() == 1 ? world.get<Window>(windows->entities().front()) : nullptr;
    if (!gl || !gui.renderer_ready || !window) return;
    // The renderer left the window's picture as shown: so does an equal GUI frame. A changed one
    // needs the picture under it drawn again first.
    const std::uint64_t signature = draw_data_signature(*ImGui::GetDrawData());
    if (WindowFrame* frame = world.resource<WindowFrame>(); frame && frame->unchanged) {
        if (signature == gui.drawn_signature) return;
        frame->redraw = true;
        render_frame(world);
    }
    gui.drawn_signature = signature;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_FRAMEBUFFER_SRGB);  // the interface's colours are already sRGB
    glViewport(0, 0, GLsizei(window->resolution.physical_width()), GLsizei(window->resolution.physical_height()));
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// The interface nodes' texts, in the GUI's font behind its windows: the renderer draws the boxes,
// the GUI the glyphs, so both measure with the same font.
void draw_ui_text(World& world) {
    GuiContext* gui = world.resource<GuiContext>();
    auto* texts = world.find_storage<Text>();
    if (!gui || !gui->impl().frame_open || !texts) return;
    ImGui::SetCurrentContext(gui->impl().context);
    ImDrawList* draw = ImGui::GetBackgroundDrawList();
    for (Entity e : texts->entities()) {
        const ComputedNode* node = world.get<ComputedNode>(e);
        if (!node || !node->visible) continue;
        const TextFont* font = world.get<TextFont>(e);
        const float size = font ? font->font_size : TextFont{}.font_size;
        const TextColor* color = world.get<TextColor>(e);
        const glm::vec4 c = (color ? color->color : TextColor{}.color).to_srgba();
        const std::string shown = gui_text(world.get<Text>(e)->text);
        draw->AddText(gui->font(FontStyle::Proportional, size), size, ImVec2(node->position.x, node->position.y),
                      ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a)), shown.c_str());
    }
}

}  // namespace

void GuiPlugin::build(App& app) const {
    app.add_plugins(InputPlugin{});
    app.init_resource<Time>();
    app.insert_resource(GuiContext{});
    // The GUI takes the pass's input first and says what it claims before ButtonInput is updated.
    app.add_systems(PreUpdate, named(begin_gui_frame, "begin GUI frame")
                                   .before(keyboard_input_system)
                                   .before(mouse_button_input_system));
    app.add_systems(Last, named(draw_ui_text, "draw UI text").before(draw_gui_frame));
    app.add_systems(Last, named(draw_gui_frame, "draw GUI frame"));
    // Boxes sized to the glyphs that draw_ui_text draws.
    std::vector<std::pair<float, ImFont*>> fonts;  // owned by the atlas, which lives with the context
    const GuiContext& gui = *app.world().resource<GuiContext>();
    for (float size : PROPORTIONAL_SIZES) fonts.emplace_back(size, gui.font(FontStyle::Proportional, size));
    app.insert_resource(UiTextMeasure{[fonts](std::string_view text, float size) {
        ImFont* font = nullptr;
        float best = FLT_MAX;
        for (const auto& [built, f] : fonts)
            if (std::fabs(built - size) < best) font = f, best = std::fabs(built - size);
        const std::string shown = gui_text(text);
        const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.c_str());
        return glm::vec2(extent.x, extent.y);
    }});
}

}  // namespace engine
