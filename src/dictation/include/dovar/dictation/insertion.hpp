#pragma once
// Putting a finished text into the focused application the way a user would:
// bring the dictation's target back to the front, check the focused element,
// refuse what is dangerous or too long for the target, paste through the
// clipboard and put the user's clipboard back. Also the target application
// seen at a dictation's start and the selection copy of command mode.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/focused_app.hpp"
#include "dovar/platform/keystrokes.hpp"

namespace dovar::dictation {

// The result of a successful insertion.
struct InsertionReport {
    bool reactivated = false;  // the target had to be brought to the front first
    bool verified = false;     // the character count was known before and after the paste
    bool operator==(const InsertionReport&) const = default;
};

// At most this many characters (Unicode scalar values) per insertion.
inline constexpr std::size_t kMaxInsertChars = 20000;

// The platform parts and the time of an insertion. The defaults are the
// process-wide instances and real sleeps; tests give fakes and a sleep that
// moves a FakeClock.
struct InsertionEnv {
    platform::FocusedApps* apps = nullptr;
    platform::Clipboard* clipboard = nullptr;
    platform::Keystrokes* keys = nullptr;
    const Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Inserts the text into the focused application; with a target process, that
// process is brought back to the front first when the focus moved away.
// Errors: E-INSERT-01 (not trusted; the text is left on the clipboard with
// the markers), E-INSERT-02 (clipboard or keystroke failed), E-INSERT-03 (no
// target in front within 300 ms, no usable focused element, no change after
// the paste, and the refusals with the messages "native.insert.terminal" or
// "native.insert.too_long"). Blocks the calling thread for at least 290 ms on
// a paste; never call it on the UI main thread.
Result<InsertionReport> insert_into_focused_app(std::string_view text, std::optional<std::int32_t> target);
Result<InsertionReport> insert_into_focused_app(std::string_view text, std::optional<std::int32_t> target,
                                                const InsertionEnv& env);

// Why a text may not go into the focused application, or nothing: more than
// kMaxInsertChars characters, or, into a terminal, a line break or another
// control that could run commands (C0 but TAB, DEL, U+0085, U+2028, U+2029).
// The text is taken as it is (trailing line breaks already removed).
std::optional<AppError> insertion_refusal(std::string_view text, bool terminal);

// The text without its trailing line feeds and carriage returns.
std::string_view strip_trailing_line_breaks(std::string_view text) noexcept;

// ---- At a dictation's start ------------------------------------------------------------

// The target application as detection at the start finds it.
struct TargetApp {
    std::optional<std::string> app;     // targetApp: the title, else the bundle name
    std::optional<std::string> bundle;  // targetBundle
    std::optional<std::int32_t> pid;    // targetPid: read again at the end of detection
    bool operator==(const TargetApp&) const = default;
};

// Target detection: focused process, its bundle folder and bundle
// information (remembered by identifier), title, and the process once more.
TargetApp detect_target_app();
TargetApp detect_target_app(platform::FocusedApps& apps);

// Command mode's selection copy: none without trust; else the clipboard is
// saved, an empty marked text written, Ctrl+C pressed (Ctrl+Shift+C into a
// terminal), 180 ms waited and the clipboard's plain text read (empty text
// when it has none); then what was saved is put back, or, when the clipboard
// held nothing before, it keeps what the copy left.
std::optional<std::string> capture_selection();
std::optional<std::string> capture_selection(const InsertionEnv& env);

}  // namespace dovar::dictation
