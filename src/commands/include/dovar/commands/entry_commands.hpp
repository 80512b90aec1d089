#pragma once
// Commands of the recording view that act beyond the recording: insert_text
// puts a recording's text into the focused application once more, and
// best_practice draws a guideline from several dictations. Both asynchronous.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

Status register_entry_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
