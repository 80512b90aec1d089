/*
 * Handles the shell's run events and the way out of the program. request_quit asks a running
 * dictation to stop and starts a thread that waits, up to a limit, for recording and finishing
 * jobs before it asks the shell to exit; the Exit event then releases models, workers and cached
 * keys. An exit asked for without a code during a recording is held back so that the front-end can
 * ask first. Both ways out record the closing, and one atomic flag keeps it to a single entry.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dovar/platform/shell_state.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/keychain.hpp"
#include "shell_internal.h"

namespace dovar::shell {

namespace {

std::atomic<bool> g_app_closed_recorded{false};

constexpr std::chrono::milliseconds kQuitSettle{150};
constexpr std::chrono::milliseconds kQuitPoll{100};
// Bounds the whole wait, the settling time included, so a job that hangs cannot keep the program
// open for ever.
constexpr std::chrono::seconds kQuitLimit{90};

void sleep_with(const App& app, std::chrono::nanoseconds d) {
    if (app.sleep) return app.sleep(d);
    std::this_thread::sleep_for(d);  // continues after interrupted sleeps
}

bool pending_work() {
    return platform::recording_active.load() || platform::finish_jobs_running.load() > 0;
}

// Folds the letters A to Z and no others, independent of the locale, which is enough for URL
// schemes and "localhost".
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void reset_app_closed_mark() { g_app_closed_recorded = false; }

void record_app_closed_once() {
    // The exchange sets the mark and returns its old value in one step, so of two threads arriving
    // together one alone records.
    if (!g_app_closed_recorded.exchange(true)) storage::record_activity(storage::ActivityKind::app_closed, true);
}

void log_app_stopped(const Clock& clock) {
    const MonotonicTime began = start_instant(clock);
    const auto up = clock.monotonic() - began;
    // Whole seconds, cut off and not rounded: 59.9 gives 59. A negative span becomes 0 before the
    // unsigned cast, which would otherwise turn it into a huge number.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(up).count();
    storage::AppStoppedEvent event;
    event.uptime_s = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    (void)storage::log_diagnostic_event(event, clock);
}

std::optional<std::string> file_url_to_path(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(url.substr(0, colon), "file")) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    // Query and fragment are no part of the path.
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        rest = rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Both digits must lie inside the text and be hexadecimal, otherwise the percent sign is
        // kept as it stands. "%20" gives 2 * 16 + 0 = 32, a space, and a cut-off "%2" stays "%2".
        if (rest[i] == '%' && i + 2 < rest.size()) {
            const int hi = hex_digit(rest[i + 1]);
            const int lo = hex_digit(rest[i + 2]);
            if (hi >= 0 && lo >= 0) {
                path.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        path.push_back(rest[i]);
    }
    // No operating-system path holds a NUL byte.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

void handle_run_event(platform::Shell& shell, platform::RunEvent& event, const App& app) {
    using platform::RunEventKind;
    switch (event.kind) {
    case RunEventKind::FilesOpened: {
        std::vector<std::string> paths;
        for (const std::string& url : event.urls) {
            // URLs that name no local file are dropped one by one; the others still go through,
            // and the hook is not called for an empty list.
            if (auto path = file_url_to_path(url)) paths.push_back(std::move(*path));
        }
        if (!paths.empty() && app.hooks.enqueue_intake_files) {
            app.hooks.enqueue_intake_files(std::move(paths), "open_with");
        }
        return;
    }
    case RunEventKind::Reopen:
        platform::show_main_window(shell);
        if (app.hooks.intake_open_waiting && app.hooks.intake_open_waiting()) (void)shell.emit_all("intake-open", "null");
        return;
    case RunEventKind::ExitRequested:
        // The program's own exit carries a code; without a recording nothing holds it back.
        if (event.exit_code || !platform::recording_active.load()) return;
        // Holds the exit back while the recording goes on; the window is shown because the
        // question appears in the front-end.
        event.prevent_exit();
        platform::show_main_window(shell);
        (void)shell.emit_all("quit-confirm", "null");
        return;
    case RunEventKind::Exit:
        record_app_closed_once();
        log_app_stopped(*app.clock);
        if (app.hooks.release_model_caches) app.hooks.release_model_caches();
        // Set before the workers and recognizers are released. Release order lets a thread that
        // reads true with acquire order also see the writes made before it.
        platform::shutting_down.store(true, std::memory_order_release);
        if (app.hooks.release_shared_workers) app.hooks.release_shared_workers();
        if (app.hooks.release_recognizers) app.hooks.release_recognizers();
        storage::clear_key_cache();
        return;
    case RunEventKind::Other:
        return;
    }
}

void quit_after_pending_work(platform::Shell& shell, const App& app) {
    const Clock& clock = *app.clock;
    const MonotonicTime deadline = clock.monotonic() + kQuitLimit;
    // Lets the dictation controller take the stop or cancel message first.
    sleep_with(app, kQuitSettle);
    // Covers the recording and the jobs that finish it. At the deadline the loop gives up, and the
    // program exits with that work still open.
    while (pending_work()) {
        const MonotonicTime now = clock.monotonic();
        if (now >= deadline) break;
        // The last sleep is cut to what remains: with 40 ms left it sleeps 40 ms and not 100.
        sleep_with(app, std::min<std::chrono::nanoseconds>(kQuitPoll, deadline - now));
    }
    record_app_closed_once();
    log_app_stopped(clock);
    storage::clear_key_cache();
    // Ending the process directly is the fallback for a shell that refuses the request.
    if (!shell.request_exit(0) && app.end_process) app.end_process(0);
}

// Returns without waiting for the dictation; the waiting happens on the new thread, which uses
// shell and app by reference, so both must outlive it.
void request_quit(platform::Shell& shell, bool stop, const App& app) {
    if (platform::recording_active.load() && app.hooks.post_dictation_stop) app.hooks.post_dictation_stop(stop);
    const Status started =
        app.start_thread(ThreadJob::QuitSequence, [&shell, &app] { quit_after_pending_work(shell, app); });
    // Without a thread to wait on, exit at once: the exit event still records
    // and logs the end of the run.
    if (!started && !shell.request_exit(0) && app.end_process) app.end_process(0);
}

}  // namespace dovar::shell
