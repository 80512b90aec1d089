#pragma once
// Fatal checks: a condition the program cannot go on without. A failed check
// runs the panic hook with its source location and aborts. The hook is also
// what the shell runs when std::terminate is called.

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace dovar {

// Where a panic happened; "unknown" and 0 when nothing says.
struct PanicLocation {
    std::string_view file = "unknown";
    std::uint32_t line = 0;
};

// "file:line"
std::string panic_location_text(const PanicLocation& where);

using PanicHook = std::function<void(const PanicLocation&)>;

// The hook installed now; the default one, which writes the location to
// standard error, when none was installed.
PanicHook current_panic_hook();
// Replaces the hook; a hook that wraps another takes it with current_panic_hook first.
void set_panic_hook(PanicHook hook);

// Runs the hook for the location; an exception from the hook is swallowed.
void run_panic_hook(const PanicLocation& where) noexcept;

// Runs the hook and aborts.
[[noreturn]] void fatal_check_failed(std::source_location where = std::source_location::current()) noexcept;

}  // namespace dovar

#define DOVAR_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::dovar::fatal_check_failed(std::source_location::current()))
