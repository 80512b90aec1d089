// Switching the knowledge worker on, in a binary of its own: the thread it
// starts runs for the rest of the process. Its cycles here only wait.
// Watchers are real inotify watchers on a temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "commands/commands_support.h"
#include "dovar/commands/dictation_commands.hpp"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/knowledge/brain_control.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "support.h"
#include "support/call_log.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::testing::answer_of;

// Sends the real enable, disable and settings commands and watches three effects: threads named
// dovar-brain under /proc/self/task, the list of watched folders, and knowledge-changed events.
// The fixture links a temporary folder before a command runs, so that switching on finds something
// to watch. Threads and file reports arrive late, hence the polling with a limit. The worker
// outlives the test that started it, so thread counts refer to the whole process.
std::size_t brain_threads() {
    std::size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "dovar-brain";
    }
    return n;
}

class BrainStart : public KnowledgeTest {
protected:
    void SetUp() override {
        KnowledgeTest::SetUp();
        BrainEnvironment env;
        // Reporting the app as locked keeps the cycles idle, and the short wait below replaces the
        // real pause between them. Both must be set before a command can start the thread.
        env.app_locked = [] { return true; };
        env.wait = [](std::chrono::seconds) {
            std::this_thread::sleep_for(20ms);
            return false;
        };
        set_brain_environment(env);
        testing::reset_brain_requests();
        storage::testing::reset_settings_cell();
        storage::publish_settings(storage::default_settings());
        std::string tmpl = (fs::temp_directory_path() / "brain-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of tmpl, and
        // linked_ may take the path only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        linked_ = tmpl;
        ASSERT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) {
            link_folder(s, linked_.string(), now);
            return Status{};
        }));
        platform::install_app_handle(events_);
        ASSERT_TRUE(commands::register_knowledge_commands(d_));
        ASSERT_TRUE(commands::register_dictation_commands(d_));
    }
    void TearDown() override {
        // Watching ends before the folder is deleted, so that the deletion itself is not reported
        // as a change.
        stop_linked_folder_watchers();
        testing::reset_brain_requests();
        storage::testing::reset_settings_cell();
        // With an error code remove_all does not throw for file system errors, so the base
        // TearDown still runs.
        std::error_code ec;
        fs::remove_all(linked_, ec);
        KnowledgeTest::TearDown();
    }
    std::size_t changed_events() {
        std::lock_guard lock(events_->mutex);
        return static_cast<std::size_t>(std::count_if(events_->events.begin(), events_->events.end(),
                                                       [](const auto& e) { return e.first == "knowledge-changed"; }));
    }
    // Writes a note into the linked folder and gives the watcher time to report it.
    bool note_marks_folder() {
        // Clears marks made earlier, for example by enabling, which marks the folder at once. What
        // shows up afterwards comes from the new note.
        testing::reset_brain_requests();
        put_file_bytes(linked_ / ("n" + std::to_string(++notes_) + ".md"), "x");
        // Up to 100 waits of 10 ms. A true answer returns early; a false one takes the full
        // second.
        for (int i = 0; i < 100; ++i) {
            if (!changed_linked_folder_roots().empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string settings_with_brain(bool on) {
        // Starts from the current settings, so the switch is the only thing that can differ in the
        // saved version.
        storage::Settings s = storage::get_current_settings();
        s.brainEnabled = on;
        return R"({"next":)" + storage::settings_to_json(s) + "}";
    }

    fs::path linked_;
    int notes_ = 0;
    std::shared_ptr<test_support::RecordingAppHandle> events_ = std::make_shared<test_support::RecordingAppHandle>();
    commands::Dispatcher d_;
};

TEST_F(BrainStart, EnableStartsOneWorkerWatchesTheLinkedFoldersAndDisableStopsWatching) {
    const auto first = answer_of(d_, "brain_enable", "{}");
    ASSERT_EQ(first.kind, platform::CommandAnswer::Kind::Json) << first.json;
    // An empty library: nothing pending, so ready even while models are missing.
    EXPECT_TRUE(first.json.starts_with(R"({"enabled":true,"ready":true,)")) << first.json;
    EXPECT_TRUE(storage::get_current_settings().brainEnabled);
    EXPECT_EQ(watched_linked_folders(), std::vector<std::string>{linked_.string()});
    EXPECT_EQ(changed_linked_folder_roots(), std::vector<std::string>{linked_.string()});  // due at once
    // Enabling twice must not start a second thread; the count below stays at 1.
    ASSERT_EQ(answer_of(d_, "brain_enable", "{}").kind, platform::CommandAnswer::Kind::Json);
    // The thread may not yet run under its name when the command returns, so this waits up to two
    // seconds.
    for (int i = 0; i < 200 && brain_threads() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(brain_threads(), 1u);
    EXPECT_TRUE(note_marks_folder());
    // One event for each of the two enable calls. The note reported in between adds none.
    EXPECT_EQ(changed_events(), 2u);

    EXPECT_EQ(answer_of(d_, "brain_disable", R"({"deleteLearned":false})").json, "null");
    EXPECT_TRUE(watched_linked_folders().empty());
    // The file is written as before, but no watcher is left to mark the folder.
    EXPECT_FALSE(note_marks_folder());
    EXPECT_EQ(changed_events(), 3u);
    EXPECT_EQ(brain_threads(), 1u);  // the worker keeps running
}

TEST_F(BrainStart, SettingsSaveTurnsTheWorkerOnAndOff) {
    ASSERT_EQ(answer_of(d_, "settings_save", settings_with_brain(true)).kind, platform::CommandAnswer::Kind::Json);
    EXPECT_EQ(watched_linked_folders(), std::vector<std::string>{linked_.string()});
    EXPECT_TRUE(note_marks_folder());
    EXPECT_EQ(changed_events(), 1u);

    ASSERT_EQ(answer_of(d_, "settings_save", settings_with_brain(false)).kind, platform::CommandAnswer::Kind::Json);
    // Switching off through the settings ends the watching just as brain_disable does.
    EXPECT_TRUE(watched_linked_folders().empty());
    EXPECT_FALSE(note_marks_folder());
    EXPECT_EQ(changed_events(), 2u);
    // Saving without a change of the switch does neither.
    ASSERT_EQ(answer_of(d_, "settings_save", settings_with_brain(false)).kind, platform::CommandAnswer::Kind::Json);
    EXPECT_EQ(changed_events(), 2u);
}

}  // namespace
}  // namespace dovar::knowledge::test

// Ends without running static destructors: the worker thread never stops.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // _Exit does not flush the stdio buffers, so the test output could be lost without this.
    std::fflush(nullptr);
    std::_Exit(rc);
}
