#pragma once
// Runs a coroutine on the async runtime and waits for its result: how tests
// and benches call the awaitable parts of the program from plain code.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <optional>
#include <utility>

#include "dovar/common/runtime.hpp"

namespace dovar::test_support {

// co_spawn hands its result over default-constructed first.
template <class T>
asio::awaitable<std::optional<T>> optional_task(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T run_task(asio::awaitable<T> task) {
    return std::move(*asio::co_spawn(async_runtime(), optional_task(std::move(task)), asio::use_future).get());
}

}  // namespace dovar::test_support
