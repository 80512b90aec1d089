/*
 * Answers shell queries from public fields that a test sets, and keeps what it is asked to do in
 * other public fields that the test reads afterwards. Show and hide are recorded without changing
 * visibility, while creating a window adds it as hidden and moving one updates the position and
 * calls on_pill_moved before returning. The tray setters edit the stored spec, so create_tray has
 * to come first. Nothing is locked, so calls must stay on one thread.
 */
#pragma once
// A shell that is only state, for the pill, tray and menu tests: one thread
// (every call is "on the main thread"), scripted geometry, and a record of
// every command the code under test sent.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dovar/platform/shell.hpp"
#include "../support/stub_shell.h"

namespace dovar::shell::testing_support {

// Calls that are not overridden here fall through to StubShell.
class FakeShell : public test_support::StubShell {
public:
    // ---- Scripted state -------------------------------------------------------------
    std::map<std::string, bool, std::less<>> windows;  // label → visible
    // Makes window_visible fail for known labels too; an unknown label fails in either case.
    bool fail_visibility = false;
    // Emptying this optional, or one of the three below, makes the matching query fail with
    // E_APP_01.
    std::optional<platform::PointerPosition> pointer = platform::PointerPosition{};
    std::optional<platform::WindowPosition> pill_position = platform::WindowPosition{};
    // Independent of pill_scale: a test that puts the pill on a monitor of scale 2 sets 800 by 224
    // itself.
    std::optional<platform::WindowSize> pill_size = platform::WindowSize{400, 112};
    std::optional<double> pill_scale = 1.0;
    std::vector<platform::MonitorInfo> monitor_list;
    bool fail_create_window = false;
    // When false, has_tray denies the tray even after create_tray has stored one.
    bool tray_host = true;
    // Called after each pill move, as the window system's move event would be.
    std::function<void(platform::WindowPosition)> on_pill_moved;

    // ---- What was sent ---------------------------------------------------------------
    struct Emitted {
        std::string target;  // "" for every web view
        std::string event;
        std::string payload;
        bool operator==(const Emitted&) const = default;
    };
    std::vector<Emitted> emitted;
    std::vector<std::string> calls;  // window commands in order: "show:main", …
    std::vector<bool> click_through;
    // Moves made through set_window_position. A test that plays a user drag writes pill_position
    // directly, which adds nothing here.
    std::vector<platform::WindowPosition> moves;
    std::vector<platform::WebviewWindowSpec> created;
    std::vector<platform::Accelerator> accelerators;
    std::optional<platform::TraySpec> tray;
    platform::TrayEventHandler tray_handler;
    // Counts title changes alone; the tooltip, menu and image setters leave it as it is.
    int tray_updates = 0;
    std::vector<std::vector<platform::MenuItem>> popups;

    Status emit_all(std::string_view event, std::string_view payload) override {
        emitted.push_back({"", std::string(event), std::string(payload)});
        return {};
    }
    Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
        emitted.push_back({std::string(label), std::string(event), std::string(payload)});
        return {};
    }

    bool has_window(std::string_view label) override { return windows.contains(label); }
    // Recorded but not applied: windows keeps its old value, so a test that needs the window
    // visible sets the map itself.
    Status show_window(std::string_view label) override { return record("show", label); }
    Status hide_window(std::string_view label) override { return record("hide", label); }
    Status unminimize_window(std::string_view label) override { return record("unminimize", label); }
    Status focus_window(std::string_view label) override { return record("focus", label); }
    Result<bool> window_visible(std::string_view label) override {
        const auto it = windows.find(label);
        if (fail_visibility || it == windows.end()) return fail(ErrorCode::E_APP_01);
        return it->second;
    }

    Status create_webview_window(platform::WebviewWindowSpec spec) override {
        if (fail_create_window) return fail(ErrorCode::E_APP_01);
        // The label is read before spec is moved away on the next line. emplace keeps an existing
        // entry, so a label that is already visible stays visible.
        windows.emplace(spec.window.label, false);
        created.push_back(std::move(spec));
        return {};
    }
    Result<platform::WindowPosition> window_outer_position(std::string_view) override {
        // The label is ignored, so one scripted position answers for whichever window is asked
        // about. The value is wrapped by hand because both arms of the conditional need a common
        // type.
        return pill_position ? Result<platform::WindowPosition>(*pill_position) : fail(ErrorCode::E_APP_01);
    }
    Result<platform::WindowSize> window_outer_size(std::string_view) override {
        return pill_size ? Result<platform::WindowSize>(*pill_size) : fail(ErrorCode::E_APP_01);
    }
    Result<double> window_scale_factor(std::string_view) override {
        return pill_scale ? Result<double>(*pill_scale) : fail(ErrorCode::E_APP_01);
    }
    Status set_window_position(std::string_view, platform::WindowPosition p) override {
        moves.push_back(p);
        // Stored before the callback runs, so a handler that asks for the position sees this move.
        // The callback runs inside the call, not later as from an event queue, so it meets
        // whatever state the mover has set at that moment.
        pill_position = p;
        if (on_pill_moved) on_pill_moved(p);
        return {};
    }
    Status set_ignore_cursor_events(std::string_view, bool ignore) override {
        click_through.push_back(ignore);
        return {};
    }
    Result<platform::PointerPosition> pointer_position() override {
        return pointer ? Result<platform::PointerPosition>(*pointer) : fail(ErrorCode::E_APP_01);
    }
    Result<std::vector<platform::MonitorInfo>> monitors() override { return monitor_list; }

    Status set_accelerators(std::vector<platform::Accelerator> a) override {
        // Replaces the former set, whereas popup_menu below adds one entry per call.
        accelerators = std::move(a);
        return {};
    }
    Status popup_menu(std::string_view, std::vector<platform::MenuItem> items) override {
        popups.push_back(std::move(items));
        return {};
    }
    Status create_tray(platform::TraySpec spec, platform::TrayEventHandler handler) override {
        tray = std::move(spec);
        tray_handler = std::move(handler);
        return {};
    }
    // False until create_tray has stored a spec, and false for an id other than the stored one.
    bool has_tray(std::string_view id) override { return tray_host && tray && tray->id == id; }
    Status set_tray_title(std::string_view, std::optional<std::string> title) override {
        ++tray_updates;
        // Needs an earlier create_tray: this and the setters below write through tray without
        // testing it.
        tray->title = std::move(title);
        return {};
    }
    Status set_tray_tooltip(std::string_view, std::string tooltip) override {
        tray->tooltip = std::move(tooltip);
        return {};
    }
    Status set_tray_menu(std::string_view, std::vector<platform::MenuItem> menu) override {
        tray->menu = std::move(menu);
        return {};
    }
    Status set_tray_image(std::string_view, platform::TrayImage image) override {
        tray->image = image;
        return {};
    }

private:
    // Joins command and label, as in "focus:main", so that a test can compare the order of
    // different commands in a single list.
    Status record(std::string_view what, std::string_view label) {
        calls.push_back(std::string(what) + ":" + std::string(label));
        return {};
    }
};

}  // namespace dovar::shell::testing_support
