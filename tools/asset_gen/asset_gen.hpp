#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace asset_gen {

struct GeneratedFile {
    std::string path;  // relative to assets/, with "/" between folders
    std::vector<std::uint8_t> bytes;
};

// Every file of the built-in assets, made from code alone: the same bytes on every run.
std::vector<GeneratedFile> generate_assets();

}  // namespace asset_gen
