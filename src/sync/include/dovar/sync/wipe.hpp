#pragma once
// Leaving sync on this device: the key material, the sync state, the
// shadows and the journal go, and the settings' switch goes off. The user's
// own data and the entity key (which keeps knowledge ids stable) stay.

#include "dovar/common/error.hpp"

namespace dovar::sync {

// The settings save's error, else success; file deletions never fail it.
Status wipe_local_sync_state();
// Only "zustand.bin" and "schatten.bin" with their caches (activation).
void reset_sync_state_files();

}  // namespace dovar::sync
