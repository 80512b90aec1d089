#pragma once
// Checks made before anything of ours reaches the recognition library.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace dovar::asr::sherpa_support {

// The library ends the process on some unreadable model files instead of
// failing, and takes a directory for a file; only regular files get through.
inline bool is_model_file(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Sample counts cross the interface as 32-bit signed integers.
inline bool fits_int32(std::size_t n) {
    return n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace dovar::asr::sherpa_support
