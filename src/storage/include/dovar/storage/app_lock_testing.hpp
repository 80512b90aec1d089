#pragma once
// Test support for the app lock: its clock and a fresh state between tests.

#include "dovar/common/clock.hpp"

namespace dovar::storage::testing {

// The clock the lock reads from now on; nullptr for the system clock.
void set_lock_clock(const Clock* clock);

// The state of a fresh process: off, 15 minutes, unlocked, last activity now.
void reset_app_lock();

}  // namespace dovar::storage::testing
