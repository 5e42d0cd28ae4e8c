#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/app.hpp"
#include "engine/embedded.hpp"

// The files of assets/ built into the program, in a fixed order, each with its path relative to
// assets/ (folders separated by "\") and its bytes.
std::span<const engine::EmbeddedFile> builtin_asset_files();

// The bytes of one built-in file, found by the same rules as the asset source ("/" or "\" between
// folders, letter case counts); empty when there is no such file.
std::span<const std::uint8_t> builtin_asset_bytes(std::string_view path);

// Makes the built-in files the engine's default asset source, and its only one: nothing is read
// from disk. Add it before the engine's default plugins.
struct BuiltinAssetsPlugin {
    void build(engine::App& app) const;
};
