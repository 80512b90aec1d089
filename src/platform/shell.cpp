/*
 * Gives Shell its fallback behaviour and adds two helpers that work on a Shell. Calls whose answer
 * or effect a caller would rely on, such as window geometry and file dialogs, fail with E_APP_01,
 * while menus, tray and deep links quietly do nothing and report success. monitor_at is the
 * exception that computes something: it searches whatever monitors() returns.
 */
#include "dovar/platform/shell.hpp"

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"

namespace dovar::platform {

Result<std::filesystem::path> Shell::app_data_folder() { return default_data_folder(); }

// The handler is dropped, so it is never called.
void Shell::listen_deep_links(DeepLinkHandler) {}
Result<std::vector<std::string>> Shell::deep_link_launch_urls() { return std::vector<std::string>{}; }
Status Shell::add_capability(Capability) { return {}; }
// An error rather than an empty optional, so a caller can tell "no dialog here" from a dialog that
// gave no path.
Result<std::optional<std::filesystem::path>> Shell::save_file_dialog(FileDialogOptions) {
    return fail(ErrorCode::E_APP_01);
}
Result<std::optional<std::filesystem::path>> Shell::open_file_dialog(FileDialogOptions) {
    return fail(ErrorCode::E_APP_01);
}

// Each step is tried even if the one before failed, and a missing main window is not an error.
void show_main_window(Shell& shell) {
    if (!shell.has_window("main")) return;
    (void)shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
}

Status emit_string_event(Shell& shell, std::string_view event, std::string_view text) {
    std::string payload;
    // The writer appends to payload, which then holds a quoted and escaped JSON string: hi is sent
    // as "hi", quotes included.
    json::Writer w(payload);
    w.string(text);
    return shell.emit_all(event, payload);
}

// ---- Defaults for a shell without a screen ----------------------------------------

Status Shell::create_webview_window(WebviewWindowSpec) { return fail(ErrorCode::E_APP_01); }
// Fails instead of returning zeros, since 0,0 is a real position.
Result<WindowPosition> Shell::window_outer_position(std::string_view) { return fail(ErrorCode::E_APP_01); }
Result<WindowSize> Shell::window_outer_size(std::string_view) { return fail(ErrorCode::E_APP_01); }
Result<double> Shell::window_scale_factor(std::string_view) { return fail(ErrorCode::E_APP_01); }
Status Shell::set_window_position(std::string_view, WindowPosition) { return fail(ErrorCode::E_APP_01); }
Status Shell::set_ignore_cursor_events(std::string_view, bool) { return fail(ErrorCode::E_APP_01); }
Status Shell::set_window_shape(std::string_view, WindowShape) { return {}; }
Result<PointerPosition> Shell::pointer_position() { return fail(ErrorCode::E_APP_01); }
Result<std::vector<MonitorInfo>> Shell::monitors() { return fail(ErrorCode::E_APP_01); }

Result<std::optional<MonitorInfo>> Shell::monitor_at(double x, double y) {
    auto all = monitors();
    // With the fallback monitors() this is the path taken, and its E_APP_01 is passed on.
    if (!all) return std::unexpected(std::move(all.error()));
    for (const MonitorInfo& m : *all) {
        const double left = m.frame.x;
        const double top = m.frame.y;
        // Right and bottom edges are excluded, so neighbours do not both claim a point: with
        // frames 0 to 1920 and 1920 to 3840, x = 1920 belongs to the second. If frames overlap,
        // the first in the list wins.
        if (x >= left && y >= top && x < left + m.frame.width && y < top + m.frame.height) return m;
    }
    // A point in a gap between monitors is a success with no monitor.
    return std::optional<MonitorInfo>{};
}

Status Shell::set_accelerators(std::vector<Accelerator>) { return {}; }
Status Shell::set_app_menu(std::vector<MenuItem>, std::string) { return {}; }
Status Shell::popup_menu(std::string_view, std::vector<MenuItem>) { return {}; }
Status Shell::create_tray(TraySpec, TrayEventHandler) { return {}; }
// Agrees with create_tray above, which accepts the request but creates nothing.
bool Shell::has_tray(std::string_view) { return false; }
Status Shell::set_tray_title(std::string_view, std::optional<std::string>) { return {}; }
Status Shell::set_tray_tooltip(std::string_view, std::string) { return {}; }
Status Shell::set_tray_menu(std::string_view, std::vector<MenuItem>) { return {}; }
Status Shell::set_tray_image(std::string_view, TrayImage) { return {}; }

}  // namespace dovar::platform
