// app_icon over a counting desktop-entry locator and icon renderer: which
// ids reach them, what the cache serves, what a failure leaves behind, and
// that two calls do not wait for each other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dovar/commands/app_icon_commands.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/platform/desktop_entry.hpp"
#include "support/command_fixture.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using testing::json_string;
using testing::resolved;

// Answers from `entries` and counts each lookup, misses included. The counters are atomic and the
// list is read under the mutex because one test calls in from two threads.
class CountingLocator final : public platform::DesktopEntryLocator {
public:
    std::optional<platform::DesktopEntry> by_id(std::string_view id) override {
        ++by_id_calls;
        std::lock_guard lock(mutex);
        for (const auto& e : entries)
            if (e.id == id) return e;
        return std::nullopt;
    }
    // Takes the path of an entry file already known from an earlier by_id, so a repeated request
    // shows up in this counter and not in the other.
    std::optional<platform::DesktopEntry> from_file(const fs::path& file) override {
        ++from_file_calls;
        std::lock_guard lock(mutex);
        for (const auto& e : entries)
            if (e.file == file) return e;
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<platform::DesktopEntry> entries;
    std::atomic<int> by_id_calls{0};
    std::atomic<int> from_file_calls{0};
};

class CountingRenderer final : public platform::AppIconRenderer {
public:
    // Returns the icon name's own bytes as the picture, so a test can work out the expected data
    // URL from the id alone.
    std::optional<std::vector<std::uint8_t>> render_png(std::string_view icon, int size) override {
        std::unique_lock lock(mutex);
        ++calls;
        ++inside;
        // Keeps the peak number of calls that were in here together. The wait below releases the
        // mutex, which lets a second call enter while the first is still counted.
        most_inside = std::max(most_inside, inside);
        sizes.push_back(size);
        // Wakes a call already waiting for this one. With `meet` at 0 nobody waits; if the partner
        // does not come, the wait ends after five seconds and `most_inside` stays 1, so the test
        // fails instead of hanging.
        changed.notify_all();
        // With `meet`, each call waits until that many have come in.
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= meet; });
        --inside;
        // Checked after the counting, so a failed attempt still shows in `calls` and `sizes`.
        if (fail) return std::nullopt;
        return std::vector<std::uint8_t>(icon.begin(), icon.end());
    }
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int inside = 0;
    int most_inside = 0;
    int meet = 0;
    bool fail = false;
    std::vector<int> sizes;
};

class app_icon_command : public testing::CommandFixture {
protected:
    app_icon_command() : CommandFixture("dovar-app-icon") {}

    void SetUp() override {
        CommandFixture::SetUp();
        ASSERT_TRUE(register_app_icon_commands(d_));
        // Ids are unique per test: the remembered entry files live for the process.
        for (const char* id : {"org.example.Fine", "org.example.Other", "org.example.Flaky", "org.example.NoIcon"}) {
            const std::string unique = std::string(id) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
            // The file is not created on disk; the locator merely compares its path.
            platform::DesktopEntry e{unique, root_ / (unique + ".desktop"), "Name", "icon-of-" + unique};
            // Tests the base id, because `unique` ends with the name of the running test.
            if (std::string_view(id).ends_with("NoIcon")) e.icon.reset();
            locator_->entries.push_back(e);
        }
        platform::install_desktop_entry_locator(locator_);
        platform::install_app_icon_renderer(renderer_);
    }
    // Both doubles are installed globally and are taken out before the base fixture goes, so a
    // later test does not meet them.
    void TearDown() override {
        platform::install_app_icon_renderer(nullptr);
        platform::install_desktop_entry_locator(nullptr);
        CommandFixture::TearDown();
    }

    // Must build the same suffix as SetUp, or the locator would not find the entry.
    std::string id(const char* base) const {
        return std::string(base) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // json_string escapes the id, so quotes in a bad one arrive as part of the value and do not
    // break the JSON.
    platform::CommandAnswer icon(std::string_view bundle) {
        return call("app_icon", R"({"bundle":)" + json_string(bundle) + "}").value_or(platform::CommandAnswer{});
    }
    static platform::CommandAnswer url_of(std::string_view png) {
        return resolved(json_string("data:image/png;base64," + base64_encode(Base64::Standard, as_bytes(png))));
    }
    fs::path icons() const { return data_ / "cache" / "icons"; }

    std::shared_ptr<CountingLocator> locator_ = std::make_shared<CountingLocator>();
    std::shared_ptr<CountingRenderer> renderer_ = std::make_shared<CountingRenderer>();
};

// A malformed id is answered with null, while a missing or non-string argument is rejected. The
// zero counts and the absent cache folder show that the id is checked before any work starts.
TEST_F(app_icon_command, InvalidIdsAreNullWithoutAnyLookup) {
    for (const char* bad : {"a b", "a'b", "a/b", "\xc3\xbc", "", "../x", "a\"b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(icon(bad), resolved("null"));
    }
    EXPECT_EQ(locator_->by_id_calls + locator_->from_file_calls, 0);
    EXPECT_EQ(renderer_->calls, 0);
    EXPECT_FALSE(fs::exists(icons()));
    EXPECT_EQ(call("app_icon", "{}")->kind, platform::CommandAnswer::Kind::Rejected);
    EXPECT_EQ(call("app_icon", R"({"bundle":7})")->kind, platform::CommandAnswer::Kind::Rejected);
}

TEST_F(app_icon_command, RendersOnceAt64AndThenServesTheCache) {
    const std::string fine = id("org.example.Fine");
    EXPECT_EQ(icon(fine), url_of("icon-of-" + fine));
    EXPECT_EQ(renderer_->sizes, std::vector<int>{64});
    // The cache holds the raw picture bytes; base64 is applied to the answer alone.
    std::ifstream cached(icons() / (fine + ".png"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cached), {}), "icon-of-" + fine);

    // With the list empty a new lookup would fail, so the second answer can come from nowhere but
    // the cache file.
    locator_->entries.clear();  // uninstalled: the cache still answers
    EXPECT_EQ(icon(fine), url_of("icon-of-" + fine));
    EXPECT_EQ(renderer_->calls, 1);
    EXPECT_EQ(locator_->by_id_calls, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(icons()), fs::directory_iterator()), 1) << "no temporary left";
}

// This id is not among the locator's entries; the file named after it is enough.
TEST_F(app_icon_command, APresentCacheFileIsServedWithoutLookup) {
    fs::create_directories(icons());
    std::ofstream(icons() / "org.example.Gone.png", std::ios::binary) << "cached bytes";
    EXPECT_EQ(icon("org.example.Gone"), url_of("cached bytes"));
    EXPECT_EQ(locator_->by_id_calls + locator_->from_file_calls, 0);
    EXPECT_EQ(renderer_->calls, 0);
}

// The first call finds the entry by id and fails to render. The second goes through the remembered
// file and renders again, which gives two renders, one by_id and one from_file.
TEST_F(app_icon_command, FailuresLeaveNoCacheAndAreTriedAgain) {
    renderer_->fail = true;
    const std::string flaky = id("org.example.Flaky");
    EXPECT_EQ(icon(flaky), resolved("null"));
    // is_empty throws on a missing path, so this also relies on the folder being created before
    // the render fails.
    EXPECT_TRUE(fs::is_empty(icons()));
    renderer_->fail = false;
    EXPECT_EQ(icon(flaky), url_of("icon-of-" + flaky));
    EXPECT_EQ(renderer_->calls, 2);
    EXPECT_EQ(locator_->by_id_calls, 1) << "the entry file was remembered";
    EXPECT_EQ(locator_->from_file_calls, 1);

    EXPECT_EQ(icon(id("org.example.NoIcon")), resolved("null"));
    EXPECT_EQ(icon("org.example.Unknown"), resolved("null"));
    // Neither an entry without an icon nor an unknown id reaches the renderer, so the count stays
    // at 2.
    EXPECT_EQ(renderer_->calls, 2);

    platform::install_app_icon_renderer(nullptr);  // no display
    EXPECT_EQ(icon(id("org.example.Other")), resolved("null"));
    // The one file is the picture that the second Flaky call cached.
    EXPECT_EQ(std::distance(fs::directory_iterator(icons()), fs::directory_iterator()), 1);
}

TEST_F(app_icon_command, TwoIdsAtOnceBothAnswerWithoutWaitingForEachOther) {
    // Each render now waits for the other. If the command held one lock across rendering, the
    // second call could not enter and `most_inside` would stay 1.
    renderer_->meet = 2;
    const std::string fine = id("org.example.Fine");
    const std::string other = id("org.example.Other");
    std::optional<platform::CommandAnswer> first;
    // A call of its own: the fixture's answer slots belong to this thread.
    std::thread t([&] { first = testing::answer_of(d_, "app_icon", R"({"bundle":)" + json_string(fine) + "}"); });
    const auto second = icon(other);
    // `first` is written by the thread and may be read only after the join.
    t.join();
    EXPECT_EQ(first, url_of("icon-of-" + fine));
    EXPECT_EQ(second, url_of("icon-of-" + other));
    EXPECT_EQ(renderer_->most_inside, 2);
}

}  // namespace
}  // namespace dovar::commands
