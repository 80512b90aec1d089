// The recursive inotify watcher on a real temporary folder.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "dovar/platform/folder_watcher.hpp"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher's callback reports. Events arrive while the test reads them, so all
// access to events_ goes through mutex_.
class Events {
public:
    void add(const FolderEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // Waits up to 5 s for an event on `path`.
    bool wait_for(const fs::path& path) {
        std::unique_lock lock(mutex_);
        // The predicate looks through all events so far, so one that came before the call counts
        // as well. After 5 s without a match the result is false.
        return cv_.wait_for(lock, 5s, [&] {
            for (const auto& e : events_) {
                if (e.path == path) return true;
            }
            return false;
        });
    }
    std::vector<FolderEvent> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<FolderEvent> events_;
};

class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "watch-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    static void write(const fs::path& p) { std::ofstream(p) << "x"; }
    fs::path root_;
};

TEST_F(FolderWatcherTest, SeesFilesInNewFoldersAndStopsWhenDropped) {
    // Made before the start, so a.md shows that folders already there are watched below the first
    // level too.
    fs::create_directories(root_ / "old" / "deep");
    // Declared before the watcher and so destroyed after it: the callback keeps a reference to
    // events.
    Events events;
    auto watcher = RecursiveFolderWatcher::start(root_, [&](const FolderEvent& e) { events.add(e); });
    ASSERT_TRUE(watcher);

    write(root_ / "old" / "deep" / "a.md");
    EXPECT_TRUE(events.wait_for(root_ / "old" / "deep" / "a.md"));

    fs::create_directory(root_ / "new");
    EXPECT_TRUE(events.wait_for(root_ / "new"));
    // The new folder is watched as soon as its creation is seen.
    std::this_thread::sleep_for(100ms);
    write(root_ / "new" / "b.md");
    EXPECT_TRUE(events.wait_for(root_ / "new" / "b.md"));

    // A folder moved in from outside is watched too.
    const fs::path outside = root_.string() + "-outside";
    // inner exists before the move and so has no creation event of its own under root_; the moved
    // folder must be searched for it. outside is a sibling of root_ because a rename cannot cross
    // file systems.
    fs::create_directories(outside / "inner");
    fs::rename(outside, root_ / "moved");
    EXPECT_TRUE(events.wait_for(root_ / "moved"));
    std::this_thread::sleep_for(100ms);
    write(root_ / "moved" / "inner" / "c.md");
    EXPECT_TRUE(events.wait_for(root_ / "moved" / "inner" / "c.md"));

    fs::remove_all(root_ / "old");
    EXPECT_TRUE(events.wait_for(root_ / "old"));

    bool named = false;
    // Linux lists each thread of the process here with its name in comm; the check comes before
    // reset(), while the watcher still runs.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "dovar-watch";
    }
    EXPECT_TRUE(named);

    watcher->reset();
    // Counted after reset(), so late events from the removal above are not taken for growth caused
    // by after.md.
    const std::size_t before = events.count();
    write(root_ / "after.md");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.count(), before);
}

TEST_F(FolderWatcherTest, LinksAndHiddenFoldersAreNotEntered) {
    const fs::path target = root_.string() + "-target";
    fs::create_directories(target);
    fs::create_directory_symlink(target, root_ / "link");
    fs::create_directories(root_ / ".hidden");
    Events events;
    auto watcher = RecursiveFolderWatcher::start(root_, [&](const FolderEvent& e) { events.add(e); });
    ASSERT_TRUE(watcher);
    write(target / "t.md");
    write(root_ / ".hidden" / "h.md");
    // Written last, so by the time its event arrives the two writes before it have had their
    // chance; the pause leaves room for stragglers.
    write(root_ / "seen.md");
    EXPECT_TRUE(events.wait_for(root_ / "seen.md"));
    std::this_thread::sleep_for(200ms);
    watcher->reset();
    // target lies outside root_, so TearDown does not remove it; with ec a failed cleanup does not
    // throw.
    std::error_code ec;
    fs::remove_all(target, ec);
    // Only the root's own file was reported.
    for (const auto& e : events.all()) EXPECT_EQ(e.path, root_ / "seen.md");
}

}  // namespace
}  // namespace dovar::platform
