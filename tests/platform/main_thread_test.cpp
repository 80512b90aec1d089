#include "dovar/platform/main_thread.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace dovar::platform {
namespace {

using namespace std::chrono_literals;

// A main thread that runs only what the test lets through.
struct ManualLoop {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> queued;
    bool accepting = true;

    MainThreadDispatch dispatch() {
        return MainThreadDispatch{[] { return false; },
                                  [this](std::move_only_function<void()> fn) {
                                      std::lock_guard lock(mutex);
                                      if (!accepting) return false;
                                      queued.push_back(std::move(fn));
                                      return true;
                                  }};
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return queued.size();
    }
};

TEST(MainThread, AnswersOnlyWhatRanInTime) {
    ManualLoop loop;
    const auto dispatch = loop.dispatch();

    // Not run in time: none, and a late run finds its reply slot still there.
    EXPECT_EQ(run_on_main_within(dispatch, [] { return 7; }, 20ms), std::nullopt);
    ASSERT_EQ(loop.size(), 1u);
    loop.queued.front()();

    // Run by the loop while the caller waits.
    std::thread runner([&] {
        while (loop.size() < 2) std::this_thread::sleep_for(1ms);
        std::lock_guard lock(loop.mutex);
        loop.queued.back()();
    });
    EXPECT_EQ(run_on_main_within(dispatch, [] { return 8; }, 5s), 8);
    runner.join();

    // Dropped unrun by a closing loop: answered at once, not after the timeout.
    std::thread dropper([&] {
        while (loop.size() < 3) std::this_thread::sleep_for(1ms);
        std::lock_guard lock(loop.mutex);
        loop.queued.clear();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_on_main_within(dispatch, [] { return 9; }, 5s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    dropper.join();

    loop.accepting = false;
    EXPECT_EQ(run_on_main_within(dispatch, [] {}, 5s), std::nullopt);
    EXPECT_EQ(run_on_main_within(MainThreadDispatch{}, [] { return 1; }, 5s), std::nullopt);
}

TEST(MainThread, OnTheMainThreadRunsDirectly) {
    int posts = 0;
    MainThreadDispatch dispatch{[] { return true; }, [&](std::move_only_function<void()>) { return ++posts, true; }};
    EXPECT_EQ(run_on_main_within(dispatch, [] { return 5; }, 0ms), 5);
    EXPECT_EQ(run_on_main_within(dispatch, [] {}, 0ms), true);
    EXPECT_EQ(posts, 0);
}

}  // namespace
}  // namespace dovar::platform
