// The room as the host describes it: its id, its display name and how many players it holds.
#pragma once

#include <cstdint>
#include <string>

#include "engine/net/peer_socket.hpp"

namespace net {

// What the room tells about itself. Inserted by `ServerPlugin`; `server_receive_messages` updates
// `player_count` on every join and `server_connection_events` on every departure.
struct RoomInfo {
    std::string room_id;
    std::string display_name;
    std::uint32_t player_count = 0;

    // The start values: the room id and name as given, no players.
    static RoomInfo starting(std::string room_id, std::string display_name);
};

// Lets the environment narrow what a socket of this room offers, for tests and local play that
// must stay on this machine: PELLWICK_STUN_SERVERS replaces the STUN servers and
// PELLWICK_ICE_ADDRESSES the local addresses (comma-separated lists; empty for none).
void apply_socket_environment(engine::net::PeerSocketSettings& settings);

}  // namespace net
