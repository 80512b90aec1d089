#pragma once
// Test support for the recording store.

#include <cstddef>
#include <cstdint>

namespace dovar::library_testing {

// True when another thread could take the store lock at this moment (a hook
// calls it to show that it runs outside the lock).
bool store_lock_free();

// The most records a batch writes under one hold of the store lock; 0 for
// the program's own limit.
void set_batch_chunk_records(std::size_t records);

// Holds back the background folding of the assignment log into the record
// files (true), or lets it go on and starts it (false).
void hold_assignment_folding(bool held);
// Returns once no folding runs.
void wait_for_assignment_folding();
// The entries the assignment log holds.
std::size_t assignment_log_entries();
// The log is read from its file again at its next use, as after a new start.
void forget_assignment_log();

// The index writes of this process so far, failed ones included.
std::uint64_t index_write_count() noexcept;

}  // namespace dovar::library_testing
