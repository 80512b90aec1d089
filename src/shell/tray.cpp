/*
 * Keeps one process-wide tray status and turns it into the tray's title, tooltip, menu and image.
 * The setters hand a small edit to change_status, which applies it and asks for a refresh if the
 * status really changed. refresh_tray then takes its own copy and pushes it to the shell, dropping
 * the results so that one failed part does not stop the rest.
 */
#include "dovar/shell/tray.hpp"

#include <mutex>
#include <utility>

#include "dovar/common/texts.hpp"
#include "dovar/platform/shell.hpp"
#include "dovar/shell/app.hpp"

namespace dovar::shell {

namespace {

std::mutex g_status_mutex;
TrayStatus g_status;

std::string tooltip_for(const std::optional<std::string>& text) {
    std::string tooltip(kProductName);
    if (text) tooltip += " " + *text;
    return tooltip;
}

// Replaces the fields under the mutex; the refresh runs after it is released.
template <class F>
bool change_status(platform::Shell& shell, F change) {
    bool changed = false;
    {
        std::lock_guard lock(g_status_mutex);
        // The edit works on a copy, so the old status is still there to compare with.
        TrayStatus next = g_status;
        change(next);
        changed = next != g_status;
        g_status = std::move(next);
    }
    // Must stay outside the lock: refresh_tray calls tray_status, which takes the same
    // non-recursive mutex and would deadlock.
    if (changed) refresh_tray(shell);
    return changed;
}

}  // namespace

TrayStatus tray_status() {
    std::lock_guard lock(g_status_mutex);
    return g_status;
}

// Dictation hides the download: with both texts set the dictation text is returned, and the
// download text shows again once dictation_text is nullopt. An empty dictation string still counts
// as set.
std::optional<std::string> tray_text(const TrayStatus& status) {
    if (status.dictation_text) return status.dictation_text;
    return status.download_text;
}

bool set_tray_dictation_status(platform::Shell& shell, bool recording, std::optional<std::string> text) {
    return change_status(shell, [&](TrayStatus& s) {
        s.recording = recording;
        s.dictation_text = std::move(text);
    });
}

bool set_tray_download_status(platform::Shell& shell, std::optional<std::string> text) {
    return change_status(shell, [&](TrayStatus& s) { s.download_text = std::move(text); });
}

bool set_tray_recording(platform::Shell& shell, bool recording, std::optional<std::string> text) {
    return set_tray_dictation_status(shell, recording, std::move(text));
}

std::vector<platform::MenuItem> build_tray_menu(bool recording) {
    using platform::MenuItem;
    // Only the first entry's label depends on recording, yet the whole menu is rebuilt on each
    // refresh.
    return {
        MenuItem::item("toggle-recording", tr(recording ? "native.menu.stop" : "native.menu.record")),
        MenuItem::separator(),
        MenuItem::item("open-main", tr("native.menu.open")),
        MenuItem::item("open-settings", tr("native.menu.settings")),
        MenuItem::separator(),
        MenuItem::item("mode", tr("native.menu.mode_offline"), false),
        MenuItem::separator(),
        MenuItem::item("quit", tr("native.menu.quit")),
        MenuItem::item("open-diagnostics", tr("native.menu.diagnostics")),
        MenuItem::item("open-privacy", tr("native.menu.privacy")),
        MenuItem::separator(),
        MenuItem::item("uninstall", tr("native.menu.uninstall")),
    };
}

void refresh_tray(platform::Shell& shell) {
    // Title, tooltip, menu and image all come from this one copy, so they agree even if another
    // thread changes the status meanwhile.
    const TrayStatus status = tray_status();
    const std::optional<std::string> text = tray_text(status);
    // Without a tray nothing is drawn, but the status stays stored.
    if (!shell.has_tray(kTrayId)) return;
    (void)shell.set_tray_title(kTrayId, text);
    (void)shell.set_tray_tooltip(kTrayId, tooltip_for(text));
    (void)shell.set_tray_menu(kTrayId, build_tray_menu(status.recording));
    (void)shell.set_tray_image(kTrayId, status.recording ? platform::TrayImage::Recording : platform::TrayImage::Idle);
}

Status create_tray(platform::Shell& shell) {
    platform::TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.image = platform::TrayImage::Idle;
    spec.tooltip = std::string(kProductName);
    spec.menu = build_tray_menu(false);
    return shell.create_tray(std::move(spec), [](platform::Shell& s, const platform::TrayEvent& event) {
        handle_tray_icon_event(s, event);
    });
}

void handle_tray_icon_event(platform::Shell& shell, const platform::TrayEvent& event) {
    using platform::TrayEventKind;
    const bool left_double = event.kind == TrayEventKind::DoubleClick && event.button == platform::MouseButton::Left;
    // A double click counts with the left button only, a secondary activation with any button;
    // other events do nothing here.
    if (left_double || event.kind == TrayEventKind::SecondaryActivate) platform::show_main_window(shell);
}

}  // namespace dovar::shell
