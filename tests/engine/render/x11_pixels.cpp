// Kept apart from the tests: Xlib's macros (None, Window...) collide with the engine's names.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

int shift_of(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return shift;
}

}  // namespace

// The window's pixels as the X server holds them (what a screenshot shows): RGBA rows from top to
// bottom; none when the window is not an X11 window or cannot be read.
std::optional<std::vector<std::uint8_t>> x11_window_pixels(SDL_Window* window, int width, int height) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
    Display* display = info.info.x11.display;
    XSync(display, False);  // the swap's pixels have reached the server
    XImage* image = XGetImage(display, info.info.x11.window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    const int r = shift_of(image->red_mask), g = shift_of(image->green_mask), b = shift_of(image->blue_mask);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            std::uint8_t* o = &out[(std::size_t(y) * width + x) * 4];
            o[0] = std::uint8_t((p & image->red_mask) >> r);
            o[1] = std::uint8_t((p & image->green_mask) >> g);
            o[2] = std::uint8_t((p & image->blue_mask) >> b);
            o[3] = 255;
        }
    XDestroyImage(image);
    return out;
}
