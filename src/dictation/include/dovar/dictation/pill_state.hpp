#pragma once
// The pill: its state record and JSON, the last posted state, the two
// one-shot timers that bring it back to rest (reset and hide), the pill
// window's visibility and the bar, the pill's placement, and the texts the
// recording status shows in the tray.
//
// Everything here reaches the desktop through `DictationUi`, which the
// composition root installs once the shell exists. Without one (no
// application handle yet) states are still kept in `last_pill_state`, but
// nothing is emitted, shown, hidden or moved.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::dictation {

inline constexpr std::string_view kPillStateEvent = "pill-state";
inline constexpr std::string_view kPillLevelEvent = "pill-level";
inline constexpr std::string_view kPillLabel = "pill";
inline constexpr std::string_view kPillAnchorEventName = "pill-anchor";

inline constexpr std::chrono::milliseconds kPillHideDelay{260};
inline constexpr std::chrono::milliseconds kPillHoldPoll{200};
inline constexpr std::chrono::seconds kPillHoldLimit{15};

// ---- The record --------------------------------------------------------------------

struct PillState {
    std::string state = "idle";  // idle, ready, listening, processing, done, error, hint, not-inserted
    std::string mode = "dictation";
    double elapsedSeconds = 0;
    bool silent = false;
    std::uint32_t silenceBeep = 0;
    bool offline = true;
    std::optional<std::string> message;
    std::optional<std::string> code;
    std::optional<std::string> vorgangId;
    std::optional<std::string> action;  // "load-models" or "copy"
    bool operator==(const PillState&) const = default;
};

// A state with that name and mode and every other field at rest.
PillState make_pill_state(std::string_view state, std::string_view mode = "dictation");

// The ten keys in order; absent optionals and a non-finite elapsedSeconds as
// null. Any of the JSON writers (compact, pretty, tree).
template <class W>
void write_pill_state_json(const PillState& state, W& writer) {
    const auto optional_text = [&writer](std::string_view key, const std::optional<std::string>& text) {
        writer.key(key);
        if (text) {
            writer.string(*text);
        } else {
            writer.null();
        }
    };
    writer.begin_object();
    writer.key("state");
    writer.string(state.state);
    writer.key("mode");
    writer.string(state.mode);
    writer.key("elapsedSeconds");
    writer.f64(state.elapsedSeconds);
    writer.key("silent");
    writer.boolean(state.silent);
    writer.key("silenceBeep");
    writer.u64(state.silenceBeep);
    writer.key("offline");
    writer.boolean(state.offline);
    optional_text("message", state.message);
    optional_text("code", state.code);
    optional_text("vorgangId", state.vorgangId);
    optional_text("action", state.action);
    writer.end_object();
}
std::string pill_state_json(const PillState& state);

// A copy of the last posted state; "idle"/"dictation" before any.
PillState last_pill_state();
// Raised by every posted state except "idle".
std::uint64_t pill_generation() noexcept;

// ---- The desktop side --------------------------------------------------------------

// A rectangle in logical pixels (the focused window's frame).
struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// What the pill, its timers and the recording status use of the desktop.
// Empty hooks fall back as noted.
struct DictationUi {
    // The application handle; null: nothing is emitted, shown or moved.
    platform::Shell* shell = nullptr;
    const Clock* clock = &system_clock();
    // this_thread::sleep_for when empty.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Runs the body on a detached unnamed thread with the default stack;
    // false when no thread could be made. A plain detached thread when empty.
    std::function<bool(std::function<void()>)> start_thread;
    // The shell's pill hold (pointer over the pill or the front-end holding
    // it). Null: never held.
    std::atomic<bool>* pill_hold = nullptr;
    // The pill's physical top-left corner for an anchor on a monitor's work
    // area; the placement does nothing while it is empty.
    std::function<platform::WindowPosition(std::string_view anchor, const platform::ScreenRect& work_area,
                                           double scale)>
        anchored_position;
    // Body of the short thread after a move made by the program: clears the
    // move guard 120 ms later. Empty: the guard is cleared at once.
    std::function<void()> release_move_guard;
    // The tray's recording flag and title; nothing when empty.
    std::function<void(platform::Shell&, bool recording, std::optional<std::string> title)> set_tray_recording;
    // The focused application's focused window; none when unknown.
    std::function<std::optional<LogicalRect>()> focused_window;
};

// Replaces the process-wide UI (once the shell exists, and in tests).
void install_dictation_ui(DictationUi ui);
// The installed UI; a default one (no shell) before any.
std::shared_ptr<const DictationUi> dictation_ui();

// ---- Posting and the timers ----------------------------------------------------------

// Raises the generation unless the state is "idle", stores it as the last
// state, and emits "pill-state" to every web view when there is a shell. The
// delivery's error is returned (callers ignore it).
Status emit_pill_state(const PillState& state, const DictationUi& ui = *dictation_ui());

// Clears the pill hold, then 260 ms later, when no newer non-idle state was
// posted and no recording is active: with barAlwaysVisible on and the main
// window not in front posts "ready", else hides the pill window.
void schedule_pill_hide(const DictationUi& ui = *dictation_ui());

// After `delay` (and with `hold`, while the pill is held, in 200 ms steps up
// to 15 whole seconds after scheduling or until a newer state), posts "idle"
// and schedules the hide, unless a recording is active, a newer non-idle
// state was posted, or there is no shell.
void schedule_pill_reset(std::chrono::milliseconds delay, bool hold, const DictationUi& ui = *dictation_ui());

// Nothing while the main window is in front or the pill window does not
// exist; places the pill when it is not visible (or that cannot be read),
// then shows it. Failures are dropped.
void show_pill_window(const DictationUi& ui = *dictation_ui());

// Brings the pill in line with the bar setting and the main window: hidden
// while the main window is in front; at rest ("idle"/"ready") "ready" and
// shown with barAlwaysVisible, else hidden; during a dictation shown as it is.
void refresh_bar_visibility(const DictationUi& ui = *dictation_ui());

// Moves the pill to the settings' anchor on the monitor whose frame (divided
// by its scale) holds the focused window's centre, else the monitor under the
// pointer, else the primary one (else the first); sets the move guard, moves,
// sends "pill-anchor" to the pill and releases the guard on a short thread.
// Nothing when no monitor is found.
void place_pill_window(const DictationUi& ui = *dictation_ui());

// ---- The recording status in the tray and the level event -------------------------------

// "● " and the whole seconds as "MM:SS" below one hour, "H:MM:SS" from it on.
std::string tray_recording_title(double elapsed_seconds);

// The pill's level zone: "red" below -70 dBFS rms or above -3 dBFS peak,
// "green" for rms in [-30, -12], else "orange".
std::string_view pill_level_zone(float rms_dbfs, float peak_dbfs) noexcept;

// {"meter","zone","rmsDbfs"}: 64-bit numbers, null when not finite.
std::string pill_level_json(float rms_dbfs, float peak_dbfs, float meter);

namespace testing {
// Back to a fresh process: the default UI, "idle" as the last state.
void reset_pill_state();
}  // namespace testing

}  // namespace dovar::dictation
