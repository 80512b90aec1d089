// Writes the encoder-made seeds of every fuzz target into <dir>/<target>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/targets.hpp"

// Needs exactly one argument and returns 2 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    for (const auto& target : dovar::dss::fuzz::targets()) {
        const auto dir = root / std::string(target.name);
        std::filesystem::create_directories(dir);
        // Numbering restarts for each target, giving seed-0, seed-1 and so on in its own folder.
        int n = 0;
        for (const auto& seed : target.seeds()) {
            // Binary mode keeps bytes equal to a newline from being translated on platforms that
            // do so.
            std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        }
    }
    return 0;
}
