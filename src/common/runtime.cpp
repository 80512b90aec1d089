#include "dovar/common/runtime.hpp"

#include <algorithm>
#include <thread>

namespace dovar {

std::size_t async_runtime_threads() noexcept {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Both pools are never destroyed: detached tasks and blocking work may still
// run while the process ends, and nothing joins them then.
asio::thread_pool& async_runtime() {
    static asio::thread_pool* const pool = new asio::thread_pool(async_runtime_threads());
    return *pool;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool* const pool = new asio::thread_pool(kBlockingPoolThreads);
    return *pool;
}

void spawn_detached(asio::awaitable<void> task) {
    try {
        asio::co_spawn(async_runtime(), std::move(task), [](std::exception_ptr) {});
    } catch (...) {
        // Out of memory before the task existed: there is nothing to run.
    }
}

}  // namespace dovar
