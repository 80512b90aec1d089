#pragma once
// The desktop shell: a GtkApplication on the X11 back-end with one WebKitGTK
// view per window, the "dovar-app" page scheme, the command bridge, the tray,
// menus, notifications and native dialogs. Every GTK and WebKit call runs on
// the main thread; calls from other threads are round trips to it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/platform/shell.hpp"

namespace dovar::shell::gtk {

inline constexpr std::string_view kApplicationId = "org.kelpwerk.dovar-voice";
inline constexpr std::string_view kPageScheme = "dovar-app";

struct GtkShellOptions {
    std::string application_id = std::string(kApplicationId);
    bool single_instance = true;             // false: every process is its own primary (tests)
    bool handle_termination_signals = true;  // SIGTERM, SIGINT and SIGHUP reach the termination handler
    bool developer_extras = false;           // the web inspector (debug builds)
    // The pages of windows other than "main" load once the main page reports
    // its first frame with content (at the latest after this long): they do
    // not compete with it for the start. Zero loads every page at once.
    std::chrono::milliseconds defer_other_pages{0};
    // Pages composited on the GPU. Without a GPU, GL is a software rasteriser
    // and setting it up costs the first paint over a second; pages are then
    // painted on the CPU, which looks the same.
    bool gpu_compositing = true;
    // WebGL in the pages. Off only where a check needs a web view without it.
    bool webgl = true;
};

// Whether `dri` (normally /dev/dri) has a GPU render node ("renderD*").
bool gpu_render_node_present(const std::filesystem::path& dri = "/dev/dri");

// Picks the X11 back-end and opens the display; false when there is none.
// Must run before any other GTK call of the process.
bool open_display();

using platform::WindowShape;

class GtkShell final : public platform::Shell {
public:
    explicit GtkShell(GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void set_arguments(std::vector<std::string> arguments) override;
    void register_plugin(std::string_view name) override;
    void set_menu_event_handler(platform::MenuEventHandler handler) override;
    void register_async_uri_scheme(std::string_view scheme, platform::SchemeHandler handler) override;
    void set_setup_hook(platform::SetupHook hook) override;
    void set_window_event_handler(platform::WindowEventHandler handler) override;
    void set_command_handler(platform::CommandHandler handler) override;
    void set_termination_handler(std::function<void(platform::Shell&)> handler) override;
    Status build(platform::AppContext context) override;
    Result<std::int32_t> run(platform::RunEventHandler handler) override;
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

    Status create_webview_window(platform::WebviewWindowSpec spec) override;
    Result<platform::WindowPosition> window_outer_position(std::string_view label) override;
    Result<platform::WindowSize> window_outer_size(std::string_view label) override;
    Result<double> window_scale_factor(std::string_view label) override;
    Status set_window_position(std::string_view label, platform::WindowPosition position) override;
    Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
    Result<platform::PointerPosition> pointer_position() override;
    Result<std::vector<platform::MonitorInfo>> monitors() override;

    Status set_accelerators(std::vector<platform::Accelerator> accelerators) override;
    Status popup_menu(std::string_view label, std::vector<platform::MenuItem> items) override;
    Status set_app_menu(std::vector<platform::MenuItem> items, std::string version) override;

    Status create_tray(platform::TraySpec spec, platform::TrayEventHandler handler) override;
    bool has_tray(std::string_view id) override;
    Status set_tray_title(std::string_view id, std::optional<std::string> title) override;
    Status set_tray_tooltip(std::string_view id, std::string tooltip) override;
    Status set_tray_menu(std::string_view id, std::vector<platform::MenuItem> menu) override;
    Status set_tray_image(std::string_view id, platform::TrayImage image) override;

    Status add_capability(platform::Capability capability) override;

    void listen_deep_links(platform::DeepLinkHandler handler) override;
    Result<std::vector<std::string>> deep_link_launch_urls() override;
    Result<std::optional<std::filesystem::path>> save_file_dialog(platform::FileDialogOptions options) override;
    Result<std::optional<std::filesystem::path>> open_file_dialog(platform::FileDialogOptions options) override;

    // Runs the script in the window's page and answers its value as JSON text
    // (a promise is awaited); for checks and tools, never for the program's pages.
    Result<std::string> evaluate_script(std::string_view label, std::string_view script,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the window's page has finished loading.
    bool page_loaded(std::string_view label);
    // The labels of the menus shown on the screen now, top level first
    // (checks and tools).
    Result<std::vector<std::string>> shown_menu_labels();
    // The window's X11 id once it is realised (checks and tools).
    Result<std::uint64_t> x11_window_id(std::string_view label);
    // What a transparent window draws; the rest must stay clear. A screen
    // that cannot show clear pixels (no compositor) gets the window cut to
    // it, and nothing of the window until a shape is given; an empty shape
    // shows nothing there.
    Status set_window_shape(std::string_view label, WindowShape shape) override;
    // Activates the tray menu's item of that id as a click on it would
    // (checks and tools); false when the tray or the item is missing.
    bool activate_tray_item(std::string_view tray_id, std::string_view item_id);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// ---- The page bridge ------------------------------------------------------------------
// The pages come from the context's front-end table (dovar/shell/frontend_assets.hpp).

// The document-start script that defines window.__dovarHost for a view.
std::string bridge_script(std::string_view label);

// The reply envelope the bridge script unwraps.
std::string answer_envelope(const platform::CommandAnswer& answer);

// The program's shell: the desktop one when a display opens, with the app
// lock's password dialog installed; else the headless one.
std::shared_ptr<platform::Shell> make_program_shell();

}  // namespace dovar::shell::gtk
