#include "engine/utf8.hpp"

#include <cstdint>
#include <utility>

namespace engine {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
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
    // The length in bytes of the line break at the start of `rest`, 0 when none starts there.
    auto line_break = [](std::string_view rest) -> std::size_t {
        if (rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\v' || rest[0] == '\f') return 1;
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

}  // namespace engine
