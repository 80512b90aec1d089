#pragma once
// The pill window: its creation, the anchor model that turns one of six
// anchors into a window position, the pill's shared state, and the watcher
// thread "dovar-pill-watch" that makes the pill click-through outside its
// drawn part and snaps it to an anchor after the user dragged it.

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPillWindowLabel = "pill";
inline constexpr std::string_view kPillUrl = "index.html?view=pill";
inline constexpr std::string_view kPillAnchorEvent = "pill-anchor";
inline constexpr std::string_view kPillWatchThreadName = "dovar-pill-watch";

// Logical pixels; multiplied by the monitor's scale for physical positions.
inline constexpr double kPillWidth = 400;
inline constexpr double kPillHeight = 112;
inline constexpr double kPillAnchorMargin = 4;

inline constexpr std::chrono::milliseconds kPillWatchPeriod{60};
inline constexpr std::chrono::milliseconds kPillSnapQuiet{280};
inline constexpr std::chrono::milliseconds kPillSnapStep{14};
inline constexpr int kPillSnapSteps = 10;
inline constexpr std::chrono::milliseconds kPillSnapSettle{80};
inline constexpr std::chrono::milliseconds kPillGuardRelease{120};

// ---- Anchors -----------------------------------------------------------------------

// `PillAnchor` is its text: "top-left", "top-center", "top-right",
// "bottom-left", "bottom-center" or "bottom-right".
using PillAnchor = std::string;

// One of the six texts exactly.
bool is_pill_anchor(std::string_view text) noexcept;

// The physical top-left corner of the pill at `anchor` on a monitor with that
// physical work area and scale. Any text is read by its parts: "top…" is a
// top anchor, "…left"/"…right" a side one, everything else bottom and centred.
platform::WindowPosition anchored_pill_position(std::string_view anchor, const platform::ScreenRect& work_area,
                                                double scale);

// The anchor of the work area's region that holds the pill's centre.
PillAnchor anchor_from_position(double cx, double cy, const platform::ScreenRect& work_area);

// ---- Shared pill state ---------------------------------------------------------------

// Logical pixels relative to the pill window's top-left corner.
struct PillRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PillRect&) const = default;
};

inline constexpr PillRect kInitialPillHitRect{24, 24, 352, 64};

// The drawn part of the pill that takes the mouse; (24, 24, 352, 64) until the
// front-end reports its bounds.
PillRect pill_hit_rect();
void set_pill_hit_rect(PillRect rect);

// The pointer is over the drawn pill, or the front-end holds it.
extern std::atomic<bool> pill_held;

// ---- Operations -----------------------------------------------------------------------

// The pill window's attributes as created.
platform::WebviewWindowSpec pill_window_spec();

// The watcher on a detached thread named "dovar-pill-watch", for the life of
// the process; false when the thread could not start.
bool start_pill_watcher(platform::Shell& shell);

// Creates the hidden pill window unless one exists, then starts the watcher
// (a watcher that cannot start is not reported). Only a failure to build the
// window is an error.
Status create_pill_window(platform::Shell& shell,
                          const std::function<bool(platform::Shell&)>& start_watcher = start_pill_watcher);

// "pill-anchor" with the anchor as a JSON string, to the pill only.
Status emit_pill_anchor(platform::Shell& shell, std::string_view anchor);

// Sleeps 120 ms, then clears pill_move_guard.
void release_pill_move_guard();

// ---- The watcher -----------------------------------------------------------------------

enum class ClickThrough : std::uint8_t { Unknown, Ignoring, Taking };

struct PillWatchEnv {
    platform::Shell& shell;
    const Clock& clock = system_clock();
    // this_thread::sleep_for when empty.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Saves the snapped anchor into the settings; update_settings when empty.
    std::function<Status(std::string_view anchor)> save_anchor;
};

// One round: the 60 ms sleep, the visibility check, the hit test and a
// pending snap. `click_through` is the state the watcher last sent.
void pill_watch_round(const PillWatchEnv& env, ClickThrough& click_through);

// Rounds until stop is requested (never, in the program).
void run_pill_watcher(const PillWatchEnv& env, std::stop_token stop);

}  // namespace dovar::shell
