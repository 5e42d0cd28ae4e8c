/*
 * Builds a room's starting description and lets two environment variables override a socket's
 * address lists.
 */
#include "net/room.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

namespace net {

RoomInfo RoomInfo::starting(std::string room_id, std::string display_name) {
    return RoomInfo{std::move(room_id), std::move(display_name), 0};
}

namespace {

// Spaces are dropped wherever they stand and empty items are skipped: "a, b,,c" gives a, b and c,
// and an empty text gives an empty list.
std::vector<std::string> split_list(const char* text) {
    std::vector<std::string> out;
    std::string item;
    for (const char* c = text; *c; ++c) {
        if (*c == ',') {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else if (*c != ' ') {
            item += *c;
        }
    }
    if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace

void apply_socket_environment(engine::net::PeerSocketSettings& settings) {
    // An unset variable leaves its setting untouched.
    if (const char* stun = std::getenv("PELLWICK_STUN_SERVERS")) settings.stun_servers = split_list(stun);
    if (const char* ice = std::getenv("PELLWICK_ICE_ADDRESSES")) settings.ice_addresses = split_list(ice);
}

}  // namespace net
