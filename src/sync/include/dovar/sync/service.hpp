#pragma once
// Connecting the sync area to the areas below it at start-up.

namespace dovar::sync {

// The journal becomes the store writers' change hook; the app lock's slots
// for the key cache, the entity key, the sync state, the journal and the
// journal's restart are filled; the knowledge area's entity-key and
// reservation hooks are filled.
void install_sync_services();

// Undoes install_sync_services (tests).
void uninstall_sync_services();

}  // namespace dovar::sync
