#pragma once
// The commands of the application as a whole: start-up facts, the settings
// and prompt list, the shortcuts and their capture, the microphone list and
// test, starting, stopping and cancelling a dictation, quitting, the pill's
// menu and hit area, and the UI action log.

#include <functional>

#include "dovar/common/error.hpp"

namespace dovar::dictation {
struct DictationCommand;
}

namespace dovar::commands {

class Dispatcher;

// What these commands need of the desktop shell, which lies above them; the
// composition root fills it at start-up. An empty entry does nothing.
struct DictationShellHooks {
    // The quit request: the running recording is saved (true) or discarded,
    // then the program quits on a thread of its own.
    std::function<void(bool save_recording)> request_quit;
    // The pill's interactive rectangle, logical pixels from the window's corner.
    std::function<void(double x, double y, double width, double height)> set_pill_bounds;
    // The pill window's context menu (position, open, quit); nothing while
    // the pill window does not exist.
    std::function<void()> show_pill_menu;
};

// Replaces the hooks (start-up, and tests).
void install_dictation_shell_hooks(DictationShellHooks hooks);
// A copy of the installed hooks.
DictationShellHooks dictation_shell_hooks();

// app_info, settings_save, prompts_list, open_accessibility_settings,
// reload_hotkeys, hotkey_capture_start, hotkey_capture_cancel,
// hotkey_clear_hands_free, startup_check, input_devices, mic_test_start,
// mic_test_stop, dictation_stop, dictation_toggle, dictation_cancel,
// recording_start, log_ui, pill_menu, pill_bounds, quit_now.
Status register_dictation_commands(Dispatcher& dispatcher);

// Every controller message of the commands goes out through here
// (post_dictation_message of the dictation controller).
void post_controller_message(const dictation::DictationCommand& command);

namespace testing {
// Catches the commands' controller messages instead (post_dictation_message
// again when empty).
void set_controller_message_sink(std::function<void(const dictation::DictationCommand&)> sink);
}  // namespace testing

}  // namespace dovar::commands
