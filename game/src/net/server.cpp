#include "net/server.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace net {

namespace {
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}
}  // namespace

void start_host_socket(engine::Res<RoomInfo> room, engine::Res<HostSocketTarget> target) {
    print_line(fmt::format("Room UUID:      {}\n", room->room_id));
    print_line(fmt::format("Display name:  {}\n", room->room_name));
    print_line(fmt::format("Signaling URL: {}\n", target->room_url));
}

void ServerPlugin::build(engine::App& app) const {
    app.insert_resource(RoomInfo{room_id, room_name, 0});
    app.insert_resource(ServerState{flower_goal});
    app.insert_resource(SnapshotTimer{SNAPSHOT_PERIOD});
    app.insert_resource(HostSocketTarget{room_url});
    app.add_systems(engine::Startup, start_host_socket);
}

}  // namespace net
