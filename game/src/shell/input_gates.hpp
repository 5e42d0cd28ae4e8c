#pragma once

// True while the pause menu is shown; the world's input systems stand still meanwhile.
struct PauseMenuOpen {
    bool open = false;
};
