#pragma once
// Test support for damaged store files: a move that fails as on a full disk.

namespace dovar::storage::testing {

// While on, every set-aside of a damaged file fails with "E-APP-02".
void set_damaged_move_fault(bool on);

}  // namespace dovar::storage::testing
