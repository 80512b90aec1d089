#pragma once
// The commands that write a recording to a file the user chose:
// transcript_export, export_txt, copy_text, anonymize_restore, downloads_dir
// and file_is_encrypted.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

Status register_export_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
