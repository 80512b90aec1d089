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

namespace dovar::platform {

class Shell;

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

namespace detail {

template <class T>
struct TimedReply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;

    void finish(std::optional<T> v) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            value = std::move(v);
            done = true;
        }
        cv.notify_all();
    }
};

// Finishes the reply empty when the loop drops the function unrun.
template <class T, class F>
struct TimedCall {
    std::shared_ptr<TimedReply<T>> reply;
    F fn;

    TimedCall(std::shared_ptr<TimedReply<T>> r, F f) : reply(std::move(r)), fn(std::move(f)) {}
    TimedCall(TimedCall&& o) noexcept : reply(std::move(o.reply)), fn(std::move(o.fn)) {}
    TimedCall(const TimedCall&) = delete;
    ~TimedCall() {
        if (reply) reply->finish(std::nullopt);
    }
    void operator()() {
        auto r = std::move(reply);
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            r->finish(true);
        } else {
            r->finish(fn());
        }
    }
};

}  // namespace detail

// Runs fn on the main thread (directly when already there) and waits until
// now + timeout for its result. None when the loop refused the function,
// dropped it, or did not run it in time. A void fn gives true.
template <class F>
auto run_on_main_within(const MainThreadDispatch& dispatch, F fn, std::chrono::milliseconds timeout)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    using T = std::conditional_t<std::is_void_v<R>, bool, R>;
    if (!dispatch) return std::nullopt;
    if (dispatch.is_main()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return true;
        } else {
            return fn();
        }
    }
    auto reply = std::make_shared<detail::TimedReply<T>>();
    if (!dispatch.post(detail::TimedCall<T, F>(reply, std::move(fn)))) return std::nullopt;
    std::unique_lock lock(reply->mutex);
    if (!reply->cv.wait_for(lock, timeout, [&] { return reply->done; })) return std::nullopt;
    return std::move(reply->value);
}

}  // namespace dovar::platform
