#pragma once
// The uninstall: the cleanup that the front-end's `uninstall_run` and the
// purge command line share, the program's library folders, the preview of
// what would go, the pending request and the final move to the Trash.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/cleanup.hpp"

namespace dovar::storage {

// ---- Library folders ---------------------------------------------------------------

struct AppPaths {
    std::filesystem::path data_folder;
    std::vector<std::filesystem::path> library_folders;
};

// The data folder as given, and the web view's folders outside it, each
// ending with the bundle identifier: "$XDG_DATA_HOME/webkitgtk/<id>" (its
// persistent data) and "$XDG_CACHE_HOME/<id>" (its caches). None when no
// home folder can be found.
AppPaths app_library_paths(const std::filesystem::path& data_folder);

// ---- The account step --------------------------------------------------------------

// What the account area offers the cleanup. Until it installs one, there is
// no session: the step deletes "cloud-session" and reports "not_signed_in".
class AccountCleanup {
public:
    virtual ~AccountCleanup() = default;
    // Loads the cloud session from the keychain; false when there is none or
    // it cannot be read.
    virtual bool load_session() = 0;
    // Resolves the cloud endpoints and, when that works, revokes the loaded
    // session's refresh token at the cloud. Blocking; runs on a thread of
    // its own, its outcome is ignored.
    virtual void revoke_session() = 0;
    // Forgets the cached session and account state and zeros the local
    // copies of both tokens.
    virtual void forget_session() = 0;
};

void install_account_cleanup(std::shared_ptr<AccountCleanup> account);

// ---- The cleanup -------------------------------------------------------------------

struct UninstallOptions {
    // The tool that resets the program's privacy permissions, run with
    // "reset", "All" and the bundle identifier. Linux has none.
    std::optional<std::filesystem::path> permission_reset_tool;
    // How long the account step waits for the revocation.
    std::chrono::milliseconds revoke_wait{15'000};
};

// "uninstall.run"; keys, data and webview steps (purge mode); the keychain
// switched off and its cache cleared; then "autostart", "permissions" and
// "account". `handle` is null for the purge command line.
CleanupReport run_uninstall_cleanup(const std::shared_ptr<platform::AppHandle>& handle,
                                    const std::filesystem::path& data_folder,
                                    std::span<const std::filesystem::path> library_folders,
                                    const UninstallOptions& options = {});

// ---- Commands ----------------------------------------------------------------------

// The body of `uninstall_run` (on the blocking pool): the cleanup with the
// shell's handle over the current data folder and its library folders. The
// program keeps running; `uninstall_finish` ends it.
CleanupReport uninstall_run(const UninstallOptions& options = {});

// The pending reason ("uninstall", "trashed"), taken once.
std::optional<std::string> uninstall_pending();
// The same as the command's JSON answer: the string, or null.
std::string uninstall_pending_json();

struct UninstallPreview {
    std::uint64_t entries = 0;      // rows of the recording index
    std::uint64_t modelsBytes = 0;  // size of "modelle"
    std::uint64_t dataBytes = 0;    // size of the rest of the data folder

    bool operator==(const UninstallPreview&) const = default;
};

constexpr auto json_record(std::type_identity<UninstallPreview>) {
    using namespace json;
    return record("UninstallPreview", field("entries", &UninstallPreview::entries),
                  field("modelsBytes", &UninstallPreview::modelsBytes),
                  field("dataBytes", &UninstallPreview::dataBytes));
}

// The number of recording index rows, filled by the recording library;
// nothing when the index cannot be read. Until filled, 0 entries.
void set_recording_count_source(std::function<std::optional<std::uint64_t>()> source);

UninstallPreview uninstall_preview();

// The sizes of all regular files at and below `path`; links, devices and
// unreadable entries count 0.
std::uint64_t dir_size_bytes(const std::filesystem::path& path);

// The first path upwards from `executable` (itself included) whose last
// component has the extension "app" after a dot that is not its first
// character.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable);

struct UninstallFinishOptions {
    std::function<std::optional<std::filesystem::path>()> executable_path;  // default: the running one
    std::function<Status(const std::filesystem::path&)> trash;              // default: move_to_trash
};

// Moves the application bundle to the Trash when there is one (the result is
// not looked at) and asks the shell to exit with code 0.
void uninstall_finish(const UninstallFinishOptions& options = {});

}  // namespace dovar::storage
