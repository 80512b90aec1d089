#pragma once
// How platform code below the shell reaches the UI main thread: the shell's
// event loop, given as two functions so that tests can run a loop of their
// own. A call that waits has a deadline; a function that runs after its
// caller gave up finds its reply slot still alive and nobody reading it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "dovar/platform/shell.hpp"  // detail::call_on_main

namespace dovar::platform {

struct MainThreadDispatch {
    // True on the main thread itself.
    std::function<bool()> is_main;
    // Queues the function for the main thread; false (function dropped) when
    // the loop is gone.
    std::function<bool(std::move_only_function<void()>)> post;

    explicit operator bool() const noexcept { return is_main && post; }
};

// The shell's loop; the shell must outlive every use.
MainThreadDispatch main_thread_dispatch(Shell& shell);

// Runs fn on the main thread (directly when already there) and waits until
// now + timeout for its result. None when the loop refused the function,
// dropped it, or did not run it in time. A void fn gives true.
template <class F>
auto run_on_main_within(const MainThreadDispatch& dispatch, F fn, std::chrono::milliseconds timeout)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>> {
    if (!dispatch) return std::nullopt;
    return detail::call_on_main(dispatch.is_main(), dispatch.post, std::move(fn), timeout);
}

}  // namespace dovar::platform
