#pragma once
// Test support for the diagnostics writer: the process-wide state it keeps
// and faults that cannot be provoked from outside.

#include <cstddef>
#include <functional>

namespace dovar::storage::testing {

// Back to the state of a fresh process (no day, seq 0, the genesis value),
// so that the next event resumes its day file as after a restart.
void reset_diagnostics_writer();

// Runs on the writing thread while the writer lock is held, after the record
// is sealed and before it is appended. Empty to remove.
void set_diagnostics_locked_hook(std::function<void()> hook);

// The next append writes only the first `bytes_written` bytes of its line and
// then fails as a write error would.
void fail_next_diagnostics_append(std::size_t bytes_written);

}  // namespace dovar::storage::testing
