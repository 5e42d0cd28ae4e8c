#include "identity.hpp"

#include <algorithm>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace signaling {

std::optional<std::string> room_from_target(std::string_view target, std::size_t max_bytes) {
    if (auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
    if (target.size() < 2 || target.front() != '/') return std::nullopt;
    target.remove_prefix(1);
    if (target.size() > max_bytes) return std::nullopt;
    for (char c : target) {
        if (c <= ' ' || c > '~') return std::nullopt;
    }
    return std::string(target);
}

namespace {

// A peer's id is derived from the secret the server gives it, so the server can check a resumed
// id without remembering anything, even across its own restarts: whoever holds the secret owns
// the id, and the id (which every peer of the room sees) does not reveal the secret.
constexpr std::size_t SECRET_BYTES = 32;
const boost::uuids::uuid PEER_ID_NAMESPACE = boost::uuids::string_generator{}("6f1d2c3e-5a4b-4c8d-9e0f-7a6b5c4d3e2f");

}  // namespace

std::string new_secret() {
    static boost::uuids::random_generator generate;  // the system's cryptographic source
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    while (text.size() < 2 * SECRET_BYTES) {
        const boost::uuids::uuid chunk = generate();
        for (auto byte : chunk) {
            if (text.size() == 2 * SECRET_BYTES) break;
            text.push_back(DIGITS[byte >> 4]);
            text.push_back(DIGITS[byte & 0xF]);
        }
    }
    return text;
}

bool is_secret(std::string_view text) {
    return text.size() == 2 * SECRET_BYTES &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string peer_id_of(const std::string& secret) {
    boost::uuids::name_generator_sha1 derive(PEER_ID_NAMESPACE);
    return boost::uuids::to_string(derive(secret));
}

bool is_peer_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace signaling
