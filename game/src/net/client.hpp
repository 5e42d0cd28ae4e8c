#pragma once

#include <optional>
#include <string>

namespace net {

// The room to connect to: "{signalling URL}/{room id}", set by the join-room screen.
struct ConnectTarget {
    std::optional<std::string> url;
};

}  // namespace net
