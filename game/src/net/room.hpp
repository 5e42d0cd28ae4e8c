// The room as the host describes it: its id, its display name and how many players it holds.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace net
