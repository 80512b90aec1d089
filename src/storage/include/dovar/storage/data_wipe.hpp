#pragma once
// Removing the user's data: the front-end's wipe, which empties the data
// folder but keeps the settings, the models and the lock configuration, and
// the uninstall's purge, which removes the data folder and the library
// folders whole. Both delete keychain items first.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/storage/cleanup.hpp"

namespace dovar::storage {

enum class PurgeMode : std::uint8_t {
    wipe,   // "data-key"; the data folder emptied in place
    purge,  // "data-key", "installation-signing-key"; data and library folders removed
};

// "keys", "data" and, in purge mode, one "webview" step per library folder.
// Never fails as a whole: every failure is a step outcome.
std::vector<CleanupStep> purge_app_data(PurgeMode mode, const std::filesystem::path& data_folder,
                                        std::span<const std::filesystem::path> library_folders);

// Removes `path` only when its last component ends with the bundle
// identifier (or is the identifier + ".savedState"); else "skipped"/"foreign".
void remove_app_path(std::string_view step, const std::filesystem::path& path, std::vector<CleanupStep>& steps);

enum class Removal : std::uint8_t { removed, missing };

// Removes `path` without following a link at it or anywhere below it: a
// folder with everything in it, walked through open descriptors, anything
// else as one entry. E-APP-02 with the I/O kind for a failure; the rest of
// a folder is still removed then.
Result<Removal> remove_path(const std::filesystem::path& path);

// The wipe body: "privacy.wipe", the caches of the wipe's list dropped before
// and after `purge_app_data` (wipe mode, the current data folder), then
// "sperre.bin" written again from the in-memory lock state under the new
// data key. The command layer runs it on its blocking pool.
CleanupReport data_wipe();

}  // namespace dovar::storage
