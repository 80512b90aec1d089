/*
 * Holds the follow-ups installed for the whole process and, for tests, probes whether the store
 * lock is free.
 */
#include "dovar/library/follow_ups.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "dovar/library/library_testing.hpp"
#include "store_internal.h"

namespace dovar {
namespace {

std::mutex g_mutex;
std::shared_ptr<LibraryFollowUps> g_follow_ups;

}  // namespace

void install_library_follow_ups(std::shared_ptr<LibraryFollowUps> follow_ups) {
    std::lock_guard lock(g_mutex);
    g_follow_ups = std::move(follow_ups);
}

std::shared_ptr<LibraryFollowUps> library_follow_ups() {
    static const auto kNone = std::make_shared<LibraryFollowUps>();
    std::lock_guard lock(g_mutex);
    // Never null. The caller shares ownership, so a later install cannot destroy the object during
    // its use.
    return g_follow_ups ? g_follow_ups : kNone;
}

namespace library_testing {

bool store_lock_free() {
    bool free = false;
    // From another thread: try_lock on a mutex the calling thread holds is not allowed.
    std::thread probe([&] {
        if (library_detail::store_mutex().try_lock()) {
            free = true;
            library_detail::store_mutex().unlock();
        }
    });
    // The join orders the probe's write before the read below, so a plain bool is enough.
    probe.join();
    return free;
}

}  // namespace library_testing
}  // namespace dovar
