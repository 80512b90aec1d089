/*
 * Runs the cleanup steps of an uninstall, previews how much data it concerns, and finally moves
 * the app bundle to the trash and asks the app to exit. The cleanup collects one report: the data
 * purge first, then autostart, permissions and account, where a step that cannot be done is
 * recorded as skipped and the next one still runs. The account cleanup and the recording counter
 * are installed from outside and share one mutex, which is released before either is called.
 */
#include "dovar/storage/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/storage/data_wipe.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/keychain.hpp"

extern char** environ;

namespace dovar::storage {
namespace {

namespace fs = std::filesystem;

std::mutex g_hooks_mutex;
std::shared_ptr<AccountCleanup> g_account;
std::function<std::optional<std::uint64_t>()> g_recording_count;

std::shared_ptr<AccountCleanup> account_cleanup() {
    std::lock_guard lock(g_hooks_mutex);
    return g_account;
}

CleanupStep autostart_step(const std::shared_ptr<platform::AppHandle>& handle) {
    // The handle is tested for presence and not used further; the path comes from the platform
    // layer.
    if (!handle) return step_skipped("autostart", "missing");
    const auto entry = platform::autostart_entry_path();
    if (!entry) return step_skipped("autostart", "missing");
    // A login item that is not there is off already.
    if (::unlink(entry->c_str()) != 0 && errno != ENOENT) return step_skipped("autostart", "missing");
    return step_done("autostart");
}

// The exit status, or nothing when the tool could not be started or did not exit.
std::optional<int> run_tool(const fs::path& tool, const std::vector<std::string>& args) {
    // posix_spawn takes pointers to mutable, null-terminated strings, so the arguments are copied.
    // argv points into program and copies, which must not change until the call returns.
    std::vector<char*> argv;
    std::string program = tool.string();
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    // A signal can interrupt the wait; giving up then would lose the exit status and leave the
    // child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

CleanupStep permissions_step(const UninstallOptions& options, bool& manual) {
    if (!options.permission_reset_tool) return step_skipped("permissions", "missing");
    const auto status = run_tool(*options.permission_reset_tool, {"reset", "All", std::string(kBundleIdentifier)});
    // status is an optional, so a tool that did not start or was ended by a signal compares
    // unequal to 0 and ends up as "manual", like a non-zero exit.
    if (status == 0) return step_done("permissions");
    manual = true;
    return step_skipped("permissions", "manual");
}

CleanupStep account_step(const UninstallOptions& options) {
    const auto account = account_cleanup();
    // The keychain item is deleted even when no session loads, so that an unreadable leftover is
    // covered too.
    if (!account || !account->load_session()) {
        (void)delete_keychain_item(KeychainItem::CloudSession);
        return step_skipped("account", "not_signed_in");
    }
    // The revocation is waited for only so long; the local session goes
    // either way.
    auto finished = std::make_shared<std::promise<void>>();
    auto ended = finished->get_future();
    // The thread owns its share of both objects, because after a timeout it is detached and
    // outlives this call. revoke_session must not throw: an exception leaving a thread function
    // ends the process.
    std::thread revoke([account, finished] {
        account->revoke_session();
        finished->set_value();
    });
    if (ended.wait_for(options.revoke_wait) == std::future_status::ready) {
        revoke.join();
    } else {
        revoke.detach();
    }
    (void)delete_keychain_item(KeychainItem::CloudSession);
    // After a timeout this can overlap with revoke_session on the detached thread, so an
    // AccountCleanup has to allow the two at once.
    account->forget_session();
    return step_done("account");
}

// Adds up the lengths of regular files below name, resolved relative to the open folder dir.
// Symbolic links, special files and anything that cannot be read count as 0, so the result is a
// lower bound rather than an error. One descriptor stays open per level of nesting.
std::uint64_t size_in(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    // The entry may have changed since fstatat: O_NOFOLLOW and O_DIRECTORY refuse a link or file
    // put in its place, and O_NONBLOCK keeps a FIFO from blocking the open.
    const int folder = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (folder < 0) return 0;
    DIR* d = ::fdopendir(folder);
    // fdopendir takes over the descriptor when it succeeds, and closedir then closes it; after a
    // failure it is still ours to close.
    if (d == nullptr) {
        ::close(folder);
        return 0;
    }
    std::uint64_t total = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        total += size_in(::dirfd(d), e->d_name);
    }
    ::closedir(d);
    return total;
}

// Case-sensitive, and the last dot decides: "Name.app" matches, "Name.app.bak" does not, nor does
// a bare ".app", whose dot is at position 0.
bool has_app_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "app") == 0;
}

}  // namespace

// A base folder that cannot be determined is left out, so the list holds zero to two entries.
AppPaths app_library_paths(const fs::path& data_folder) {
    AppPaths paths{data_folder, {}};
    const auto data_home = platform::xdg_folder("XDG_DATA_HOME", ".local/share");
    const auto cache_home = platform::xdg_folder("XDG_CACHE_HOME", ".cache");
    if (data_home) paths.library_folders.push_back(*data_home / "webkitgtk" / kBundleIdentifier);
    if (cache_home) paths.library_folders.push_back(*cache_home / kBundleIdentifier);
    return paths;
}

void install_account_cleanup(std::shared_ptr<AccountCleanup> account) {
    std::lock_guard lock(g_hooks_mutex);
    g_account = std::move(account);
}

// The purge's own steps open the report, and the others are appended in the order they run. The
// caller gets the report in every case; no step's failure ends the run early.
CleanupReport run_uninstall_cleanup(const std::shared_ptr<platform::AppHandle>& handle, const fs::path& data_folder,
                                    std::span<const fs::path> library_folders, const UninstallOptions& options) {
    (void)log_diagnostic_event(UiEvent{"uninstall.run"});
    CleanupReport report;
    report.steps = purge_app_data(PurgeMode::purge, data_folder, library_folders);
    // Switched off before the cache is cleared, so that nothing can read a
    // secret back into it afterwards.
    disable_keychain();
    clear_key_cache();
    report.steps.push_back(autostart_step(handle));
    report.steps.push_back(permissions_step(options, report.manualPermissions));
    report.steps.push_back(account_step(options));
    return report;
}

CleanupReport uninstall_run(const UninstallOptions& options) {
    const auto paths = app_library_paths(dovar::data_folder());
    return run_uninstall_cleanup(platform::app_handle(), paths.data_folder, paths.library_folders, options);
}

std::optional<std::string> uninstall_pending() { return platform::take_pending_uninstall_reason(); }

std::string uninstall_pending_json() {
    const auto reason = uninstall_pending();
    std::string out;
    json::Writer<std::string> w(out);
    if (reason) {
        w.string(*reason);
    } else {
        w.null();
    }
    return out;
}

void set_recording_count_source(std::function<std::optional<std::uint64_t>()> source) {
    std::lock_guard lock(g_hooks_mutex);
    g_recording_count = std::move(source);
}

UninstallPreview uninstall_preview() {
    const fs::path folder = dovar::data_folder();
    UninstallPreview preview;
    preview.modelsBytes = dir_size_bytes(folder / "modelle");
    std::function<std::optional<std::uint64_t>()> count;
    {
        std::lock_guard lock(g_hooks_mutex);
        // Copied under the lock and called after it, so a slow source does not hold up the other
        // users of the mutex.
        count = g_recording_count;
    }
    if (count) preview.entries = count().value_or(0);
    const std::uint64_t total = dir_size_bytes(folder);
    // The two sizes come from separate walks, and files can change in between. With 500 bytes
    // counted for models and 480 in total, the unsigned difference would wrap; this gives 0.
    preview.dataBytes = total > preview.modelsBytes ? total - preview.modelsBytes : 0;
    return preview;
}

// AT_FDCWD resolves a relative path against the working directory. A path that is itself a
// symbolic link yields 0.
std::uint64_t dir_size_bytes(const fs::path& path) { return size_in(AT_FDCWD, path.c_str()); }

// Climbs from the executable to the nearest enclosing ".app" name: "/opt/Name.app/bin/run" is
// tried as "run", "bin", then "Name.app", and "/opt/Name.app" is returned.
std::optional<fs::path> find_app_bundle(const fs::path& executable) {
    for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
        if (p.has_filename() && has_app_extension(p.filename().native())) return p;
        // The root is its own parent, so without this the loop would not end.
        if (p.parent_path() == p) break;
    }
    return std::nullopt;
}

void uninstall_finish(const UninstallFinishOptions& options) {
    const auto exe = options.executable_path ? options.executable_path() : platform::running_executable_path();
    if (exe) {
        if (const auto bundle = find_app_bundle(*exe)) {
            (void)(options.trash ? options.trash(*bundle) : platform::move_to_trash(*bundle));
        }
    }
    // Requested whether or not a bundle was found or moved.
    platform::request_app_exit(0);
}

}  // namespace dovar::storage
