#pragma once
// Process-wide places the account calls share with the areas above them.

#include <functional>
#include <mutex>
#include <string>

namespace dovar::account {

// Clears the local sync state when the cloud blocks this device with a wipe.
// The sync area installs it at start-up; until then the call does nothing.
void set_wipe_local_sync_state(std::function<void()> hook);
void wipe_local_sync_state();

// The browser sign-in that is waiting, if any. The account view reads only
// `active`; the sign-in fills it and empties it when it ends.
struct PendingSignIn {
    std::mutex mutex;
    bool active = false;
    std::string id;
};

PendingSignIn& pending_sign_in();

}  // namespace dovar::account
