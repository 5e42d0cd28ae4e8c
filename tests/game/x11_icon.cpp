// Kept apart from the tests: Xlib's macros (None, Window...) collide with the engine's names.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <utility>

// The width and height at the start of the window's _NET_WM_ICON property, as a window manager
// reads them; none when the window has no icon.
std::optional<std::pair<long, long>> x11_icon_size(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
    Atom icon = XInternAtom(info.info.x11.display, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(info.info.x11.display, info.info.x11.window, icon, 0, 2, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::pair<long, long>> size;
    if (items == 2) {
        const long* values = reinterpret_cast<const long*>(data);
        size = std::pair(values[0], values[1]);
    }
    if (data) XFree(data);
    return size;
}
