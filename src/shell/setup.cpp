/*
 * Brings the app up in a fixed, numbered order and reacts to window events once it runs. app_setup
 * first makes the data folder and settings usable, then runs the steps other areas supply through
 * App and starts the background threads, and shows the main window last. An error from a required
 * step returns at once and leaves what earlier steps did in place; errors of the other steps are
 * dropped. The App and Shell passed in are held by reference in the app handle and in some
 * threads, so both must outlive them. The atomics in platform carry the window state between
 * events.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "dovar/common/texts.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/platform/system_facts.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_start.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "shell_internal.h"

namespace dovar::shell {
namespace fs = std::filesystem;

namespace {

// Guards g_start_instant, which start_instant fills and reset_process_state empties.
std::mutex g_start_mutex;
std::optional<MonotonicTime> g_start_instant;
// Lets set_data_folder run on the first app_setup alone; a repeated setup skips it until
// reset_process_state clears the flag.
std::atomic<bool> g_data_folder_published{false};

// The shell as the areas below it see it; installed once by setup.
class ShellAppHandle final : public platform::AppHandle {
public:
    // Stores references, not copies. The handle is installed process-wide, so the shell and app
    // must live as long as it stays installed.
    ShellAppHandle(platform::Shell& shell, const App& app) : shell_(shell), app_(app) {}
    void emit_all(std::string_view event, std::string_view payload) override {
        (void)shell_.emit_all(event, payload);
    }
    void emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
        (void)shell_.emit_to(label, event, payload);
    }
    void show_main_window() override { platform::show_main_window(shell_); }
    void request_exit(int code) override {
        // end_process is the fallback for a shell that does not accept the exit request; without
        // that hook the request simply ends here.
        if (!shell_.request_exit(code) && app_.end_process) app_.end_process(code);
    }

private:
    platform::Shell& shell_;
    const App& app_;
};

// Parents are created with default permissions and the last folder by mkdir with mode 0700. A
// folder that already exists is accepted, so later starts pass through the same path.
Status create_data_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    // Only the owner may look inside: the folder holds the plain settings file.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(app_error_from_errno());
    // mkdir also reports EEXIST when a plain file has this name, so the type is checked before
    // success is returned.
    if (!fs::is_directory(folder, ec)) {
        // ec is set when the look itself failed; if it is empty, something exists there that is
        // not a folder.
        return std::unexpected(app_error_from_io(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    }
    return {};
}

// Stops at the first name that fails; subfolders made before it stay. Existing ones are fine, so
// this can run on each start.
Status create_subfolders(const fs::path& folder) {
    for (std::string_view name : kDataSubfolders) {
        std::error_code ec;
        const fs::path sub = folder / name;
        fs::create_directories(sub, ec);
        // The assignment runs after is_directory, so it also replaces an error that is_directory
        // put into ec.
        if (!ec && !fs::is_directory(sub, ec)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) return std::unexpected(app_error_from_io(ec));
    }
    return {};
}

// The result of the write is dropped, so a log that cannot be written does not hold up the start.
void log_app_started(const App& app) {
    storage::AppStartedEvent event;
    event.version = std::string(kAppVersion);
    event.os = std::string(platform::kOsName);
    event.arch = platform::machine_arch();
    event.os_version = platform::os_version_id();
    event.cpu_cores = platform::online_processor_count();
    event.ram_gb = storage::diagnostics_ram_gb(platform::physical_memory_bytes());
    event.locale = current_ui_language();
    (void)storage::log_diagnostic_event(event, *app.clock);
}

// Runs a step owned by another area; `ends_start` decides what its error does.
Status run_step(const StartupStep& step, StepContext& context, bool ends_start) {
    // A step nobody supplied counts as done, even where its error would end the start.
    if (!step) return {};
    Status status = step(context);
    if (!status && ends_start) return status;
    return {};
}

}  // namespace

// The first caller fixes the instant and its clock; later calls get the same value whatever clock
// they pass.
MonotonicTime start_instant(const Clock& clock) {
    std::lock_guard lock(g_start_mutex);
    if (!g_start_instant) g_start_instant = clock.monotonic();
    return *g_start_instant;
}

// Needs app.clock and app.start_thread to be set, as both are used unchecked, while trace and the
// steps may be empty.
Status app_setup(platform::Shell& shell, const App& app) {
    // The number is reported before the step's work begins, so after a failed start the last one
    // traced names the step that failed.
    auto step = [&](int n) {
        if (app.trace) app.trace(n);
    };
    StepContext context{shell, app.start_thread};

    step(1);
    // A handle already in place is kept, together with the shell and app it refers to.
    if (!platform::app_handle()) platform::install_app_handle(std::make_shared<ShellAppHandle>(shell, app));

    step(2);
    auto folder = shell.app_data_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (auto made = create_data_folder(*folder); !made) return made;

    step(3);
    if (auto made = create_subfolders(*folder); !made) return made;

    step(4);
    // The folder first: a damaged settings file's notice lands in it.
    if (!g_data_folder_published.exchange(true)) set_data_folder(*folder);
    storage::Settings settings = storage::load_settings_file(*folder);
    (void)storage::publish_settings(settings);
    // The file is written only when settings_file_kept says no. A failure of that write ends the
    // start, although the settings are already published by then.
    if (!storage::settings_file_kept()) {
        if (auto written = storage::write_settings_file(*folder, settings); !written) return written;
    }

    step(5);
    // Must precede step 7, whose event records the current UI language as its locale.
    set_ui_language(detect_ui_language());

    step(6);
    (void)start_instant(*app.clock);

    step(7);
    log_app_started(app);

    step(8);
    // Goes in before step 10 starts the first thread of this sequence.
    install_panic_hook();

    step(9);
    storage::prune_diagnostic_logs(*app.clock);

    step(10);
    // The lock state is loaded before the watcher thread exists, so the watcher cannot run ahead
    // of it.
    storage::load_lock_state();
    if (auto started = app.start_thread(ThreadJob::IdleLockWatcher, [] { storage::idle_lock_watcher(); });
        !started) {
        return started;
    }

    step(11);
    // Before the account state is known, so it carries no account mark.
    storage::record_activity(storage::ActivityKind::app_opened, true);

    // Steps 12 to 21 belong to other areas. Only 17 and 21 pass true and can end the start.
    step(12);
    (void)run_step(app.steps.account_state, context, false);
    step(13);
    (void)run_step(app.steps.cloud_base_permission, context, false);
    step(14);
    (void)run_step(app.steps.account_task, context, false);
    step(15);
    (void)run_step(app.steps.age_pass, context, false);
    step(16);
    (void)run_step(app.steps.failed_recognition_pass, context, false);
    step(17);
    if (auto s = run_step(app.steps.unfinished_pass, context, true); !s) return s;
    step(18);
    (void)run_step(app.steps.scratch_folders, context, false);
    step(19);
    (void)run_step(app.steps.knowledge_worker, context, false);
    step(20);
    (void)run_step(app.steps.sync_service, context, false);
    step(21);
    if (auto s = run_step(app.steps.app_menu, context, true); !s) return s;

    step(22);
    // Failing to start the thread ends the start; the migration's own result is dropped on that
    // thread.
    if (auto s = app.start_thread(ThreadJob::BlobMigration, [] { (void)storage::migrate_legacy_blobs(); }); !s) {
        return s;
    }

    step(23);
    if (auto s = app.start_thread(ThreadJob::TrashWatcher, [] { platform::watch_app_trashed(); }); !s) return s;

    step(24);
    if (auto s = run_step(app.steps.tray, context, true); !s) return s;
    step(25);
    if (auto s = run_step(app.steps.pill_window, context, true); !s) return s;
    step(26);
    (void)run_step(app.steps.dictation_thread, context, false);

    step(27);
    // The thread keeps a reference to app and may still be running after app_setup has returned.
    if (auto s = app.start_thread(ThreadJob::ModelWarmUp, [&app] { warm_up_models(app); }); !s) return s;

    step(28);
    (void)run_step(app.steps.search_worker, context, false);
    step(29);
    (void)run_step(app.steps.deep_links, context, false);

    step(30);
    if (auto s = app.start_thread(ThreadJob::ExtensionRegistration,
                                  [&app] {
                                      // The hook is checked on the new thread, so the thread is
                                      // started even when there is nothing to register.
                                      if (app.steps.register_app_extensions) app.steps.register_app_extensions();
                                  });
        !s) {
        return s;
    }

    step(31);
    // Comes after the last step that can fail, so an aborted start does not reach it. A window
    // that cannot be shown still counts as a successful start.
    if (shell.has_window("main")) (void)shell.show_window("main");
    return {};
}

void warm_up_models(const App& app) {
    // Each part keeps what it loads in its own cache and drops its failures.
    if (app.hooks.warm_up_recognizer) app.hooks.warm_up_recognizer();
    if (app.hooks.warm_up_language_model) app.hooks.warm_up_language_model();
}

void handle_window_event(platform::Shell& shell, std::string_view label, platform::WindowEvent& event,
                         const App& app) {
    using platform::WindowEventKind;
    if (label == "pill") {
        // Moves made while pill_move_guard is set are not taken as the user's, so they leave the
        // last user move untouched.
        if (event.kind == WindowEventKind::Moved && !platform::pill_move_guard.load()) {
            platform::set_pill_last_user_move(app.clock->monotonic());
        }
        return;
    }
    if (label != "main") return;

    auto refresh_bar = [&] {
        if (app.hooks.refresh_bar_visibility) app.hooks.refresh_bar_visibility(shell);
    };

    if (event.kind == WindowEventKind::CloseRequested) {
        // Closing the main window only hides it; the app goes on in the background.
        event.prevent_close();
        (void)shell.hide_window("main");
        // exchange returns the old value, so the bar is refreshed only if the window was in front
        // until now.
        if (platform::main_window_in_front.exchange(false)) refresh_bar();
        // The flag is set before the notification is shown, so the hint counts as given even if
        // showing it fails.
        if (!storage::get_current_settings().backgroundHintShown) {
            (void)storage::update_settings([](storage::Settings& s) { s.backgroundHintShown = true; });
            (void)shell.show_notification(tr("native.notify.background_title"), tr("native.notify.background_body"));
        }
        return;
    }

    if (event.kind == WindowEventKind::Focused) {
        // Stays false when the window is hidden or its visibility cannot be read.
        bool in_front = false;
        auto visible = shell.window_visible("main");
        if (visible && *visible) {
            auto minimized = shell.window_minimized("main");
            // A failed minimized query counts as not minimized: focused, visible and unreadable
            // gives true.
            in_front = event.focused && !(minimized && *minimized);
        }
        // Repeated events cost nothing: with true stored and true computed, no refresh runs.
        if (platform::main_window_in_front.exchange(in_front) != in_front) refresh_bar();
    }
}

namespace testing {

// Puts the process-wide state back so that a test can call app_setup again; the pending uninstall
// reason is taken and thrown away.
void reset_process_state() {
    platform::install_app_handle(nullptr);
    {
        std::lock_guard lock(g_start_mutex);
        g_start_instant.reset();
    }
    g_data_folder_published = false;
    clear_data_folder();
    storage::testing::reset_settings_cell();
    reset_app_closed_mark();
    platform::recording_active = false;
    platform::finish_jobs_running = 0;
    platform::shutting_down = false;
    platform::main_window_in_front = false;
    platform::pill_move_guard = false;
    platform::set_pill_last_user_move(std::nullopt);
    (void)platform::take_pending_uninstall_reason();
}

}  // namespace testing

}  // namespace dovar::shell
