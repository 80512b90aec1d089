#pragma once
// Between the shell's own source files.

#include <string_view>

namespace dovar::shell {

// Start-up marks for bench/startup_bench: "<CLOCK_MONOTONIC ns> <mark>" lines
// appended to the file DOVAR_STARTUP_TRACE names; nothing when it is unset.
bool startup_trace_enabled();
void startup_trace(std::string_view mark);

// Back to "app_closed not yet recorded" (tests).
void reset_app_closed_mark();

}  // namespace dovar::shell
