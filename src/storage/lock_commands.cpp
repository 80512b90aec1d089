/*
 * Carries out the user's lock commands: report, lock, unlock and configure. Each command changes
 * the shared lock state through helpers, then records and announces the change and answers with
 * the current status. Unlocking, and turning the lock on, first pass through owner_authenticate,
 * which reduces every failure to one of two error codes.
 */
#include "dovar/storage/lock_commands.hpp"

#include <system_error>

#include "dovar/common/texts.hpp"
#include "dovar/platform/owner_auth.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::storage {
namespace {

// The result is dropped on purpose, so a failed log write does not stop a lock command.
void log_ui(std::string_view action) { (void)log_diagnostic_event(UiEvent{std::string(action)}); }

bool is_allowed_timeout(std::uint32_t minutes) { return minutes == 5 || minutes == 15 || minutes == 60; }

}  // namespace

LockStatus lock_status() { return current_lock_status(); }

void lock_touch() { (void)touch_lock_activity(); }

LockStatus lock_now() {
    log_ui("lock.now");
    // This runs even if the app is already locked; the steps below run only when mark_app_locked
    // returns true.
    run_lock_cache_drops(LockCacheSlot::unlocked_folders, LockCacheSlot::chats);
    if (mark_app_locked()) {
        clear_caches_on_lock();
        record_activity(ActivityKind::app_locked, true, "manual");
        emit_lock_changed();
    }
    return current_lock_status();
}

Result<LockStatus> lock_unlock() {
    // An app that is not locked skips the prompt and the activity record, but the event and the
    // status still go out.
    if (is_app_locked()) {
        if (auto authenticated = owner_authenticate(tr("native.lock.reason_unlock")); !authenticated) {
            record_activity(ActivityKind::unlock_failed, false);
            return std::unexpected(std::move(authenticated.error()));
        }
        mark_app_unlocked();
        record_activity(ActivityKind::app_unlocked, true);
    }
    log_ui("lock.unlock");
    LockStatus status = current_lock_status();
    emit_lock_changed();
    return status;
}

Result<LockStatus> lock_configure(bool enabled, std::uint32_t timeoutMinutes) {
    if (!is_allowed_timeout(timeoutMinutes)) return fail(ErrorCode::E_APP_03);
    // The owner is asked only on the step from off to on.
    if (enabled && !lock_config().enabled) {
        if (auto authenticated = owner_authenticate(tr("native.lock.reason_enable")); !authenticated) {
            // Nothing was being unlocked: say that the lock stays off and why.
            if (authenticated.error().code == error_code_text(ErrorCode::E_LOCK_02))
                return std::unexpected(AppError{authenticated.error().code, tr("native.lock.enable_refused")});
            return std::unexpected(std::move(authenticated.error()));
        }
    }
    const app_lock::Config config{enabled, timeoutMinutes};
    if (!enabled && timeoutMinutes == kDefaultLockTimeoutMinutes) {
        // The default is stored as no file at all.
        std::error_code ignored;
        std::filesystem::remove(lock_file_path(), ignored);
    } else if (auto written = write_lock_state(config); !written) {
        return std::unexpected(std::move(written.error()));
    }
    apply_lock_config(config);
    log_ui(enabled ? "lock.enable" : "lock.disable");
    return current_lock_status();
}

Status owner_authenticate(std::string_view reason) {
    const auto auth = platform::owner_auth();
    if (!auth || !auth->available()) return fail(ErrorCode::E_LOCK_03);
    // The deadline is taken from the monotonic clock, so a change of the wall clock does not move
    // it.
    const MonotonicTime deadline = lock_clock().monotonic() + platform::kOwnerAuthTimeout;
    auto outcome = auth->authenticate(reason, deadline);
    if (outcome) return {};
    // E_LOCK_03 keeps its meaning of no usable authentication; everything else becomes E_LOCK_02,
    // the code lock_configure looks for to choose its own message.
    if (outcome.error().code == error_code_text(ErrorCode::E_LOCK_03)) return fail(ErrorCode::E_LOCK_03);
    return fail(ErrorCode::E_LOCK_02);
}

Result<std::string> respond_lock_status(const Result<LockStatus>& status) {
    if (!status) return std::unexpected(status.error());
    return lock_status_json(*status);
}

}  // namespace dovar::storage
