#pragma once
// The bodies of the five lock commands. The command layer reads the
// arguments, runs `lock_unlock` and `lock_configure` on its blocking pool
// (a prompt can wait up to 180 s) and answers with `respond_lock_status`.
// Each body writes its own diagnostics action; its closure does not.

#include <cstdint>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/storage/app_lock.hpp"

namespace dovar::storage {

// `current_lock_status`; reading it applies the idle rule.
LockStatus lock_status();

// Renews the idle time unless the app is locked. Answers null.
void lock_touch();

// "lock.now"; slots 4 to 9 whether the lock is on or off; then, with the
// lock on, the app locked, every cache slot, activity "app_locked"/"manual"
// and "lock-changed".
LockStatus lock_now();

// While locked: the owner's authentication ("E-LOCK-02"/"E-LOCK-03", each
// with an "unlock_failed" entry), then unlocked and "app_unlocked". Then
// "lock.unlock" and "lock-changed".
Result<LockStatus> lock_unlock();

// "E-APP-03" for a timeout other than 5, 15 or 60; authentication when the
// lock is switched on from off; the file written (or removed for off with
// 15 minutes); the state replaced; "lock.enable" or "lock.disable".
Result<LockStatus> lock_configure(bool enabled, std::uint32_t timeoutMinutes);

// One owner authentication with the reason text, waiting at most 180 s on
// the lock clock: "E-LOCK-03" when it is not available, "E-LOCK-02" for
// every other failure.
Status owner_authenticate(std::string_view reason);

// The status as JSON text, or the error.
Result<std::string> respond_lock_status(const Result<LockStatus>& status);

}  // namespace dovar::storage
