#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine {

// A two-dimensional RGBA image, 8 bits per channel, sRGB-encoded, rows from top to bottom. Any
// image can be drawn (sprites) and rendered into (a camera's target); rendering changes the copy
// on the GPU, not `data`, which keeps what the image was made with.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;  // width·height·4 bytes

    // Every pixel set to the given sRGB bytes.
    static Image filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);
    // A render target of transparent black pixels. A zero side is raised to one pixel so that no
    // zero-sized texture is ever made.
    static Image render_target(std::uint32_t width, std::uint32_t height);
    // A PNG, JPEG or other file that stb_image reads; none (with the decoder's reason in error)
    // when it cannot be decoded.
    static std::optional<Image> decode(std::span<const std::uint8_t> bytes, std::string* error = nullptr);
};

// Writes RGBA rows (top to bottom) as a PNG file; false when the file cannot be written.
bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height,
               std::span<const std::uint8_t> rgba);

}  // namespace engine
