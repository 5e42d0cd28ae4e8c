// Fuzzes the host's decoder of client packets. Besides crashes, leaks and undefined behaviour it
// checks that an accepted packet re-encodes to a prefix of its own bytes: the decoder keeps every
// value it accepts exactly as it stood on the wire and ignores only what follows the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "net/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = net::decode_client_message(std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    const auto bytes = net::encode_client_message(*message);
    if (bytes.size() > size || std::memcmp(bytes.data(), data, bytes.size()) != 0) std::abort();
    return 0;
}
