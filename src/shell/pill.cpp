/*
 * Creates and places the small pill window and runs the thread that watches it. Each watch round
 * sleeps, makes the window take or ignore the mouse depending on whether the pointer is over the
 * hit rectangle, and, once a drag has come to rest, saves the nearest anchor and glides the pill
 * to it. The hit rectangle is shared under a mutex, while pill_held and the platform's move guard
 * are atomics. Anchors are texts such as "bottom-left", and both the position arithmetic and the
 * settings work from them.
 */
#include "dovar/shell/pill.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::shell {

namespace {

// Guards g_hit_rect, which the watcher reads while another thread may replace it.
std::mutex g_hit_rect_mutex;
PillRect g_hit_rect = kInitialPillHitRect;

// These three look at one end of the text, so "top-center" is top and neither left nor right;
// callers treat that last case as centred.
bool is_top(std::string_view anchor) { return anchor.starts_with("top"); }
bool is_left(std::string_view anchor) { return anchor.ends_with("left"); }
bool is_right(std::string_view anchor) { return anchor.ends_with("right"); }

// Halves away from zero, clamped into the 32-bit range of window positions.
std::int32_t round_position(double v) {
    const double r = std::round(v);
    // Casting a double outside the target's range is undefined, so both ends are cut off before
    // the cast. The negated comparison is what catches NaN, for which every ordering test is
    // false.
    if (!(r > -2147483648.0)) return INT32_MIN;  // also NaN
    if (r > 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

std::string json_string(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

void sleep_for(const PillWatchEnv& env, std::chrono::nanoseconds d) {
    if (env.sleep) return env.sleep(d);
    std::this_thread::sleep_for(d);
}

Status save_anchor_setting(std::string_view anchor) {
    auto saved = storage::update_settings([anchor](storage::Settings& s) { s.pillAnchor = std::string(anchor); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
}

void hit_test(const PillWatchEnv& env, ClickThrough& click_through) {
    platform::Shell& shell = env.shell;
    const auto pointer = shell.pointer_position();
    const auto window = shell.window_outer_position(kPillWindowLabel);
    const auto scale = shell.window_scale_factor(kPillWindowLabel);
    // If one of the three readings fails, the round changes nothing, and pill_held keeps its last
    // value.
    if (!pointer || !window || !scale) return;
    const PillRect r = pill_hit_rect();
    const double s = *scale;
    // The hit rectangle is in unscaled units relative to the window, the pointer in screen pixels.
    // With the window at x 100, scale 2, r.x 10 and r.width 50, the pill spans 120 to 220, both
    // edges included.
    const double left = window->x + s * r.x;
    const double top = window->y + s * r.y;
    const bool inside =
        pointer->x >= left && pointer->y >= top && pointer->x <= left + s * r.width && pointer->y <= top + s * r.height;
    pill_held.store(inside);
    const ClickThrough wanted = inside ? ClickThrough::Taking : ClickThrough::Ignoring;
    // The shell is called on a change of state, not in every round. Unknown equals neither wanted
    // state, so the first round after it always makes the call.
    if (click_through == wanted) return;
    (void)shell.set_ignore_cursor_events(kPillWindowLabel, !inside);
    click_through = wanted;
}

void snap_after_drag(const PillWatchEnv& env) {
    const auto last = platform::pill_last_user_move();
    if (!last) return;
    const auto now = env.clock.monotonic();
    // A drag counts as finished after kPillSnapQuiet without a move. A stamp later than now counts
    // as still moving.
    if (now < *last || now - *last < kPillSnapQuiet) return;
    // Cleared before the geometry is read, so one drag leads to one attempt: if a reading below
    // fails, the pill stays where it was dropped until it is moved again.
    platform::set_pill_last_user_move(std::nullopt);

    platform::Shell& shell = env.shell;
    const auto position = shell.window_outer_position(kPillWindowLabel);
    const auto size = shell.window_outer_size(kPillWindowLabel);
    if (!position || !size) return;
    // The centre decides both the monitor and the anchor, so a pill lying across two screens goes
    // to the one that holds its middle.
    const double cx = position->x + size->width / 2.0;
    const double cy = position->y + size->height / 2.0;
    const auto monitor = shell.monitor_at(cx, cy);
    if (!monitor || !*monitor) return;
    const platform::MonitorInfo& m = **monitor;

    const PillAnchor anchor = anchor_from_position(cx, cy, m.work_area);
    // A failed save leaves the old anchor stored; the pill snaps all the same.
    (void)(env.save_anchor ? env.save_anchor(anchor) : save_anchor_setting(anchor));
    const platform::WindowPosition target = anchored_pill_position(anchor, m.work_area, m.scale);

    // Raised before the first step, so that the moves made below can be told from the user's own;
    // otherwise the animation could count as a new drag.
    platform::pill_move_guard.store(true);
    const double dx = static_cast<double>(target.x) - position->x;
    const double dy = static_cast<double>(target.y) - position->y;
    for (int i = 1; i <= kPillSnapSteps; ++i) {
        const double t = 1.0 - static_cast<double>(i) / kPillSnapSteps;
        // Cubic ease-out: fast at first, slow at the end. Halfway through the steps t is 0.5 and e
        // is 0.875, so seven eighths of the way is already covered. The last step uses the target
        // itself, free of rounding.
        const double e = 1.0 - t * t * t;
        const platform::WindowPosition step =
            i == kPillSnapSteps ? target
                                : platform::WindowPosition{round_position(position->x + e * dx),
                                                           round_position(position->y + e * dy)};
        (void)shell.set_window_position(kPillWindowLabel, step);
        sleep_for(env, kPillSnapStep);
    }
    (void)emit_pill_anchor(shell, anchor);
    // The animation's move events arrive a little later; the guard covers them.
    sleep_for(env, kPillSnapSettle);
    platform::pill_move_guard.store(false);
}

}  // namespace

std::atomic<bool> pill_held{false};

bool is_pill_anchor(std::string_view text) noexcept {
    return std::find(storage::kPillAnchorTexts.begin(), storage::kPillAnchorTexts.end(), text) !=
           storage::kPillAnchorTexts.end();
}

platform::WindowPosition anchored_pill_position(std::string_view anchor, const platform::ScreenRect& work_area,
                                                double scale) {
    // The pill's size and margin are unscaled constants, while the work area is already in pixels,
    // so the constants alone are multiplied by the scale.
    const double w = kPillWidth * scale;
    const double h = kPillHeight * scale;
    const double m = kPillAnchorMargin * scale;
    const double x0 = work_area.x;
    const double y0 = work_area.y;
    const double width = work_area.width;
    const double height = work_area.height;
    double x = 0;
    if (is_left(anchor)) {
        x = x0 + m;
    } else if (is_right(anchor)) {
        x = x0 + width - w - m;
    } else {
        x = x0 + (width - w) / 2;
    }
    // An anchor that does not begin with "top" is placed at the bottom, and one with neither side
    // is centred, so an unknown text still yields a position: bottom centre.
    const double y = is_top(anchor) ? y0 + m : y0 + height - h - m;
    return {round_position(x), round_position(y)};
}

PillAnchor anchor_from_position(double cx, double cy, const platform::ScreenRect& work_area) {
    // The position becomes a fraction of the work area; the minimum of 1 avoids dividing by zero
    // for an empty one. In a 1920 by 1080 area at the origin, a centre at (1600, 900) gives 0.83
    // for both, hence "bottom-right".
    const double fx = (cx - work_area.x) / std::max<double>(work_area.width, 1);
    const double fy = (cy - work_area.y) / std::max<double>(work_area.height, 1);
    PillAnchor anchor = fy < 0.5 ? "top-" : "bottom-";
    // Exactly a third or two thirds divides to these same doubles: centred.
    if (fx < 1.0 / 3.0) {
        anchor += "left";
    } else if (fx > 2.0 / 3.0) {
        anchor += "right";
    } else {
        anchor += "center";
    }
    return anchor;
}

PillRect pill_hit_rect() {
    std::lock_guard lock(g_hit_rect_mutex);
    return g_hit_rect;
}

void set_pill_hit_rect(PillRect rect) {
    std::lock_guard lock(g_hit_rect_mutex);
    g_hit_rect = rect;
}

platform::WebviewWindowSpec pill_window_spec() {
    platform::WebviewWindowSpec spec;
    spec.window.label = std::string(kPillWindowLabel);
    spec.window.url = std::string(kPillUrl);
    spec.window.title = std::string(kProductName);
    spec.window.width = static_cast<std::uint32_t>(kPillWidth);
    spec.window.height = static_cast<std::uint32_t>(kPillHeight);
    // Created hidden and unable to take the focus, so making it neither flashes on screen nor
    // pulls the keyboard from the program in use.
    spec.window.visible = false;
    spec.resizable = false;
    spec.decorations = false;
    spec.transparent = true;
    spec.always_on_top = true;
    spec.focused = false;
    spec.focusable = false;
    spec.shadow = false;
    spec.visible_on_all_workspaces = true;
    spec.skip_taskbar = true;
    return spec;
}

Status create_pill_window(platform::Shell& shell, const std::function<bool(platform::Shell&)>& start_watcher) {
    // An existing window counts as success and returns before the watcher is started, so a
    // repeated call adds no second thread.
    if (shell.has_window(kPillWindowLabel)) return {};
    if (auto built = shell.create_webview_window(pill_window_spec()); !built) return built;
    if (start_watcher) (void)start_watcher(shell);
    return {};
}

Status emit_pill_anchor(platform::Shell& shell, std::string_view anchor) {
    return shell.emit_to(kPillWindowLabel, kPillAnchorEvent, json_string(anchor));
}

// Blocks the calling thread for kPillGuardRelease before lowering the guard, so that late move
// events from a placement are still covered.
void release_pill_move_guard() {
    std::this_thread::sleep_for(kPillGuardRelease);
    platform::pill_move_guard.store(false);
}

void pill_watch_round(const PillWatchEnv& env, ClickThrough& click_through) {
    sleep_for(env, kPillWatchPeriod);
    platform::Shell& shell = env.shell;
    if (!shell.has_window(kPillWindowLabel)) return;
    const auto visible = shell.window_visible(kPillWindowLabel);
    if (!visible || !*visible) {
        pill_held.store(false);
        // The mouse setting is forgotten while the pill is hidden, so the next visible round sends
        // it again whatever it was before.
        click_through = ClickThrough::Unknown;
        return;
    }
    hit_test(env, click_through);
    snap_after_drag(env);
}

void run_pill_watcher(const PillWatchEnv& env, std::stop_token stop) {
    ClickThrough click_through = ClickThrough::Unknown;
    while (!stop.stop_requested()) pill_watch_round(env, click_through);
}

bool start_pill_watcher(platform::Shell& shell) {
    try {
        std::thread([&shell] {
            (void)pthread_setname_np(pthread_self(), std::string(kPillWatchThreadName).c_str());
            const PillWatchEnv env{.shell = shell, .clock = system_clock(), .sleep = {}, .save_anchor = {}};
            // An empty stop token can never be asked to stop, so this detached loop runs as long
            // as the process does and uses shell throughout.
            run_pill_watcher(env, std::stop_token{});
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace dovar::shell
