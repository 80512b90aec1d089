// The worker's wake flag and change mark.

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace dovar::knowledge::test {
namespace {

using Signals = KnowledgeTest;

// Checks that a wake is kept until one wait consumes it, that a wait without one times out, and
// that a change records its time and sets the dirty mark.
TEST_F(Signals, AWakeBeforeTheWaitIsNotLost) {
    wake_brain_worker();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_brain_wake(std::chrono::seconds(30)));
    // A wait that missed the flag would run for the full 30 s, so the bound tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(wake_flag_set());  // consumed
}

TEST_F(Signals, AWaitWithoutAWakeEndsAtItsTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_brain_wake(std::chrono::seconds(1)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Signals, AWakeFromAnotherThreadEndsTheWait) {
    std::thread waker([] {
        // The pause lets the wait begin first; should it not, the kept flag still ends it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wake_brain_worker();
    });
    EXPECT_TRUE(wait_for_brain_wake(std::chrono::seconds(30)));
    waker.join();
}

TEST_F(Signals, AChangeSetsTheTimeAndTheMark) {
    FakeClock clock;
    clock.advance(std::chrono::milliseconds(1234));
    mark_knowledge_changed(clock);
    EXPECT_TRUE(knowledge_dirty().load(std::memory_order_acquire));
    // The change time is read under its own mutex.
    std::lock_guard lock(last_knowledge_change().mutex);
    EXPECT_EQ(last_knowledge_change().at, clock.monotonic());
}

}  // namespace
}  // namespace dovar::knowledge::test
