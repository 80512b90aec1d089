#pragma once
// The runtime moved to the common area so that areas below the commands can
// await blocking work; the old names stay reachable here.

#include "dovar/common/runtime.hpp"

namespace dovar::commands {

using dovar::async_runtime;
using dovar::async_runtime_threads;
using dovar::blocking_pool;
using dovar::kBlockingPoolThreads;
using dovar::run_blocking;
using dovar::spawn_detached;

}  // namespace dovar::commands
