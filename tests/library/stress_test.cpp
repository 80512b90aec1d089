/*
 * Lets eight threads save, change and delete recordings at the same time and then compares the
 * index with the expected survivors. The recordings and the set of survivors are prepared before
 * the threads start. Each thread then works on its own list, so the library is what they contend
 * for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "library_fixture.h"

namespace dovar {
namespace {

// Many whole-file rewrites, each synced: memory keeps the test about the
// locking, not about the disk.
class library_stress : public library_test::LibraryTest {
protected:
    std::filesystem::path temp_base() const override {
        std::error_code ec;
        // On Linux this directory is usually kept in memory. The overload with an error code
        // reports a missing directory as false instead of throwing, and the normal base is used.
        if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
        return LibraryTest::temp_base();
    }
};

TEST_F(library_stress, EightThreadsSavingAndDeletingLeaveExactlyTheSurvivors) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;  // 200 recordings
    std::vector<std::vector<Vorgang>> own(kThreads);
    std::set<std::string> survivors;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            own[t].push_back(dictation("Wort " + std::to_string(i), 1'000'000 + static_cast<std::uint64_t>(i)));
            // The same rule as in the threads below, and the two must stay in step. It deletes 67
            // of the 200 recordings and leaves 133.
            if ((t + i) % 3 != 0) survivors.insert(own[t].back().id);
        }
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Vorgang& v = own[t][i];
                if (!save_vorgang(v)) ++failures;
                if ((t + i) % 3 == 0) {
                    if (!delete_recording_data(v.id)) ++failures;
                } else if (i % 2 == 0) {
                    // A second save of the same id must replace the index entry, not add another;
                    // the size check below would show a double.
                    v.text += " mehr";
                    if (!save_vorgang(v)) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<std::string> ids = index_ids();
    const std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());  // each once
    EXPECT_EQ(unique, survivors);
    for (const auto& id : survivors) EXPECT_TRUE(load_vorgang(id).has_value()) << id;
    EXPECT_EQ(statistics_rows()->size(), 200u);  // deletions keep their rows
}

}  // namespace
}  // namespace dovar
