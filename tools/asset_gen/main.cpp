// Writes the built-in assets. Run it after changing the generator and commit what it writes:
//   pellwick_asset_gen [OUTPUT_DIR]      (default: the source tree's assets/)
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "asset_gen.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path out = argc > 1 ? fs::path(argv[1]) : fs::path(PELLWICK_ASSETS_DIR);
    for (const auto& file : asset_gen::generate_assets()) {
        fs::path path = out / file.path;
        fs::create_directories(path.parent_path());
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        stream.write(reinterpret_cast<const char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
        if (!stream) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%8zu  %s\n", file.bytes.size(), file.path.c_str());
    }
    return 0;
}
