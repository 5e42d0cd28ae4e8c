#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text without leading and trailing Unicode white space (the White_Space property: tabs, line
// breaks, spaces of every width, U+0085, U+1680, U+2028, U+2029, U+3000...). Expects valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

// The text on one line: each line break (LF, CR, VT, FF, U+0085, U+2028, U+2029), or run of them,
// becomes one space. Any other byte stays as it is.
std::string join_lines(std::string_view text);

// The longest prefix of at most max_bytes bytes that ends on a character boundary, so that cutting
// there never splits a character. Expects valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The length in bytes of the control character that starts at text[at]: 1 for C0 (U+0000 to
// U+001F) and DEL (U+007F), 2 for C1 (U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F); 0
// for any other character, and for bytes that are not UTF-8.
std::size_t control_character_length(std::string_view text, std::size_t at);

}  // namespace engine
