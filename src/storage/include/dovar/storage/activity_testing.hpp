#pragma once
// Test support for the activity log: its clock, injected read failures and a
// fresh start between tests of one process.

#include <optional>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"

namespace dovar::storage::testing {

// The clock the activity log reads from now on; nullptr for the system clock.
// Ids then come from a time-ordered generator on that clock.
void set_activity_clock(const Clock* clock);

// While set, every read of the activity file fails with `error` as if the
// file could not be read.
void set_activity_read_fault(std::optional<AppError> error);

// Empties the cache and the waiting entries, forgets a raised wake-up, and
// restores the system clock and fault-free reads.
void reset_activity_log();

}  // namespace dovar::storage::testing
