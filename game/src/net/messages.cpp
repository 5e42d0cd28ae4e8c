/*
 * Turns client and server messages into byte packets and back. A packet is a 32-bit tag, the index
 * of the alternative in its variant, followed by that message's fields with no padding and the low
 * byte first. Encoding visits the variant, reserves the exact size given by body_bytes and lets
 * write_body append the fields through a Writer. Decoding reads the tag, walks the variant's
 * alternatives to the matching one and lets read_body fill it through a Reader, giving nothing as
 * soon as a read fails. For each message body_bytes, write_body and read_body describe the same
 * layout, so they have to change together, and reordering a variant's alternatives changes the
 * tags.
 */
#include "net/messages.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

namespace net {
namespace {

// Matches the u32 that encode_message writes ahead of each body.
constexpr std::size_t TAG_BYTES = 4;
constexpr std::size_t COUNT_BYTES = 8;  // a string's byte count or a list's element count

// A decoder reserves at most this much memory for a list before its elements have been read,
// whatever count the packet claims.
constexpr std::size_t MAX_LIST_RESERVATION_BYTES = 1024 * 1024;

// Wire sizes of the fixed-size list elements, and the smallest possible hunt results row
// (an empty name and the count).
constexpr std::size_t SNAPSHOT_ENTRY_BYTES = 24;
constexpr std::size_t FLOWER_ID_BYTES = 4;
// Three 4-byte floats; it has to match what the HuntStarted overloads write and read.
constexpr std::size_t HUNT_POINT_BYTES = 12;
// 8 bytes of name length plus 4 of count make 12. It must stay a true minimum: set higher, the
// count test in Reader::list would refuse valid packets that hold short names.
constexpr std::size_t MIN_HUNT_RESULT_ROW_BYTES = COUNT_BYTES + 4;

// Enumerated values are tested against the number of values they have.
constexpr std::uint32_t MINIGAME_KIND_COUNT = 2;
// With 3 the decoder takes raw values 0, 1 and 2. A new enumerator needs its count raised here, or
// packets that carry it are rejected on decoding.
constexpr std::uint32_t CANCEL_REASON_COUNT = 3;
constexpr std::uint32_t SEEK_PHASE_COUNT = 2;

// Checks the bytes one character at a time: the lead byte fixes the sequence's length and the
// range allowed for the second byte, and later bytes must lie in 0x80 to 0xBF. Empty input is
// valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The well-formed sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
        std::size_t length = 0;
        // The usual range of a continuation byte. Four lead bytes narrow it below, because with
        // them part of this range would encode a forbidden code point.
        std::uint8_t second_min = 0x80;
        std::uint8_t second_max = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only spell code points below 0x80, which
        // have a one-byte form.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 A0 80 is U+0800, the first code point that needs three bytes; a smaller second
            // byte would be an overlong form.
            if (lead == 0xE0) second_min = 0xA0;
            // ED 9F BF is U+D7FF; the next second byte, A0, would begin the surrogates at U+D800.
            if (lead == 0xED) second_max = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 90 80 80 is U+10000, the first code point that needs four bytes.
            if (lead == 0xF0) second_min = 0x90;
            // F4 8F BF BF is U+10FFFF, the last code point there is.
            if (lead == 0xF4) second_max = 0x8F;
        } else {
            // Reached by a stray continuation byte or 0xC0 and 0xC1 (0x80 to 0xC1), and by 0xF5 to
            // 0xFF, which begin no valid sequence.
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps the indexing
        // below within bounds. Since i < n, the subtraction cannot wrap.
        if (n - i < length) return false;
        if (bytes[i + 1] < second_min || bytes[i + 1] > second_max) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Encoding

std::size_t string_bytes(const std::string& s) { return COUNT_BYTES + s.size(); }
// A presence byte, then kind and color when there is a hat. Must agree with encode_hat.
std::size_t hat_bytes(const std::optional<WireHat>& hat) { return hat ? 3 : 1; }

// Appends to a buffer whose exact final size has already been reserved.
class Writer {
public:
    // Keeps a reference to the caller's buffer, which has to outlive the Writer.
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }

    void u32(std::uint32_t v) {
        // Shifting rather than copying memory gives the same bytes on any machine: 0x01020304 goes
        // out as 04 03 02 01.
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // The float's bits as they are, NaN payloads included.
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }

    void boolean(bool v) { u8(v ? 1 : 0); }

    // Takes four bytes on the wire whatever the enum's underlying type; the size functions count
    // on that.
    template <class Enum>
    void enumerated(Enum v) {
        u32(static_cast<std::uint32_t>(v));
    }

    // The count is in bytes, not characters, and no terminator is written. The text is not checked
    // here, but Reader::string refuses anything that is not UTF-8, so callers must supply UTF-8
    // for the packet to decode.
    void string(const std::string& s) {
        u64(s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }

    // An absent string is the single byte 0, distinct from a present empty one, which is the byte
    // 1 and an eight-byte zero count.
    void optional_string(const std::optional<std::string>& s) {
        boolean(s.has_value());
        if (s) string(*s);
    }

    void hat(const std::optional<WireHat>& hat) { encode_hat(out_, hat); }

private:
    std::vector<std::uint8_t>& out_;
};

// Each variant's body (everything after the tag): its size, then how it is written.

namespace cm = client_message;
namespace sm = server_message;

// The lone 1 is the avatar byte. With the name "Ann" and no hat the body is 8 + 3 + 1 + 1 = 13
// bytes.
std::size_t body_bytes(const cm::Hello& m) {
    return string_bytes(m.name) + 1 + hat_bytes(m.hat);
}
void write_body(Writer& w, const cm::Hello& m) {
    w.string(m.name);
    w.u8(m.avatar);
    w.hat(m.hat);
}

std::size_t body_bytes(const cm::Chat& m) { return string_bytes(m.text); }
void write_body(Writer& w, const cm::Chat& m) { w.string(m.text); }

std::size_t body_bytes(const cm::Position&) { return 16; }
void write_body(Writer& w, const cm::Position& m) {
    w.f32(m.x);
    w.f32(m.y);
    w.f32(m.z);
    w.f32(m.yaw);
}

std::size_t body_bytes(const cm::PickFlower&) { return 4; }
void write_body(Writer& w, const cm::PickFlower& m) { w.u32(m.flower_id); }

std::size_t body_bytes(const cm::ProposeGame&) { return 4; }
void write_body(Writer& w, const cm::ProposeGame& m) { w.enumerated(m.game); }

std::size_t body_bytes(const cm::Vote&) { return 1; }
void write_body(Writer& w, const cm::Vote& m) { w.boolean(m.yes); }

std::size_t body_bytes(const cm::PickHuntFlower&) { return 8; }
void write_body(Writer& w, const cm::PickHuntFlower& m) { w.u64(m.hunt_flower); }

std::size_t body_bytes(const cm::HatChange& m) { return hat_bytes(m.hat); }
void write_body(Writer& w, const cm::HatChange& m) { w.hat(m.hat); }

// The id goes out raw with no count before it. The decoder reads as many bytes as the field of a
// newly made message holds, so both ends rely on its length being fixed.
std::size_t body_bytes(const sm::HostAnnounce& m) { return m.host_peer_id.size(); }
void write_body(Writer& w, const sm::HostAnnounce& m) {
    for (std::uint8_t b : m.host_peer_id) w.u8(b);
}

std::size_t body_bytes(const sm::YouAre&) { return 8; }
void write_body(Writer& w, const sm::YouAre& m) { w.u64(m.player_id); }

std::size_t body_bytes(const sm::PlayerJoined& m) {
    return 8 + string_bytes(m.name) + 1 + hat_bytes(m.hat);
}
void write_body(Writer& w, const sm::PlayerJoined& m) {
    w.u64(m.player_id);
    w.string(m.name);
    w.u8(m.avatar);
    w.hat(m.hat);
}

std::size_t body_bytes(const sm::PlayerLeft&) { return 8; }
void write_body(Writer& w, const sm::PlayerLeft& m) { w.u64(m.player_id); }

std::size_t body_bytes(const sm::Chat& m) {
    return 8 + string_bytes(m.sender_name) + string_bytes(m.text);
}
void write_body(Writer& w, const sm::Chat& m) {
    w.u64(m.sender_id);
    w.string(m.sender_name);
    w.string(m.text);
}

// Each entry is an 8-byte id and four 4-byte floats, 24 in all, so two players take 8 + 48 = 56
// bytes.
std::size_t body_bytes(const sm::Snapshot& m) {
    return COUNT_BYTES + SNAPSHOT_ENTRY_BYTES * m.players.size();
}
void write_body(Writer& w, const sm::Snapshot& m) {
    w.u64(m.players.size());
    for (const auto& e : m.players) {
        w.u64(e.player_id);
        w.f32(e.x);
        w.f32(e.y);
        w.f32(e.z);
        w.f32(e.yaw);
    }
}

std::size_t body_bytes(const sm::FlowerState& m) {
    return COUNT_BYTES + FLOWER_ID_BYTES * m.picked_ids.size();
}
void write_body(Writer& w, const sm::FlowerState& m) {
    w.u64(m.picked_ids.size());
    for (std::uint32_t id : m.picked_ids) w.u32(id);
}

std::size_t body_bytes(const sm::FlowerPicked&) { return 4; }
void write_body(Writer& w, const sm::FlowerPicked& m) { w.u32(m.flower_id); }

std::size_t body_bytes(const sm::FlowerRespawned&) { return 4; }
void write_body(Writer& w, const sm::FlowerRespawned& m) { w.u32(m.flower_id); }

std::size_t body_bytes(const sm::GameProposed& m) { return string_bytes(m.proposer_name) + 4 + 1; }
void write_body(Writer& w, const sm::GameProposed& m) {
    w.string(m.proposer_name);
    w.enumerated(m.game);
    w.u8(m.seconds);
}

std::size_t body_bytes(const sm::GameCancelled&) { return 4; }
void write_body(Writer& w, const sm::GameCancelled& m) { w.enumerated(m.reason); }

std::size_t body_bytes(const sm::GameStarting&) { return 4; }
void write_body(Writer& w, const sm::GameStarting& m) { w.enumerated(m.game); }

std::size_t body_bytes(const sm::RoomFlowerProgress&) { return 16; }
void write_body(Writer& w, const sm::RoomFlowerProgress& m) {
    w.u64(m.picked);
    w.u64(m.goal);
}

// The tag says it all: the whole packet is 4 bytes.
std::size_t body_bytes(const sm::GoalReached&) { return 0; }
void write_body(Writer&, const sm::GoalReached&) {}

std::size_t body_bytes(const sm::HuntStarted& m) {
    return COUNT_BYTES + HUNT_POINT_BYTES * m.positions.size();
}
void write_body(Writer& w, const sm::HuntStarted& m) {
    w.u64(m.positions.size());
    for (const auto& p : m.positions) {
        w.f32(p.x);
        w.f32(p.y);
        w.f32(p.z);
    }
}

std::size_t body_bytes(const sm::HuntFlowerPicked&) { return 16; }
void write_body(Writer& w, const sm::HuntFlowerPicked& m) {
    w.u64(m.hunt_flower);
    w.u64(m.picker_id);
}

// Rows differ in length with their names, so they are summed one by one. Rows named "Ann" and ""
// give 8 + (8 + 3 + 4) + (8 + 0 + 4) = 35.
std::size_t body_bytes(const sm::HuntResults& m) {
    std::size_t size = COUNT_BYTES;
    for (const auto& row : m.results) size += string_bytes(row.name) + 4;
    return size;
}
void write_body(Writer& w, const sm::HuntResults& m) {
    w.u64(m.results.size());
    for (const auto& row : m.results) {
        w.string(row.name);
        w.u32(row.count);
    }
}

std::size_t body_bytes(const sm::HideSeekStarted&) { return 16; }
void write_body(Writer& w, const sm::HideSeekStarted& m) {
    w.u64(m.hider_id);
    w.enumerated(m.phase);
    w.u32(m.seconds);
}

std::size_t body_bytes(const sm::HideSeekPhase&) { return 8; }
void write_body(Writer& w, const sm::HideSeekPhase& m) {
    w.enumerated(m.phase);
    w.u32(m.seconds);
}

// The leading 1 is the presence byte that optional_string writes whether or not there is a finder.
std::size_t body_bytes(const sm::HideSeekEnded& m) {
    return 1 + (m.finder_name ? string_bytes(*m.finder_name) : 0) + string_bytes(m.hider_name);
}
void write_body(Writer& w, const sm::HideSeekEnded& m) {
    w.optional_string(m.finder_name);
    w.string(m.hider_name);
}

std::size_t body_bytes(const sm::FishScatter&) { return 1; }
void write_body(Writer& w, const sm::FishScatter& m) { w.u8(m.pond); }

std::size_t body_bytes(const sm::HatChanged& m) { return 8 + hat_bytes(m.hat); }
void write_body(Writer& w, const sm::HatChanged& m) {
    w.u64(m.player_id);
    w.hat(m.hat);
}

// The generic lambda is instantiated for each alternative, and overload resolution picks its
// body_bytes and write_body. An alternative added to a variant without these overloads does not
// compile.
template <class Variant>
std::vector<std::uint8_t> encode_message(const Variant& message) {
    return std::visit(
        [&](const auto& body) {
            std::vector<std::uint8_t> out;
            // A wrong body_bytes would not corrupt the packet, as the vector still grows on
            // demand; it would only cost a reallocation or spare memory.
            out.reserve(TAG_BYTES + body_bytes(body));
            Writer w(out);
            w.u32(static_cast<std::uint32_t>(message.index()));
            write_body(w, body);
            return out;
        },
        message);
}

// ---------------------------------------------------------------------------------------------
// Decoding: every read first checks that its bytes are there; a failed read rejects the packet.

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Cannot wrap: pos_ moves forward only after a check that the bytes are there, so it never
    // passes the end.
    std::size_t remaining() const { return bytes_.size() - pos_; }

    bool u8(std::uint8_t& v) {
        if (remaining() < 1) return false;
        v = bytes_[pos_++];
        return true;
    }

    bool u32(std::uint32_t& v) {
        if (remaining() < 4) return false;
        // Cleared first because the bytes are merged in with OR, and the caller's variable may
        // hold anything.
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return true;
    }

    bool u64(std::uint64_t& v) {
        if (remaining() < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += 8;
        return true;
    }

    bool f32(float& v) {
        std::uint32_t bits = 0;
        if (!u32(bits)) return false;
        v = std::bit_cast<float>(bits);
        return true;
    }

    // A bool or a presence byte: only 0 and 1 are valid.
    bool boolean(bool& v) {
        std::uint8_t b = 0;
        if (!u8(b) || b > 1) return false;
        v = b == 1;
        return true;
    }

    // Count is given by the caller and Enum is deduced. The raw number is tested before the cast,
    // so v never receives a value outside 0 to Count - 1.
    template <std::uint32_t Count, class Enum>
    bool enumerated(Enum& v) {
        std::uint32_t raw = 0;
        if (!u32(raw) || raw >= Count) return false;
        v = static_cast<Enum>(raw);
        return true;
    }

    bool string(std::string& s) {
        std::uint64_t length = 0;
        // The comparison is made on the full 64-bit length, before the cast to size_t, so a huge
        // claimed length cannot be cut down to a small one that passes.
        if (!u64(length) || length > remaining()) return false;
        const auto text = bytes_.subspan(pos_, static_cast<std::size_t>(length));
        if (!is_valid_utf8(text)) return false;
        s.assign(text.begin(), text.end());
        pos_ += text.size();
        return true;
    }

    bool optional_string(std::optional<std::string>& s) {
        bool present = false;
        if (!boolean(present)) return false;
        if (!present) {
            s.reset();
            return true;
        }
        // The optional is filled before the text is read, so after a failure it holds an empty
        // string. That does no harm, because a failed read discards the whole message.
        return string(s.emplace());
    }

    bool hat(std::optional<WireHat>& hat) {
        bool present = false;
        if (!boolean(present)) return false;
        if (!present) {
            hat.reset();
            return true;
        }
        // Read into a local first, so the caller's hat is assigned only when both bytes were
        // there.
        WireHat h;
        if (!u8(h.kind) || !u8(h.color)) return false;
        hat = h;
        return true;
    }

    // A list whose elements need at least `min_element_bytes` each. A count the remaining bytes
    // cannot hold is rejected before anything is allocated (reading the elements would run out
    // of bytes anyway), and the reservation never exceeds MAX_LIST_RESERVATION_BYTES.
    template <class T, class ReadElement>
    bool list(std::vector<T>& out, std::size_t min_element_bytes, ReadElement read_element) {
        std::uint64_t count = 0;
        // Dividing avoids the overflow that count * min_element_bytes could have. With 100 bytes
        // left and 24 per element at most 4 fit, so a count of 5 is refused. min_element_bytes
        // must not be zero.
        if (!u64(count) || count > remaining() / min_element_bytes) return false;
        // Only the reservation is capped, not the list. For 4-byte ids the cap is 1048576 / 4 =
        // 262144 elements; a longer list still decodes, with push_back growing the vector.
        const std::uint64_t cap = MAX_LIST_RESERVATION_BYTES / sizeof(T);
        out.reserve(static_cast<std::size_t>(std::min(count, cap)));
        for (std::uint64_t i = 0; i < count; ++i) {
            T element{};
            if (!read_element(*this, element)) return false;
            out.push_back(std::move(element));
        }
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// In these overloads && reads the fields strictly left to right and stops at the first failure, so
// their order must be that of the matching write_body.
bool read_body(Reader& r, cm::Hello& m) {
    return r.string(m.name) && r.u8(m.avatar) && r.hat(m.hat);
}
bool read_body(Reader& r, cm::Chat& m) { return r.string(m.text); }
bool read_body(Reader& r, cm::Position& m) {
    return r.f32(m.x) && r.f32(m.y) && r.f32(m.z) && r.f32(m.yaw);
}
bool read_body(Reader& r, cm::PickFlower& m) { return r.u32(m.flower_id); }
bool read_body(Reader& r, cm::ProposeGame& m) {
    return r.enumerated<MINIGAME_KIND_COUNT>(m.game);
}
bool read_body(Reader& r, cm::Vote& m) { return r.boolean(m.yes); }
bool read_body(Reader& r, cm::PickHuntFlower& m) { return r.u64(m.hunt_flower); }
bool read_body(Reader& r, cm::HatChange& m) { return r.hat(m.hat); }

bool read_body(Reader& r, sm::HostAnnounce& m) {
    for (std::uint8_t& b : m.host_peer_id) {
        if (!r.u8(b)) return false;
    }
    return true;
}
bool read_body(Reader& r, sm::YouAre& m) { return r.u64(m.player_id); }
bool read_body(Reader& r, sm::PlayerJoined& m) {
    return r.u64(m.player_id) && r.string(m.name) && r.u8(m.avatar) && r.hat(m.hat);
}
bool read_body(Reader& r, sm::PlayerLeft& m) { return r.u64(m.player_id); }
bool read_body(Reader& r, sm::Chat& m) {
    return r.u64(m.sender_id) && r.string(m.sender_name) && r.string(m.text);
}
bool read_body(Reader& r, sm::Snapshot& m) {
    // The minimum given is also the exact entry size, so once list has accepted the count, no
    // entry can run out of bytes.
    return r.list(m.players, SNAPSHOT_ENTRY_BYTES, [](Reader& in, sm::SnapshotEntry& e) {
        return in.u64(e.player_id) && in.f32(e.x) && in.f32(e.y) && in.f32(e.z) && in.f32(e.yaw);
    });
}
bool read_body(Reader& r, sm::FlowerState& m) {
    return r.list(m.picked_ids, FLOWER_ID_BYTES,
                  [](Reader& in, std::uint32_t& id) { return in.u32(id); });
}
bool read_body(Reader& r, sm::FlowerPicked& m) { return r.u32(m.flower_id); }
bool read_body(Reader& r, sm::FlowerRespawned& m) { return r.u32(m.flower_id); }
bool read_body(Reader& r, sm::GameProposed& m) {
    return r.string(m.proposer_name) && r.enumerated<MINIGAME_KIND_COUNT>(m.game) &&
           r.u8(m.seconds);
}
bool read_body(Reader& r, sm::GameCancelled& m) {
    return r.enumerated<CANCEL_REASON_COUNT>(m.reason);
}
bool read_body(Reader& r, sm::GameStarting& m) { return r.enumerated<MINIGAME_KIND_COUNT>(m.game); }
bool read_body(Reader& r, sm::RoomFlowerProgress& m) { return r.u64(m.picked) && r.u64(m.goal); }
bool read_body(Reader&, sm::GoalReached&) { return true; }
bool read_body(Reader& r, sm::HuntStarted& m) {
    return r.list(m.positions, HUNT_POINT_BYTES, [](Reader& in, sm::HuntPoint& p) {
        return in.f32(p.x) && in.f32(p.y) && in.f32(p.z);
    });
}
bool read_body(Reader& r, sm::HuntFlowerPicked& m) {
    return r.u64(m.hunt_flower) && r.u64(m.picker_id);
}
bool read_body(Reader& r, sm::HuntResults& m) {
    // Here the size is only a lower bound: long names may use up the bytes of later rows, so a row
    // can still fail after the count was accepted.
    return r.list(m.results, MIN_HUNT_RESULT_ROW_BYTES, [](Reader& in, sm::HuntResultRow& row) {
        return in.string(row.name) && in.u32(row.count);
    });
}
bool read_body(Reader& r, sm::HideSeekStarted& m) {
    return r.u64(m.hider_id) && r.enumerated<SEEK_PHASE_COUNT>(m.phase) && r.u32(m.seconds);
}
bool read_body(Reader& r, sm::HideSeekPhase& m) {
    return r.enumerated<SEEK_PHASE_COUNT>(m.phase) && r.u32(m.seconds);
}
bool read_body(Reader& r, sm::HideSeekEnded& m) {
    return r.optional_string(m.finder_name) && r.string(m.hider_name);
}
bool read_body(Reader& r, sm::FishScatter& m) { return r.u8(m.pond); }
bool read_body(Reader& r, sm::HatChanged& m) { return r.u64(m.player_id) && r.hat(m.hat); }

// Decodes the body of the alternative whose index is `tag`; nothing for a tag past the last one.
template <class Variant, std::size_t I = 0>
std::optional<Variant> decode_body(Reader& r, std::uint32_t tag) {
    // Ends the recursion one past the last alternative and keeps variant_alternative_t from being
    // instantiated with an index out of range.
    if constexpr (I == std::variant_size_v<Variant>) {
        return std::nullopt;
    } else {
        // Turns the run-time tag into a compile-time index by trying each in turn: tag 2 passes I
        // = 0 and I = 1, then decodes at I = 2.
        if (tag != I) return decode_body<Variant, I + 1>(r, tag);
        // Each alternative has to be default-constructible, since read_body fills an existing
        // object.
        std::variant_alternative_t<I, Variant> body;
        if (!read_body(r, body)) return std::nullopt;
        // Built by index rather than by type, so the result's index() equals the tag that was
        // read.
        return Variant(std::in_place_index<I>, std::move(body));
    }
}

// A packet shorter than the 4-byte tag gives nothing.
template <class Variant>
std::optional<Variant> decode_message(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    std::uint32_t tag = 0;
    if (!r.u32(tag)) return std::nullopt;
    return decode_body<Variant>(r, tag);
}

}  // namespace

// The one place that lays out a hat; Writer::hat calls it too. No hat is the byte 00, and kind 2
// with color 5 is 01 02 05. It appends, leaving what is already in the buffer alone.
void encode_hat(std::vector<std::uint8_t>& out, const std::optional<WireHat>& hat) {
    if (!hat) {
        out.push_back(0);
        return;
    }
    out.push_back(1);
    out.push_back(hat->kind);
    out.push_back(hat->color);
}

std::vector<std::uint8_t> encode_client_message(const ClientMessage& message) {
    return encode_message(message);
}

std::vector<std::uint8_t> encode_server_message(const ServerMessage& message) {
    return encode_message(message);
}

// Client and server tags both count from 0, so the bytes do not tell which side sent them; the
// caller must pick the decoder for the direction the packet came from.
std::optional<ClientMessage> decode_client_message(std::span<const std::uint8_t> bytes) {
    return decode_message<ClientMessage>(bytes);
}

std::optional<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes) {
    return decode_message<ServerMessage>(bytes);
}

}  // namespace net
