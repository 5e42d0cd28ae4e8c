#pragma once

// Name plates over the other players' avatars.
#include <string>

// A remote player's display name, on its avatar's root.
struct PlayerName {
    std::string name;
};
