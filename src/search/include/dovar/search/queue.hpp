#pragma once
// The search indexing queue: which sources the search worker indexes next and
// from when, the people whose sources must be indexed again, and the sources
// deleted while no index was loaded. In memory only; the next index load
// finds what was pending by comparing signatures.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"

namespace dovar::search {

inline constexpr std::chrono::seconds kReindexDelay{2};

struct SearchQueue {
    std::mutex mutex;
    std::condition_variable wakeup;
    std::vector<std::string> changedPeople;
    std::set<std::string, std::less<>> removals;
    std::map<std::string, MonotonicTime, std::less<>> due;
    std::size_t highWater = 0;
};

SearchQueue& search_queue();

// Set once the search worker thread runs; until then nothing is queued.
std::atomic<bool>& worker_started();

// due[id] = now + 2 s (replacing an earlier instant) and a wake-up.
void queue_search_reindex(std::string_view id);
// Appends the ids (two for a merge, in the order given) and wakes the worker.
void queue_people_reindex(std::span<const std::string> ids);
// Notifies one waiting worker; lost when none waits.
void wake_search_worker();

// The monotonic clock of the queue and the loader; nullptr restores the system clock.
void set_search_clock(const Clock* clock);
const Clock& search_clock();

namespace testing {
// Empties the queue and clears workerStarted.
void reset_search_queue();
}  // namespace testing

}  // namespace dovar::search
