#pragma once

#include <cstdint>

// The client's screens, in the order a new player meets them.
enum class AppState : std::uint8_t {
    CharSetup = 0,
    HomeScreen = 1,
    ConnectScreen = 2,
    Connecting = 3,
    InGame = 4,
};

const char* app_state_name(AppState state);
