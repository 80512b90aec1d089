// The main of test programs that run the program's own workers: like
// dovar-voice, the process ends around its detached threads (the knowledge
// worker, the pill and idle-lock watchers never stop) instead of destroying
// the statics they may still be using.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(failed);
}
