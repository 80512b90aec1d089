#pragma once
// The commands whose bodies live with the local data: the activity list and
// CSV export, the lock commands that wait for the owner, the data wipe and
// the uninstall.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// activity_list, activity_export_csv, lock_unlock, lock_configure, data_wipe, uninstall_run.
Status register_storage_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
