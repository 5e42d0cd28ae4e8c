#include "engine/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace engine {

namespace {

// The character that starts at s[i] and its length in bytes, when the bytes there are strict UTF-8.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_strict(std::string_view s, std::size_t i) {
    unsigned char c = s[i];
    if (c < 0x80) return std::pair<std::uint32_t, std::size_t>{c, 1};
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto character = decode_strict(s, i);
        if (!character) return false;
        i += character->second;
    }
    return true;
}

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point that starts at s[i] and its length in bytes.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    return {cp, len};
}

}  // namespace

std::string_view trim_whitespace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = decode_at(s, begin);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(s[start])) --start;
        if (!is_white_space(decode_at(s, start).first)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string join_lines(std::string_view s) {
    // The length in bytes of the line break or tab at the start of `rest`, 0 when none starts there.
    auto line_break = [](std::string_view rest) -> std::size_t {
        if (rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\v' || rest[0] == '\f' || rest[0] == '\t') return 1;
        if (rest.starts_with("\xC2\x85")) return 2;
        if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
        return 0;
    };
    std::string out;
    out.reserve(s.size());
    bool in_break = false;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t len = line_break(s.substr(i))) {
            if (!in_break) out += ' ';
            in_break = true;
            i += len;
        } else {
            in_break = false;
            out += s[i++];
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(s[end])) --end;
    return s.substr(0, end);
}

std::size_t control_character_length(std::string_view s, std::size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && at + 1 < s.size() && is_continuation(s[at + 1]) && static_cast<unsigned char>(s[at + 1]) <= 0x9F)
        return 2;
    return 0;
}

bool is_hidden_control(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // General category Cf as of Unicode 15.1, less the two joiners.
    static constexpr std::pair<char32_t, char32_t> format_characters[] = {
        {0x00AD, 0x00AD},    // soft hyphen
        {0x0600, 0x0605},    // Arabic number signs (prepended concatenation marks)
        {0x061C, 0x061C},    // Arabic letter mark
        {0x06DD, 0x06DD},    // Arabic end of ayah
        {0x070F, 0x070F},    // Syriac abbreviation mark
        {0x0890, 0x0891},    // Arabic pound and piastre marks above
        {0x08E2, 0x08E2},    // Arabic disputed end of ayah
        {0x180E, 0x180E},    // Mongolian vowel separator
        {0x200B, 0x200B},    // zero-width space
        {0x200E, 0x200F},    // left-to-right and right-to-left marks
        {0x202A, 0x202E},    // bidirectional embeddings, pop and overrides
        {0x2060, 0x2064},    // word joiner, invisible operators
        {0x2066, 0x206F},    // bidirectional isolates, deprecated shaping controls
        {0xFEFF, 0xFEFF},    // zero-width no-break space, the byte-order mark
        {0xFFF9, 0xFFFB},    // interlinear annotation
        {0x110BD, 0x110BD},  // Kaithi number sign
        {0x110CD, 0x110CD},  // Kaithi number sign above
        {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
        {0x1BCA0, 0x1BCA3},  // shorthand format controls
        {0x1D173, 0x1D17A},  // musical beam, tie, slur and phrase controls
        {0xE0001, 0xE0001},  // language tag
        {0xE0020, 0xE007F},  // tag characters
    };
    for (auto [first, last] : format_characters)
        if (c >= first && c <= last) return true;
    return c == 0x2028 || c == 0x2029;
}

std::optional<HiddenControl> hidden_control_at(std::string_view s, std::size_t at) {
    const auto character = decode_strict(s, at);
    if (!character || !is_hidden_control(character->first)) return std::nullopt;
    return HiddenControl{character->first, character->second};
}

std::string drop_hidden_controls(std::string_view s, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(s.size(), max_bytes));
    for (std::size_t i = 0; i < s.size();) {
        const auto [cp, len] = decode_at(s, i);
        if (!is_hidden_control(cp)) {
            if (out.size() + len > max_bytes) break;
            out.append(s, i, len);
        }
        i += len;
    }
    return out;
}

bool is_blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto [cp, len] = decode_at(s, i);
        const bool drawn_blank = cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 || cp == 0x2800;
        const bool joiner = cp == 0x200C || cp == 0x200D;
        // The variation selectors and the grapheme joiner are nonspacing marks.
        if (!is_white_space(cp) && !drawn_blank && !joiner && !is_nonspacing_mark(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace engine
