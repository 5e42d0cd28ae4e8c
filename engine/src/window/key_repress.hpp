// A key pressed again at once after its release, told apart from the keyboard's own repeat.
#pragma once

#include <bitset>

#include <SDL.h>

namespace engine::detail {

// SDL's X11 layer takes a key's release that a press of the same key follows within 2 ms for the
// keyboard's own repeat: it drops the release and reports the press as a repeat of a held key. No
// hand is that quick, but a key driver is (xdotool with no delay): "Enter Enter" would reach us as
// one press, and three Ctrl+V as one paste. The window system's own events, which SDL hands over
// just before it handles each, tell the two apart: the keyboard's repeat sends presses alone, with
// no release between them.
class KeyRepressWatch {
public:
    // Asks SDL for the window system's own events; once the video subsystem is up.
    static void enable();
    // Notes one of them (an SDL_SYSWMEVENT).
    void note(const SDL_Event& event);
    // Whether the key event SDL reports next is a press that followed its key's release. Each key
    // event takes the answer, so that it never carries over to another.
    bool take_repress();

private:
    std::bitset<256> released_;  // X key codes released since their last press
    bool repress_ = false;
};

}  // namespace engine::detail
