#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <imgui_internal.h>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"

using namespace engine;

namespace {

// Every symbol the interface's texts use, as ImGui will be given them.
const char* const SYMBOLS[] = {"▶", "⚙", "✕", "✓", "→", "•", "ᴥ", "…", "■", "—", "×", "🌸", "🚪"};

char32_t first_code_point(const std::string& utf8) {
    unsigned int c = 0;
    ImTextCharFromUtf8(&c, utf8.c_str(), nullptr);
    return char32_t(c);
}

}  // namespace

TEST(GuiFonts, EveryStyleAndSizeHasEverySymbol) {
    GuiContext gui;
    struct Style {
        FontStyle style;
        std::span<const float> sizes;
        const char* name;
    };
    const Style styles[] = {{FontStyle::Proportional, PROPORTIONAL_SIZES, "proportional"},
                            {FontStyle::Bold, BOLD_SIZES, "bold"},
                            {FontStyle::Italic, ITALIC_SIZES, "italic"},
                            {FontStyle::Monospace, MONOSPACE_SIZES, "monospace"}};
    for (const auto& s : styles)
        for (float size : s.sizes) {
            ImFont* font = gui.font(s.style, size);
            ASSERT_NE(font, nullptr);
            EXPECT_FLOAT_EQ(font->FontSize, size);
            for (const char* symbol : SYMBOLS) {
                SCOPED_TRACE(std::string(s.name) + " " + std::to_string(size) + " " + symbol);
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(first_code_point(std::string(symbol))));
                ASSERT_NE(glyph, nullptr);
                EXPECT_GT(glyph->AdvanceX, 0.0f);
                EXPECT_TRUE(glyph->Visible);
            }
        }
    // The sizes the texts ask for map to the nearest built size, and the default is body text.
    EXPECT_FLOAT_EQ(gui.font(FontStyle::Proportional, 15.0f)->FontSize, 14.0f);
    EXPECT_EQ(ImGui::GetIO().FontDefault, gui.font(FontStyle::Proportional, TEXT_BODY));
}

TEST(GuiFonts, EmojiAreColourGlyphsOfTheirFontsSize) {
    GuiContext gui;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const char* const emoji[] = {"🌸", "🚪", "😀", "👍", "🦊", "🧁", "🫶"};
    for (float size : {TEXT_SMALL, TEXT_BODY, TEXT_HEADING, 40.0f})
        for (FontStyle style : {FontStyle::Proportional, FontStyle::Bold}) {
            ImFont* font = gui.font(style, size);
            for (const char* e : emoji) {
                SCOPED_TRACE(std::to_string(font->FontSize) + " " + e);
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(first_code_point(e)));
                ASSERT_NE(glyph, nullptr);
                EXPECT_TRUE(glyph->Colored && glyph->Visible);
                // About a line high, within the line, and not wider than it is high by much.
                EXPECT_NEAR(glyph->Y1 - glyph->Y0, font->FontSize, font->FontSize * 0.2f);
                EXPECT_GE(glyph->Y0, -1.0f);
                EXPECT_LE(glyph->Y1, font->FontSize * 1.3f);
                EXPECT_NEAR(glyph->AdvanceX, font->FontSize, font->FontSize * 0.35f);
                // Its texels hold colours, not the white of a glyph tinted by the text's colour.
                int coloured = 0;
                const int x0 = int(glyph->U0 * float(width)), x1 = int(glyph->U1 * float(width));
                const int y0 = int(glyph->V0 * float(height)), y1 = int(glyph->V1 * float(height));
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) {
                        const unsigned char* p = pixels + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
                        if (p[3] > 128 && (std::abs(p[0] - p[1]) > 40 || std::abs(p[1] - p[2]) > 40)) ++coloured;
                    }
                EXPECT_GT(coloured, (x1 - x0) * (y1 - y0) / 8);
            }
        }
    // Joiners and variation selectors take no room (an emoji typed as 👍️ or ❤️ carries U+FE0F).
    for (char32_t c : {U'\u200D', U'\uFE0F'}) {
        const ImFontGlyph* glyph = gui.font(FontStyle::Proportional, TEXT_BODY)->FindGlyphNoFallback(ImWchar(c));
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(glyph->AdvanceX, 0.0f);
    }
}

TEST(GuiInput, EveryCharacterTypedOrPastedIsKeptAsItIs) {
    App app;
    app.add_plugins(TimePlugin{}, GuiPlugin{});
    static char field[128] = "";
    static bool focus = true;
    app.add_systems(Update, [](Res<GuiContext>) {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(300, 80));
        ImGui::Begin("form");
        if (focus) ImGui::SetKeyboardFocusHere();
        focus = false;
        ImGui::InputText("text", field, sizeof field);
        ImGui::End();
    });
    auto send = [&](auto event) { app.world().resource<Events<decltype(event)>>()->send(event); };
    app.update();
    app.update();
    // Typed: one character beyond U+FFFF, one within.
    for (char32_t c : {U'🌸', U'你', U'😀'}) {
        send(ReceivedCharacter{{}, c});
        app.update();
    }
    EXPECT_STREQ(field, "🌸你😀");
    // Pasted.
    ImGui::GetIO().GetClipboardTextFn = [](void*) -> const char* { return " 👍🦊"; };
    send(KeyboardInput{KeyCode::ControlLeft, ButtonState::Pressed, {}});
    send(KeyboardInput{KeyCode::KeyV, ButtonState::Pressed, {}});
    app.update();
    send(KeyboardInput{KeyCode::KeyV, ButtonState::Released, {}});
    send(KeyboardInput{KeyCode::ControlLeft, ButtonState::Released, {}});
    app.update();
    EXPECT_STREQ(field, "🌸你😀 👍🦊");
}

TEST(GuiInput, AFocusedTextFieldKeepsKeysFromTheGame) {
    App app;
    app.add_plugins(TimePlugin{}, GuiPlugin{});
    static char field[64] = "";
    app.add_systems(Update, [](Res<GuiContext>) {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(300, 80));
        ImGui::Begin("form");
        ImGui::InputText("name", field, sizeof field);
        ImGui::End();
    });
    auto send = [&](auto event) { app.world().resource<Events<decltype(event)>>()->send(event); };
    auto& keys = *app.world().resource<ButtonInput<KeyCode>>();

    app.update();  // lays the window out
    EXPECT_FALSE(app.world().resource<InputCapture>()->keyboard);
    send(KeyboardInput{KeyCode::KeyW, ButtonState::Pressed, {}});
    app.update();
    EXPECT_TRUE(keys.just_pressed(KeyCode::KeyW));
    send(KeyboardInput{KeyCode::KeyW, ButtonState::Released, {}});
    app.update();

    // A click into the field: pressed and released within one pass still counts as a click.
    send(CursorMoved{{}, glm::vec2(120, 45)});
    app.update();
    EXPECT_TRUE(app.world().resource<InputCapture>()->pointer);
    send(MouseButtonInput{MouseButton::Left, ButtonState::Pressed, {}});
    send(MouseButtonInput{MouseButton::Left, ButtonState::Released, {}});
    app.update();
    app.update();
    EXPECT_FALSE(app.world().resource<ButtonInput<MouseButton>>()->pressed(MouseButton::Left));

    send(KeyboardInput{KeyCode::KeyW, ButtonState::Pressed, {}});
    send(ReceivedCharacter{{}, U'w'});
    app.update();
    app.update();
    EXPECT_TRUE(app.world().resource<InputCapture>()->keyboard);
    EXPECT_FALSE(keys.pressed(KeyCode::KeyW));
    EXPECT_STREQ(field, "w");
}
