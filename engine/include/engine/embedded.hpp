#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace engine {

// A file built into the program (see cmake/embed.cmake). The bytes live for the whole process
// and are followed by one zero byte, so a text file can also be read as a C string.
struct EmbeddedFile {
    std::string_view path;
    std::span<const std::uint8_t> bytes;
};

}  // namespace engine
