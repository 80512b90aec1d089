#include "dovar/account/slots.hpp"

#include <utility>

namespace dovar::account {

namespace {

std::mutex& wipe_hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& wipe_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_wipe_local_sync_state(std::function<void()> hook) {
    const std::lock_guard lock(wipe_hook_mutex());
    wipe_hook() = std::move(hook);
}

void wipe_local_sync_state() {
    std::function<void()> hook;
    {
        // Copied out so that the hook may itself install another one.
        const std::lock_guard lock(wipe_hook_mutex());
        hook = wipe_hook();
    }
    if (hook) hook();
}

PendingSignIn& pending_sign_in() {
    static PendingSignIn slot;
    return slot;
}

}  // namespace dovar::account
