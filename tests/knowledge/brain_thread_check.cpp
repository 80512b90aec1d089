// The worker's thread, in a binary of its own: once started it runs for the
// rest of the process and would otherwise work beside the other tests.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dovar/knowledge/worker.hpp"

namespace dovar::knowledge::test {
namespace {

// The thread outlives the test: what it touches is never destroyed.
std::atomic<std::size_t>& seen_stack() {
    static auto* s = new std::atomic<std::size_t>(0);
    return *s;
}

// The ids of the process's threads named "dovar-brain".
std::vector<std::string> brain_threads() {
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "dovar-brain") out.push_back(task.path().filename().string());
    }
    return out;
}

TEST(BrainThread, StartsOnceWithItsNameAndStack) {
    // With the feature off every cycle only waits; the wait notes the stack.
    BrainEnvironment env;
    env.wait = [](std::chrono::seconds) {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            std::size_t size = 0;
            if (::pthread_attr_getstacksize(&attr, &size) == 0) seen_stack().store(size);
            ::pthread_attr_destroy(&attr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    };
    set_brain_environment(env);

    ASSERT_TRUE(ensure_brain_thread());
    ASSERT_TRUE(ensure_brain_thread());
    std::vector<std::string> threads;
    for (int i = 0; i < 300 && ((threads = brain_threads()).empty() || seen_stack().load() == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(seen_stack().load(), 2u * 1024 * 1024);
}

}  // namespace
}  // namespace dovar::knowledge::test
