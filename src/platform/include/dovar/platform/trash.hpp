#pragma once
// The freedesktop Trash, the watcher that notices the program itself lying
// in it, and the slot through which an uninstall is requested.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dovar/common/error.hpp"

namespace dovar::platform {

// Moves the file or folder to the user's Trash (GIO's g_file_trash).
// E-APP-02 with the detail "trash" when that fails.
Status move_to_trash(const std::filesystem::path& path);

// The path of the running executable ("/proc/self/exe"), or nothing.
std::optional<std::filesystem::path> running_executable_path();

// True when one normal component of `path` is exactly ".Trash" or begins
// with ".Trash-", or when `path` lies below `data_home`/Trash/files.
bool path_is_in_trash(const std::filesystem::path& path, const std::optional<std::filesystem::path>& data_home);

// ---- The pending uninstall request -----------------------------------------------

// Stores the reason ("uninstall", "trashed"), replacing one not yet taken.
void set_pending_uninstall_reason(std::string reason);
// Takes the reason and leaves the slot empty.
std::optional<std::string> take_pending_uninstall_reason();

// ---- The watcher -------------------------------------------------------------------

inline constexpr std::chrono::seconds kTrashWatchInterval{5};

struct TrashWatchOptions {
    // Defaults: running_executable_path.
    std::function<std::optional<std::filesystem::path>()> executable_path;
    // Sleeps the interval, continuing after an interruption; returning false
    // ends the watcher without firing (tests). Default: sleeps, true.
    std::function<bool(std::chrono::nanoseconds)> sleep;
};

// Body of the Trash-watch thread: every 5 seconds looks at the executable's
// path; once it lies in the Trash ($XDG_DATA_HOME read each round) it sets
// the pending reason "trashed", shows the main window, emits
// "uninstall-request" with the JSON string "trashed" and returns.
void watch_app_trashed(const TrashWatchOptions& options = {});

}  // namespace dovar::platform
