#include "engine/gui.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui_impl_opengl3.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include <imgui_internal.h>

#include "engine/embedded.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "engine/render/ui.hpp"
#include "engine/time.hpp"
#include "engine/utf8.hpp"
#include "engine/window.hpp"
#include "gui_input.hpp"

// The font files built into the program (engine/platform.cmake).
std::span<const engine::EmbeddedFile> engine_gui_font_files();

namespace engine {

namespace {

static_assert(sizeof(ImWchar) == 4, "the GUI needs Dear ImGui built with 32-bit characters (scripts/build-imgui.sh)");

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

// The colour emoji: the pictograph planes' blocks, U+1F000 to U+1FAFF (symbols below U+1F000
// stay in the text's colour, as the interface's own ✓ ⚙ ▶ are).
constexpr char32_t EMOJI_FIRST = 0x1F000;
constexpr char32_t EMOJI_LAST = 0x1FAFF;
// Characters that only steer how their neighbours look (joiners, variation selectors): without
// shaping they take no room, rather than showing as the missing-glyph mark.
constexpr std::pair<char32_t, char32_t> INVISIBLE_RANGES[] = {{0x200B, 0x200F}, {0x2060, 0x2064}, {0xFE00, 0xFE0F}};

const EmbeddedFile& font_file(std::string_view name) {
    for (const EmbeddedFile& f : engine_gui_font_files())
        if (f.path.ends_with("/" + std::string(name)) || f.path == name) return f;
    throw std::logic_error("font not built in: " + std::string(name));
}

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
               const EmbeddedFile& symbols_file) {
    const EmbeddedFile& main = font_file(file);
    for (float size : sizes) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // the bytes are the program's own constant data
        std::snprintf(config.Name, sizeof config.Name, "%.*s %.1f", int(file.size()), file.data(), double(size));
        const ImWchar* ranges = size >= DISPLAY_SIZE ? DISPLAY_RANGES : TEXT_RANGES;
        ImFont* font = fonts.atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(main.bytes.data()), int(main.bytes.size()),
                                                        size, &config, ranges);
        ImFontConfig fill = config;
        fill.MergeMode = true;  // only what the main face lacks
        fonts.atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(symbols_file.bytes.data()),
                                         int(symbols_file.bytes.size()), size, &fill, ranges);
        fonts.entries.push_back({style, size, font});
    }
}

// ---- colour emoji
//
// The emoji font holds one strike of colour bitmaps (PNG, about 128 pixels high), which ImGui's
// FreeType builder can only place at that size. So the emoji are decoded here, each once, scaled
// down by area averaging to every text size, and packed as the atlas's custom rectangles; every
// font then gets a coloured glyph per emoji that points at the bitmap of its size (the display
// sizes stretch the largest one).

struct EmojiBitmap {
    int rect_id = -1;
    float left = 0.0f, top = 0.0f, advance = 0.0f;  // pixels at this size, from the pen on the baseline
    std::vector<std::uint8_t> rgba;                 // straight alpha, as ImGui's texture has it
};

struct EmojiSet {
    std::vector<float> sizes;                        // the text sizes built, ascending
    std::vector<char32_t> code_points;
    std::vector<std::vector<EmojiBitmap>> bitmaps;   // [size][code point]
};

struct FreeTypeFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    explicit FreeTypeFace(const EmbeddedFile& file) {
        if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("cannot start FreeType");
        if (FT_New_Memory_Face(library, file.bytes.data(), FT_Long(file.bytes.size()), 0, &face) != 0)
            throw std::runtime_error("cannot read font " + std::string(file.path));
    }
    ~FreeTypeFace() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
    FreeTypeFace(const FreeTypeFace&) = delete;
    FreeTypeFace& operator=(const FreeTypeFace&) = delete;
};

// Premultiplied RGBA in floats, row by row.
struct Image {
    int width = 0, height = 0;
    std::vector<float> rgba;
};

// Area averaging: each output pixel is the mean of the input it covers. One axis at a time, each
// pass reading and writing rows in order.
struct Tap {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Tap> taps(int in_len, int out_len) {
    std::vector<Tap> out(static_cast<std::size_t>(out_len), Tap{});
    const float step = float(in_len) / float(out_len);
    for (int o = 0; o < out_len; ++o) {
        const float from = float(o) * step, to = float(o + 1) * step;
        out[std::size_t(o)].first = int(from);
        for (int i = int(from); i < in_len && float(i) < to; ++i)
            out[std::size_t(o)].weights.push_back((std::min(to, float(i + 1)) - std::max(from, float(i))) / step);
    }
    return out;
}

Image shrink(const Image& in, int width, int height) {
    Image across{width, in.height, std::vector<float>(std::size_t(width) * std::size_t(in.height) * 4, 0.0f)};
    const std::vector<Tap> columns = taps(in.width, width);
    for (int y = 0; y < in.height; ++y) {
        const float* row = &in.rgba[std::size_t(y) * std::size_t(in.width) * 4];
        float* out = &across.rgba[std::size_t(y) * std::size_t(width) * 4];
        for (int x = 0; x < width; ++x) {
            const Tap& tap = columns[std::size_t(x)];
            for (std::size_t k = 0; k < tap.weights.size(); ++k)
                for (int c = 0; c < 4; ++c) out[x * 4 + c] += row[(std::size_t(tap.first) + k) * 4 + std::size_t(c)] * tap.weights[k];
        }
    }
    Image result{width, height, std::vector<float>(std::size_t(width) * std::size_t(height) * 4, 0.0f)};
    const std::vector<Tap> rows = taps(in.height, height);
    const std::size_t stride = std::size_t(width) * 4;
    for (int y = 0; y < height; ++y) {
        const Tap& tap = rows[std::size_t(y)];
        float* out = &result.rgba[std::size_t(y) * stride];
        for (std::size_t k = 0; k < tap.weights.size(); ++k) {
            const float* row = &across.rgba[(std::size_t(tap.first) + k) * stride];
            for (std::size_t i = 0; i < stride; ++i) out[i] += row[i] * tap.weights[k];
        }
    }
    return result;
}

std::vector<std::uint8_t> straight_rgba8(const Image& image) {
    std::vector<std::uint8_t> out(image.rgba.size());
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        const float a = std::clamp(image.rgba[i + 3], 0.0f, 255.0f);
        for (std::size_t c = 0; c < 3; ++c)
            out[i + c] = a > 0.0f ? std::uint8_t(std::clamp(std::lround(image.rgba[i + c] * 255.0f / a), 0L, 255L)) : 0;
        out[i + 3] = std::uint8_t(std::lround(a));
    }
    return out;
}

EmojiSet reserve_emoji(ImFontAtlas& atlas, const FreeTypeFace& emoji, std::vector<float> sizes) {
    EmojiSet set;
    set.sizes = std::move(sizes);
    FT_Face face = emoji.face;
    if (face->num_fixed_sizes > 0) FT_Select_Size(face, face->num_fixed_sizes - 1);
    const float strike_height = float(face->size->metrics.height) / 64.0f;
    FT_UInt index = 0;
    for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index))
        if (c >= EMOJI_FIRST && c <= EMOJI_LAST) set.code_points.push_back(char32_t(c));
    set.bitmaps.assign(set.sizes.size(), std::vector<EmojiBitmap>(set.code_points.size()));
    for (std::size_t e = 0; e < set.code_points.size(); ++e) {
        if (FT_Load_Char(face, set.code_points[e], FT_LOAD_COLOR) != 0) continue;
        FT_GlyphSlot slot = face->glyph;
        if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
        const FT_Bitmap& bitmap = slot->bitmap;
        if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0 || bitmap.rows == 0) continue;
        Image source{int(bitmap.width), int(bitmap.rows), {}};
        source.rgba.resize(std::size_t(source.width) * std::size_t(source.height) * 4);
        for (int y = 0; y < source.height; ++y)
            for (int x = 0; x < source.width; ++x) {
                const unsigned char* p = bitmap.buffer + std::ptrdiff_t(y) * bitmap.pitch + x * 4;
                float* d = &source.rgba[(std::size_t(y) * source.width + x) * 4];
                d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = p[3];  // BGRA, premultiplied
            }
        // Shrinking once to twice the largest size first keeps the per-size work small.
        const float largest = set.sizes.back() / strike_height;
        if (largest * 2.0f < 1.0f)
            source = shrink(source, std::max(1, int(std::ceil(float(source.width) * largest * 2.0f))),
                            std::max(1, int(std::ceil(float(source.height) * largest * 2.0f))));
        for (std::size_t s = 0; s < set.sizes.size(); ++s) {
            // An emoji is as high as a line of text of its size.
            const float scale = set.sizes[s] / strike_height;
            const int w = std::max(1, int(std::lround(float(bitmap.width) * scale)));
            const int h = std::max(1, int(std::lround(float(bitmap.rows) * scale)));
            EmojiBitmap& out = set.bitmaps[s][e];
            out.rgba = straight_rgba8(shrink(source, w, h));
            out.rect_id = atlas.AddCustomRectRegular(w, h);
            out.left = std::round(float(slot->bitmap_left) * scale);
            out.top = float(slot->bitmap_top) * scale;
            out.advance = std::round(float(slot->advance.x) / 64.0f * scale);
        }
    }
    return set;
}

// Copies the scaled emoji into their rectangles and gives every font its glyphs.
void place_emoji(Fonts& fonts, const EmojiSet& set, unsigned char* pixels, int atlas_width) {
    for (std::size_t s = 0; s < set.sizes.size(); ++s)
        for (std::size_t e = 0; e < set.code_points.size(); ++e) {
            const EmojiBitmap& b = set.bitmaps[s][e];
            if (b.rect_id < 0) continue;
            const ImFontAtlasCustomRect* rect = fonts.atlas.GetCustomRectByIndex(b.rect_id);
            const std::size_t row_bytes = std::size_t(rect->Width) * 4;
            for (int y = 0; y < rect->Height; ++y)
                std::memcpy(pixels + (std::size_t(rect->Y + y) * std::size_t(atlas_width) + rect->X) * 4,
                            b.rgba.data() + std::size_t(y) * row_bytes, row_bytes);
        }
    for (const Fonts::Entry& entry : fonts.entries) {
        ImFont* font = entry.font;
        // The built size at or just below the font's (the smallest for smaller fonts), stretched to it.
        std::size_t s = 0;
        while (s + 1 < set.sizes.size() && set.sizes[s + 1] <= entry.size) ++s;
        const float stretch = entry.size / set.sizes[s];
        for (std::size_t e = 0; e < set.code_points.size(); ++e) {
            const EmojiBitmap& b = set.bitmaps[s][e];
            if (b.rect_id < 0) continue;
            const ImFontAtlasCustomRect* rect = fonts.atlas.GetCustomRectByIndex(b.rect_id);
            ImVec2 uv0, uv1;
            fonts.atlas.CalcCustomRectUV(rect, &uv0, &uv1);
            const float x0 = b.left * stretch;
            const float y0 = std::round(font->Ascent - b.top * stretch);
            font->AddGlyph(nullptr, ImWchar(set.code_points[e]), x0, y0, x0 + float(rect->Width) * stretch,
                           y0 + float(rect->Height) * stretch, uv0.x, uv0.y, uv1.x, uv1.y, std::round(b.advance * stretch));
            font->Glyphs.back().Colored = true;  // drawn in its own colours, not the text's
        }
        for (auto [first, last] : INVISIBLE_RANGES)
            for (char32_t c = first; c <= last; ++c)
                if (!font->FindGlyphNoFallback(ImWchar(c))) font->AddGlyph(nullptr, ImWchar(c), 0, 0, 0, 0, 0, 0, 0, 0, 0);
        font->BuildLookupTable();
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
    add_style(*fonts, FontStyle::Proportional, "DejaVuSans.ttf", PROPORTIONAL_SIZES, symbols_file);
    add_style(*fonts, FontStyle::Bold, "DejaVuSans-Bold.ttf", BOLD_SIZES, symbols_file);
    add_style(*fonts, FontStyle::Italic, "DejaVuSans-Oblique.ttf", ITALIC_SIZES, symbols_file);
    add_style(*fonts, FontStyle::Monospace, "DejaVuSansMono.ttf", MONOSPACE_SIZES, symbols_file);
    fonts->atlas.Flags |= ImFontAtlasFlags_NoMouseCursors;

    std::vector<float> emoji_sizes;
    for (const Fonts::Entry& e : fonts->entries)
        if (e.size < DISPLAY_SIZE) emoji_sizes.push_back(e.size);
    std::sort(emoji_sizes.begin(), emoji_sizes.end());
    emoji_sizes.erase(std::unique(emoji_sizes.begin(), emoji_sizes.end()), emoji_sizes.end());
    FreeTypeFace emoji_face(font_file("NotoColorEmoji.ttf"));
    const EmojiSet emoji = reserve_emoji(fonts->atlas, emoji_face, std::move(emoji_sizes));

    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    fonts->atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    fonts->atlas.TexPixelsUseColors = true;
    place_emoji(*fonts, emoji, pixels, width);
    cache = fonts;
    return fonts;
}

}  // namespace

// ---- the context ----

struct GuiContext::Impl {
    std::shared_ptr<Fonts> fonts;
    ImGuiContext* context = nullptr;
    bool frame_open = false;
    bool renderer_ready = false;
    std::shared_ptr<void> gl_keep_alive;
    // The window's input not yet handed to the GUI and the game (see gui_input.cpp).
    gui_input::InputQueue input;
    std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors{};
    ImGuiMouseCursor last_cursor = ImGuiMouseCursor_Arrow;
    // What the last frame drawn drew: an equal frame with an unchanged window is not drawn.
    std::uint64_t drawn_signature = 0;
    // The frame's draw lists joined into one, kept for its storage (see merge_draw_lists).
    ImDrawList merged{nullptr};
    ImDrawList* merged_list = &merged;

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
        // A single-line field would drop the line breaks and run the lines into each other.
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        const bool single_line = g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId &&
                                 !(g.InputTextState.Flags & ImGuiInputTextFlags_Multiline);
        if (single_line) held = join_lines(held);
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
                     ResMut<InputCapture> capture, Option<Res<FieldOpeningKeys>> openers,
                     Option<Res<GlobalShortcutKeys>> shortcuts) {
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

    std::vector<gui_input::InputEvent> pass;
    for (const CursorMoved& m : moved.read()) pass.emplace_back(m);
    for (const CursorLeft& l : left.read()) pass.emplace_back(l);
    for (const MouseButtonInput& m : buttons.read()) pass.emplace_back(m);
    for (const MouseWheel& w : wheel.read()) pass.emplace_back(w);
    for (const KeyboardInput& k : keys.read()) pass.emplace_back(k);
    for (const ReceivedCharacter& c : characters.read()) pass.emplace_back(c);
    gui_input::receive(gui.input, std::move(pass));
    gui_input::GameShare game = gui_input::feed_frame(*gui.context, gui.input, openers ? &openers.get() : nullptr,
                                                      shortcuts ? &shortcuts.get() : nullptr);
    for (const WindowFocused& f : focus.read())
        if (!f.focused) gui_input::lose_focus(io, gui.input);

    // The shape the previous frame asked for: starting a frame sets the request back to the arrow.
    apply_cursor_shape(gui, io);
    if (gui.renderer_ready) ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    gui.frame_open = true;
    capture->keyboard = io.WantCaptureKeyboard || io.WantTextInput || gui.input.field_opening > 0;
    capture->pointer = io.WantCaptureMouse;
    capture->game_keys = std::move(game.keys);
    capture->game_buttons = std::move(game.buttons);
}

// Vertices, indices and commands: everything a frame of the GUI draws, and where.
std::uint64_t draw_data_signature(const ImDrawData& data) {
    // FNV-1a taken eight bytes at a step: it runs every frame, over about 100 bytes a glyph.
    std::uint64_t h = 1469598103934665603ull;
    auto add = [&](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (std::uint64_t word; i + sizeof word <= size; i += sizeof word) {
            std::memcpy(&word, bytes + i, sizeof word);
            h = (h ^ word) * 1099511628211ull;
        }
        for (; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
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

// The frame's draw lists joined into `merged`, in order, for one upload of vertices and indices.
// The GL backend uploads each list into the same buffer; the software driver must finish every
// draw that reads a buffer before the buffer is written again, so a frame of twenty lists (each
// window and name plate has its own) waited twenty times for the rasteriser. A command keeps its
// indices, which count from its vertex offset.
ImDrawData merge_draw_lists(const ImDrawData& data, ImDrawList& merged, ImDrawList*& merged_list) {
    merged.CmdBuffer.resize(0);
    merged.IdxBuffer.resize(0);
    merged.VtxBuffer.resize(0);
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        const auto vertex_base = unsigned(merged.VtxBuffer.Size), index_base = unsigned(merged.IdxBuffer.Size);
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            ImDrawCmd moved = cmd;
            moved.VtxOffset += vertex_base;
            moved.IdxOffset += index_base;
            merged.CmdBuffer.push_back(moved);
        }
        const int vertices = merged.VtxBuffer.Size, indices = merged.IdxBuffer.Size;
        merged.VtxBuffer.resize(vertices + list.VtxBuffer.Size);
        if (list.VtxBuffer.Size > 0)
            std::memcpy(merged.VtxBuffer.Data + vertices, list.VtxBuffer.Data, std::size_t(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        merged.IdxBuffer.resize(indices + list.IdxBuffer.Size);
        if (list.IdxBuffer.Size > 0)
            std::memcpy(merged.IdxBuffer.Data + indices, list.IdxBuffer.Data, std::size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    }
    ImDrawData out = data;
    out.CmdLists = &merged_list;
    out.CmdListsCount = data.CmdListsCount > 0 ? 1 : 0;
    return out;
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
    WindowFrame* frame = world.resource<WindowFrame>();
    if (frame && frame->hold) return;
    // The renderer left the window's picture as shown: so does an equal GUI frame. A changed one
    // needs the picture under it drawn again first.
    const std::uint64_t signature = draw_data_signature(*ImGui::GetDrawData());
    if (frame && frame->unchanged) {
        if (signature == gui.drawn_signature) return;
        frame->redraw = true;
        render_frame(world);
    }
    gui.drawn_signature = signature;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_FRAMEBUFFER_SRGB);  // the interface's colours are already sRGB
    glViewport(0, 0, GLsizei(window->resolution.physical_width()), GLsizei(window->resolution.physical_height()));
    ImDrawData merged = merge_draw_lists(*ImGui::GetDrawData(), gui.merged, gui.merged_list);
    ImGui_ImplOpenGL3_RenderDrawData(&merged);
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
        const std::string shown = std::string(world.get<Text>(e)->text);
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
        const std::string shown = std::string(text);
        const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.c_str());
        return glm::vec2(extent.x, extent.y);
    }});
}

}  // namespace engine
