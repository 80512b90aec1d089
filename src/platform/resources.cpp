#include "dovar/platform/resources.hpp"

#include <system_error>

#include "dovar/platform/trash.hpp"

namespace dovar::platform {

std::optional<std::filesystem::path> resource_file(std::string_view relative) {
    const auto exe = running_executable_path();
    if (!exe) return std::nullopt;
    return resource_file(relative, *exe);
}

std::optional<std::filesystem::path> resource_file(std::string_view relative, const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.parent_path();
    const std::filesystem::path installed = folder / ".." / "share" / "dovar-voice" / relative;
    std::error_code ec;
    if (std::filesystem::exists(installed, ec)) return installed.lexically_normal();
    return folder / relative;
}

}  // namespace dovar::platform
