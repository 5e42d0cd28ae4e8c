#pragma once

#include <cstdint>
#include <string>

#include "engine/ecs.hpp"

namespace net {

// What the room tells the outside world about itself.
struct RoomInfo {
    std::string room_id;
    std::string room_name;
    std::uint32_t player_count = 0;
};

// The host's whole room state.
struct ServerState {
    std::uint64_t flower_goal = 100;
};

// Paces the snapshot broadcast: repeats every SNAPSHOT_PERIOD.
struct SnapshotTimer {
    engine::Duration period;
    engine::Duration elapsed{0};
};

inline constexpr engine::Duration SNAPSHOT_PERIOD = std::chrono::milliseconds(50);

// The host of one room, on the socket opened at room_url.
struct ServerPlugin {
    std::string room_url;
    std::string room_name;
    std::string room_id;
    std::uint64_t flower_goal = 100;
    void build(engine::App& app) const;
};

// Where the host's socket connects: the signalling server's room URL.
struct HostSocketTarget {
    std::string room_url;
};

// Announces the room on standard output, then opens the host's socket.
void start_host_socket(engine::Res<RoomInfo> room, engine::Res<HostSocketTarget> target);

}  // namespace net
