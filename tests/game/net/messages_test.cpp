/*
 * Pins down the byte form of the network messages and how the decoders treat bad input. Expected
 * packets are written out by hand or built with a small byte builder, then compared with what the
 * encoder makes of the shared samples; the samples are also decoded back, and a table of malformed
 * and borderline packets fixes what is accepted. The examples in the message document are parsed
 * and held against the encoder in both directions. For the memory bound, the program's global
 * operator new is replaced and records into two shared atomics, which a test must reset and switch
 * on just before a decode and switch off right after it.
 */
#include "net/messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "message_samples.hpp"

// Records the largest single heap allocation while a decoder runs, to hold it to its memory bound.
namespace {
// Off by default, so that allocations by the test framework and by the building of packets do not
// count.
std::atomic<bool> g_tracking_allocations{false};
// Holds the largest single request in bytes, not a total. It is not cleared when tracking starts,
// so each measurement first sets it to 0.
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// This replaces the allocation function for the whole test program, standard containers included,
// which is how allocations inside the decoder are seen. It must not allocate through new itself,
// or it would call itself again.
void* operator new(std::size_t size) {
    if (g_tracking_allocations.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
        // A lock-free maximum: when the exchange fails, compare_exchange_weak loads the current
        // value into seen, and the loop tries again only while this request is still the larger
        // one.
        while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc may return null for a size of 0, which would look like exhausted memory here, while
    // operator new must return a non-null pointer even for an empty request. Hence the one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The replacement pair allocates with malloc and frees with free; gcc cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// Sized deallocation has to be replaced too, so that memory from the malloc above is released by
// free whichever form the compiler calls. The size is not needed for that.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace net {
namespace {

using Packet = std::vector<std::uint8_t>;

// Builds expected packets field by field, little-endian, independently of the encoder.
class Bytes {
public:
    // Each appender returns the builder itself, so that a packet reads as one chain in wire order.
    Bytes& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Bytes& u32(std::uint32_t v) {
        // The lowest byte goes first: 417 is 0x1A1 and becomes A1 01 00 00. Shifting the value,
        // rather than copying its memory, gives the same bytes on a machine of any byte order.
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The prefix is an eight-byte count of bytes, not of characters: "café by the pond?" has 17
    // characters but a count of 18, as é takes two bytes in UTF-8. No terminator follows.
    Bytes& str(std::string_view s) {
        u64(s.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // Appends the bytes as they stand, without a count, for fixed-size fields and for deliberately
    // broken input.
    Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    // The implicit conversion lets a chain stand wherever a Packet is expected, as in the tables
    // below. It copies the bytes, which matters where allocations are measured.
    operator Packet() const { return bytes_; }

private:
    Packet bytes_;
};

// Starts a packet: each message opens with its type as a four-byte number, even though the values
// in use would fit in one byte.
Bytes tag(std::uint32_t t) { return Bytes().u32(t); }

// Single-precision bit patterns of the sample coordinates.
constexpr std::uint32_t F_0 = 0x00000000, F_0_5 = 0x3F000000, F_0_75 = 0x3F400000,
                        F_1_25 = 0x3FA00000, F_1_5 = 0x3FC00000, F_2 = 0x40000000,
                        F_PI = 0x40490FDB, F_10 = 0x41200000, F_12 = 0x41400000,
                        F_30 = 0x41F00000, F_44_75 = 0x42330000, F_MINUS_1_5 = 0xBFC00000,
                        F_MINUS_2_25 = 0xC0100000, F_MINUS_3_5 = 0xC0600000,
                        F_MINUS_20 = 0xC1A00000, F_MINUS_44 = 0xC2300000,
                        F_MINUS_44_5 = 0xC2320000;

// The bytes are spelled out without the builder, so that a mistake in the builder cannot hide one
// in the encoder. Hello takes 19: four of tag, eight of count (3), "abc", the avatar 2, the
// presence byte 1, then hat kind 1 and colour 4.
TEST(Messages, WorkedExamplesEncodeByteForByte) {
    const Packet hello = encode_client_message(client_message::Hello{"abc", 2, WireHat{1, 4}});
    EXPECT_EQ(hello, (Packet{0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x61, 0x62, 0x63, 0x02, 0x01, 0x01, 0x04}));
    EXPECT_EQ(encode_server_message(server_message::GoalReached{}),
              (Packet{0x0D, 0x00, 0x00, 0x00}));
}

// The worked examples of a document: each block fenced as "```hex" opens with a line naming its
// message, then holds one line per field, its bytes as two-digit hex numbers first and a note after.
struct DocumentExamples {
    // Keyed by the label line exactly as written, so one differing space makes it another example.
    std::map<std::string, Packet> bytes;
    // Faults in the document are gathered here instead of ending the parse, so that one run
    // reports them all.
    std::vector<std::string> problems;
};

// The cast matters because isxdigit is undefined for negative values, which a plain char of a
// non-ASCII note can have. Exactly two digits are required, so "3" or "0x03" is not a byte.
bool is_hex_byte(const std::string& token) {
    return token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) &&
           std::isxdigit(static_cast<unsigned char>(token[1]));
}

DocumentExamples read_hex_examples(std::istream& in) {
    DocumentExamples examples;
    std::string line;
    while (std::getline(in, line)) {
        // Only the exact line opens a block. Prose and blocks in other languages are passed over.
        if (line != "```hex") continue;
        std::string label;
        // A fence in place of the label means the block is already over, so the search for the
        // next opening resumes from here.
        if (!std::getline(in, label) || label.empty() || label.starts_with("```")) {
            examples.problems.push_back("a hex block without its label line");
            continue;
        }
        Packet bytes;
        bool closed = false;
        // Reads until the closing fence or the end of the document; closed tells afterwards which
        // of the two ended the loop.
        while (std::getline(in, line)) {
            if (line == "```") {
                closed = true;
                break;
            }
            std::istringstream tokens(line);
            std::string token;
            std::size_t on_line = 0;
            // The first token that is not a two-digit hex number ends the bytes and starts the
            // note: "03 00 00 00 player" gives four bytes. A note must therefore not open with a
            // word such as "be", which would be read as 0xBE.
            while (tokens >> token && is_hex_byte(token)) {
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
                ++on_line;
            }
            // A blank line inside a block is reported here as well, since it holds no bytes.
            if (on_line == 0) examples.problems.push_back(label + ": a line without bytes: " + line);
        }
        if (!closed) examples.problems.push_back(label + ": the block is not closed");
        // emplace leaves an existing entry alone, so for a repeated label the first block's bytes
        // are the ones compared and the repeat becomes a problem.
        if (!examples.bytes.emplace(label, std::move(bytes)).second)
            examples.problems.push_back(label + ": shown twice");
    }
    return examples;
}

// The document that tells other implementations the byte form shows the encoder's own bytes, and
// every example it shows is checked here.
TEST(Messages, TheMessageDocumentShowsTheEncodersBytes) {
    // The keys must match the document's label lines character for character. The bytes come from
    // the encoder, whose own form is fixed by the hand-written packets in the other tests.
    const std::map<std::string, Packet> expected = {
        {R"(Hello { name: "Ann", avatar: 1, hat: kind 0, colour 2 })",
         encode_client_message(client_message::Hello{"Ann", 1, WireHat{0, 2}})},
        {R"(Hello { name: "Ann", avatar: 1, no hat })",
         encode_client_message(client_message::Hello{"Ann", 1, std::nullopt})},
        {R"(Chat { text: "hi!" })", encode_client_message(client_message::Chat{"hi!"})},
        {"Position { x: 1.5, y: 0.5, z: -2, yaw: 0.25 }",
         encode_client_message(client_message::Position{1.5f, 0.5f, -2.0f, 0.25f})},
        {"HostAnnounce { host_peer_id: 550e8400-e29b-41d4-a716-446655440000 }",
         encode_server_message(server_message::HostAnnounce{
             {0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4, 0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00}})},
        {"YouAre { player_id: 3 }", encode_server_message(server_message::YouAre{3})},
        {"Snapshot { players: [{0, 1.5, 0.5, -2, 0.25}, {3, 0, 0, 0, 0}] }",
         encode_server_message(
             server_message::Snapshot{{{0, 1.5f, 0.5f, -2.0f, 0.25f}, {3, 0.0f, 0.0f, 0.0f, 0.0f}}})},
        {R"(Chat { sender_id: 3, sender_name: "Ann", text: "hi!" })",
         encode_server_message(server_message::Chat{3, "Ann", "hi!"})},
    };
    std::ifstream document(PELLWICK_MESSAGES_DOCUMENT);
    // Stops here, because an unreadable document would otherwise look like one that lacks every
    // example.
    ASSERT_TRUE(document) << "cannot read " << PELLWICK_MESSAGES_DOCUMENT;
    const DocumentExamples shown = read_hex_examples(document);
    EXPECT_TRUE(shown.problems.empty()) << ::testing::PrintToString(shown.problems);
    for (const auto& [label, bytes] : expected) {
        SCOPED_TRACE(label);
        const auto it = shown.bytes.find(label);
        // An assertion rather than an expectation, since the next line dereferences the iterator.
        // The first missing example thus ends the test.
        ASSERT_NE(it, shown.bytes.end()) << "the document does not show this example";
        EXPECT_EQ(it->second, bytes);
    }
    // The reverse direction: an example in the document without an entry in the table would go
    // unverified, so it fails too.
    for (const auto& [label, bytes] : shown.bytes)
        EXPECT_TRUE(expected.contains(label)) << "the document shows an example nobody checks: " << label;
}

TEST(Messages, EveryClientSampleEncodesToItsWireForm) {
    const std::map<std::string, Packet> expected = {
        {"hello_with_hat", tag(0).str("abc").u8(2).raw({1, 1, 4})},
        {"hello_without_hat", tag(0).str("Pip the Brave").u8(0).u8(0)},
        {"hello_empty_name", tag(0).str("").u8(3).u8(0)},
        {"chat", tag(1).str("hello meadow \xF0\x9F\x8C\xB8")},
        {"chat_empty", tag(1).u64(0)},
        {"position", tag(2).u32(F_1_5).u32(F_MINUS_2_25).u32(F_30).u32(F_PI)},
        {"pick_flower", tag(3).u32(417)},
        {"propose_hide_and_seek", tag(4).u32(0)},
        {"propose_scavenger_hunt", tag(4).u32(1)},
        {"vote_yes", tag(5).u8(1)},
        {"vote_no", tag(5).u8(0)},
        {"pick_hunt_flower", tag(6).raw({8, 7, 6, 5, 4, 3, 2, 1})},
        {"hat_change_none", tag(7).u8(0)},
        {"hat_change_out_of_range", tag(7).raw({1, 9, 200})},
    };
    // Collects the index of the alternative each sample holds; several samples of one type count
    // once.
    std::set<std::size_t> variants;
    for (const auto& sample : samples::client_messages()) {
        SCOPED_TRACE(sample.name);
        // Checked before at(), which would throw for a missing name and hide which sample lacks
        // its bytes.
        ASSERT_TRUE(expected.contains(sample.name));
        EXPECT_EQ(encode_client_message(sample.message), expected.at(sample.name));
        variants.insert(sample.message.index());
    }
    // The 14 samples hold eight message types, so eight indices are expected. A type added to
    // ClientMessage without a sample makes the two numbers differ.
    EXPECT_EQ(variants.size(), std::variant_size_v<ClientMessage>);
}

// The table also fixes field widths that the values alone do not reveal: GameProposed ends in one
// byte for its 30, HideSeekStarted in four for its 20, and HostAnnounce carries its 16 id bytes
// without a count. Lists open with an eight-byte count, so snapshot_two is 4 + 8 + 2 * 24 = 60
// bytes long.
TEST(Messages, EveryServerSampleEncodesToItsWireForm) {
    const std::map<std::string, Packet> expected = {
        {"host_announce", tag(0).raw({0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4, 0xa7, 0x16,
                                      0x44, 0x66, 0x55, 0x44, 0x00, 0x00})},
        {"you_are", tag(1).u64(7)},
        {"player_joined_with_hat", tag(2).u64(3).str("Clover").u8(1).raw({1, 0, 2})},
        {"player_joined_without_hat", tag(2).u64(4).str("Moss").u8(255).u8(0)},
        {"player_left", tag(3).u64(3)},
        {"chat", tag(4).u64(3).str("Clover").str("caf\xC3\xA9 by the pond?")},
        {"snapshot_empty", tag(5).u64(0)},
        {"snapshot_two", tag(5)
                             .u64(2)
                             .u64(1).u32(F_0).u32(F_1_25).u32(F_MINUS_3_5).u32(F_0_5)
                             .u64(2).u32(F_MINUS_44).u32(F_0_75).u32(F_12).u32(F_MINUS_1_5)},
        {"flower_state_empty", tag(6).u64(0)},
        {"flower_state_three", tag(6).u64(3).u32(5).u32(17).u32(400)},
        {"flower_picked", tag(7).u32(17)},
        {"flower_respawned", tag(8).u32(17)},
        {"game_proposed", tag(9).str("Clover").u32(1).u8(30)},
        {"game_cancelled_declined", tag(10).u32(0)},
        {"game_cancelled_timed_out", tag(10).u32(1)},
        {"game_cancelled_not_enough", tag(10).u32(2)},
        {"game_starting", tag(11).u32(0)},
        {"room_flower_progress", tag(12).u64(42).u64(100)},
        {"goal_reached", tag(13)},
        {"hunt_started_empty", tag(14).u64(0)},
        {"hunt_started_two", tag(14)
                                 .u64(2)
                                 .u32(F_10).u32(F_0_5).u32(F_MINUS_20)
                                 .u32(F_MINUS_44_5).u32(F_2).u32(F_44_75)},
        {"hunt_flower_picked", tag(15).u64(4).u64(3)},
        {"hunt_results_empty", tag(16).u64(0)},
        {"hunt_results_two", tag(16).u64(2).str("Moss").u32(5).str("Player 9").u32(3)},
        {"hide_seek_started", tag(17).u64(3).u32(0).u32(20)},
        {"hide_seek_phase", tag(18).u32(1).u32(180)},
        {"hide_seek_ended_found", tag(19).u8(1).str("Moss").str("Clover")},
        // Without a finder the presence byte 0 is directly followed by the hider's name.
        {"hide_seek_ended_not_found", tag(19).u8(0).str("Clover")},
        {"fish_scatter", tag(20).u8(4)},
        {"hat_changed_with_hat", tag(21).u64(3).raw({1, 2, 3})},
        {"hat_changed_without_hat", tag(21).u64(4).u8(0)},
    };
    std::set<std::size_t> variants;
    for (const auto& sample : samples::server_messages()) {
        SCOPED_TRACE(sample.name);
        ASSERT_TRUE(expected.contains(sample.name));
        EXPECT_EQ(encode_server_message(sample.message), expected.at(sample.name));
        variants.insert(sample.message.index());
    }
    EXPECT_EQ(variants.size(), std::variant_size_v<ServerMessage>);
}

// Each sample decodes back to itself, with and without bytes after it, and its encoding was
// allocated once at its exact size.
TEST(Messages, EveryVariantRoundTrips) {
    const Packet trailing = {0xAB, 0x00, 0xFF, 0x01};
    for (const auto& sample : samples::client_messages()) {
        SCOPED_TRACE(sample.name);
        Packet bytes = encode_client_message(sample.message);
        // This has to come before the insert below, which grows the vector and changes its
        // capacity.
        EXPECT_EQ(bytes.capacity(), bytes.size());
        // A rejected packet fails here too, as an empty result never equals a message.
        EXPECT_EQ(decode_client_message(bytes), sample.message);
        bytes.insert(bytes.end(), trailing.begin(), trailing.end());
        EXPECT_EQ(decode_client_message(bytes), sample.message);
    }
    for (const auto& sample : samples::server_messages()) {
        SCOPED_TRACE(sample.name);
        Packet bytes = encode_server_message(sample.message);
        EXPECT_EQ(bytes.capacity(), bytes.size());
        EXPECT_EQ(decode_server_message(bytes), sample.message);
        bytes.insert(bytes.end(), trailing.begin(), trailing.end());
        EXPECT_EQ(decode_server_message(bytes), sample.message);
    }
}

TEST(Messages, FloatBitsSurviveTheRoundTrip) {
    // A NaN with a payload and negative zero must come back bit for bit, or a decoded packet
    // would not re-encode to the bytes it came from.
    const Packet bytes = tag(2).raw({0x01, 0x00, 0xA0, 0x7F}).u32(0x80000000).u32(0).u32(0);
    const auto decoded = decode_client_message(bytes);
    ASSERT_TRUE(decoded.has_value());
    // Compares bytes and not messages, because a NaN is unequal to itself and negative zero equals
    // zero. The first coordinate is 0x7FA00001, a signalling NaN: a conversion on the way that
    // quieted it would set one more bit and give 0x7FE00001.
    EXPECT_EQ(encode_client_message(*decoded), bytes);
}

enum class Decoder { Client, Server };

// One packet and the verdict on it. Only acceptance is compared, as the decoded values are covered
// by the round trips.
struct Case {
    const char* name;
    Decoder decoder;
    Packet bytes;
    bool accepted;
};

TEST(Messages, DecodersAcceptAndRejectExactlyTheListedPackets) {
    constexpr auto C = Decoder::Client;
    constexpr auto S = Decoder::Server;
    // Chosen to expose overflow in a bounds check: 12 + HUGE_COUNT wraps round to 11 in 64 bits,
    // which would seem to fit into a packet of 12 bytes.
    constexpr std::uint64_t HUGE_COUNT = 0xFFFFFFFFFFFFFFFFull;
    // Many rejected packets sit beside an accepted one that differs by a byte or a value, which
    // marks the exact limit. Tag 0x100 + 13 is 0D 01 00 00: read by its low byte alone it would
    // pass as GoalReached. Among the UTF-8 cases, C0 AF is a two-byte form of 0x2F, ED A0 80 would
    // be U+D800 and F4 90 80 80 U+110000. The sequence cut by its count has all three bytes in the
    // packet, but a count of 2 ends the string inside it.
    const Case cases[] = {
        // Too short for the tag.
        {"client, empty packet", C, {}, false},
        {"client, 1 byte", C, {0}, false},
        {"client, 2 bytes", C, {0, 0}, false},
        {"client, 3 bytes", C, {5, 0, 0}, false},
        {"server, empty packet", S, {}, false},
        {"server, 1 byte", S, {13}, false},
        {"server, 2 bytes", S, {13, 0}, false},
        {"server, 3 bytes", S, {13, 0, 0}, false},
        // Tags.
        {"client tag 8", C, tag(8).u64(0), false},
        {"client tag 2^32-1", C, tag(0xFFFFFFFF).u64(0), false},
        {"server tag 22", S, tag(22).u64(0).u8(0), false},
        {"server tag 2^8 (high bytes count)", S, tag(0x100 + 13), false},
        {"server tag 21 with a body", S, tag(21).u64(1).u8(0), true},
        {"server tag 21 without its hat field", S, tag(21).u64(1), false},
        // Bools and presence bytes.
        {"vote byte 2", C, tag(5).u8(2), false},
        {"vote byte 0", C, tag(5).u8(0), true},
        {"vote byte 1", C, tag(5).u8(1), true},
        {"vote without its byte", C, tag(5), false},
        {"hat presence 2", C, tag(7).raw({2, 0, 0}), false},
        {"hat kind 9, colour 200", C, tag(7).raw({1, 9, 200}), true},
        {"hat missing its colour", C, tag(7).raw({1, 9}), false},
        {"hello hat presence 2", C, tag(0).str("a").u8(0).raw({2, 0, 0}), false},
        {"player joined hat presence 2", S, tag(2).u64(1).str("a").u8(0).raw({2, 0, 0}), false},
        {"finder presence 2", S, tag(19).u8(2).str("a").str("b"), false},
        {"finder present but cut short", S, tag(19).u8(1).u64(5).raw({'a'}), false},
        // Enumerated values.
        {"propose game 2", C, tag(4).u32(2), false},
        {"propose game 1", C, tag(4).u32(1), true},
        {"game starting 2", S, tag(11).u32(2), false},
        {"game proposed game 2", S, tag(9).str("a").u32(2).u8(30), false},
        {"game cancelled reason 3", S, tag(10).u32(3), false},
        {"game cancelled reason 2", S, tag(10).u32(2), true},
        {"hide seek phase 2", S, tag(18).u32(2).u32(10), false},
        {"hide seek started phase 2", S, tag(17).u64(1).u32(2).u32(20), false},
        // Strings.
        {"chat count beyond the bytes", C, tag(1).u64(5).raw({'a', 'b', 'c', 'd'}), false},
        {"chat count 2^64-1", C, tag(1).u64(HUGE_COUNT).raw({'a'}), false},
        {"chat empty text, 12 bytes", C, tag(1).u64(0), true},
        {"chat cut inside the count", C, tag(1).raw({0, 0, 0, 0, 0, 0, 0}), false},
        {"server chat text count beyond the bytes", S, tag(4).u64(1).str("a").u64(2).u8('b'),
         false},
        {"utf-8: single byte FF", C, tag(1).u64(1).raw({0xFF}), false},
        {"utf-8: overlong slash", C, tag(1).u64(2).raw({0xC0, 0xAF}), false},
        {"utf-8: surrogate half", C, tag(1).u64(3).raw({0xED, 0xA0, 0x80}), false},
        {"utf-8: above U+10FFFF", C, tag(1).u64(4).raw({0xF4, 0x90, 0x80, 0x80}), false},
        {"utf-8: sequence cut by the count", C, tag(1).u64(2).raw({0xE2, 0x82, 0xAC}), false},
        {"utf-8: lone continuation byte", C, tag(1).u64(1).raw({0x80}), false},
        {"utf-8: two, three and four byte forms", C,
         tag(1).u64(9).raw({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9D, 0x84, 0x9E}), true},
        {"utf-8: NUL byte", C, tag(1).u64(1).raw({0x00}), true},
        {"utf-8 checked in a hunt results name", S, tag(16).u64(1).u64(1).u8(0xFF).u32(1), false},
        // Lists.
        {"snapshot with no entries, 12 bytes", S, tag(5).u64(0), true},
        {"snapshot entry one byte short", S,
         tag(5).u64(1).u64(1).u32(0).u32(0).u32(0).raw({0, 0, 0}), false},
        {"snapshot count 2^64-1", S, tag(5).u64(HUGE_COUNT), false},
        {"flower state count beyond the ids", S, tag(6).u64(2).u32(1), false},
        {"hunt started point cut short", S, tag(14).u64(1).u32(0).u32(0), false},
        {"hunt results row without its count", S, tag(16).u64(1).str("a"), false},
        {"hunt results count 2^64-1", S, tag(16).u64(HUGE_COUNT).str("").u32(1), false},
        // Fixed sizes and trailing bytes.
        {"position of 20 bytes", C, tag(2).u32(0).u32(0).u32(0).u32(0), true},
        {"position of 19 bytes", C, tag(2).u32(0).u32(0).u32(0).raw({0, 0, 0}), false},
        {"position of 24 bytes", C, tag(2).u32(0).u32(0).u32(0).u32(0).u32(0xDEADBEEF), true},
        {"host announce of 19 bytes", S, tag(0).raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                    14, 15}), false},
        {"goal reached followed by bytes", S, tag(13).raw({1, 2, 3}), true},
        // Values the codec does not judge.
        {"pond 255", S, tag(20).u8(255), true},
        {"avatar 255", C, tag(0).str("a").u8(255).u8(0), true},
        {"flower id 2^32-1", C, tag(3).u32(0xFFFFFFFF), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool accepted = c.decoder == C ? decode_client_message(c.bytes).has_value()
                                             : decode_server_message(c.bytes).has_value();
        EXPECT_EQ(accepted, c.accepted);
    }
}

TEST(Messages, CountsThePacketCannotHoldAllocateNoMoreThanOneMebibyte) {
    constexpr std::size_t ONE_MIB = 1024 * 1024;
    // Each count claims far more than follows it. The second packet has one complete entry behind
    // a count of 1,048,576, so 36 bytes claim about 24 MiB, and a decoder that checks only that
    // some entry is there would reserve for all of them.
    const Packet packets[] = {
        tag(5).u64(0x00FFFFFFFFFFFFFFull),                 // Snapshot
        tag(5).u64(ONE_MIB).u64(1).u32(0).u32(0).u32(0).u32(0),
        tag(6).u64(0x3FFFFFFFFFFFFFFFull).u32(1),          // FlowerState
        tag(14).u64(0x0FFFFFFFFFFFFFFFull),                // HuntStarted
        tag(16).u64(0x0FFFFFFFFFFFFFFFull).str("").u32(1),  // HuntResults
        tag(4).u64(1).u64(0x7FFFFFFFFFFFFFFFull),          // Chat
    };
    for (const auto& packet : packets) {
        g_largest_allocation = 0;
        // Tracking covers the decode alone: the expectations below may allocate for their
        // messages, and that must not count.
        g_tracking_allocations = true;
        const bool accepted = decode_server_message(packet).has_value();
        g_tracking_allocations = false;
        EXPECT_FALSE(accepted);
        EXPECT_LE(g_largest_allocation.load(), ONE_MIB);
        // Nothing is reserved on the word of a count the bytes cannot back.
        EXPECT_LT(g_largest_allocation.load(), 64 * packet.size());
    }

    // A count the bytes could back (200,000 rows of at least 12 bytes each) whose first row
    // fails: only the first reservation is made, and it stays within the bound.
    Bytes rows = tag(16).u64(200000).u64(1).u8(0xFF).u32(1);  // the name is not UTF-8
    // The first row has 13 bytes and the other 199,999 have 12 each, so 2,400,001 bytes follow the
    // count. That covers the 2,400,000 that 200,000 rows need at least, and the count passes any
    // check against the packet's length.
    for (int i = 1; i < 200000; ++i) rows.str("").u32(1);
    // Converted before tracking starts: the copy takes about 2.4 MB and would break the bound by
    // itself if it were made during the decode.
    const Packet rows_packet = rows;
    g_largest_allocation = 0;
    g_tracking_allocations = true;
    const bool accepted = decode_server_message(rows_packet).has_value();
    g_tracking_allocations = false;
    EXPECT_FALSE(accepted);
    // Reserving for every row at once would fail here, since even 12 bytes a row come to more than
    // twice the limit.
    EXPECT_LE(g_largest_allocation.load(), ONE_MIB);
}

TEST(Messages, LongListsBackedByTheirBytesDecode) {
    // More elements than the 1 MiB first reservation holds: the list grows as elements are read.
    server_message::FlowerState state;
    // The ids take 1,200,000 bytes, above the 1,048,576 of one mebibyte, which holds 262,144 of
    // them; the last 37,856 need the list to grow. The largest id, 2,099,993, fits easily in 32
    // bits.
    for (std::uint32_t id = 0; id < 300000; ++id) state.picked_ids.push_back(id * 7);
    const Packet bytes = encode_server_message(state);
    // Four bytes of tag and eight of count come before the ids, 1,200,012 bytes in all.
    EXPECT_EQ(bytes.size(), 12 + 4 * state.picked_ids.size());
    // Comparing the whole list shows that no id was lost, repeated or reordered while it grew. The
    // state is wrapped in a ServerMessage because that is what the decoder yields.
    EXPECT_EQ(decode_server_message(bytes), ServerMessage(state));
}

}  // namespace
}  // namespace net
