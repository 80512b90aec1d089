#pragma once
// The folder and label commands: listing, creating, editing, moving and
// deleting folders and labels, moving and labelling recordings, removing a
// folder's password lock, closing every opened folder, cancelling a folder
// export and proposing its file name; and the four lock commands that set,
// open (by password or by the owner's login) and reset a folder's password.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// folders_list, folder_create, folder_update, folder_move, label_create,
// label_update, folder_lock_remove, folders_lock_all, folder_export_cancel,
// folder_zip_name; async, on the blocking pool: the batches over recordings
// folder_delete, vorgang_move, label_delete, vorgang_labels, and the lock
// commands folder_lock_set, folder_unlock, folder_unlock_owner, folder_lock_reset.
Status register_folder_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
