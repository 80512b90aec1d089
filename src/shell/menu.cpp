/*
 * Builds the application menu, its keyboard shortcuts and the pill's menu, and acts on the ids
 * that chosen items send back. The builders and handle_menu_event are tied together by plain text
 * ids, so an id changed on one side has to change on the other. Effects beyond the shell go
 * through MenuActions, whose callbacks may be empty; program_menu_actions fills them from the App.
 * Nothing is kept between calls: labels are looked up, and the current anchor is passed in, at
 * every build.
 */
#include "dovar/shell/menu.hpp"

#include <array>
#include <string>

#include "dovar/common/texts.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/deep_links.hpp"
#include "dovar/shell/pill.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::shell {

namespace {

// The pill menu's order, not the settings table's.
constexpr std::array<std::string_view, 6> kPillMenuAnchors = {"bottom-center", "bottom-left", "bottom-right",
                                                              "top-left",      "top-center",  "top-right"};

// Joined to an anchor's text to form a menu id and cut off again in handle_menu_event, so
// "anchor:top-left" carries "top-left".
constexpr std::string_view kAnchorPrefix = "anchor:";

// Text keys have underscores where anchors have hyphens: "top-left" gives
// "native.menu.anchor_top_left".
std::string anchor_label_key(std::string_view anchor) {
    std::string key = "native.menu.anchor_";
    for (char c : anchor) key.push_back(c == '-' ? '_' : c);
    return key;
}

void show_and_navigate(platform::Shell& shell, std::string_view view) {
    platform::show_main_window(shell);
    (void)platform::emit_string_event(shell, "navigate", view);
}

Status save_anchor_setting(std::string_view anchor) {
    auto saved = storage::update_settings([anchor](storage::Settings& s) { s.pillAnchor = std::string(anchor); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
}

}  // namespace

std::vector<platform::Accelerator> app_menu_accelerators() {
    using A = platform::Accelerator;
    // The first two send the ids of the matching menu items, so a shortcut and a click can share a
    // branch in handle_menu_event. The third acts on a window and carries its label in place of an
    // id.
    return {
        A{"<Primary>comma", A::Action::MenuEvent, "open-settings"},
        A{"<Primary>q", A::Action::MenuEvent, "quit"},
        A{"<Primary>w", A::Action::CloseWindow, std::string(kMainWindowLabel)},
    };
}

std::vector<platform::MenuItem> app_menu_items() {
    using platform::MenuItem;
    // These ids get the platform's prefix and have no branch in handle_menu_event, unlike the bare
    // "open-settings" and "quit" below.
    const auto standard = [](std::string_view action, std::string_view label_key) {
        return MenuItem::item(std::string(platform::kStandardMenuPrefix) + std::string(action), tr(label_key));
    };
    // Services, Hide, Hide Others and Show All have no counterpart here.
    return {
        MenuItem::submenu(std::string(kProductName),
                          {standard("about", "native.appmenu.about"), MenuItem::separator(),
                           MenuItem::item("open-settings", tr("native.menu.settings")), MenuItem::separator(),
                           MenuItem::item("quit", tr("native.menu.quit"))}),
        MenuItem::submenu(tr("native.appmenu.edit"),
                          {standard("undo", "native.appmenu.undo"), standard("redo", "native.appmenu.redo"),
                           MenuItem::separator(), standard("cut", "menu.cut"), standard("copy", "menu.copy"),
                           standard("paste", "menu.paste"), standard("select-all", "menu.select_all")}),
        MenuItem::submenu(tr("native.appmenu.window"),
                          {standard("minimize", "native.appmenu.minimize"), standard("close", "native.appmenu.close")}),
    };
}

Status build_app_menu(platform::Shell& shell) {
    // If the shortcuts fail, the menu is not set at all; if the menu fails, the shortcuts set
    // before it are not undone here.
    if (auto set = shell.set_accelerators(app_menu_accelerators()); !set) return set;
    return shell.set_app_menu(app_menu_items(), std::string(kAppVersion));
}

std::vector<platform::MenuItem> build_pill_menu(std::string_view current_anchor) {
    using platform::MenuItem;
    std::vector<MenuItem> anchors;
    for (std::string_view anchor : kPillMenuAnchors) {
        // The tick is a plain text comparison, so a current anchor that is not in the list leaves
        // every entry unticked.
        anchors.push_back(MenuItem::check(std::string(kAnchorPrefix) + std::string(anchor),
                                          tr(anchor_label_key(anchor)), anchor == current_anchor));
    }
    return {MenuItem::submenu(tr("native.menu.position"), std::move(anchors)),
            MenuItem::item("open-main", tr("native.menu.open"))};
}

void handle_menu_event(platform::Shell& shell, std::string_view id, const MenuActions& actions) {
    if (id == "quit") {
        // The callback decides when there is one; without it the process-wide recording flag does.
        const bool recording = actions.dictation_active ? actions.dictation_active() : platform::recording_active.load();
        if (recording) {
            // As an exit request during a recording: the front-end asks first.
            platform::show_main_window(shell);
            (void)shell.emit_all("quit-confirm", "null");
        } else if (actions.quit) {
            actions.quit(shell);
        }
    } else if (id == "open-main") {
        platform::show_main_window(shell);
    } else if (id == "open-settings") {
        show_and_navigate(shell, "settings");
    } else if (id == "open-diagnostics") {
        show_and_navigate(shell, "diagnostics");
    } else if (id == "open-privacy") {
        show_and_navigate(shell, "privacy");
    } else if (id == "toggle-recording") {
        if (actions.toggle_recording) actions.toggle_recording();
    } else if (id == "uninstall") {
        if (actions.request_uninstall_view) actions.request_uninstall_view(shell);
    } else if (id.starts_with(kAnchorPrefix)) {
        const std::string_view anchor = id.substr(kAnchorPrefix.size());
        // The id arrives as text, so what follows the prefix must be a known anchor before it can
        // reach the settings.
        if (!is_pill_anchor(anchor)) return;
        // A failed save keeps the old anchor, and the placement uses it.
        (void)(actions.save_anchor ? actions.save_anchor(anchor) : save_anchor_setting(anchor));
        if (actions.place_pill) actions.place_pill(shell);
    }
    // "mode" is disabled; anything else is no item of ours.
}

// The hooks are copied, but the quit callback keeps a reference to app, which must outlive the
// result. dictation_active and save_anchor stay empty, so handle_menu_event falls back to the
// recording flag and save_anchor_setting.
MenuActions program_menu_actions(const App& app) {
    MenuActions actions;
    actions.toggle_recording = app.hooks.post_dictation_toggle;
    actions.place_pill = app.hooks.place_pill;
    actions.request_uninstall_view = [](platform::Shell& shell) { request_uninstall_view(shell); };
    actions.quit = [&app](platform::Shell& shell) { request_quit(shell, true, app); };
    return actions;
}

}  // namespace dovar::shell
