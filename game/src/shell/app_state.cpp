/*
 * Maps each screen to its enumerator's spelling; a value outside the enum falls past the switch
 * and gives "?".
 */
#include "shell/app_state.hpp"

const char* app_state_name(AppState state) {
    switch (state) {
        case AppState::CharSetup: return "CharSetup";
        case AppState::HomeScreen: return "HomeScreen";
        case AppState::ConnectScreen: return "ConnectScreen";
        case AppState::Connecting: return "Connecting";
        case AppState::InGame: return "InGame";
    }
    return "?";
}
