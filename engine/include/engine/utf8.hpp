#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text without leading and trailing Unicode white space (the White_Space property: tabs, line
// breaks, spaces of every width, U+0085, U+1680, U+2028, U+2029, U+3000...). Expects valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

// The text on one line: each line break (LF, CR, VT, FF, U+0085, U+2028, U+2029) or tab, or run of
// them, becomes one space, so that the words on either side stay apart. Any other byte stays as it is.
std::string join_lines(std::string_view text);

// The longest prefix of at most max_bytes bytes that ends on a character boundary, so that cutting
// there never splits a character. Expects valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The length in bytes of the control character that starts at text[at]: 1 for C0 (U+0000 to
// U+001F) and DEL (U+007F), 2 for C1 (U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F); 0
// for any other character, and for bytes that are not UTF-8.
std::size_t control_character_length(std::string_view text, std::size_t at);

// Whether a character has no business in text that people send each other to read (a name, a
// chat line) or in a log line: none shows as itself, and each can break the line, reverse or hide
// what follows, or make text look blank or like other text. These are
// - the controls: C0 (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F);
// - the format characters (general category Cf: bidirectional marks, embeddings, overrides and
//   isolates, U+200B, U+2060 to U+2064, U+FEFF, the soft hyphen, the tag characters...), but for
//   the zero-width joiner U+200D, which emoji sequences need, and non-joiner U+200C, which Persian
//   and the Indic scripts need. The whole category goes, so the set can be checked against
//   Unicode's tables: its few visible members (the Arabic number signs and their kin) stretch over
//   the digits that follow, which at the end of a name are someone else's text. The tag
//   characters go with the rest: alone they hide text, and the only emoji that use them, the
//   subdivision flags, are 28 bytes (longer than a name) and show as a row of missing-glyph marks
//   where text is drawn without shaping, as ours is; without them such a flag is a black flag;
// - the line and paragraph separators U+2028 and U+2029.
bool is_hidden_control(char32_t code_point);

// The hidden control (`is_hidden_control`) that starts at text[at] and its length in bytes;
// nothing for any other character, and for bytes that are not UTF-8.
struct HiddenControl {
    char32_t code_point;
    std::size_t length;
};
std::optional<HiddenControl> hidden_control_at(std::string_view text, std::size_t at);

// The text without its hidden controls and cut to its longest prefix of at most max_bytes that
// ends on a character boundary. The cut comes after the dropping, so hidden controls never take
// the place of what is kept; the text is read no further than that needs. Expects valid UTF-8.
std::string drop_hidden_controls(std::string_view text, std::size_t max_bytes);

// Whether the character is a nonspacing mark (general category Mn): an accent or vowel sign drawn
// on the character before it, taking no room of its own. The spacing marks (Mc) and the enclosing
// marks (Me) are not among them.
bool is_nonspacing_mark(char32_t code_point);

// Whether the text shows nothing: it holds only
// - white space (as `trim_whitespace` trims);
// - the letters that are drawn as blanks: the Hangul fillers (U+115F, U+1160, U+3164, U+FFA0) and the
//   blank braille pattern U+2800;
// - the joiners U+200C and U+200D and the variation selectors (U+FE00 to U+FE0F, U+E0100 to
//   U+E01EF), which only steer how their neighbours look;
// - nonspacing marks, which with nothing else to sit on draw nothing (U+034F, the grapheme joiner,
//   never shows at all). A spacing mark (a vowel sign such as U+093E) takes room and an enclosing
//   one (a circle such as U+20DD) draws its shape even alone, so either is something to read.
// Expects valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace engine
