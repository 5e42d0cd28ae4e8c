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
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(first_code_point(gui_text(symbol))));
                ASSERT_NE(glyph, nullptr);
                EXPECT_GT(glyph->AdvanceX, 0.0f);
                EXPECT_TRUE(glyph->Visible);
            }
        }
    // The sizes the texts ask for map to the nearest built size, and the default is body text.
    EXPECT_FLOAT_EQ(gui.font(FontStyle::Proportional, 15.0f)->FontSize, 14.0f);
    EXPECT_EQ(ImGui::GetIO().FontDefault, gui.font(FontStyle::Proportional, TEXT_BODY));
}

TEST(GuiText, PictographsTravelThroughPrivateCodePointsAndBack) {
    struct Case {
        const char* text;
        const char* gui;
    };
    const Case cases[] = {
        {"🌸 3 / 100", "\xEE\x80\x80 3 / 100"},
        {"🚪  Leave Room", "\xEE\x80\x81  Leave Room"},
        {"(•ᴥ•) é ✕", "(•ᴥ•) é ✕"},      // within 16 bits: unchanged
        {"🦊", "\xEF\xBF\xBD"},            // beyond 16 bits and not in the atlas: U+FFFD
        {"a\xFF" "b", "a\xFF" "b"},        // not UTF-8: passed through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gui_text(c.text), c.gui);
    }
    EXPECT_EQ(plain_text(gui_text("🌸 and 🚪")), "🌸 and 🚪");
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
