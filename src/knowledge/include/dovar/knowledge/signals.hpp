#pragma once
// The knowledge worker's signals that the stores and commands touch: its wake
// flag, the change mark and the time of the last change. Each lock here is
// held only for a few operations and never while another lock is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "dovar/common/clock.hpp"

namespace dovar::knowledge {

// The wake flag with its condition variable.
struct BrainWake {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

BrainWake& brain_wake();

// Sets the flag under the mutex, releases it, then notifies one waiter.
void wake_brain_worker();

// When the flag is clear, waits until it is set or `timeout` has passed on
// the monotonic clock; then clears it. A wake given before the wait is not
// lost. True when the flag was set.
bool wait_for_brain_wake(std::chrono::seconds timeout);

// The knowledge changed since the worker's follow-up work last ran.
std::atomic<bool>& knowledge_dirty();

// The monotonic instant of the last change, behind its own mutex.
struct KnowledgeChangeTime {
    std::mutex mutex;
    std::optional<MonotonicTime> at;
};

KnowledgeChangeTime& last_knowledge_change();

// Sets the last change to now, then raises `knowledge_dirty` (release).
void mark_knowledge_changed(const Clock& clock = system_clock());

}  // namespace dovar::knowledge
