#pragma once
// The app lock: the sealed configuration "sperre.bin", the one process-wide
// lock state with its idle rule, the one check every area asks
// (`is_app_locked`), the idle-lock watcher and the status the front-end sees.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"

namespace dovar::storage {

inline constexpr std::string_view kLockFileName = "sperre.bin";
inline constexpr std::uint32_t kDefaultLockTimeoutMinutes = 15;
inline constexpr std::chrono::seconds kIdleLockWatchInterval{10};

namespace app_lock {

// The stored configuration; no file means this default.
struct Config {
    bool enabled = false;
    std::uint32_t timeoutMinutes = kDefaultLockTimeoutMinutes;

    bool operator==(const Config&) const = default;
};

// Both keys required, unknown ones ignored, or the array [enabled, timeoutMinutes].
constexpr auto json_record(std::type_identity<Config>) {
    using namespace json;
    return record("Config", field("enabled", &Config::enabled), field("timeoutMinutes", &Config::timeoutMinutes));
}

}  // namespace app_lock

// A copy of the process-wide record.
struct LockState {
    bool enabled = false;
    std::uint32_t timeoutMinutes = kDefaultLockTimeoutMinutes;
    bool unlocked = true;           // meaningless while enabled is false
    MonotonicTime lastActivity{};   // on the lock clock; idle time counts only while awake
    bool reportedLocked = false;    // the lock last reported ("app_locked", "lock-changed")
};

struct LockStatus {
    bool available = false;
    bool enabled = false;
    bool locked = false;
    std::uint32_t timeoutMinutes = kDefaultLockTimeoutMinutes;

    bool operator==(const LockStatus&) const = default;
};

constexpr auto json_record(std::type_identity<LockStatus>) {
    using namespace json;
    return record("LockStatus", field("available", &LockStatus::available), field("enabled", &LockStatus::enabled),
                  field("locked", &LockStatus::locked), field("timeoutMinutes", &LockStatus::timeoutMinutes));
}

// "sperre.bin" in the data folder.
std::filesystem::path lock_file_path();

// The monotonic clock of the lock: the system's unless tests set another.
const Clock& lock_clock();

// Fills the state from "sperre.bin" once at start-up, before the watcher:
// no file (or no regular file) means off with 15 minutes; a file that cannot
// be read, opened or parsed means on with 15 minutes. Starts locked when on.
void load_lock_state();

// The one lock check: locked when the lock is on and the owner has not
// unlocked, or the idle time has run out (which this turns to locked).
// Any thread; one short mutex section and one clock read, no allocation.
bool is_app_locked();

// A copy of the state, without applying the idle rule.
LockState lock_state();

// The body of the idle-lock thread; never returns.
[[noreturn]] void idle_lock_watcher();
// The same with the sleep between rounds injected; returns when `sleep`
// returns false (tests).
void idle_lock_watcher(const std::function<bool(std::chrono::nanoseconds)>& sleep);
// What the watcher does at its start: notes the current lock as reported, so
// a program that starts locked reports nothing.
void idle_lock_watcher_start();
// One round after the sleep: when the app has become locked since it was last
// reported, "lock.timeout", `clear_caches_on_lock`, activity
// "app_locked"/"timeout" and "lock-changed".
void idle_lock_watcher_tick();

// Runs the fifteen cache slots in order (cache_drop.hpp).
void clear_caches_on_lock();

// Owner authentication can be asked for now; never fails.
bool owner_auth_available();

// locked (idle rule applied), then enabled and timeout, then available.
LockStatus current_lock_status();
// {"available":…,"enabled":…,"locked":…,"timeoutMinutes":…}
std::string lock_status_json(const LockStatus& status);
// "lock-changed" with the current status to every web view; nothing until
// the shell has installed its handle.
void emit_lock_changed();

// Writes "sperre.bin" sealed with the lock's label; E-APP-04 or E-APP-02 as
// the sealed write fails. The in-memory state is not touched.
Status write_lock_state(const app_lock::Config& config);

// ---- Changes of the state, for the lock commands and the wipe -------------------

// The stored part of the state.
app_lock::Config lock_config();
// Renews the idle time unless the app is locked (idle rule applied); true
// when it was renewed.
bool touch_lock_activity();
// unlocked = not enabled; when enabled the lock counts as reported. Returns enabled.
bool mark_app_locked();
// unlocked, the idle time renewed, no lock reported.
void mark_app_unlocked();
// A new configuration, unlocked, the idle time renewed, no lock reported.
void apply_lock_config(const app_lock::Config& config);

}  // namespace dovar::storage
