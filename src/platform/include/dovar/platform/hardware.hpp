#pragma once
// The machine the program runs on: the hardware facts behind model advice and
// loading (measured on every call) and the device's name, model and system
// version (computed once per process). Both only read files and system calls;
// neither runs a tool and neither fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "dovar/common/json_record.hpp"

namespace dovar::platform {

struct Hardware {
    std::string os;
    std::string arch;
    std::string cpu;  // the first processor's "model name"; empty when none is listed
    std::uint64_t cores = 1;
    double ram_gb = 0;        // GiB, one decimal
    double free_disk_gb = 0;  // GiB, one decimal, where the data folder lives
    std::string hardware_class;  // "class" in JSON
    std::string acceleration;

    bool operator==(const Hardware&) const = default;
};

constexpr auto json_record(std::type_identity<Hardware>) {
    using namespace json;
    using H = Hardware;
    return record("Hardware", field("os", &H::os), field("arch", &H::arch), field("cpu", &H::cpu),
                  field("cores", &H::cores), field("ramGb", &H::ram_gb), field("freeDiskGb", &H::free_disk_gb),
                  field("class", &H::hardware_class), field("acceleration", &H::acceleration));
}

struct DeviceDescription {
    std::string name;                       // at most 80 characters
    std::optional<std::string> model;       // at most 80 characters
    std::optional<std::string> os_version;  // at most 40 characters
    std::string os;

    bool operator==(const DeviceDescription&) const = default;
};

inline constexpr std::string_view kHardwareClass = "x86-cpu";
inline constexpr std::string_view kAcceleration = "cpu";
inline constexpr std::size_t kDeviceNameMaxChars = 80;
inline constexpr std::size_t kDeviceModelMaxChars = 80;
inline constexpr std::size_t kOsVersionMaxChars = 40;

// Where the probes read. Files are looked up below `root` ("/proc/cpuinfo",
// "/etc/machine-info", "/etc/os-release", "/sys/class/dmi/id/product_name"),
// so tests point it at a fixture folder.
struct FactSources {
    std::filesystem::path root = "/";
    // The folder whose volume is measured; none: the program's data folder.
    std::optional<std::filesystem::path> data_folder;
    // Defaults: online_processor_count, physical_memory_bytes, gethostname.
    std::function<std::uint64_t()> cores;
    std::function<std::uint64_t()> memory_bytes;
    std::function<std::optional<std::string>()> host_name;
};

// A fresh measurement on every call; safe from any thread.
Hardware probe_hardware(const FactSources& sources = {});

// The process-wide description, computed by the first caller (the others wait
// for it) and kept for the life of the process.
DeviceDescription describe_device();
// The same computed now from the sources, without the cache.
DeviceDescription compute_device_description(const FactSources& sources);

// The text without control characters (U+0000..U+001F, U+007F..U+009F), then
// cut to its first n characters.
std::string clean_text(std::string_view text, std::size_t n);

// ---- The readers ------------------------------------------------------------------

// Bytes / 2^30 rounded half away from zero to one decimal.
double gib_one_decimal(std::uint64_t bytes) noexcept;

// The "model name" of the first processor block of a cpuinfo text; "" when
// that block has none.
std::string cpuinfo_model_name(std::string_view text);

// The class the model advice knows this machine by: CPU only, whatever the chip.
std::string_view hardware_class_of(std::string_view cpu) noexcept;

// The path itself when it exists, else its nearest existing parent; the path
// made absolute first. Empty when nothing exists (a relative path whose
// working folder is gone).
std::filesystem::path nearest_existing_folder(const std::filesystem::path& path);

// Bytes available to an unprivileged user on the volume of the path or its
// nearest existing parent; 0 when it cannot be measured.
std::uint64_t free_disk_bytes(const std::filesystem::path& path);

// A value of a shell-style KEY=value file (machine-info, os-release): the last
// line of that key, unquoted; none when the key is missing.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);

namespace testing {
// Forgets the cached description; the next describe_device reads these sources.
void reset_device_description(FactSources sources = {});
}  // namespace testing

}  // namespace dovar::platform
