/*
 * Carries signals between code that changes knowledge and the worker that reacts: a wake flag
 * behind a condition variable, a dirty flag with the time of the last change, and a generation
 * counter. A cycle scope keeps the generation of its start in a thread-local, so that a save later
 * on the same thread can tell whether the counter has moved since.
 */
#include "dovar/knowledge/signals.hpp"

namespace dovar::knowledge {

BrainWake& brain_wake() {
    static BrainWake w;
    return w;
}

void wake_brain_worker() {
    auto& w = brain_wake();
    {
        std::lock_guard lock(w.mutex);
        w.woken = true;
    }
    w.cv.notify_one();
}

bool wait_for_brain_wake(std::chrono::seconds timeout) {
    auto& w = brain_wake();
    std::unique_lock lock(w.mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool woken = w.cv.wait_until(lock, deadline, [&] { return w.woken; });
    // Cleared after a timeout too. A wake sent while nobody waits stays set until the next wait,
    // which then returns at once; several such wakes count as one.
    w.woken = false;
    return woken;
}

std::atomic<bool>& knowledge_dirty() {
    static std::atomic<bool> dirty{false};
    return dirty;
}

KnowledgeChangeTime& last_knowledge_change() {
    static KnowledgeChangeTime t;
    return t;
}

void mark_knowledge_changed(const Clock& clock) {
    auto& t = last_knowledge_change();
    {
        std::lock_guard lock(t.mutex);
        // The time is stored before the flag is raised, so a reader that sees the flag also finds
        // the time.
        t.at = clock.monotonic();
    }
    knowledge_dirty().store(true, std::memory_order_release);
}

namespace {

std::atomic<std::uint64_t> g_generation{0};
thread_local std::optional<std::uint64_t> t_cycle_generation;

}  // namespace

std::uint64_t knowledge_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

void raise_knowledge_generation() noexcept { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// Keeps the value of an enclosing scope, so that the destructor of a nested scope gives it back
// instead of clearing it.
KnowledgeCycleScope::KnowledgeCycleScope() noexcept : outer_(t_cycle_generation) {
    t_cycle_generation = knowledge_generation();
}

KnowledgeCycleScope::~KnowledgeCycleScope() { t_cycle_generation = outer_; }

bool knowledge_cycle_current() noexcept {
    // A thread outside a cycle scope has nothing to compare and counts as current.
    return !t_cycle_generation || *t_cycle_generation == knowledge_generation();
}

}  // namespace dovar::knowledge
