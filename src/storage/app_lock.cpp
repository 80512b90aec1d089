/*
 * Keeps the app lock's state in one mutex-guarded object and decides when idle time locks the app.
 * The timeout is applied whenever the locked state is queried or activity is reported, so it takes
 * effect even between two ticks of the watcher. The watcher adds the one-time reaction to a
 * timeout: dropping caches, recording the event and telling the webviews. That reaction runs after
 * the mutex is released, because building the status takes the same non-recursive mutex again.
 */
#include "dovar/storage/app_lock.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <span>
#include <thread>

#include "dovar/common/json.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/owner_auth.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::storage {
namespace {

// Null selects the system clock. The clock is not owned and must outlive its use here.
std::atomic<const Clock*> g_clock{nullptr};

struct Shared {
    std::mutex mutex;
    LockState value;

    // The idle time starts at first use instead of at the clock's zero point.
    Shared() { value.lastActivity = lock_clock().monotonic(); }
};

Shared& shared() {
    static Shared s;
    return s;
}

// Locks once the idle time is strictly longer than the timeout, at
// nanosecond precision; compared as whole seconds and a remainder so that no
// timeout can overflow the count.
void apply_idle_rule(LockState& s, MonotonicTime now) {
    if (!s.unlocked) return;
    if (now <= s.lastActivity) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.lastActivity).count();
    // Widened to 64 bits before the multiplication, so a large number of minutes does not
    // overflow.
    const std::int64_t limit_s = std::int64_t{s.timeoutMinutes} * 60;
    const std::int64_t elapsed_s = elapsed / 1'000'000'000;
    const std::int64_t rest_ns = elapsed % 1'000'000'000;
    // With 15 minutes the limit is 900 s: exactly 900 s idle stays unlocked, one nanosecond more
    // locks. This rule can only lock, never unlock.
    if (elapsed_s > limit_s || (elapsed_s == limit_s && rest_ns > 0)) s.unlocked = false;
}

// The caller must hold the mutex, since the check may itself change the state to locked.
bool locked_now(LockState& s, MonotonicTime now) {
    if (!s.enabled) return false;
    apply_idle_rule(s, now);
    return !s.unlocked;
}

void log_ui(std::string_view action) { (void)log_diagnostic_event(UiEvent{std::string(action)}); }

}  // namespace

std::filesystem::path lock_file_path() { return data_path(kLockFileName); }

const Clock& lock_clock() {
    const Clock* c = g_clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : system_clock();
}

void load_lock_state() {
    app_lock::Config found;  // off, 15 minutes
    const auto path = lock_file_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A regular file that cannot be unsealed or parsed counts as lock on with the default
        // timeout, so damage to it does not switch the lock off.
        found = app_lock::Config{true, kDefaultLockTimeoutMinutes};
        if (auto plain = read_sealed_file(path, labels::kAppLock)) {
            const std::string_view text = as_text(*plain);
            if (auto parsed = json::from_text<app_lock::Config>(text)) found = *parsed;
        }
    }
    // The mutex is taken only now, so that reading the file does not hold up other threads.
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.value.timeoutMinutes = found.timeoutMinutes;
    s.value.enabled = found.enabled;
    s.value.unlocked = !found.enabled;
    s.value.lastActivity = lock_clock().monotonic();
    // A lock in force from the start counts as already reported; otherwise the first tick would
    // take it for a timeout.
    s.value.reportedLocked = found.enabled;
}

bool is_app_locked() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (!s.value.enabled) return false;
    return locked_now(s.value, lock_clock().monotonic());
}

LockState lock_state() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // A plain copy without the idle rule: unlocked may still be true here after the timeout has
    // passed. Use is_app_locked to decide on access.
    return s.value;
}

void idle_lock_watcher_start() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.value.reportedLocked = locked_now(s.value, lock_clock().monotonic());
}

void idle_lock_watcher_tick() {
    bool newly_locked = false;
    {
        auto& s = shared();
        std::lock_guard lock(s.mutex);
        if (!s.value.enabled) {
            s.value.reportedLocked = false;
            return;
        }
        const bool locked = locked_now(s.value, lock_clock().monotonic());
        // Only the change from unlocked to locked counts, so three ticks seeing unlocked, locked,
        // locked react once.
        newly_locked = locked && !s.value.reportedLocked;
        s.value.reportedLocked = locked;
    }
    if (!newly_locked) return;
    log_ui("lock.timeout");
    clear_caches_on_lock();
    record_activity(ActivityKind::app_locked, true, "timeout");
    emit_lock_changed();
}

void idle_lock_watcher(const std::function<bool(std::chrono::nanoseconds)>& sleep) {
    idle_lock_watcher_start();
    for (;;) {
        if (sleep) {
            // A sleep that returns false ends the watcher without a further tick.
            if (!sleep(kIdleLockWatchInterval)) return;
        } else {
            std::this_thread::sleep_for(kIdleLockWatchInterval);  // resumes after EINTR with the time left
        }
        idle_lock_watcher_tick();
    }
}

void idle_lock_watcher() {
    idle_lock_watcher(std::function<bool(std::chrono::nanoseconds)>{});
    std::abort();  // the default sleep never ends the loop
}

void clear_caches_on_lock() {
    run_lock_cache_drops(LockCacheSlot::activity_log, LockCacheSlot::sync_journal_restart);
}

bool owner_auth_available() {
    const auto auth = platform::owner_auth();
    return auth && auth->available();
}

LockStatus current_lock_status() {
    LockStatus status;
    // Must stay outside the block below, because is_app_locked takes the mutex itself and would
    // deadlock inside it.
    status.locked = is_app_locked();
    {
        auto& s = shared();
        std::lock_guard lock(s.mutex);
        status.enabled = s.value.enabled;
        status.timeoutMinutes = s.value.timeoutMinutes;
    }
    status.available = owner_auth_available();
    return status;
}

std::string lock_status_json(const LockStatus& status) { return json::to_json(status); }

void emit_lock_changed() {
    if (!platform::app_handle()) return;
    platform::emit_to_all_webviews("lock-changed", lock_status_json(current_lock_status()));
}

// Changes only the file; the state in memory follows through apply_lock_config. If the damaged
// file cannot be set aside, it is not overwritten and the error is returned.
Status write_lock_state(const app_lock::Config& config) {
    const std::string text = json::to_json(config);
    // A damaged file, read as "lock on", is kept before it is replaced.
    if (auto kept = set_aside_before_write(lock_file_path(), labels::kAppLock, "app_lock",
                                           [](std::span<const std::uint8_t> plain) {
                                               return json::from_text<app_lock::Config>(as_text(plain)).has_value();
                                           });
        !kept) {
        return kept;
    }
    return write_sealed_file(lock_file_path(), dovar::as_bytes(text), labels::kAppLock);
}

app_lock::Config lock_config() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    return {s.value.enabled, s.value.timeoutMinutes};
}

bool touch_lock_activity() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    const auto now = lock_clock().monotonic();
    // The idle rule comes before the refresh, so late activity cannot revive an expired session:
    // with a 15-minute timeout, a touch after 16 minutes returns false and the app stays locked.
    if (locked_now(s.value, now)) return false;
    s.value.lastActivity = now;
    return true;
}

bool mark_app_locked() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.value.unlocked = !s.value.enabled;
    // Marked as reported so that the watcher does not record a deliberate lock as a timeout.
    if (s.value.enabled) s.value.reportedLocked = true;
    return s.value.enabled;
}

void mark_app_unlocked() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.value.unlocked = true;
    // Without this restart the old idle time would lock the app again at the next check.
    s.value.lastActivity = lock_clock().monotonic();
    s.value.reportedLocked = false;
}

void apply_lock_config(const app_lock::Config& config) {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.value.timeoutMinutes = config.timeoutMinutes;
    s.value.enabled = config.enabled;
    // New settings leave the app unlocked, even when they have just turned the lock on; the idle
    // time counts from here.
    s.value.unlocked = true;
    s.value.lastActivity = lock_clock().monotonic();
    s.value.reportedLocked = false;
}

namespace testing {

void set_lock_clock(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

void reset_app_lock() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // Replaces the value but keeps the mutex, which is held at this point. A test clock should be
    // set beforehand, as the next line reads it.
    s.value = LockState{};
    s.value.lastActivity = lock_clock().monotonic();
}

}  // namespace testing
}  // namespace dovar::storage
