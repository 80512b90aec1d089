#pragma once
// The sync commands: status, the content switches, the conflict list and
// its resolution, switching sync on and off and a round at once. The later
// sync commands join them here.

#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/error.hpp"
#include "dovar/sync/status.hpp"

namespace dovar::commands {

// The answers of the commands that end with the status or the conflict list.
Outcome respond_sync_status(const sync::SyncStatus& status);
Outcome respond_sync_conflicts(Result<std::vector<sync::SyncConflictView>> list);

inline constexpr std::string_view kDeleteVaultMutation = "mutation { deleteVault }";

// sync_status, sync_prefs_set, sync_conflicts, sync_conflict_resolve,
// sync_enable, sync_now, sync_disable.
Status register_sync_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
