#pragma once
// The program's resource folder: "share/dovar-voice" beside the installed
// program's "bin", else the build folder the program was started from.

#include <filesystem>
#include <optional>
#include <string_view>

namespace dovar::platform {

// <folder of the executable>/../share/dovar-voice/<relative> when that file
// exists, else <folder of the executable>/<relative>; none when the
// executable cannot be found.
std::optional<std::filesystem::path> resource_file(std::string_view relative);
std::optional<std::filesystem::path> resource_file(std::string_view relative, const std::filesystem::path& executable);

}  // namespace dovar::platform
