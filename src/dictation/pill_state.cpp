/*
 * Publishes the pill's state to the windows and decides when the pill is reset, hidden, shown and
 * placed. Each state other than "idle" raises a generation counter; delayed threads remember its
 * value and do nothing once it has moved on, so an old timer cannot disturb a newer state. A
 * finished state thus passes through schedule_pill_reset to "idle" and on to schedule_pill_hide.
 * Window and timing services come from a DictationUi, which each thread copies because it can
 * outlive the caller's reference.
 */
#include "dovar/dictation/pill_state.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "dovar/audio/level.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::dictation {

namespace {

std::mutex g_last_mutex;
PillState g_last_state;
std::atomic<std::uint64_t> g_generation{0};

std::mutex g_ui_mutex;
// Replaced as a whole and never changed in place, so a caller holding the earlier pointer can go
// on using it.
std::shared_ptr<const DictationUi> g_ui;

void sleep_for(const DictationUi& ui, std::chrono::nanoseconds d) {
    if (ui.sleep) return ui.sleep(d);
    std::this_thread::sleep_for(d);
}

// False means the body will not run; place_pill_window relies on this to clear its guard itself.
bool start_thread(const DictationUi& ui, std::function<void()> body) {
    if (ui.start_thread) return ui.start_thread(std::move(body));
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool pill_held(const DictationUi& ui) { return ui.pill_hold != nullptr && ui.pill_hold->load(); }

std::string json_string(std::string_view text) {
    std::string out;
    json::Writer writer(out);
    writer.string(text);
    return out;
}

// The frame is divided by the scale before comparing: at scale 2, x 2880 and width 2880 cover 1440
// up to, but not including, 2880. The open right and bottom edges keep a point on a shared border
// from matching both neighbours. A scale of 0 or less counts as 1.
bool contains(const platform::MonitorInfo& m, double x, double y) {
    const double s = m.scale > 0 ? m.scale : 1.0;
    const double left = m.frame.x / s;
    const double top = m.frame.y / s;
    const double right = left + m.frame.width / s;
    const double bottom = top + m.frame.height / s;
    return x >= left && x < right && y >= top && y < bottom;
}

// Tries the monitor holding the centre of the focused window, then the one under the pointer, then
// the primary one, then the first in the list. None only when the pointer gives no monitor and the
// list is missing or empty.
std::optional<platform::MonitorInfo> choose_monitor(const DictationUi& ui) {
    platform::Shell& shell = *ui.shell;
    const auto monitors = shell.monitors();
    if (ui.focused_window && monitors) {
        if (const auto window = ui.focused_window()) {
            const double cx = window->x + window->width * 0.5;
            const double cy = window->y + window->height * 0.5;
            for (const auto& m : *monitors) {
                if (contains(m, cx, cy)) return m;
            }
        }
    }
    if (const auto pointer = shell.pointer_position()) {
        if (auto under = shell.monitor_at(pointer->x, pointer->y); under && *under) return **under;
    }
    if (!monitors || monitors->empty()) return std::nullopt;
    for (const auto& m : *monitors) {
        if (m.primary) return m;
    }
    return monitors->front();
}

}  // namespace

PillState make_pill_state(std::string_view state, std::string_view mode) {
    PillState s;
    s.state = std::string(state);
    s.mode = std::string(mode);
    return s;
}

std::string pill_state_json(const PillState& state) {
    std::string out;
    json::Writer writer(out);
    write_pill_state_json(state, writer);
    return out;
}

PillState last_pill_state() {
    std::lock_guard lock(g_last_mutex);
    return g_last_state;
}

std::uint64_t pill_generation() noexcept { return g_generation.load(); }

void install_dictation_ui(DictationUi ui) {
    auto next = std::make_shared<const DictationUi>(std::move(ui));
    std::lock_guard lock(g_ui_mutex);
    g_ui = std::move(next);
}

std::shared_ptr<const DictationUi> dictation_ui() {
    std::lock_guard lock(g_ui_mutex);
    if (!g_ui) g_ui = std::make_shared<const DictationUi>();
    return g_ui;
}

Status emit_pill_state(const PillState& state, const DictationUi& ui) {
    // "idle" leaves the counter alone, so sending it does not cancel a hide or reset that is
    // already waiting.
    if (state.state != "idle") g_generation.fetch_add(1);
    {
        std::lock_guard lock(g_last_mutex);
        g_last_state = state;
    }
    // Without a shell the state and the counter have still been updated, and the call counts as
    // success.
    if (!ui.shell) return {};
    return ui.shell->emit_all(kPillStateEvent, pill_state_json(state));
}

void schedule_pill_hide(const DictationUi& ui) {
    if (ui.pill_hold) ui.pill_hold->store(false);
    // Read before the thread starts, so a state sent between here and the end of the wait makes
    // this hide stale.
    const std::uint64_t generation = pill_generation();
    (void)start_thread(ui, [ui, generation] {
        sleep_for(ui, kPillHideDelay);
        if (pill_generation() != generation || platform::recording_active.load()) return;
        // Read after the wait, so a setting changed meanwhile counts. With the main window in
        // front the pill is hidden even if the bar is meant to stay visible.
        const storage::Settings settings = storage::get_current_settings();
        if (settings.barAlwaysVisible && !platform::main_window_in_front.load()) {
            (void)emit_pill_state(make_pill_state("ready"), ui);
            return;
        }
        if (ui.shell && ui.shell->has_window(kPillLabel)) (void)ui.shell->hide_window(kPillLabel);
    });
}

// With `hold`, the reset is put off while the pill is held, for instance by the pointer resting on
// whatever sets the flag, but only up to kPillHoldLimit.
void schedule_pill_reset(std::chrono::milliseconds delay, bool hold, const DictationUi& ui) {
    const std::uint64_t generation = pill_generation();
    const MonotonicTime scheduled = ui.clock->monotonic();
    (void)start_thread(ui, [ui, generation, scheduled, delay, hold] {
        sleep_for(ui, delay);
        if (hold) {
            while (pill_held(ui)) {
                // Measured from the scheduling, so the initial delay counts towards the limit. The
                // cast drops fractions: 9.9 s counts as 9.
                const auto waited = ui.clock->monotonic() - scheduled;
                if (std::chrono::duration_cast<std::chrono::seconds>(waited) >= kPillHoldLimit) break;
                if (pill_generation() != generation) break;
                sleep_for(ui, kPillHoldPoll);
            }
        }
        // Leaving the loop proves nothing by itself, as it also ends at the limit or on a newer
        // state; hence the generation is compared once more.
        if (platform::recording_active.load() || pill_generation() != generation || !ui.shell) return;
        (void)emit_pill_state(make_pill_state("idle"), ui);
        schedule_pill_hide(ui);
    });
}

void show_pill_window(const DictationUi& ui) {
    if (platform::main_window_in_front.load() || !ui.shell) return;
    platform::Shell& shell = *ui.shell;
    if (!shell.has_window(kPillLabel)) return;
    const auto visible = shell.window_visible(kPillLabel);
    // A pill already visible keeps its place. Visibility that cannot be read is treated as hidden,
    // so the pill is placed again.
    if (!visible || !*visible) place_pill_window(ui);
    (void)shell.show_window(kPillLabel);
}

void refresh_bar_visibility(const DictationUi& ui) {
    if (!ui.shell || !ui.shell->has_window(kPillLabel)) return;
    if (platform::main_window_in_front.load()) {
        (void)ui.shell->hide_window(kPillLabel);
        return;
    }
    const std::string state = last_pill_state().state;
    // Only the resting states depend on the setting; in any other state the pill is shown
    // regardless. Sending "ready" also raises the generation, which cancels a waiting hide.
    if (state == "idle" || state == "ready") {
        if (storage::get_current_settings().barAlwaysVisible) {
            (void)emit_pill_state(make_pill_state("ready"), ui);
            show_pill_window(ui);
        } else {
            (void)ui.shell->hide_window(kPillLabel);
        }
        return;
    }
    show_pill_window(ui);
}

void place_pill_window(const DictationUi& ui) {
    if (!ui.shell || !ui.anchored_position) return;
    const auto monitor = choose_monitor(ui);
    if (!monitor) return;
    const std::string anchor = storage::get_current_settings().pillAnchor;
    const platform::WindowPosition position = ui.anchored_position(anchor, monitor->work_area, monitor->scale);
    // Must be set before the move, so that code reading the guard can tell this move from one made
    // by the user.
    platform::pill_move_guard.store(true);
    (void)ui.shell->set_window_position(kPillLabel, position);
    (void)ui.shell->emit_to(kPillLabel, kPillAnchorEventName, json_string(anchor));
    const auto release = ui.release_move_guard;
    // The release runs on its own thread. When there is none, or the thread cannot start, the
    // guard is cleared here, as it would otherwise stay set.
    if (!release || !start_thread(ui, release)) platform::pill_move_guard.store(false);
}

std::string tray_recording_title(double elapsed_seconds) {
    // Fractions are cut off: 75.9 gives 75 and "01:15". NaN, infinity and negative times become 0,
    // since converting such values to an unsigned integer is undefined.
    const std::uint64_t total =
        std::isfinite(elapsed_seconds) && elapsed_seconds > 0 ? static_cast<std::uint64_t>(elapsed_seconds) : 0;
    const std::uint64_t hours = total / 3600;
    // The second remainder drops full hours: 3725 s are 62 minutes, which leaves 2, shown as
    // "1:02:05".
    const std::uint64_t minutes = total / 60 % 60;
    const std::uint64_t seconds = total % 60;
    char buf[48];
    if (hours == 0) {
        std::snprintf(buf, sizeof buf, "\u25CF %02llu:%02llu", static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(seconds));
    } else {
        std::snprintf(buf, sizeof buf, "\u25CF %llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                      static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
    }
    return buf;
}

std::string_view pill_level_zone(float rms_dbfs, float peak_dbfs) noexcept {
    // The same zones as the microphone test's meter.
    return mic_level_zone(rms_dbfs, peak_dbfs);
}

// The zone is derived from the two dBFS values, not from `meter`, which is passed through. The
// peak influences the zone but is not written itself.
std::string pill_level_json(float rms_dbfs, float peak_dbfs, float meter) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("meter");
    writer.f64(static_cast<double>(meter));
    writer.key("zone");
    writer.string(pill_level_zone(rms_dbfs, peak_dbfs));
    writer.key("rmsDbfs");
    writer.f64(static_cast<double>(rms_dbfs));
    writer.end_object();
    return out;
}

namespace testing {
// The two locks are taken one after the other, never nested. The generation counter is not reset
// and keeps counting across tests.
void reset_pill_state() {
    {
        std::lock_guard lock(g_ui_mutex);
        g_ui.reset();
    }
    std::lock_guard lock(g_last_mutex);
    g_last_state = PillState{};
}
}  // namespace testing

}  // namespace dovar::dictation
