#pragma once
// The copies a damaged store file was kept as beside it, "<name>.defekt-<ms>",
// oldest first, and a file's bytes to compare them with.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dovar/storage/damaged.hpp"

namespace dovar::test_support {

inline std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    const std::string prefix = file.filename().string() + std::string(storage::kDamagedMarker);
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string file_content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace dovar::test_support
