#pragma once
// Test support for the recording store.

namespace dovar::library_testing {

// True when another thread could take the store lock at this moment (a hook
// calls it to show that it runs outside the lock).
bool store_lock_free();

}  // namespace dovar::library_testing
