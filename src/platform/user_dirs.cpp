#include "dovar/platform/user_dirs.hpp"

#include <glib.h>

#include <cstdlib>

#include "password_entry.h"

namespace dovar::platform {

std::optional<std::filesystem::path> downloads_dir() {
    if (const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); named != nullptr && named[0] == '/') {
        return std::filesystem::path(named);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / "Downloads";
    }
    if (const auto entry = detail::own_password_entry(); entry && entry->home.starts_with('/')) {
        return std::filesystem::path(entry->home) / "Downloads";
    }
    return std::nullopt;
}

namespace testing {
void reload_user_dirs() { g_reload_user_special_dirs_cache(); }
}  // namespace testing

}  // namespace dovar::platform
