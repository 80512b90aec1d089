/*
 * Runs an application's shell without a display: windows, emitted events and notifications are
 * kept as records in memory, and a private GLib main loop stands where a desktop event loop would
 * be. Handlers are installed first, build() records the configured windows, and run() then calls
 * the setup hook and blocks until an exit request goes through. The deliver_ methods play the part
 * of the desktop: they bring an event to the main thread, call the matching handler and apply the
 * default outcome. Records share one non-recursive mutex, which is released while handlers run, so
 * a handler may call back into the shell.
 */
#include "dovar/platform/headless_shell.hpp"

#include "dovar/platform/main_queue.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "dovar/common/json_writer.hpp"

namespace dovar::platform {

// Builds the rejection value as a JSON string: the name "foo" gives "Command foo not found",
// quotes included. The text goes through the JSON writer because the name comes from the caller
// and may hold characters that need escaping.
std::string command_not_found_json(std::string_view name) {
    std::string text = "Command ";
    text.append(name).append(" not found");
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

namespace {


gboolean on_termination_signal(gpointer data) {
    static_cast<HeadlessShell*>(data)->deliver_termination();
    // Keeps the source attached, so a second signal is delivered as well.
    return G_SOURCE_CONTINUE;
}

}  // namespace

struct HeadlessShell::State {
    HeadlessShellOptions options;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    // Starts as the constructing thread and is set again by run(). Atomic because other threads
    // compare themselves with it in on_main_thread().
    std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};

    // Handlers: set before run(), read on the main thread.
    MenuEventHandler menu_handler;
    SetupHook setup_hook;
    WindowEventHandler window_handler;
    CommandHandler command_handler;
    RunEventHandler run_handler;
    std::function<void(Shell&)> termination_handler;
    // The transparent comparator allows lookup by string_view without building a string.
    std::map<std::string, SchemeHandler, std::less<>> schemes;

    MainQueue queue;

    // Loop state, main thread only except `running`.
    std::atomic<bool> running{false};
    bool exiting = false;
    std::int32_t exit_code = 0;

    // What the program did.
    mutable std::mutex record_mutex;
    // Signalled after an event or a notification is recorded; wait_for_event() sleeps on it.
    mutable std::condition_variable record_cv;
    // This field and those below it are guarded by record_mutex.
    std::vector<Emitted> emitted;
    std::vector<Notification> notifications;
    std::vector<std::string> plugins;
    std::vector<std::string> arguments;
    std::vector<std::string> scheme_names;
    bool built = false;
    std::map<std::string, WindowState, std::less<>> windows;
    // Labels whose visible and minimized queries are made to fail; an entry set to false counts as
    // absent.
    std::map<std::string, bool, std::less<>> failing_queries;
};

HeadlessShell::HeadlessShell(HeadlessShellOptions options) : state_(std::make_unique<State>()) {
    state_->options = options;
    // A context of its own keeps the shell's sources apart from GLib's default context. The loop
    // takes its own reference to it, so the destructor releases both.
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
}

HeadlessShell::~HeadlessShell() {
    // Closed ahead of the unrefs because posted work is tied to the context.
    state_->queue.close();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

// ---- Builder ---------------------------------------------------------------------

void HeadlessShell::set_arguments(std::vector<std::string> arguments) {
    std::lock_guard lock(state_->record_mutex);
    state_->arguments = std::move(arguments);
}

void HeadlessShell::register_plugin(std::string_view name) {
    std::lock_guard lock(state_->record_mutex);
    state_->plugins.emplace_back(name);
}

void HeadlessShell::set_menu_event_handler(MenuEventHandler handler) { state_->menu_handler = std::move(handler); }

void HeadlessShell::register_async_uri_scheme(std::string_view scheme, SchemeHandler handler) {
    // Registering a scheme twice replaces its handler, while the name list below gains a second
    // entry.
    state_->schemes.insert_or_assign(std::string(scheme), std::move(handler));
    std::lock_guard lock(state_->record_mutex);
    state_->scheme_names.emplace_back(scheme);
}

void HeadlessShell::set_setup_hook(SetupHook hook) { state_->setup_hook = std::move(hook); }

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
    state_->window_handler = std::move(handler);
}

void HeadlessShell::set_command_handler(CommandHandler handler) { state_->command_handler = std::move(handler); }

void HeadlessShell::set_termination_handler(std::function<void(Shell&)> handler) {
    state_->termination_handler = std::move(handler);
}

Status HeadlessShell::build(AppContext context) {
    // A requested failure returns before anything is recorded, so built() stays false and no
    // window appears.
    if (state_->options.fail_build) return fail(ErrorCode::E_APP_01);
    std::lock_guard lock(state_->record_mutex);
    for (const AppWindowConfig& w : context.windows) {
        // A label configured twice ends with the later entry's visibility.
        state_->windows.insert_or_assign(w.label, WindowState{w.visible, false, false});
    }
    state_->built = true;
    return {};
}

// ---- Loop ------------------------------------------------------------------------

Result<std::int32_t> HeadlessShell::run(RunEventHandler handler) {
    State& s = *state_;
    s.run_handler = std::move(handler);
    // The thread that calls run() becomes the main thread, even if another one constructed the
    // shell.
    s.main_thread = std::this_thread::get_id();
    s.exiting = false;
    s.exit_code = 0;
    // Asynchronous GLib work started on this thread, for instance by the setup hook, now reports
    // to the context this loop iterates.
    g_main_context_push_thread_default(s.context);
    s.running = true;

    std::vector<GSource*> signals;
    if (s.options.handle_termination_signals) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            // GLib turns the signal into a normal loop dispatch, so the callback may lock and
            // allocate, which a raw signal handler must not do. A signal that arrives during setup
            // is handled once the loop runs.
            GSource* src = g_unix_signal_source_new(sig);
            g_source_set_callback(src, on_termination_signal, this, nullptr);
            g_source_attach(src, s.context);
            signals.push_back(src);
        }
    }

    // The shell already counts as running here, so a delivery from another thread waits for the
    // loop. The hook must therefore not wait for a thread that is making one.
    Status setup = s.setup_hook ? s.setup_hook(*this) : Status{};
    // A failed setup skips the loop but still passes through the clean-up below before its error
    // is returned.
    if (setup) g_main_loop_run(s.loop);

    // From here on deliveries run directly on the calling thread, as no loop is left to serve
    // them.
    s.running = false;
    s.queue.close();
    for (GSource* src : signals) {
        // Destroying detaches the source from the context, which ends the use of the raw shell
        // pointer; the unref then drops the reference held since creation.
        g_source_destroy(src);
        g_source_unref(src);
    }
    g_main_context_pop_thread_default(s.context);
    if (!setup) return std::unexpected(std::move(setup.error()));
    return s.exit_code;
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread.load(); }

bool HeadlessShell::post_to_main(std::move_only_function<void()> fn) {
    // Asks for idle priority, which GLib ranks below default-priority sources such as the
    // termination signals.
    return state_->queue.post(std::move(fn), state_->context, G_PRIORITY_DEFAULT_IDLE);
}

namespace {

// Runs fn on the main thread: at once when there (or while no loop runs),
// otherwise through the queue, waiting for it.
template <class F>
void on_main(HeadlessShell& shell, bool running, F fn) {
    // On the main thread the call must be direct: waiting for the queue there would block the very
    // loop that empties it.
    if (!running || shell.on_main_thread()) return fn();
    (void)shell.invoke_on_main(std::move(fn));
}

}  // namespace

bool HeadlessShell::request_exit(std::int32_t code) {
    // Captures by value because this returns before the work runs. True means the request was
    // queued, not that the exit has happened.
    return post_to_main([this, code] {
        RunEvent event;
        event.kind = RunEventKind::ExitRequested;
        event.exit_code = code;
        deliver_run_event(std::move(event));
    });
}

// Returns the event after the handler has seen it, so the caller can read exit_prevented. The
// lambda may capture locals by reference because on_main finishes it before returning.
RunEvent HeadlessShell::deliver_run_event(RunEvent event) {
    on_main(*this, state_->running, [&] {
        State& s = *state_;
        // Once an exit is under way, further requests are dropped without reaching the handler.
        if (event.kind == RunEventKind::ExitRequested && s.exiting) return;
        if (s.run_handler) s.run_handler(*this, event);
        if (event.kind == RunEventKind::ExitRequested) {
            // The program's own exit carries a code and is never held back.
            if (!event.exit_code && event.exit_prevented) return;
            // Set before the Exit event goes out, so an exit request made from that handler is
            // ignored.
            s.exiting = true;
            RunEvent exit;
            exit.kind = RunEventKind::Exit;
            if (s.run_handler) s.run_handler(*this, exit);
            // With code 3 the loop ends with 3 even if the handler set exit_prevented. Without a
            // code, prevention keeps the loop running, and an unprevented request ends it with 0.
            s.exit_code = event.exit_code.value_or(0);
            g_main_loop_quit(s.loop);
        }
    });
    return event;
}

void HeadlessShell::deliver_termination() {
    on_main(*this, state_->running, [&] {
        // An installed handler takes over completely; no exit is requested here on its behalf.
        if (state_->termination_handler) return state_->termination_handler(*this);
        RunEvent event;
        event.kind = RunEventKind::ExitRequested;
        // An explicit 0, unlike an empty code, makes this exit one the run handler cannot prevent.
        event.exit_code = 0;
        deliver_run_event(std::move(event));
    });
}

WindowEvent HeadlessShell::deliver_window_event(std::string_view label, WindowEvent event) {
    on_main(*this, state_->running, [&] {
        if (state_->window_handler) state_->window_handler(*this, label, event);
        // Closing hides the window instead of removing its record, so has_window() and emit_to()
        // still accept the label. An unknown label is ignored.
        if (event.kind == WindowEventKind::CloseRequested && !event.close_prevented) (void)hide_window(label);
    });
    return event;
}

void HeadlessShell::deliver_menu_event(std::string_view item_id) {
    on_main(*this, state_->running, [&] {
        if (state_->menu_handler) state_->menu_handler(*this, item_id);
    });
}

void HeadlessShell::deliver_command(CommandCall call) {
    on_main(*this, state_->running, [&] {
        // Without a handler, or when it returns false, the call is rejected below. A handler that
        // returns true is responsible for the answer.
        const bool taken = state_->command_handler && state_->command_handler(call);
        if (!taken) call.resolver.reject(command_not_found_json(call.name));
    });
}

void HeadlessShell::deliver_scheme_request(std::string_view scheme, SchemeRequest request, std::string webview_label,
                                           SchemeResponder responder) {
    on_main(*this, state_->running, [&] {
        auto it = state_->schemes.find(scheme);
        // An unregistered scheme is answered with 404 at once, so the requester is not left
        // waiting.
        if (it == state_->schemes.end()) return responder.respond(SchemeResponse{404, {}, {}});
        it->second(std::move(request), std::move(responder), std::move(webview_label));
    });
}

// ---- Events, windows, notifications ----------------------------------------------

Status HeadlessShell::emit_all(std::string_view event, std::string_view payload_json) {
    {
        std::lock_guard lock(state_->record_mutex);
        // An empty label marks a broadcast; emit_to() stores the window's label instead.
        state_->emitted.push_back({"", std::string(event), std::string(payload_json)});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex straight away.
    state_->record_cv.notify_all();
    return {};
}

Status HeadlessShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    {
        std::lock_guard lock(state_->record_mutex);
        // An unknown window fails before anything is recorded.
        if (!state_->windows.contains(label)) return fail(ErrorCode::E_APP_01);
        state_->emitted.push_back({std::string(label), std::string(event), std::string(payload_json)});
    }
    state_->record_cv.notify_all();
    return {};
}

bool HeadlessShell::has_window(std::string_view label) {
    std::lock_guard lock(state_->record_mutex);
    return state_->windows.contains(label);
}

namespace {

// Finds and changes a window under one lock, so it cannot vanish in between. The change runs with
// the mutex held and must not call a shell method that locks it again.
template <class F>
Status change_window(std::mutex& m, std::map<std::string, HeadlessShell::WindowState, std::less<>>& windows,
                     std::string_view label, F change) {
    std::lock_guard lock(m);
    auto it = windows.find(label);
    if (it == windows.end()) return fail(ErrorCode::E_APP_01);
    change(it->second);
    return {};
}

}  // namespace

Status HeadlessShell::show_window(std::string_view label) {
    return change_window(state_->record_mutex, state_->windows, label, [](WindowState& w) { w.visible = true; });
}

Status HeadlessShell::hide_window(std::string_view label) {
    // Hiding also drops focus but leaves the minimized flag as it was.
    return change_window(state_->record_mutex, state_->windows, label, [](WindowState& w) {
        w.visible = false;
        w.focused = false;
    });
}

Status HeadlessShell::unminimize_window(std::string_view label) {
    return change_window(state_->record_mutex, state_->windows, label, [](WindowState& w) { w.minimized = false; });
}

Status HeadlessShell::focus_window(std::string_view label) {
    return change_window(state_->record_mutex, state_->windows, label, [](WindowState& w) { w.focused = true; });
}

Result<bool> HeadlessShell::window_visible(std::string_view label) {
    std::lock_guard lock(state_->record_mutex);
    auto it = state_->windows.find(label);
    auto failing = state_->failing_queries.find(label);
    // Fails for an unknown window and for one marked by fail_window_queries().
    if (it == state_->windows.end() || (failing != state_->failing_queries.end() && failing->second)) {
        return fail(ErrorCode::E_APP_01);
    }
    return it->second.visible;
}

Result<bool> HeadlessShell::window_minimized(std::string_view label) {
    std::lock_guard lock(state_->record_mutex);
    auto it = state_->windows.find(label);
    auto failing = state_->failing_queries.find(label);
    if (it == state_->windows.end() || (failing != state_->failing_queries.end() && failing->second)) {
        return fail(ErrorCode::E_APP_01);
    }
    return it->second.minimized;
}

Status HeadlessShell::show_notification(std::string_view title, std::string_view body) {
    {
        std::lock_guard lock(state_->record_mutex);
        state_->notifications.push_back({std::string(title), std::string(body)});
    }
    state_->record_cv.notify_all();
    return {};
}

// ---- Inspection -------------------------------------------------------------------

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() const {
    std::lock_guard lock(state_->record_mutex);
    return state_->emitted;
}

bool HeadlessShell::wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->record_mutex);
    // The predicate is checked before the first sleep and scans everything recorded so far, so an
    // event emitted before this call counts at once. The target label is not compared. On timeout
    // the result is that of a last scan.
    return state_->record_cv.wait_for(lock, timeout, [&] {
        for (const Emitted& e : state_->emitted) {
            if (e.event == event) return true;
        }
        return false;
    });
}

std::vector<HeadlessShell::Notification> HeadlessShell::notifications() const {
    std::lock_guard lock(state_->record_mutex);
    return state_->notifications;
}

std::vector<std::string> HeadlessShell::arguments() const {
    std::lock_guard lock(state_->record_mutex);
    return state_->arguments;
}

std::vector<std::string> HeadlessShell::plugins() const {
    std::lock_guard lock(state_->record_mutex);
    return state_->plugins;
}

std::vector<std::string> HeadlessShell::uri_schemes() const {
    std::lock_guard lock(state_->record_mutex);
    return state_->scheme_names;
}

bool HeadlessShell::built() const {
    std::lock_guard lock(state_->record_mutex);
    return state_->built;
}

bool HeadlessShell::running() const { return state_->running; }

std::optional<HeadlessShell::WindowState> HeadlessShell::window_state(std::string_view label) const {
    std::lock_guard lock(state_->record_mutex);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return std::nullopt;
    return it->second;
}

Status HeadlessShell::create_webview_window(WebviewWindowSpec spec) {
    std::lock_guard lock(state_->record_mutex);
    // An existing window with this label keeps its state, and the call still succeeds.
    state_->windows.try_emplace(spec.window.label, WindowState{});
    return {};
}

void HeadlessShell::set_window_state(std::string_view label, WindowState state) {
    std::lock_guard lock(state_->record_mutex);
    // Creates the window when the label is unknown, without build().
    state_->windows.insert_or_assign(std::string(label), state);
}

void HeadlessShell::fail_window_queries(std::string_view label, bool fail) {
    std::lock_guard lock(state_->record_mutex);
    // The label need not exist yet, and passing false restores normal answers. window_state() is
    // not affected.
    state_->failing_queries.insert_or_assign(std::string(label), fail);
}

}  // namespace dovar::platform
