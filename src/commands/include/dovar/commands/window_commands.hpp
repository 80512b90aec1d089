#pragma once
// The diagnostics page's two commands and the one that brings the main window
// forward.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// diagnostics_view, diagnostics_export, show_main.
Status register_window_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
