/*
 * Keeps the process-wide panic hook behind a mutex and runs it when a fatal check fails, just
 * before the abort.
 */
#include "dovar/common/check.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace dovar {
namespace {

void default_hook(const PanicLocation& where) {
    const std::string text = "panic at " + panic_location_text(where) + "\n";
    std::fputs(text.c_str(), stderr);
}

std::mutex g_mutex;
// Guarded by g_mutex; empty means default_hook is used, so setting an empty hook restores the
// default.
PanicHook g_hook;

}  // namespace

std::string panic_location_text(const PanicLocation& where) {
    std::string out(where.file);
    out += ':';
    out += std::to_string(where.line);
    return out;
}

PanicHook current_panic_hook() {
    std::lock_guard lock(g_mutex);
    return g_hook ? g_hook : PanicHook(default_hook);
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

void run_panic_hook(const PanicLocation& where) noexcept {
    try {
        // A copy, so that a hook may panic or replace itself without the lock held.
        const PanicHook hook = current_panic_hook();
        // An exception must not leave this noexcept function: it would call std::terminate in the
        // middle of reporting a panic.
        hook(where);
    } catch (...) {
    }
}

void fatal_check_failed(std::source_location where) noexcept {
    run_panic_hook(PanicLocation{where.file_name(), where.line()});
    std::abort();
}

}  // namespace dovar
