#pragma once
// Test support for the cache-drop registry.

namespace dovar::storage::testing {

// Every lock slot back to its start (slot 1 filled, the rest empty) and the
// wipe's list back to its built-in drops.
void reset_cache_drops();

}  // namespace dovar::storage::testing
