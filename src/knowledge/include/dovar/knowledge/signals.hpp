#pragma once
// The knowledge worker's signals that the stores and commands touch: its wake
// flag, the change mark and the time of the last change. Each lock here is
// held only for a few operations and never while another lock is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// The generation of what the worker learned: raised when it is deleted, so
// that a worker cycle begun before does not write it back.
std::uint64_t knowledge_generation() noexcept;
void raise_knowledge_generation() noexcept;

// Held by a worker cycle on its thread: notes the generation at its start.
class KnowledgeCycleScope {
public:
    KnowledgeCycleScope() noexcept;
    ~KnowledgeCycleScope();
    KnowledgeCycleScope(const KnowledgeCycleScope&) = delete;
    KnowledgeCycleScope& operator=(const KnowledgeCycleScope&) = delete;

private:
    std::optional<std::uint64_t> outer_;
};

// False only on the thread of a cycle whose generation has passed: the save
// routines of the learned files then skip their write. Ask it under the
// store's lock.
bool knowledge_cycle_current() noexcept;

}  // namespace dovar::knowledge
