#pragma once
// The menus (key combinations of the main window, the pill's context menu)
// and the one handler that every menu item reaches, the tray's included.

#include <functional>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::shell {

struct App;

// ---- Menus ---------------------------------------------------------------------------

// Ctrl+, (settings), Ctrl+Q (quit), Ctrl+W (close the main window).
std::vector<platform::Accelerator> app_menu_accelerators();
// The application menu of the title bar's menu button: "Dovar Ziror" (About,
// Settings…, Quit), Edit (undo, redo, cut, copy, paste, select all) and
// Window (minimise, close), in the interface language.
std::vector<platform::MenuItem> app_menu_items();
// Both of the above on the shell.
Status build_app_menu(platform::Shell& shell);

// The pill's context menu: "Position" with the six anchors (the current one
// checked), then "open-main".
std::vector<platform::MenuItem> build_pill_menu(std::string_view current_anchor);

// What the menu items act on; an empty member does nothing.
struct MenuActions {
    std::function<bool()> dictation_active;  // platform::recording_active when empty
    std::function<void()> toggle_recording;
    std::function<void(platform::Shell&)> quit;  // request_quit with the stop flag
    std::function<void(platform::Shell&)> request_uninstall_view;
    std::function<void(platform::Shell&)> place_pill;
    // Saves the chosen pill anchor; update_settings when empty.
    std::function<Status(std::string_view anchor)> save_anchor;
};

// Every item of every menu, by its exact id; unknown ids are ignored.
void handle_menu_event(platform::Shell& shell, std::string_view item_id, const MenuActions& actions);

// The actions of the running program: its hooks and its quit.
MenuActions program_menu_actions(const App& app);

}  // namespace dovar::shell
