#pragma once
// The desktop shell as the program uses it: the builder calls made once at
// start, the run loop on the main thread, and what the running program asks
// of it (main-thread calls, events to the web views, windows, notifications).
// HeadlessShell is one; the desktop shell with windows is another.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/platform/shell_command.hpp"

namespace dovar::platform {

// ---- The generated application context ---------------------------------------

struct AppWindowConfig {
    std::string label;
    std::string url;
    std::string title;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    bool visible = false;  // created hidden; the program shows it
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<AppWindowConfig> windows;
    std::vector<std::string> deep_link_schemes;
};

// ---- Custom URI scheme ------------------------------------------------------------

struct SchemeRequest {
    std::string method = "GET";
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct SchemeResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

// Answers one scheme request once; may be moved to and used on any thread.
class SchemeResponder {
public:
    using Sink = std::move_only_function<void(SchemeResponse)>;

    SchemeResponder() = default;
    explicit SchemeResponder(Sink sink) : sink_(std::move(sink)) {}
    SchemeResponder(SchemeResponder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
    SchemeResponder& operator=(SchemeResponder&& other) noexcept {
        if (this != &other) {
            sink_ = std::move(other.sink_);
            other.sink_ = nullptr;
        }
        return *this;
    }

    void respond(SchemeResponse response) {
        if (!sink_) return;
        Sink sink = std::move(sink_);
        sink_ = nullptr;
        sink(std::move(response));
    }
    bool responded() const noexcept { return !sink_; }

private:
    Sink sink_;
};

// Called on the shell's thread; the handler must return at once and may
// answer later from another thread.
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder, std::string webview_label)>;

// ---- Window, run and menu events ---------------------------------------------------

enum class WindowEventKind : std::uint8_t { Moved, CloseRequested, Focused, Other };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    bool focused = false;  // Focused: gained (true) or lost
    std::int32_t x = 0;    // Moved: the new position in physical pixels
    std::int32_t y = 0;
    bool close_prevented = false;

    void prevent_close() noexcept { close_prevented = true; }

    static WindowEvent moved(std::int32_t x, std::int32_t y) {
        WindowEvent e;
        e.kind = WindowEventKind::Moved;
        e.x = x;
        e.y = y;
        return e;
    }
    static WindowEvent close_requested() {
        WindowEvent e;
        e.kind = WindowEventKind::CloseRequested;
        return e;
    }
    static WindowEvent focus(bool gained) {
        WindowEvent e;
        e.kind = WindowEventKind::Focused;
        e.focused = gained;
        return e;
    }
};

enum class RunEventKind : std::uint8_t { FilesOpened, Reopen, ExitRequested, Exit, Other };

struct RunEvent {
    RunEventKind kind = RunEventKind::Other;
    std::vector<std::string> urls;        // FilesOpened
    bool has_visible_windows = false;     // Reopen
    std::optional<std::int32_t> exit_code;  // ExitRequested: set for the program's own exit
    bool exit_prevented = false;

    void prevent_exit() noexcept { exit_prevented = true; }

    static RunEvent files_opened(std::vector<std::string> urls) {
        RunEvent e;
        e.kind = RunEventKind::FilesOpened;
        e.urls = std::move(urls);
        return e;
    }
    static RunEvent reopen() {
        RunEvent e;
        e.kind = RunEventKind::Reopen;
        return e;
    }
    static RunEvent exit_request(std::optional<std::int32_t> code = std::nullopt) {
        RunEvent e;
        e.kind = RunEventKind::ExitRequested;
        e.exit_code = code;
        return e;
    }
    static RunEvent exit() {
        RunEvent e;
        e.kind = RunEventKind::Exit;
        return e;
    }
};

class Shell;

using SetupHook = std::function<Status(Shell&)>;
using WindowEventHandler = std::function<void(Shell&, std::string_view label, WindowEvent&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;
using MenuEventHandler = std::function<void(Shell&, std::string_view item_id)>;

// ---- The shell ------------------------------------------------------------------

class Shell {
public:
    virtual ~Shell() = default;

    // Builder, in the order the program calls it, all before run().
    // The command line without the program's own flags (files, URLs).
    virtual void set_arguments(std::vector<std::string> arguments) = 0;
    virtual void register_plugin(std::string_view name) = 0;
    virtual void set_menu_event_handler(MenuEventHandler handler) = 0;
    virtual void register_async_uri_scheme(std::string_view scheme, SchemeHandler handler) = 0;
    virtual void set_setup_hook(SetupHook hook) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    // The system ending the program (SIGTERM, SIGINT, SIGHUP); called on the main thread.
    virtual void set_termination_handler(std::function<void(Shell&)> handler) = 0;
    // Creates the windows of the context; an error ends the start.
    virtual Status build(AppContext context) = 0;
    // Takes the calling thread as the main thread: runs the setup hook once,
    // then the loop until an exit. The exit code, or the setup hook's error.
    virtual Result<std::int32_t> run(RunEventHandler handler) = 0;

    // Asks the loop to end with the code: delivers ExitRequested with the code
    // (never held back), then Exit. False when the loop no longer takes requests.
    virtual bool request_exit(std::int32_t code) = 0;

    virtual bool on_main_thread() const = 0;
    // Queues fn for the main thread; false (fn dropped) when the loop is gone.
    virtual bool post_to_main(std::move_only_function<void()> fn) = 0;

    // The per-user application data folder named by the bundle identifier.
    virtual Result<std::filesystem::path> app_data_folder();

    // Events to the web views; the payload is JSON text.
    virtual Status emit_all(std::string_view event, std::string_view payload_json) = 0;
    virtual Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;

    // Windows by label.
    virtual bool has_window(std::string_view label) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Result<bool> window_visible(std::string_view label) = 0;
    virtual Result<bool> window_minimized(std::string_view label) = 0;

    virtual Status show_notification(std::string_view title, std::string_view body) = 0;

    // Runs fn on the main thread (at once when already there) and waits for
    // its result; none when the loop is gone before fn ran.
    template <class F>
    auto invoke_on_main(F fn) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool,
                                                                  std::invoke_result_t<F&>>>;
};

// Shows, un-minimises and focuses the window "main"; nothing when it does not
// exist; failures are dropped.
void show_main_window(Shell& shell);

// Emits the event to every web view with the text as a JSON string payload.
Status emit_string_event(Shell& shell, std::string_view event, std::string_view text);

// ---- Template --------------------------------------------------------------------

namespace detail {

template <class T>
struct MainReply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;

    void finish(std::optional<T> v) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            value = std::move(v);
            done = true;
        }
        cv.notify_all();
    }
};

// Marks the reply done even when the loop drops the function unrun.
template <class T, class F>
struct MainCall {
    std::shared_ptr<MainReply<T>> reply;
    F fn;
    bool ran = false;

    MainCall(std::shared_ptr<MainReply<T>> r, F f) : reply(std::move(r)), fn(std::move(f)) {}
    MainCall(MainCall&& o) noexcept : reply(std::move(o.reply)), fn(std::move(o.fn)), ran(o.ran) { o.ran = true; }
    MainCall(const MainCall&) = delete;
    ~MainCall() {
        if (!ran && reply) reply->finish(std::nullopt);
    }
    void operator()() {
        ran = true;
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            reply->finish(true);
        } else {
            reply->finish(fn());
        }
    }
};

}  // namespace detail

template <class F>
auto Shell::invoke_on_main(F fn)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    using T = std::conditional_t<std::is_void_v<R>, bool, R>;
    if (on_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return true;
        } else {
            return fn();
        }
    }
    auto reply = std::make_shared<detail::MainReply<T>>();
    if (!post_to_main(detail::MainCall<T, F>(reply, std::move(fn)))) return std::nullopt;
    std::unique_lock lock(reply->mutex);
    reply->cv.wait(lock, [&] { return reply->done; });
    return std::move(reply->value);
}

}  // namespace dovar::platform
