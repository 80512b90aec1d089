#include "dovar/platform/hardware.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "dovar/common/utf8.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/system_facts.hpp"

namespace dovar::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProductName = "Dovar Ziror";

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path below(const fs::path& root, std::string_view absolute) {
    return root / fs::path(absolute).relative_path();
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string unquote(std::string_view v) {
    v = trim(v);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

std::optional<std::string> system_host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);  // up to the first NUL
}

std::optional<std::string> present(std::string text, std::size_t max_chars) {
    std::string cleaned = clean_text(text, max_chars);
    if (trim(cleaned).empty()) return std::nullopt;
    return cleaned;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t n) {
    const std::string stripped = strip_control_chars(text);
    return std::string(utf8_prefix_scalars(stripped, n));
}

double gib_one_decimal(std::uint64_t bytes) noexcept {
    const double tenths = static_cast<double>(bytes) / 1073741824.0 * 10.0;
    return std::round(tenths) / 10.0;  // std::round rounds halves away from zero
}

std::string cpuinfo_model_name(std::string_view text) {
    constexpr std::string_view kKey = "model name";
    bool in_block = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A blank line ends the first processor's block.
        if (line.empty()) {
            if (in_block) break;
            continue;
        }
        in_block = true;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) == kKey) return std::string(trim(line.substr(colon + 1)));
    }
    return {};
}

std::string_view hardware_class_of(std::string_view) noexcept { return kHardwareClass; }

fs::path nearest_existing_folder(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return {};
    while (true) {
        if (fs::exists(p, ec)) return p;
        if (!p.has_relative_path()) return {};
        p = p.parent_path();
    }
}

std::uint64_t free_disk_bytes(const fs::path& path) {
    const fs::path existing = nearest_existing_folder(path);
    if (existing.empty()) return 0;
    struct statvfs st {};
    if (::statvfs(existing.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            found = unquote(line.substr(key.size() + 1));
        }
    }
    return found;
}

Hardware probe_hardware(const FactSources& sources) {
    Hardware h;
    h.os = std::string(kOsName);
    h.arch = machine_arch();
    if (auto info = read_file(below(sources.root, "/proc/cpuinfo"))) h.cpu = cpuinfo_model_name(*info);
    const std::uint64_t cores = sources.cores ? sources.cores() : online_processor_count();
    h.cores = cores == 0 ? 1 : cores;
    h.ram_gb = gib_one_decimal(sources.memory_bytes ? sources.memory_bytes() : physical_memory_bytes());
    h.free_disk_gb = gib_one_decimal(free_disk_bytes(sources.data_folder ? *sources.data_folder : data_folder()));
    h.hardware_class = std::string(hardware_class_of(h.cpu));
    h.acceleration = std::string(kAcceleration);
    return h;
}

DeviceDescription compute_device_description(const FactSources& sources) {
    DeviceDescription d;
    d.os = std::string(kOsName);

    // The name the user gave the machine, else the kernel's host name.
    std::optional<std::string> name;
    if (auto info = read_file(below(sources.root, "/etc/machine-info"))) {
        if (auto pretty = env_file_value(*info, "PRETTY_HOSTNAME"); pretty && !trim(*pretty).empty()) name = pretty;
    }
    if (!name) {
        auto host = sources.host_name ? sources.host_name() : system_host_name();
        if (host && utf8_valid(*host) && !trim(*host).empty()) name = std::move(host);
    }
    d.name = clean_text(name ? *name : kProductName, kDeviceNameMaxChars);

    std::string product;
    if (auto text = read_file(below(sources.root, "/sys/class/dmi/id/product_name"))) {
        product = std::string(trim(utf8_lossy(*text)));
    }
    std::string cpu;
    if (auto info = read_file(below(sources.root, "/proc/cpuinfo"))) cpu = cpuinfo_model_name(*info);
    std::string model = product;
    if (!cpu.empty()) model = model.empty() ? cpu : model + ", " + cpu;
    d.model = present(utf8_lossy(model), kDeviceModelMaxChars);

    // os-release(5): the copy in /usr/lib stands in when /etc has none.
    std::string version = os_version_id(below(sources.root, "/etc/os-release"));
    if (version.empty() && !fs::exists(below(sources.root, "/etc/os-release"))) {
        version = os_version_id(below(sources.root, "/usr/lib/os-release"));
    }
    d.os_version = present(utf8_lossy(version), kOsVersionMaxChars);
    return d;
}

namespace {

std::mutex g_device_mutex;
std::optional<DeviceDescription> g_device;
FactSources g_device_sources;

}  // namespace

DeviceDescription describe_device() {
    std::lock_guard lock(g_device_mutex);
    if (!g_device) g_device = compute_device_description(g_device_sources);
    return *g_device;
}

namespace testing {

void reset_device_description(FactSources sources) {
    std::lock_guard lock(g_device_mutex);
    g_device.reset();
    g_device_sources = std::move(sources);
}

}  // namespace testing

}  // namespace dovar::platform
