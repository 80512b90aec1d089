/*
 * Holds the shared state that feeds the search worker: one process-wide SearchQueue, the flag
 * saying the worker runs, and a replaceable clock. Requests are recorded under the queue's mutex
 * and the worker is then notified outside it. Until the flag is set, requests are dropped rather
 * than stored.
 */
#include "dovar/search/queue.hpp"

#include <algorithm>

namespace dovar::search {
namespace {

std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

SearchQueue& search_queue() {
    static SearchQueue queue;
    return queue;
}

std::atomic<bool>& worker_started() {
    static std::atomic<bool> started{false};
    return started;
}

// The pointer is kept, not copied, so the clock must outlive its use; null brings system_clock()
// back.
void set_search_clock(const Clock* clock) { g_clock.store(clock); }

const Clock& search_clock() {
    const Clock* c = g_clock.load();
    return c != nullptr ? *c : system_clock();
}

void queue_search_reindex(std::string_view id) {
    if (!worker_started().load()) return;
    SearchQueue& q = search_queue();
    const MonotonicTime at = search_clock().monotonic() + kReindexDelay;
    {
        std::lock_guard lock(q.mutex);
        auto it = q.due.find(id);
        if (it != q.due.end()) {
            // Saving again restarts the delay, so a burst of saves is indexed once, kReindexDelay
            // after the last of them.
            it->second = at;
        } else {
            q.due.emplace(std::string(id), at);
            // A save starts no scan of its own; one that comes while a scan
            // runs joins it, so that the scan's progress still reaches its end.
            if (q.highWater > 0) q.highWater = std::max(q.highWater + 1, q.due.size());
        }
    }
    wake_search_worker();
}

void queue_people_reindex(std::span<const std::string> ids) {
    if (!worker_started().load()) return;
    SearchQueue& q = search_queue();
    {
        std::lock_guard lock(q.mutex);
        q.changedPeople.insert(q.changedPeople.end(), ids.begin(), ids.end());
    }
    wake_search_worker();
}

void wake_search_worker() { search_queue().wakeup.notify_one(); }

namespace testing {

void reset_search_queue() {
    SearchQueue& q = search_queue();
    std::lock_guard lock(q.mutex);
    q.changedPeople.clear();
    q.removals.clear();
    q.due.clear();
    q.highWater = 0;
    worker_started().store(false);
}

}  // namespace testing

}  // namespace dovar::search
