// Writes the seed corpus of the two message fuzzers: the encoding of every sample message, a few
// packets just past the edges of what the decoders accept, and messages of the largest size the
// transport delivers. Run by hand when the message set changes:
//   make_corpus tests/fuzz/corpus/client tests/fuzz/corpus/server
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "message_samples.hpp"
#include "net/messages.hpp"

namespace fs = std::filesystem;
using Packet = std::vector<std::uint8_t>;

namespace {

void write(const fs::path& dir, const std::string& name, const Packet& bytes) {
    std::ofstream file(dir / (name + ".bin"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Packet cut_last_byte(Packet bytes) {
    bytes.pop_back();
    return bytes;
}

// The largest message the transport hands a decoder (64 KiB less one); scripts/fuzz.sh lets the
// fuzzers grow their inputs to it.
constexpr std::size_t LARGEST_MESSAGE_BYTES = 65535;

// Well-formed UTF-8 of exactly `bytes` bytes with characters of every encoded length throughout,
// so that the decoder's check of a text runs over all of them.
std::string text_of(std::size_t bytes) {
    const std::string words = "pond \xC3\xA9t\xC3\xA9 \xE2\x98\x80 \xF0\x9F\x8C\xB8 ";
    std::string text;
    while (text.size() + words.size() <= bytes) text += words;
    text.append(bytes - text.size(), '.');
    return text;
}

// A chat line as long as the largest message allows, made by `encode` from the text.
template <typename Encode>
Packet largest_chat(Encode encode) {
    const std::size_t around = encode(std::string()).size();
    return encode(text_of(LARGEST_MESSAGE_BYTES - around));
}

// A player's entry in a snapshot, on the wire.
constexpr std::size_t SNAPSHOT_ENTRY_BYTES = 24;

// As many players as fit in the largest message.
Packet largest_snapshot() {
    net::server_message::Snapshot snapshot;
    const std::size_t players = (LARGEST_MESSAGE_BYTES - net::encode_server_message(snapshot).size()) / SNAPSHOT_ENTRY_BYTES;
    for (std::size_t i = 0; i < players; ++i) {
        const float f = float(i);
        snapshot.players.push_back({i + 1, f * 0.25f - 300.0f, f * 0.01f, 300.0f - f * 0.25f, f * 0.002f});
    }
    return net::encode_server_message(snapshot);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CLIENT_CORPUS_DIR SERVER_CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path client_dir = argv[1];
    const fs::path server_dir = argv[2];
    fs::create_directories(client_dir);
    fs::create_directories(server_dir);

    for (const auto& sample : net::samples::client_messages()) {
        write(client_dir, sample.name, net::encode_client_message(sample.message));
    }
    for (const auto& sample : net::samples::server_messages()) {
        write(server_dir, sample.name, net::encode_server_message(sample.message));
    }

    write(client_dir, "rejected_vote_byte_2", {5, 0, 0, 0, 2});
    write(client_dir, "rejected_chat_not_utf8", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF});
    const net::client_message::Hello hello{"abc", 2, net::WireHat{1, 4}};
    write(client_dir, "rejected_hello_cut", cut_last_byte(net::encode_client_message(hello)));
    Packet position = net::encode_client_message(net::client_message::Position{1, 2, 3, 4});
    position.insert(position.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    write(client_dir, "accepted_position_trailing", position);

    const Packet client_chat = largest_chat(
        [](std::string text) { return net::encode_client_message(net::client_message::Chat{std::move(text)}); });
    const Packet server_chat = largest_chat([](std::string text) {
        return net::encode_server_message(net::server_message::Chat{3, "Clover", std::move(text)});
    });
    const Packet snapshot = largest_snapshot();
    // A seed short of the largest size would leave the large inputs to chance.
    const bool snapshot_full =
        snapshot.size() <= LARGEST_MESSAGE_BYTES && LARGEST_MESSAGE_BYTES - snapshot.size() < SNAPSHOT_ENTRY_BYTES;
    if (client_chat.size() != LARGEST_MESSAGE_BYTES || server_chat.size() != LARGEST_MESSAGE_BYTES || !snapshot_full) {
        std::fprintf(stderr, "the largest seeds are %zu, %zu and %zu bytes, not up to %zu\n", client_chat.size(),
                     server_chat.size(), snapshot.size(), LARGEST_MESSAGE_BYTES);
        return 1;
    }
    write(client_dir, "chat_largest", client_chat);
    write(server_dir, "chat_largest", server_chat);
    write(server_dir, "snapshot_largest", snapshot);

    write(server_dir, "rejected_tag_22", {22, 0, 0, 0});
    write(server_dir, "rejected_snapshot_huge_count",
          {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    write(server_dir, "rejected_finder_presence_2", {19, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    const net::server_message::HuntResults results{{{"Moss", 5}}};
    write(server_dir, "rejected_hunt_results_cut",
          cut_last_byte(net::encode_server_message(results)));
    return 0;
}
