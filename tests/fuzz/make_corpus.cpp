// Writes the seed corpus of the two message fuzzers: the encoding of every sample message, plus a
// few packets just past the edges of what the decoders accept. Run by hand when the message set
// changes:   make_corpus tests/fuzz/corpus/client tests/fuzz/corpus/server
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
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

    write(server_dir, "rejected_tag_22", {22, 0, 0, 0});
    write(server_dir, "rejected_snapshot_huge_count",
          {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    write(server_dir, "rejected_finder_presence_2", {19, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    const net::server_message::HuntResults results{{{"Moss", 5}}};
    write(server_dir, "rejected_hunt_results_cut",
          cut_last_byte(net::encode_server_message(results)));
    return 0;
}
