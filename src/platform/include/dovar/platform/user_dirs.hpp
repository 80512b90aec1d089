#pragma once
// Folders of the user's session that the front-end proposes as targets.

#include <filesystem>
#include <optional>

namespace dovar::platform {

// The Downloads folder xdg-user-dirs names; without one, the home folder
// (HOME, else the user database) joined with "Downloads". Nothing without a
// home folder. Whether the folder exists is not checked.
std::optional<std::filesystem::path> downloads_dir();

namespace testing {
// Forgets the folders read from "user-dirs.dirs", so a changed file counts.
void reload_user_dirs();
}  // namespace testing

}  // namespace dovar::platform
