#include "dovar/platform/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace dovar {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;

bool is_absolute(const char* value) { return value != nullptr && value[0] == '/'; }

std::filesystem::path password_entry_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr && is_absolute(found->pw_dir)) return found->pw_dir;
        // No usable home at all: the root folder, where an ordinary user can
        // create nothing, rather than a shared folder others can write to.
        return "/";
    }
}

}  // namespace

std::filesystem::path default_data_folder() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); is_absolute(xdg)) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); is_absolute(home)) {
        base = std::filesystem::path(home) / ".local/share";
    } else {
        base = password_entry_home() / ".local/share";
    }
    return base / kBundleIdentifier;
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
