/*
 * Converts peer ids between raw bytes and hyphenated UUID text. Parsing takes hex digits of either
 * case, while to_string writes lower case, so text may come back changed in case.
 */
#include "engine/net/peer_socket.hpp"

namespace engine::net {

namespace {

constexpr std::size_t UUID_TEXT_LENGTH = 36;

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<PeerId> PeerId::parse(std::string_view text) {
    if (text.size() != UUID_TEXT_LENGTH) return std::nullopt;
    PeerId id;
    // Counts hex digits only, not hyphens: 36 characters less 4 hyphens leave 32 digits, so the
    // byte index ends at 15.
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) return std::nullopt;
        auto& byte = id.bytes[nibble / 2];
        // The first digit overwrites the byte, the second fills its low half: "a7" gives 0xA0,
        // then 0xA7.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return id;
}

std::string PeerId::to_string() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(UUID_TEXT_LENGTH);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(DIGITS[bytes[i] >> 4]);
        text.push_back(DIGITS[bytes[i] & 0xF]);
    }
    return text;
}

}  // namespace engine::net
