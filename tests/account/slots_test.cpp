/*
 * Checks two process-wide slots: the wipe hook, which may be empty and may replace itself while it
 * runs, and the pending sign-in, whose state is read with its own mutex held.
 */
#include <gtest/gtest.h>

#include "dovar/account/slots.hpp"

namespace dovar::account {
namespace {

TEST(WipeHook, EmptyDoesNothingInstalledRunsOnceAndMayReplaceItself) {
    set_wipe_local_sync_state({});
    wipe_local_sync_state();

    int calls = 0;
    set_wipe_local_sync_state([&] {
        ++calls;
        set_wipe_local_sync_state({});  // no deadlock: the hook runs outside the lock
    });
    wipe_local_sync_state();
    wipe_local_sync_state();
    EXPECT_EQ(calls, 1);
}

TEST(PendingSignIn, OneSlotForTheProcess) {
    auto& slot = pending_sign_in();
    EXPECT_EQ(&slot, &pending_sign_in());
    const std::lock_guard lock(slot.mutex);
    EXPECT_FALSE(slot.active);
}

}  // namespace
}  // namespace dovar::account
