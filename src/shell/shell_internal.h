#pragma once
// Between the shell's own source files.

namespace dovar::shell {

// Back to "app_closed not yet recorded" (tests).
void reset_app_closed_mark();

}  // namespace dovar::shell
