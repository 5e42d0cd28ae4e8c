/*
 * Serves the files built into the program, by direct lookup or as the engine's default asset
 * source, with an EmbeddedAssetReader over one generated table behind both.
 */
#include "shell/builtin_assets.hpp"

#include "engine/assets.hpp"

// Generated from assets/ at build time (game/CMakeLists.txt).
std::span<const engine::EmbeddedFile> pellwick_builtin_asset_files();

std::span<const engine::EmbeddedFile> builtin_asset_files() { return pellwick_builtin_asset_files(); }

std::span<const std::uint8_t> builtin_asset_bytes(std::string_view path) {
    const engine::EmbeddedFile* file = engine::EmbeddedAssetReader(builtin_asset_files()).find(path);
    // A file with no bytes gives the same result as a missing one.
    return file ? file->bytes : std::span<const std::uint8_t>{};
}

void BuiltinAssetsPlugin::build(engine::App& app) const {
    engine::register_default_asset_source(
        app, [] { return std::make_unique<engine::EmbeddedAssetReader>(builtin_asset_files()); });
}
