#pragma once
// The commands of the file intake (submitting files, the recording to open
// after a hand-over, the dictation files waiting for their device password)
// and the app-lock, uninstall and disk-encryption commands beside them.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// intake_submit, intake_take_open, intake_locked, intake_unlock,
// intake_dismiss, lock_status, lock_now, lock_touch, uninstall_preview,
// uninstall_pending, uninstall_finish, filevault_status,
// open_filevault_settings.
Status register_intake_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
