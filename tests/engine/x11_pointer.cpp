// Kept apart from the tests: Xlib's macros (None, Window...) collide with the engine's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <utility>

namespace {

// The test's own connection to the display in DISPLAY, opened on first use.
Display* display() {
    static Display* x = XOpenDisplay(nullptr);
    return x;
}

}  // namespace

// The pointer as the X server has it, in screen pixels.
std::pair<int, int> x11_pointer() {
    ::Window root, child;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(display(), DefaultRootWindow(display()), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask);
    return {root_x, root_y};
}

// Moves the pointer as a mouse would (through XTest: the input path, raw motion included).
void x11_move_pointer_to(int x, int y) {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XSync(display(), False);
}

void x11_move_pointer_by(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display(), dx, dy, CurrentTime);
    XSync(display(), False);
}
