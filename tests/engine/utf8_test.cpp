#include <gtest/gtest.h>

#include <fmt/format.h>
#include <glib.h>

#include "engine/utf8.hpp"

using namespace engine;

// Each range of hidden controls, at both ends, against its visible or kept neighbours: a range one
// off would let a bidirectional override through or eat a letter.
TEST(HiddenControl, EachRangeEndsWhereItShould) {
    const char32_t hidden[] = {
        0x00,    0x1F,    0x7F,    0x80,    0x9F,    0xAD,    0x600,   0x605,   0x61C,   0x6DD,
        0x70F,   0x890,   0x891,   0x8E2,   0x180E,  0x200B,  0x200E,  0x200F,  0x2028,  0x2029,
        0x202A,  0x202E,  0x2060,  0x2064,  0x2066,  0x2069,  0x206A,  0x206F,  0xFEFF,  0xFFF9,
        0xFFFB,  0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0001,
        0xE0020, 0xE007F,
    };
    const char32_t kept[] = {
        0x20,    0x7E,    0xA0,    0xAC,    0xAE,    0x5FF,   0x606,   0x61B,   0x61D,   0x180D,
        0x180F,  0x200A,  0x200C,  0x200D,  0x2010,  0x2027,  0x202F,  0x205F,  0x2065,  0x2070,
        0xFE0F,  0xFEFE,  0xFF00,  0xFFF8,  0xFFFC,  0xFFFD,  0x13440, 0x1D17B, 0x1F3F4, 0xE0000,
        0xE0002, 0xE001F, 0xE0080, 0xE0100,
    };
    for (char32_t c : hidden) EXPECT_TRUE(is_hidden_control(c)) << fmt::format("U+{:04X}", std::uint32_t(c));
    for (char32_t c : kept) EXPECT_FALSE(is_hidden_control(c)) << fmt::format("U+{:04X}", std::uint32_t(c));
}

// Every code point, against GLib's character data: a range off by one would let a mark pass for a
// blank name's letter, or a letter, a spacing or an enclosing mark for a mark that draws nothing.
TEST(NonspacingMark, EveryCodePointAsGLibClassifiesIt) {
    int wrong = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool mark = g_unichar_type(gunichar(c)) == G_UNICODE_NON_SPACING_MARK;
        if (is_nonspacing_mark(c) != mark && ++wrong <= 10) ADD_FAILURE() << fmt::format("U+{:04X}", std::uint32_t(c));
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Blank, TextThatShowsNothing) {
    struct Case {
        const char* what;
        std::string text;
        bool blank;
    };
    const Case cases[] = {
        {"nothing", "", true},
        {"spaces, tabs and line breaks", " \t\r\n", true},
        {"no-break, ideographic and line separator spaces", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true},
        {"Hangul fillers", "\xE1\x85\x9F\xE1\x85\xA0\xE3\x85\xA4\xEF\xBE\xA0", true},
        {"the blank braille pattern", "\xE2\xA0\x80", true},
        {"joiners and a variation selector", "\xE2\x80\x8D\xE2\x80\x8C\xEF\xB8\x8F", true},
        {"a supplementary variation selector", "\xF3\xA0\x84\x80", true},
        {"the grapheme joiner", "\xCD\x8F", true},
        {"accents with nothing to sit on", "\xCC\x81 \xCC\x88", true},
        {"a nonspacing vowel sign", "\xE0\xA5\x81", true},
        {"an enclosing circle, which draws itself", "\xE2\x83\x9D", false},
        {"an enclosing keycap among accents", "\xCC\x81\xE2\x83\xA3\xCC\x88", false},
        {"a spacing vowel sign, which takes room", "\xE0\xA4\xBE", false},
        {"a spacing mark among blanks", " \xE0\xA4\x83\xE3\x85\xA4", false},
        {"a letter", "a", false},
        {"a letter with its accent", "e\xCC\x81", false},
        {"braille with a dot", "\xE2\xA0\x81", false},
        {"a Hangul syllable", "\xEA\xB0\x80", false},
        {"the halfwidth Hangul letter after the filler", "\xEF\xBE\xA1", false},
        {"an emoji", "\xF0\x9F\x8C\xB8", false},
        {"a zero-width space, which is no blank but hidden", "\xE2\x80\x8B", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_blank(c.text), c.blank);
    }
}
