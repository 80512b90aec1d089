#pragma once
// The async runtime of the commands, the cloud calls and long-lived tasks:
// C++20 coroutines on a thread pool of max(2, cores) threads, and a second
// pool of 16 threads for blocking work. Both live until the process ends.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace dovar {

inline constexpr std::size_t kBlockingPoolThreads = 16;

// max(2, online processors).
std::size_t async_runtime_threads() noexcept;

asio::thread_pool& async_runtime();
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting task on its own
// executor with fn's result. An exception thrown by fn is rethrown in the
// task, where the command layer turns it into the command's abnormal end.
//
// GCC 12 destroys a temporary that lives in a co_await expression twice, so
// a lambda that owns anything must not be a temporary there. Name the task:
//     auto work = run_blocking([state] { ... });
//     auto value = co_await std::move(work);
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [](auto handler, F work) {
                auto ex = asio::get_associated_executor(handler);
                asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler), ex]() mutable {
                    std::exception_ptr failure;
                    try {
                        work();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    asio::post(ex, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
                });
            },
            asio::use_awaitable, std::move(fn));
    } else {
        std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                             void(std::exception_ptr, std::optional<R>)>(
            [](auto handler, F work) {
                auto ex = asio::get_associated_executor(handler);
                asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler), ex]() mutable {
                    std::exception_ptr failure;
                    std::optional<R> value;
                    try {
                        value.emplace(work());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    asio::post(ex, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                        std::move(handler)(failure, std::move(value));
                    });
                });
            },
            asio::use_awaitable, std::move(fn));
        co_return std::move(*out);
    }
}

// Starts a task on the runtime that nobody awaits; whatever escapes it is dropped.
void spawn_detached(asio::awaitable<void> task);

}  // namespace dovar
