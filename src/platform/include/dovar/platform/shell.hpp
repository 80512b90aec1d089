#pragma once
// The desktop shell as the program uses it: the builder calls made once at
// start, the run loop on the main thread, and what the running program asks
// of it (main-thread calls, events to the web views, windows, notifications).
// HeadlessShell is one; the desktop shell with windows is another.

#include <chrono>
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
#include "dovar/platform/frontend_assets.hpp"
#include "dovar/platform/shell_command.hpp"
#include "dovar/platform/shell_grants.hpp"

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

// The package information of the context.
struct PackageInfo {
    std::string name;
    std::string version;  // "major.minor.patch"
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::string pre_release;  // empty: none
    std::string build;        // empty: none
    std::string authors;
    std::string description;
    std::string package_name;
};

// Where the build takes the pages from; the shipped program does not use them.
struct BuildLocations {
    std::string dev_server_url;   // development builds load the pages from it
    std::string frontend_output;  // the folder whose files become the embedded assets
};

// A window icon as RGBA pixels, row by row.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<AppWindowConfig> windows;
    std::vector<std::string> deep_link_schemes;
    // The content-security policy of every served page, before its script hashes.
    std::string security_policy;
    BuildLocations build;
    std::vector<std::string> bundle_icons;  // packaging icons, in order
    PackageInfo package;
    WindowIcon default_window_icon;
    // The resolved access-control list of the pages' shell operations.
    ShellGrants grants;
    // The embedded pages; empty in tests that serve none.
    FrontendAssets frontend_assets;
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

// The deep-link facility's "deep-link://new-url" event: a JSON list of URL texts.
using DeepLinkHandler = std::function<void(Shell&, std::string_view payload_json)>;

struct FileDialogOptions {
    std::string title;
    std::string suggested_name;  // save dialogs
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, patterns ("*.csv")
};

using SetupHook = std::function<Status(Shell&)>;
using WindowEventHandler = std::function<void(Shell&, std::string_view label, WindowEvent&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;
using MenuEventHandler = std::function<void(Shell&, std::string_view item_id)>;

// ---- Geometry, menus and the tray ------------------------------------------------

// Physical pixels unless a name says otherwise.
struct WindowPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const WindowPosition&) const = default;
};

struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};

struct PointerPosition {
    double x = 0;
    double y = 0;
};

// The drawn part of a window: a rectangle with corners rounded by `radius`,
// in logical pixels from the window's top-left corner.
struct WindowShape {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double radius = 0;
    bool operator==(const WindowShape&) const = default;
};

struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct MonitorInfo {
    ScreenRect frame;      // the whole monitor
    ScreenRect work_area;  // less panels and docks
    double scale = 1.0;
    bool primary = false;
};

// A web-view window made after the start (the pill); fields beyond the
// context's window are the shell's defaults when left alone.
struct WebviewWindowSpec {
    AppWindowConfig window;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool focused = true;    // takes the focus when shown
    bool focusable = true;  // can become the focused window at all
    bool shadow = true;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
};

enum class MenuItemKind : std::uint8_t { Item, Check, Submenu, Separator };

inline constexpr std::string_view kStandardMenuPrefix = "standard:";

struct MenuItem {
    MenuItemKind kind = MenuItemKind::Item;
    std::string id;  // what the menu-event handler receives
    std::string label;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> children;  // Submenu

    static MenuItem item(std::string id, std::string label, bool enabled = true) {
        MenuItem m;
        m.id = std::move(id);
        m.label = std::move(label);
        m.enabled = enabled;
        return m;
    }
    static MenuItem check(std::string id, std::string label, bool checked) {
        MenuItem m = item(std::move(id), std::move(label));
        m.kind = MenuItemKind::Check;
        m.checked = checked;
        return m;
    }
    static MenuItem submenu(std::string label, std::vector<MenuItem> children) {
        MenuItem m;
        m.kind = MenuItemKind::Submenu;
        m.label = std::move(label);
        m.children = std::move(children);
        return m;
    }
    static MenuItem separator() {
        MenuItem m;
        m.kind = MenuItemKind::Separator;
        return m;
    }
    bool operator==(const MenuItem&) const = default;
};

// A key combination in GTK's accelerator syntax ("<Primary>comma").
struct Accelerator {
    enum class Action : std::uint8_t { MenuEvent, CloseWindow };
    std::string keys;
    Action action = Action::MenuEvent;
    std::string target;  // MenuEvent: the item id; CloseWindow: the window label
    bool operator==(const Accelerator&) const = default;
};

enum class TrayImage : std::uint8_t { Idle, Recording };

struct TraySpec {
    std::string id;
    TrayImage image = TrayImage::Idle;
    std::optional<std::string> title;
    std::string tooltip;
    std::vector<MenuItem> menu;
};

enum class TrayEventKind : std::uint8_t { Click, DoubleClick, SecondaryActivate, Enter, Move, Leave };
enum class MouseButton : std::uint8_t { Left, Middle, Right, Other };

struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
};

using TrayEventHandler = std::function<void(Shell&, const TrayEvent&)>;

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

    // ---- Deep links and file dialogs of the desktop shell ------------------------
    // Deep links: the subscription to "deep-link://new-url" and the launch links.
    virtual void listen_deep_links(DeepLinkHandler handler);
    virtual Result<std::vector<std::string>> deep_link_launch_urls();

    // Adds a grant at run time (the "cloud-base" one of the start); a shell
    // without page operations accepts it and grants nothing.
    virtual Status add_capability(Capability capability);

    // Native file dialogs, blocking the calling thread (never the main one);
    // none when cancelled. A chosen path is granted with grant_dialog_answer.
    virtual Result<std::optional<std::filesystem::path>> save_file_dialog(FileDialogOptions options);
    virtual Result<std::optional<std::filesystem::path>> open_file_dialog(FileDialogOptions options);

    // ---- Geometry, extra windows, menus and the tray --------------------------
    // Calls from other threads are round trips to the main thread. The
    // defaults suit a shell without a screen: queries fail, a tray and menus
    // are accepted and shown nowhere.
    virtual Status create_webview_window(WebviewWindowSpec spec);
    virtual Result<WindowPosition> window_outer_position(std::string_view label);
    virtual Result<WindowSize> window_outer_size(std::string_view label);
    virtual Result<double> window_scale_factor(std::string_view label);
    virtual Status set_window_position(std::string_view label, WindowPosition position);
    // Click-through: the window lets the mouse pass to what lies under it.
    virtual Status set_ignore_cursor_events(std::string_view label, bool ignore);
    // What a transparent window draws and takes input in; a shell that draws
    // every window whole ignores it.
    virtual Status set_window_shape(std::string_view label, WindowShape shape);
    virtual Result<PointerPosition> pointer_position();
    virtual Result<std::vector<MonitorInfo>> monitors();
    // The monitor whose frame holds the physical point; none when no frame does.
    virtual Result<std::optional<MonitorInfo>> monitor_at(double x, double y);

    // Key combinations of the main window; there is no menu bar.
    virtual Status set_accelerators(std::vector<Accelerator> accelerators);
    // The application menu, behind a button in the main window's title bar.
    // Items whose id starts with kStandardMenuPrefix ("standard:about",
    // "standard:undo", "redo", "cut", "copy", "paste", "select-all",
    // "minimize", "close") act through the shell itself and never reach the
    // menu-event handler; `version` is what the about box shows.
    virtual Status set_app_menu(std::vector<MenuItem> items, std::string version);
    // A context menu over the window at the pointer; choices go to the
    // menu-event handler.
    virtual Status popup_menu(std::string_view label, std::vector<MenuItem> items);

    virtual Status create_tray(TraySpec spec, TrayEventHandler handler);
    virtual bool has_tray(std::string_view id);
    virtual Status set_tray_title(std::string_view id, std::optional<std::string> title);
    virtual Status set_tray_tooltip(std::string_view id, std::string tooltip);
    virtual Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu);
    virtual Status set_tray_image(std::string_view id, TrayImage image);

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

// Runs fn at once when already on the main thread, else hands it to `post`
// and waits for its result, up to `timeout` when one is given. None when
// `post` refused it, the loop dropped it or the time ran out; a void fn gives true.
template <class F, class Post>
auto call_on_main(bool on_main, const Post& post, F fn, std::optional<std::chrono::milliseconds> timeout)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    using T = std::conditional_t<std::is_void_v<R>, bool, R>;
    if (on_main) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return true;
        } else {
            return fn();
        }
    }
    auto reply = std::make_shared<MainReply<T>>();
    if (!post(MainCall<T, F>(reply, std::move(fn)))) return std::nullopt;
    std::unique_lock lock(reply->mutex);
    const auto done = [&] { return reply->done; };
    if (!timeout) {
        reply->cv.wait(lock, done);
    } else if (!reply->cv.wait_for(lock, *timeout, done)) {
        return std::nullopt;
    }
    return std::move(reply->value);
}

}  // namespace detail

template <class F>
auto Shell::invoke_on_main(F fn)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>> {
    const auto post = [this](std::move_only_function<void()> call) { return post_to_main(std::move(call)); };
    return detail::call_on_main(on_main_thread(), post, std::move(fn), std::nullopt);
}

}  // namespace dovar::platform
