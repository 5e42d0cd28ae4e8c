/*
 * Creates, decodes and writes 8-bit RGBA images, kept as width × height × 4 bytes with no padding
 * between rows.
 */
#include "engine/render/image.hpp"

#include <algorithm>
#include <climits>

#include <stb_image.h>
#include <stb_image_write.h>

namespace engine {

Image Image::filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
    Image image{width, height, {}};
    image.data.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < image.data.size(); i += 4) std::copy(rgba.begin(), rgba.end(), image.data.begin() + i);
    return image;
}

Image Image::render_target(std::uint32_t width, std::uint32_t height) {
    // A zero side is raised to 1, so a target has at least one pixel; it starts fully transparent.
    return filled(std::max(width, 1u), std::max(height, 1u), {0, 0, 0, 0});
}

std::optional<Image> Image::decode(std::span<const std::uint8_t> bytes, std::string* error) {
    // stb takes the length as an int, so a larger size must be refused before the cast.
    if (bytes.size() > std::size_t(INT_MAX)) {
        if (error) *error = "file too large";
        return std::nullopt;
    }
    int w = 0, h = 0, channels = 0;
    // The final 4 makes stb expand any source to RGBA; channels receives the file's own count and
    // is not used.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &channels, 4);
    if (!pixels) {
        if (error) *error = stbi_failure_reason() ? stbi_failure_reason() : "cannot decode";
        return std::nullopt;
    }
    Image image{std::uint32_t(w), std::uint32_t(h), {}};
    image.data.assign(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
    stbi_image_free(pixels);
    return image;
}

bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height,
               std::span<const std::uint8_t> rgba) {
    // A short buffer would be read past its end; extra bytes are ignored.
    if (rgba.size() < std::size_t(width) * height * 4) return false;
    return stbi_write_png(path.c_str(), int(width), int(height), 4, rgba.data(), int(width * 4)) != 0;
}

}  // namespace engine
