#pragma once
// The commands that settle recording types: type_confirm, type_reject, type_delete.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

Status register_type_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
