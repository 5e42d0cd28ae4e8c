// Kept apart from the window layer: Xlib's macros (None, Window...) collide with the engine's
// names.
#include "key_repress.hpp"

#include <SDL_syswm.h>

namespace engine::detail {

void KeyRepressWatch::enable() { SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE); }

void KeyRepressWatch::note(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
    const SDL_SysWMmsg* message = event.syswm.msg;
    if (!message || message->subsystem != SDL_SYSWM_X11) return;
    const XEvent& x = message->msg.x11.event;
    if (x.type != KeyPress && x.type != KeyRelease) return;
    const unsigned code = x.xkey.keycode;
    // The bitset's operator[] does not check its index, so a code of 256 or more must stop here.
    if (code >= released_.size()) return;
    if (x.type == KeyRelease) {
        released_[code] = true;
    } else {
        // Read before the bit is cleared. From a fresh start, press, release, press gives false,
        // then true; a held key's press, press gives false twice.
        repress_ = released_[code];
        released_[code] = false;
    }
#else
    (void)event;
#endif
}

bool KeyRepressWatch::take_repress() {
    const bool repress = repress_;
    // A second call with no press noted in between returns false.
    repress_ = false;
    return repress;
}

}  // namespace engine::detail
