/*
 * Keeps a process-wide registry of callbacks that drop cached data, and runs them on request.
 * Numbered slots hold one callback each and can be run singly or as a range; a named list is run
 * only by run_wipe_cache_drops, after the slots. The registry's mutex guards both, and callbacks
 * are copied out under it and run after it is released, so a callback may use the registry itself.
 */
#include "dovar/storage/cache_drop.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "dovar/storage/activity.hpp"
#include "dovar/storage/cache_drop_testing.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::storage {
namespace {

// Drops are shared so that a caller can run one after letting go of the
// registry lock, even while another thread replaces the slot.
using SharedDrop = std::shared_ptr<const CacheDrop>;

struct NamedDrop {
    std::string name;
    SharedDrop drop;
};

struct Registry {
    std::mutex mutex;
    std::array<SharedDrop, kLockCacheSlotCount> slots;
    std::vector<NamedDrop> wipe;

    Registry() { fill_defaults(); }

    // Takes no lock: the constructor needs none, and reset_cache_drops already holds the mutex.
    void fill_defaults() {
        for (auto& s : slots) s.reset();
        wipe.clear();
        slots[0] = std::make_shared<const CacheDrop>(drop_activity_log_cache);
        // Entries waiting for the file, and the chain position of a log whose
        // files are gone: the next event starts a new chain.
        wipe.push_back({"activity-pending", std::make_shared<const CacheDrop>(drop_pending_activity_entries)});
        wipe.push_back({"diagnostics-chain", std::make_shared<const CacheDrop>(restart_diagnostics_chain)});
    }
};

Registry& registry() {
    // Built on first use, so a registration made during static initialisation finds it ready.
    static Registry r;
    return r;
}

// Slot values start at 1. A value of 0 wraps to the largest size_t, which the range tests of the
// callers reject.
std::size_t index_of(LockCacheSlot slot) { return static_cast<std::size_t>(slot) - 1; }

SharedDrop slot_drop(LockCacheSlot slot) {
    const std::size_t i = index_of(slot);
    if (i >= kLockCacheSlotCount) return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.slots[i];
}

void run(const SharedDrop& drop) {
    // The second test matters for the named list, where add_wipe_cache_drop also stores an empty
    // callback.
    if (drop && *drop) (*drop)();
}

}  // namespace

void set_lock_cache_drop(LockCacheSlot slot, CacheDrop drop) {
    const std::size_t i = index_of(slot);
    if (i >= kLockCacheSlotCount) return;
    // An empty callback is stored as null, which clears the slot and makes lock_cache_drop_filled
    // return false.
    SharedDrop fresh = drop ? std::make_shared<const CacheDrop>(std::move(drop)) : nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.slots[i] = std::move(fresh);
}

bool lock_cache_drop_filled(LockCacheSlot slot) { return slot_drop(slot) != nullptr; }

void run_lock_cache_drop(LockCacheSlot slot) { run(slot_drop(slot)); }

// Both ends are included; empty slots are passed over.
void run_lock_cache_drops(LockCacheSlot first, LockCacheSlot last) {
    for (auto i = static_cast<unsigned>(first); i <= static_cast<unsigned>(last); ++i)
        run_lock_cache_drop(static_cast<LockCacheSlot>(i));
}

void add_wipe_cache_drop(std::string name, CacheDrop drop) {
    SharedDrop fresh = std::make_shared<const CacheDrop>(std::move(drop));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& d : r.wipe) {
        if (d.name == name) {
            // A known name keeps its place in the running order.
            d.drop = std::move(fresh);
            return;
        }
    }
    r.wipe.push_back({std::move(name), std::move(fresh)});
}

// A run that has already copied the list still calls the removed callback.
void remove_wipe_cache_drop(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.wipe, [&](const NamedDrop& d) { return d.name == name; });
}

void run_wipe_cache_drops() {
    run_lock_cache_drops(LockCacheSlot::activity_log, LockCacheSlot::sync_journal);
    // Works on a copy, so names added or removed by a callback count from the next run on.
    std::vector<SharedDrop> drops;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& d : r.wipe) drops.push_back(d.drop);
    }
    for (const auto& d : drops) run(d);
}

namespace testing {

// Discards every registered callback, then puts the built-in ones back.
void reset_cache_drops() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.fill_defaults();
}

}  // namespace testing
}  // namespace dovar::storage
