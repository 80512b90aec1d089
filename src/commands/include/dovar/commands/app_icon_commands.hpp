#pragma once
// app_icon: a program's icon by its desktop-entry id, or null.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

Status register_app_icon_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
