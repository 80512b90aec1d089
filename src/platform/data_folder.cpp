/*
 * Decides where the program keeps its data and tells whether a path lies in there. A folder set at
 * run time wins over the default one, and data_path and is_inside_data_folder both ask
 * data_folder, so they follow a change at once.
 */
#include "dovar/platform/data_folder.hpp"

#include <mutex>
#include <optional>
#include <system_error>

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
        // Copied while the lock is held, so a concurrent set or clear cannot touch the returned
        // path.
        if (g_folder) return *g_folder;
    }
    return default_data_folder();
}

// Leading slashes go because appending an absolute path would replace the folder: "/a.db" becomes
// a.db below it. An empty name gives the folder itself.
std::filesystem::path data_path(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::filesystem::path out = data_folder();
    if (!name.empty()) out /= name;
    return out;
}

bool is_inside_data_folder(const std::filesystem::path& path) {
    const auto within = [&path](const std::filesystem::path& folder) {
        auto p = path.begin();
        for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
            if (f->empty()) continue;  // a trailing separator
            // Compares whole components, so "/data/app2" is not inside "/data/app"; the folder
            // itself counts as inside.
            if (p == path.end() || *p != *f) return false;
        }
        return true;
    };
    std::error_code ec;
    const auto data = data_folder();
    auto canonical = std::filesystem::weakly_canonical(data, ec);
    if (ec) canonical = data.lexically_normal();
    // Accepts both the resolved and the configured spelling of the folder. The path is not
    // resolved here, so links in it are the caller's concern.
    return within(canonical) || within(data.lexically_normal());
}

}  // namespace dovar
