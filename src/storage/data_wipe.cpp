/*
 * Deletes the app's keychain items and stored files, either emptying the data folder in place
 * (wipe) or removing whole folders (the other mode). Keys go first, then files, and each stage
 * records its outcome as a step, so a failed stage does not stop the next. Below the starting
 * path, removal works on open folder descriptors: remove_entry and empty_folder call each other
 * down the tree, and links are removed, not followed. data_wipe surrounds the wipe with cache
 * drops and an exclusive hold on the keys, then settles the lock file.
 */
#include "dovar/storage/data_wipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>

#include "dovar/common/utf8.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/data_wipe_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"

namespace dovar::storage {
namespace {

namespace fs = std::filesystem;

// empty_data_folder keeps these two names, but only directly in the data folder; a deeper entry
// with the same name goes with its parent.
constexpr std::string_view kSettingsFileName = "settings.json";
constexpr std::string_view kModelsFolderName = "modelle";

std::mutex g_fault_mutex;
std::function<std::error_code(const fs::path&)> g_fault;

// Call this straight after the failing call, since any later system call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The fault function runs with the mutex held, so it must not call set_removal_fault itself.
std::error_code injected_fault(const fs::path& path) {
    std::lock_guard lock(g_fault_mutex);
    return g_fault ? g_fault(path) : std::error_code{};
}

// Sole owner of a descriptor: copying is deleted so that it is closed exactly once. A negative
// value from a failed open is allowed and is not closed.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// An entry that is already gone counts as removed. The deletion goes by dir and name; path only
// tells the injected fault which entry is meant. Flags are 0 for files and links, AT_REMOVEDIR for
// an emptied folder.
std::error_code unlink_entry(int dir, const std::string& name, int flags, const fs::path& path) {
    if (auto fault = injected_fault(path)) return fault;
    if (::unlinkat(dir, name.c_str(), flags) == 0 || errno == ENOENT) return {};
    return last_error();
}

std::error_code remove_entry(int dir, const std::string& name, const fs::path& path);

// Removes everything inside the open folder; the first error is kept while
// the rest is still removed.
std::error_code empty_folder(int dir, const fs::path& path) {
    // closedir also closes the descriptor handed to fdopendir, so the listing gets a duplicate and
    // the caller's stays open.
    const int listing = ::dup(dir);
    if (listing < 0) return last_error();
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        // Saved before close, which could change errno.
        const auto ec = last_error();
        ::close(listing);
        return ec;
    }
    // The whole listing first: removing while reading leaves readdir unspecified.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::error_code first;
    for (const auto& n : names) {
        const auto ec = remove_entry(dir, n, path / n);
        if (ec && !first) first = ec;
    }
    return first;
}

// One entry of an open folder. A folder is opened with O_NOFOLLOW, so a link
// swapped in after the stat is removed as the link it is.
std::error_code remove_entry(int dir, const std::string& name, const fs::path& path) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::error_code{} : last_error();
    if (!S_ISDIR(st.st_mode)) return unlink_entry(dir, name, 0, path);
    const Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!child) {
        if (errno == ENOENT) return {};
        if (errno == ENOTDIR || errno == ELOOP) return unlink_entry(dir, name, 0, path);
        return last_error();
    }
    const auto inside = empty_folder(child.get(), path);
    // A folder that still has content cannot be removed, so the inner error is returned instead of
    // the less telling "not empty".
    if (inside) return inside;
    return unlink_entry(dir, name, AT_REMOVEDIR, path);
}

// "a/b/" is "a/b"; "/" and "" stay.
fs::path without_trailing_separators(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

bool is_app_component(std::string_view name) {
    if (name.empty() || !utf8_valid(name)) return false;
    if (name.ends_with(kBundleIdentifier)) return true;
    // ".savedState" is 11 characters long, so the size check makes this an exact match: the
    // identifier with anything further after the suffix is refused.
    return name.size() == kBundleIdentifier.size() + 11 && name.starts_with(kBundleIdentifier) &&
           name.substr(kBundleIdentifier.size()) == ".savedState";
}

bool is_folder_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A wipe deletes the data key and leaves the installation signing key. One item's failure does not
// stop the next, and it outranks a success: one deleted and one failed reports "failed".
CleanupStep keys_step(PurgeMode mode) {
    constexpr std::array wipe_items = {KeychainItem::DataKey};
    constexpr std::array purge_items = {KeychainItem::DataKey, KeychainItem::InstallationSigningKey};
    using Items = std::span<const KeychainItem>;
    const Items items = mode == PurgeMode::wipe ? Items(wipe_items) : Items(purge_items);
    bool keychain_error = false;
    bool deleted = false;
    for (const auto item : items) {
        const auto outcome = delete_keychain_item(item);
        if (!outcome) {
            keychain_error = true;
        } else if (*outcome == KeychainDeletion::deleted) {
            deleted = true;
        }
    }
    if (keychain_error) return step_failed("keys", "keychain");
    if (deleted) return step_done("keys");
    return step_skipped("keys", "missing");
}

CleanupStep empty_data_folder(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return step_failed("data", "io");
    std::vector<std::string> names;
    // Names are collected first because the loop below both removes and recreates entries in this
    // folder.
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);

    bool failed = false;
    for (const auto& name : names) {
        if (name == kSettingsFileName || name == kModelsFolderName) continue;
        const fs::path entry = folder / name;
        // Asked before the removal, as afterwards nothing is left to inspect. A link to a folder
        // answers false and is therefore not recreated as a folder.
        const bool was_folder = is_folder_no_follow(entry);
        const auto removed = remove_path(entry);
        if (!removed) {
            failed = true;
            continue;
        }
        // Top-level folders come back empty, so the wiped data folder keeps its layout; their
        // former subfolders do not return.
        if (was_folder && *removed == Removal::removed) {
            std::error_code ec;
            fs::create_directories(entry, ec);
            if (ec) return step_failed("data", "io");
        }
    }
    return failed ? step_failed("data", "io") : step_done("data");
}

void drop_caches_for_wipe() { run_wipe_cache_drops(); }

}  // namespace

Result<Removal> remove_path(const fs::path& input) {
    // With a trailing slash, "link/" would make lstat follow the link and leave the file name
    // empty; trimmed, the link itself is removed.
    const fs::path path = without_trailing_separators(input);
    const std::string name = path.filename().native();
    // Refuses paths that name no entry of their own, such as "", "/", "." and "..".
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(app_error_from_io(std::make_error_code(std::errc::invalid_argument)));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Removal::missing;
        return std::unexpected(app_error_from_io(last_error()));
    }
    // A bare name such as "x" has no parent path and is looked up in the current folder.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) return Removal::missing;
        return std::unexpected(app_error_from_io(last_error()));
    }
    if (const auto ec = remove_entry(dir.get(), name, path)) return std::unexpected(app_error_from_io(ec));
    return Removal::removed;
}

// Guards against deleting a folder that is not the app's: the last path component must carry the
// bundle identifier, otherwise the step is skipped as "foreign" and nothing is touched.
void remove_app_path(std::string_view step, const fs::path& path, std::vector<CleanupStep>& steps) {
    const fs::path trimmed = without_trailing_separators(path);
    if (!trimmed.has_filename() || !is_app_component(trimmed.filename().native())) {
        steps.push_back(step_skipped(step, "foreign"));
        return;
    }
    const auto removed = remove_path(path);
    if (!removed) {
        steps.push_back(step_failed(step, "io"));
    } else if (*removed == Removal::missing) {
        steps.push_back(step_skipped(step, "missing"));
    } else {
        steps.push_back(step_done(step));
    }
}

// In wipe mode the library folders are ignored and the data folder itself stays. A keychain
// failure is recorded but does not hold back the file removal.
std::vector<CleanupStep> purge_app_data(PurgeMode mode, const fs::path& data_folder,
                                        std::span<const fs::path> library_folders) {
    std::vector<CleanupStep> steps;
    steps.push_back(keys_step(mode));
    if (mode == PurgeMode::wipe) {
        steps.push_back(empty_data_folder(data_folder));
        return steps;
    }
    remove_app_path("data", data_folder, steps);
    for (const auto& folder : library_folders) remove_app_path("webview", folder, steps);
    return steps;
}

CleanupReport data_wipe() {
    // Lands in the folder that is emptied next, this event included.
    (void)log_diagnostic_event(UiEvent{"privacy.wipe"});
    // Dropped before and after: a cache filled while the files go would
    // otherwise seal the old content again under the new key.
    drop_caches_for_wipe();
    CleanupReport report;
    // No seal or read runs across the key's removal and the emptying.
    with_keys_exclusive([&] { report.steps = purge_app_data(PurgeMode::wipe, data_folder(), {}); });
    drop_caches_for_wipe();
    // "sperre.bin" was in the emptied folder; its rewrite is the new data
    // key's first use. Its outcome is not reported.
    const app_lock::Config config = lock_config();
    // Default settings are represented by having no lock file; anything else is written out again.
    if (!config.enabled && config.timeoutMinutes == kDefaultLockTimeoutMinutes) {
        std::error_code ignored;
        fs::remove(lock_file_path(), ignored);
    } else {
        (void)write_lock_state(config);
    }
    return report;
}

namespace testing {

// An empty function switches the injected fault off again.
void set_removal_fault(std::function<std::error_code(const fs::path&)> fault) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(fault);
}

}  // namespace testing
}  // namespace dovar::storage
