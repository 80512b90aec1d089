#pragma once
// The tray icon "dovar-tray" and the status other areas feed into it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::shell {

inline constexpr std::string_view kTrayId = "dovar-tray";

// ---- Tray status ----------------------------------------------------------------------

struct TrayStatus {
    bool recording = false;
    std::optional<std::string> dictation_text;
    std::optional<std::string> download_text;
    bool operator==(const TrayStatus&) const = default;
};

// A copy, under the status mutex.
TrayStatus tray_status();
// The dictation text when present (even empty), else the download text.
std::optional<std::string> tray_text(const TrayStatus& status);

// The dictation subsystem's feed: replaces the flag and its text and refreshes
// the tray when either changed. True when it refreshed.
bool set_tray_dictation_status(platform::Shell& shell, bool recording, std::optional<std::string> text);
// Model management's feed: the download text; refreshes on a change.
bool set_tray_download_status(platform::Shell& shell, std::optional<std::string> text);
// Another name for the dictation feed.
bool set_tray_recording(platform::Shell& shell, bool recording, std::optional<std::string> text);

// ---- Tray -----------------------------------------------------------------------------

// The tray menu in the interface language.
std::vector<platform::MenuItem> build_tray_menu(bool recording);

// Title, tooltip, menu and image from tray_status; failures dropped. Nothing
// when the shell has no tray "dovar-tray". Safe from any thread: the shell
// carries each change out on its main thread.
void refresh_tray(platform::Shell& shell);

// Builds the tray; its icon events go to handle_tray_icon_event.
Status create_tray(platform::Shell& shell);

// A left double click or the secondary activation (there is no double click
// on every panel) shows the main window; nothing else does anything.
void handle_tray_icon_event(platform::Shell& shell, const platform::TrayEvent& event);

}  // namespace dovar::shell
