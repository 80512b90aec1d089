#include "dovar/platform/data_folder.hpp"

#include <mutex>
#include <optional>

#include "dovar/platform/app_handle.hpp"

namespace dovar {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;

}  // namespace

std::filesystem::path default_data_folder() {
    // No usable home at all: below the root folder, where an ordinary user
    // can create nothing, rather than in a shared folder others can write to.
    const auto base = platform::xdg_folder("XDG_DATA_HOME", ".local/share");
    return base.value_or(std::filesystem::path("/.local/share")) / kBundleIdentifier;
}

void set_data_folder(std::filesystem::path folder) {
    std::lock_guard lock(g_mutex);
    g_folder = std::move(folder);
}

void clear_data_folder() {
    std::lock_guard lock(g_mutex);
    g_folder.reset();
}

std::filesystem::path data_folder() {
    {
        std::lock_guard lock(g_mutex);
        if (g_folder) return *g_folder;
    }
    return default_data_folder();
}

std::filesystem::path data_path(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::filesystem::path out = data_folder();
    if (!name.empty()) out /= name;
    return out;
}

}  // namespace dovar
