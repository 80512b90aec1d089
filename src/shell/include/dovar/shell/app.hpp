#pragma once
// The desktop program from its command line to its exit: process start and
// shell assembly, the start-up sequence, window and run events, the quit
// sequence and the releases at exit. What other areas contribute to the start
// and to the run events comes in through `StartupSteps` and `ShellHooks`,
// which the composition root (app_main.cpp) fills.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/account/cloud_base.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::commands {
class Dispatcher;
}

namespace dovar::shell {

inline constexpr std::string_view kProductName = "Dovar Ziror";
inline constexpr std::string_view kAppVersion = "0.3.2";
inline constexpr std::string_view kDeepLinkScheme = "rozadezovu";
inline constexpr std::string_view kStoredAudioScheme = "didad-arori";
inline constexpr std::string_view kPurgeFlag = "--purge";
inline constexpr std::string_view kFromUninstallerFlag = "--from-uninstaller";

// ---- The application context --------------------------------------------------------

inline constexpr std::string_view kAppAuthors = "Kelpwerk";
inline constexpr std::string_view kAppDescription = "Dovar Ziror \u2013 offline-first Diktat f\u00fcr Mac und Windows";
inline constexpr std::string_view kPackageName = "dovar-voice";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1430/";

// The pages' policy; the served page appends its script hashes to script-src.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob: didad-arori: http://didad-arori.localhost; connect-src ipc: http://ipc.localhost; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The web application's production and test hosts that open_url may reach
// (build settings).
std::vector<std::string> web_app_hosts();

// The cloud's two addresses in effect (web application and API).
using CloudBase = account::CloudBase;

// The data folder's sub-folders, created in this order at every start.
inline constexpr std::string_view kDataSubfolders[] = {"vorgaenge", "audio",    "originale", "aufnahmen",
                                                        "modelle",   "diagnose", "profil",    "index"};

// ---- Threads ------------------------------------------------------------------------

// Unnamed threads run with this stack; the context is built on a bigger one.
inline constexpr std::size_t kDefaultThreadStackBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kContextThreadStackBytes = 8'388'608;
inline constexpr std::string_view kContextThreadName = "dovar-context";

enum class ThreadJob : std::uint8_t {
    IdleLockWatcher,        // step 10
    ResumeRecordings,       // step 17
    BlobMigration,          // step 22
    TrashWatcher,           // step 23
    ModelWarmUp,            // step 27
    ExtensionRegistration,  // step 30
    StoredAudioRequest,     // one per request of the stored-audio scheme
    QuitSequence,           // one per quit request
};

std::string_view thread_job_name(ThreadJob job) noexcept;

// Starts a detached thread for the job; E-APP-02 when it cannot be started.
using ThreadLauncher = std::function<Status(ThreadJob job, std::function<void()> body)>;

// Runs body on a new joinable thread with that stack and name and waits for
// it; E-APP-02 when the thread cannot be started.
using JoinedThreadRunner =
    std::function<Status(std::function<void()> body, std::size_t stack_bytes, std::string_view name)>;

// The real ones: a detached thread with the 2 MiB stack, and a pthread with
// the given stack and name.
Status start_unnamed_thread(ThreadJob job, std::function<void()> body);
Status run_thread_and_join(std::function<void()> body, std::size_t stack_bytes, std::string_view name);

// ---- What other areas contribute -----------------------------------------------------

struct StepContext {
    platform::Shell& shell;
    const ThreadLauncher& start_thread;
};

using StartupStep = std::function<Status(StepContext&)>;

// The start-up steps that other areas own, by step number; an empty step is
// skipped. Only the steps marked "ends the start" fail the start with their
// error; the others' errors are dropped.
struct StartupSteps {
    StartupStep account_state;            // 12: cloud_signed_in from the stored account state
    StartupStep cloud_base_permission;    // 13: the "cloud-base" grant for the main window
    StartupStep account_task;             // 14: the account task on the async runtime
    StartupStep age_pass;                 // 15: recordings older than 90 days
    StartupStep failed_recognition_pass;  // 16: failed recordings without words
    StartupStep unfinished_pass;          // 17: resume thread (ThreadJob::ResumeRecordings); ends the start
    StartupStep scratch_folders;          // 18: the scratch folders of "aufnahmen"
    StartupStep knowledge_worker;         // 19: when brainEnabled
    StartupStep sync_service;             // 20
    StartupStep app_menu;                 // 21: ends the start
    StartupStep tray;                     // 24: ends the start
    StartupStep pill_window;              // 25: ends the start
    StartupStep dictation_thread;         // 26: start_dictation_thread
    StartupStep search_worker;            // 28
    StartupStep deep_links;               // 29
    std::function<void()> register_app_extensions;  // 30: body of the thread started here
};

// What the shell's own handlers call in other areas; an empty hook does nothing.
struct ShellHooks {
    // Files opened with the program, with the source kind ("open_with").
    std::function<void(std::vector<std::string> paths, std::string_view source_kind)> enqueue_intake_files;
    // Whether the intake open slot holds a recording id (read, not taken).
    std::function<bool()> intake_open_waiting;
    // One stored-audio request on its own thread; answers 404 while empty.
    std::function<void(platform::SchemeRequest, platform::SchemeResponder, bool from_main)> serve_stored_audio;
    // The two parts of the model warm-up.
    std::function<void()> warm_up_recognizer;
    std::function<void()> warm_up_language_model;
    // The releases of the exit event.
    std::function<void()> release_model_caches;
    std::function<void()> release_shared_workers;
    std::function<void()> release_recognizers;
    // The dictation controller: stop (true) or cancel the running recording;
    // toggle (tray and menus).
    std::function<void(bool stop)> post_dictation_stop;
    std::function<void()> post_dictation_toggle;
    // The pill window and the bar.
    std::function<void(platform::Shell&)> place_pill;
    std::function<void(platform::Shell&)> refresh_bar_visibility;
    // Every item of the app menu, the tray menu and the pill menu.
    std::function<void(platform::Shell&, std::string_view item_id)> menu_event;
    // The cloud base in effect; an error when none valid can be determined.
    std::function<Result<CloudBase>()> resolve_cloud_base;
};

// Everything the program is assembled from; tests replace the environment.
struct App {
    StartupSteps steps;
    ShellHooks hooks;

    std::function<std::shared_ptr<platform::Shell>()> make_shell;  // a HeadlessShell when empty
    std::function<bool()> is_app_locked;         // the lock gate's check
    commands::Dispatcher* dispatcher = nullptr;  // the program's dispatcher when null
    ThreadLauncher start_thread = start_unnamed_thread;
    JoinedThreadRunner run_joined_thread = run_thread_and_join;
    const Clock* clock = &system_clock();
    std::function<void(std::chrono::nanoseconds)> sleep;  // this_thread::sleep_for when empty
    // Ends the process at once when the shell no longer takes an exit request.
    std::function<void(int code)> end_process;
    // Called as each setup step begins, with its number (tests).
    std::function<void(int step)> trace;
    // The embedded pages the context carries; when none (tests), the context
    // has no pages and is not checked for them.
    std::optional<platform::FrontendAssets> frontend_assets;
};

// ---- Process start ---------------------------------------------------------------

// The program: reads the arguments (the program path first), runs the purge
// or assembles, builds and runs the shell. Returns the exit status.
int run_app(std::span<const std::string> arguments, const App& app);

// The purge of the uninstaller: the uninstall cleanup over the data folder and
// the library folders, without a shell. Reports nothing.
void run_purge_mode();

// Registers the plugins, the menu-event hook, the stored-audio scheme, the
// setup hook, the window-event hook, the command handler and the
// termination handler.
void assemble_shell(platform::Shell& shell, const App& app);

// The generated application context: identity, the hidden main window, the
// policy, build locations, packaging icons, the deep-link scheme, the package
// information, the window icon and the pages' grants.
platform::AppContext build_app_context();
// The same with the embedded pages moved in; E-APP-01 when "/index.html" is
// missing or the script hashes do not match the modules.
Result<platform::AppContext> build_app_context(platform::FrontendAssets assets);

// Setup step 13: the "cloud-base" grant for the main window from the hook's
// web-app address; nothing is added when the hook is empty, fails or gives
// no usable address.
Status add_cloud_base_grant(platform::Shell& shell, const std::function<Result<CloudBase>()>& resolve);
// The grant that step adds; none for an empty hook.
Result<std::optional<platform::Capability>> cloud_base_grant(const std::function<Result<CloudBase>()>& resolve);

// ---- Start-up sequence --------------------------------------------------------------

Status app_setup(platform::Shell& shell, const App& app);

// Body of the warm-up thread.
void warm_up_models(const App& app);

void handle_window_event(platform::Shell& shell, std::string_view label, platform::WindowEvent& event,
                         const App& app);

// `start_instant`, taken on its first use.
MonotonicTime start_instant(const Clock& clock);

// ---- Run events and quit ------------------------------------------------------------

void handle_run_event(platform::Shell& shell, platform::RunEvent& event, const App& app);

// Stops or cancels a running dictation, then starts the quit sequence on a
// thread of its own.
void request_quit(platform::Shell& shell, bool stop, const App& app);

// Waits 150 ms, then while a dictation records or a finish job runs, at most
// until 90 s after it began; records "app_closed" once, logs "app_stopped",
// zeros the cached keys and asks the shell to exit with 0.
void quit_after_pending_work(platform::Shell& shell, const App& app);

// "app_stopped" with the whole seconds since start_instant (0 before it).
void log_app_stopped(const Clock& clock);

// "app_closed" unless this process recorded it already.
void record_app_closed_once();

// A file URL's local path (host empty or "localhost", percent-decoded).
std::optional<std::string> file_url_to_path(std::string_view url);

// ---- Panic hook ----------------------------------------------------------------------

// Once per process: a panic hook that writes the diagnostics event "panic"
// (skipped while this thread holds the diagnostics writer) before the one it
// wraps, and a terminate handler that runs it before the previous handler.
void install_panic_hook();

namespace testing {
// Forgets the process-wide values of a start, so that a test process can
// start the program again: the handle slot, the data folder and settings, the
// start instant, the app_closed mark and the shell's flags.
void reset_process_state();
}  // namespace testing

}  // namespace dovar::shell
