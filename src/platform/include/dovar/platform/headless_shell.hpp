#pragma once
// A real shell without windows: a GLib main loop on the main thread, the
// system's termination signals, and windows that are only state. It keeps
// what the program emits and shows, and lets tests and tools deliver window
// events, run events, menu events, scheme requests and commands as the
// desktop shell would.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/platform/shell.hpp"

namespace dovar::platform {

struct HeadlessShellOptions {
    bool fail_build = false;                 // build() fails (the program's start failure path)
    bool handle_termination_signals = true;  // SIGTERM, SIGINT and SIGHUP reach the termination handler
};

class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(HeadlessShellOptions options = {});
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    void set_arguments(std::vector<std::string> arguments) override;
    void register_plugin(std::string_view name) override;
    void set_menu_event_handler(MenuEventHandler handler) override;
    void register_async_uri_scheme(std::string_view scheme, SchemeHandler handler) override;
    void set_setup_hook(SetupHook hook) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_command_handler(CommandHandler handler) override;
    void set_termination_handler(std::function<void(Shell&)> handler) override;
    Status build(AppContext context) override;
    Result<std::int32_t> run(RunEventHandler handler) override;
    bool request_exit(std::int32_t code) override;
    bool on_main_thread() const override;
    bool post_to_main(std::move_only_function<void()> fn) override;
    Status emit_all(std::string_view event, std::string_view payload_json) override;
    Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
    bool has_window(std::string_view label) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Result<bool> window_visible(std::string_view label) override;
    Result<bool> window_minimized(std::string_view label) override;
    Status show_notification(std::string_view title, std::string_view body) override;
    // A window that is only state, hidden; an existing label stays as it is.
    Status create_webview_window(WebviewWindowSpec spec) override;

    // ---- What the program did ----------------------------------------------------

    struct Emitted {
        std::string target;  // "" for every web view, else the label
        std::string event;
        std::string payload;
        bool operator==(const Emitted&) const = default;
    };
    std::vector<Emitted> emitted() const;
    // Waits until an event of that name has been emitted; false on timeout.
    bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const;

    struct Notification {
        std::string title;
        std::string body;
        bool operator==(const Notification&) const = default;
    };
    std::vector<Notification> notifications() const;
    std::vector<std::string> arguments() const;
    std::vector<std::string> plugins() const;
    std::vector<std::string> uri_schemes() const;
    bool built() const;
    bool running() const;

    struct WindowState {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        bool operator==(const WindowState&) const = default;
    };
    std::optional<WindowState> window_state(std::string_view label) const;
    // Adds or replaces a window (the pill window, or a state to start from).
    void set_window_state(std::string_view label, WindowState state);
    // While set, the visibility and minimised queries of that window fail.
    void fail_window_queries(std::string_view label, bool fail);

    // ---- Delivering events as the desktop shell would --------------------------
    // Each runs its handler on the main thread (waiting for it from other
    // threads while the loop runs) and acts on the outcome as the shell does.

    // A close that is not prevented hides the window. The event after the handler.
    WindowEvent deliver_window_event(std::string_view label, WindowEvent event);
    // ExitRequested that is not prevented exits with 0. The event after the handler.
    RunEvent deliver_run_event(RunEvent event);
    void deliver_menu_event(std::string_view item_id);
    // Through the command handler; a call it does not take is rejected with
    // "Command <name> not found".
    void deliver_command(CommandCall call);
    // Through the scheme's handler; an unknown scheme answers 404.
    void deliver_scheme_request(std::string_view scheme, SchemeRequest request, std::string webview_label,
                                SchemeResponder responder);
    // As a termination signal would.
    void deliver_termination();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The shell's answer to a call no handler took.
std::string command_not_found_json(std::string_view name);

}  // namespace dovar::platform
