#pragma once
// The recording-type commands: the editor's types_list, types_status,
// type_save and type_learning_reset, and type_confirm, type_reject and
// type_delete, which settle types.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

Status register_type_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
