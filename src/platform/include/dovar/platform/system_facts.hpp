#pragma once
// Facts of the machine and the system as Linux reports them; the readers
// under "app_started" and the hardware probe.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovar::platform {

inline constexpr std::string_view kOsName = "linux";

// The `uname` machine ("x86_64", "aarch64"); "" when uname fails.
std::string machine_arch();

// VERSION_ID of the os-release file ("12"); "" when the file or the key is missing.
std::string os_version_id(const std::filesystem::path& os_release = "/etc/os-release");
// The same from the file's text: the last VERSION_ID line, quotes removed.
std::string os_release_version_id(std::string_view text);

// Online processors; 1 when the system reports 0 or an error.
std::uint64_t online_processor_count();

// Physical memory in bytes; 0 when the system cannot tell.
std::uint64_t physical_memory_bytes();

}  // namespace dovar::platform
