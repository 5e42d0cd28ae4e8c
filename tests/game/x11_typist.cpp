// Kept apart from the tests: Xlib's macros (None, Window...) collide with the engine's names.
// Input sent through XTest, as a key driver sends it: the X server hands it to the client's
// window as it would a keyboard's and a mouse's.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string>

namespace {

// The test's own connection to the display in DISPLAY, opened again when DISPLAY changes.
Display* display() {
    static Display* x = nullptr;
    static std::string opened_on;
    const char* name = std::getenv("DISPLAY");
    if (!name) return nullptr;
    if (!x || opened_on != name) {
        if (x) XCloseDisplay(x);
        x = XOpenDisplay(name);
        opened_on = name;
    }
    return x;
}

}  // namespace

// Whether the key that types this key symbol needs Shift (a capital, a colon).
bool x11_needs_shift(unsigned long keysym) {
    Display* x = display();
    const KeyCode code = XKeysymToKeycode(x, keysym);
    return code != 0 && XkbKeycodeToKeysym(x, code, 0, 0) != keysym;
}

// The key of this key symbol goes down or up; false when no key types it.
bool x11_key(unsigned long keysym, bool down) {
    Display* x = display();
    const KeyCode code = XKeysymToKeycode(x, keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(x, code, down ? True : False, CurrentTime);
    return true;
}

void x11_button(unsigned int button, bool down) { XTestFakeButtonEvent(display(), button, down ? True : False, CurrentTime); }

void x11_move(int x, int y) { XTestFakeMotionEvent(display(), -1, x, y, CurrentTime); }

// Waits until the server has taken everything sent so far.
void x11_sync() { XSync(display(), False); }
