#include "net/room.hpp"

#include <utility>

namespace net {

RoomInfo RoomInfo::starting(std::string room_id, std::string display_name) {
    return RoomInfo{std::move(room_id), std::move(display_name), 0};
}

}  // namespace net
