#include "dovar/platform/system_facts.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "dovar/platform/hardware.hpp"

namespace dovar::platform {

std::string machine_arch() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return u.machine;
}

std::string os_version_id(const std::filesystem::path& os_release) {
    std::ifstream in(os_release, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return os_release_version_id(text);
}

std::string os_release_version_id(std::string_view text) {
    return env_file_value(text, "VERSION_ID").value_or(std::string());
}

std::uint64_t online_processor_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::uint64_t physical_memory_bytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return static_cast<std::uint64_t>(info.totalram) * unit;
}

}  // namespace dovar::platform
