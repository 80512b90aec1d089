#pragma once
// Whether the sync state file loads: the views that must not hide a damaged
// state behind an empty answer ask first. `modify_sync_state` keeps a damaged
// file aside as "zustand.bin.defekt-<ms>" before its first write and starts
// from the default state.

#include "dovar/common/error.hpp"

namespace dovar::sync {

// Nothing when the state loads (or there is none); the load's error otherwise.
Status sync_state_loads();

}  // namespace dovar::sync
