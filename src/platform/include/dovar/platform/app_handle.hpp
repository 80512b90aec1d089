#pragma once
// The process-wide handle of the desktop shell: how the areas below the shell
// reach the web views, the main window and the exit request. The shell
// installs its handle once at the start of setup; until then every operation
// here does nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace dovar::platform {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends `event` with the JSON text `payload` to every web view (main
    // window and pill). A failure to deliver is dropped.
    virtual void emit_all(std::string_view event, std::string_view payload) = 0;
    // The same to the web view of the window with that label ("main", "pill").
    virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload) = 0;
    // Shows, unminimises and focuses the main window.
    virtual void show_main_window() = 0;
    // Asks the shell to exit with `code` through its normal exit handling.
    // When the request cannot be delivered the shell runs its clean-up and
    // ends the process with `code` itself.
    virtual void request_exit(int code) = 0;
};

// Replaces the handle (nullptr removes it).
void install_app_handle(std::shared_ptr<AppHandle> handle);
// The installed handle, or nullptr before the shell has installed one.
std::shared_ptr<AppHandle> app_handle();

// The four operations through the installed handle; no-ops without one.
void emit_to_all_webviews(std::string_view event, std::string_view payload);
void emit_to_webview(std::string_view label, std::string_view event, std::string_view payload);
void show_main_window();
void request_app_exit(int code);

// Broadcasts an event whose payload is one text, sent as a JSON string.
void emit_string_event(std::string_view event, std::string_view text);

// ---- Desktop folders -------------------------------------------------------------

// The XDG base folder named by `variable` ("XDG_DATA_HOME") when its value is
// an absolute path, else the home folder joined with `home_relative`
// (".local/share"): HOME when absolute, else the password entry's home.
// Nothing when no absolute home can be found. Reads the environment each call.
std::optional<std::filesystem::path> xdg_folder(const char* variable, std::string_view home_relative);

// The login item: "$XDG_CONFIG_HOME/autostart/org.kelpwerk.dovar-voice.desktop";
// nothing without a home folder.
std::optional<std::filesystem::path> autostart_entry_path();

}  // namespace dovar::platform
