#pragma once
// Test support: the settings cell is set once per process in the program, but
// a test binary runs many starts one after another.

namespace dovar::storage::testing {

// Back to "not published"; waits for a running save.
void reset_settings_cell();

}  // namespace dovar::storage::testing
