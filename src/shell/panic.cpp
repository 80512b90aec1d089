/*
 * Writes a diagnostic event for a panic and for std::terminate, then passes control on to the hook
 * or handler that was there before.
 */
#include <cstdlib>
#include <exception>
#include <mutex>

#include "dovar/common/check.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::shell {
namespace {

std::terminate_handler g_previous_terminate = nullptr;

void log_panic(const PanicLocation& where) {
    // A panic inside the diagnostics writer would wait for its own lock.
    if (storage::diagnostics_writer_held_by_this_thread()) return;
    (void)storage::log_diagnostic_event(storage::PanicEvent{panic_location_text(where)});
}

// Termination brings no source position, so the hook gets an empty one. The abort keeps the
// noreturn promise when there is no earlier handler or it returns.
[[noreturn]] void on_terminate() {
    run_panic_hook(PanicLocation{});
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void install_panic_hook() {
    static std::once_flag once;
    // A second installation would store on_terminate as its own predecessor and recurse without
    // end.
    std::call_once(once, [] {
        PanicHook previous = current_panic_hook();
        set_panic_hook([previous = std::move(previous)](const PanicLocation& where) {
            log_panic(where);
            previous(where);
        });
        g_previous_terminate = std::set_terminate(on_terminate);
    });
}

}  // namespace dovar::shell
