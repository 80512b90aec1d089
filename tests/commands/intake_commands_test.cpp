/*
 * Runs the intake, lock and disk-encryption commands through a dispatcher and compares their JSON
 * answers as exact text, so key order counts too. The fixture replaces the intake services with
 * stubs: a worker start only stores its body in bodies_, and nothing is processed until
 * run_workers drains that list. A test can therefore look at the queue before the work, run it in
 * the same thread, and then look at the parked or finished files. The intake state is shared
 * beyond a single fixture object, which is why it is reset both before and after each test.
 */
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/disk_encryption.hpp"
#include "dovar/commands/intake_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands_support.h"
#include "support/command_fixture.hpp"
#include "../support/diagnostics_events.h"
#include "../support/sys_tree.h"
#include "dovar/audio/intake.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/disk_encryption_testing.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/lock_commands.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings_testing.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answers;
using testing::error_json;
using testing::json_string;
using testing::make_call;
using testing::rejected;
using testing::resolved;

TEST(dispatch_registrations, intake_commands_match_the_table) {
    Dispatcher d;
    ASSERT_TRUE(register_intake_commands(d));
    // An empty list means the command takes no arguments. The table is compared with what the
    // dispatcher holds, so a command added to the registration needs its row here.
    const std::map<std::string_view, std::vector<ArgInfo>> expected = {
        {"intake_submit", {{"paths", ArgPresence::Required}}},
        {"intake_take_open", {}},
        {"intake_locked", {}},
        {"intake_unlock", {{"key", ArgPresence::Required}, {"password", ArgPresence::Required}}},
        {"intake_dismiss", {{"key", ArgPresence::Required}}},
        {"lock_status", {}},
        {"lock_now", {}},
        {"lock_touch", {}},
        {"uninstall_preview", {}},
        {"uninstall_pending", {}},
        {"uninstall_finish", {}},
        {"filevault_status", {}},
        {"open_filevault_settings", {}},
    };
    // None writes a UI action before its body: lock_now writes its own.
    testing::expect_registered(d, expected, std::map<std::string_view, std::string_view>{});
    // The same dispatcher refuses a second registration and reports it as false instead of
    // replacing the handlers.
    EXPECT_FALSE(register_intake_commands(d)) << "registered once";
}

// Intake fixture whose outcome depends on the file name alone: the text inside is never decoded,
// and the extension decides whether a file counts as encrypted.
class dispatch_intake : public testing::CommandFixture {
protected:
    dispatch_intake()
        : CommandFixture("dovar-intake-commands", {"vorgaenge", "audio", "originale", "diagnose", "profil"}, "data") {}

    void SetUp() override {
        CommandFixture::SetUp();
        // The hidden, unfocused window is what makes a finished recording wait for
        // intake_take_open; TakeOpenHandsTheIdOutOnce relies on it.
        shell_.set_window_state("main", {.visible = false, .minimized = false, .focused = false});
        dovar::testing::reset_intake();
        IntakeServices s;
        s.shell = &shell_;
        s.resolve_asr_models = [] { return Status{}; };
        s.process_vorgang = [](Vorgang, std::vector<float>, ProcessOptions) { return Status{}; };
        // Returning true tells the intake that a worker has started, although the body is only
        // stored. The size of bodies_ thus counts the starts that have not run yet.
        s.start_worker = [this](std::function<void()> body) {
            bodies_.push_back(std::move(body));
            return true;
        };
        // Only .ds2 files count as encrypted, so one.ds2 gets parked for a password while
        // handed.mp3 goes through without one.
        s.check_encrypted = [](const fs::path& p) -> Result<bool> { return p.extension() == ".ds2"; };
        // The password is ignored and each file yields the same 1600 samples, so no test here can
        // tell a right password from a wrong one by decoding.
        s.decode = [](const fs::path&, const SecureString*) -> Result<std::vector<float>> {
            return std::vector<float>(1600, 0.1F);
        };
        s.store_original = [](std::string_view, const fs::path&) { return Status{}; };
        install_intake_services(std::move(s));
        ASSERT_TRUE(register_intake_commands(d_));
    }
    void TearDown() override {
        // Clears the roots the disk-encryption test sets. Doing it here covers a test that stops
        // early at a failed assertion, so the next test does not read a tree from a deleted
        // folder.
        platform::testing::set_system_roots(std::nullopt);
        dovar::testing::reset_intake();
        CommandFixture::TearDown();
    }

    // Creates the file as well as naming it. The temporary stream closes at the end of its
    // statement, so the content is on disk before the path is returned.
    fs::path file(std::string_view name) {
        const fs::path p = root_ / std::string(name);
        std::ofstream(p) << "audio";
        return p;
    }

    // The actions of every event of the diagnostics log, whatever its type.
    std::vector<std::string> ui_actions() {
        std::vector<std::string> out;
        for (const json::Value& event : test_support::diagnostics_events(root_ / "data" / "diagnose")) {
            if (const json::Value* action = event.find("action"); action && action->as_string()) {
                out.push_back(*action->as_string());
            }
        }
        return out;
    }

    // The body is moved out and erased before it runs, because it may start another worker and so
    // append to bodies_ while the loop is active. Such late bodies are run by the same loop.
    void run_workers() {
        while (!bodies_.empty()) {
            auto body = std::move(bodies_.front());
            bodies_.erase(bodies_.begin());
            body();
        }
    }

    platform::HeadlessShell shell_{platform::HeadlessShellOptions{.fail_build = false,
                                                                  .handle_termination_signals = false}};
    std::vector<std::function<void()>> bodies_;
};

TEST_F(dispatch_intake, SubmitAnswersTheResultWithItsKeysInOrder) {
    // The list names a.mp3 twice and notes.txt once: the first entry is accepted, its repeat
    // counts as a duplicate and the text file is rejected by type, without failing the whole call.
    const fs::path a = file("a.mp3");
    const std::string paths = "[" + json_string(a.string()) + "," + json_string(a.string()) + "," +
                              json_string((root_ / "notes.txt").string()) + "]";
    file("notes.txt");
    EXPECT_EQ(call("intake_submit", R"({"paths":)" + paths + "}"),
              resolved(R"({"accepted":1,"duplicates":1,"rejected":[{"name":"notes.txt","code":"E-FILE-01",)"
                       R"("message":"This file type is not supported. Supported: MP3, WAV, M4A, AAC, FLAC, OGG, )"
                       R"(Opus, DS2, DSS and MP4."}]})"));
    EXPECT_EQ(call("intake_submit", R"({"paths":[]})"), resolved(R"({"accepted":0,"duplicates":0,"rejected":[]})"));
    const auto missing = call("intake_submit", "{}");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, platform::CommandAnswer::Kind::Rejected) << "the argument is required";
    // Still one job: no worker body has run, and neither the empty list nor the call without paths
    // added anything.
    EXPECT_EQ(dovar::testing::queued_intake_jobs(), 1u);
}

TEST_F(dispatch_intake, TakeOpenHandsTheIdOutOnce) {
    EXPECT_EQ(call("intake_take_open"), resolved("null"));
    std::vector<std::string> paths{file("handed.mp3").string()};
    ASSERT_EQ(enqueue_intake_files(paths, IntakeSource::open_with).accepted, 1u);
    run_workers();  // hidden window: the finished recording waits for the reopen
    const auto first = call("intake_take_open");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, platform::CommandAnswer::Kind::Json);
    // 38 characters are the 36 of the id plus its two JSON quotes. A null answer would have only
    // four.
    EXPECT_EQ(first->json.size(), 38u) << first->json << " is a quoted id";
    // Taking the id also clears it, so a second reader gets null.
    EXPECT_EQ(call("intake_take_open"), resolved("null"));
}

TEST_F(dispatch_intake, ParkedFilesAreListedUnlockedAndDismissed) {
    EXPECT_EQ(call("intake_locked"), resolved("[]"));
    std::vector<std::string> paths{file("one.ds2").string(), file("two.ds2").string()};
    ASSERT_EQ(enqueue_intake_files(paths, IntakeSource::window).accepted, 2u);
    run_workers();
    const auto parked = list_parked_intake_jobs();
    ASSERT_EQ(parked.size(), 2u);
    EXPECT_EQ(call("intake_locked"), resolved(R"([{"key":")" + parked[0].key + R"(","name":"one.ds2"},)"
                                                  R"({"key":")" + parked[1].key + R"(","name":"two.ds2"}])"));

    // An unfinished JSON object: each use below appends the closing quote of the key and the
    // password.
    const std::string one = R"({"key":")" + parked[0].key;
    EXPECT_EQ(call("intake_unlock", one + R"(","password":""})"), rejected(error_json(ErrorCode::E_AUDIO_02)));
    EXPECT_EQ(list_parked_intake_jobs(), parked) << "still waiting after an empty password";
    // A well-formed key that nobody parked gives the data error, while an empty password for a
    // known key gives the audio error and leaves the job parked.
    EXPECT_EQ(call("intake_unlock", R"({"key":"00000000-0000-4000-8000-000000000000","password":"pw"})"),
              rejected(error_json(ErrorCode::E_DATA_01)));
    // Dismissing is harmless for an unknown key: it answers null and the parked list stays as it
    // was, unlike unlocking, which rejects.
    EXPECT_EQ(call("intake_dismiss", R"({"key":"unknown"})"), resolved("null"));
    EXPECT_EQ(list_parked_intake_jobs(), parked);

    EXPECT_EQ(call("intake_unlock", one + R"(","password":"pw"})"), resolved("null"));
    // run_workers left the list empty, so the single body here comes from the unlock. It is not
    // run, which keeps the first file queued for the checks below.
    EXPECT_EQ(bodies_.size(), 1u) << "the idle worker starts for the requeued file";
    EXPECT_EQ(call("intake_unlock", one + R"(","password":"pw"})"), rejected(error_json(ErrorCode::E_DATA_01)))
        << "a requeued key no longer waits";
    EXPECT_EQ(call("intake_dismiss", R"({"key":")" + parked[1].key + R"("})"), resolved("null"));
    EXPECT_EQ(call("intake_locked"), resolved("[]"));
    EXPECT_EQ(call("intake_unlock", R"({"key":")" + parked[1].key + R"(","password":"pw"})"),
              rejected(error_json(ErrorCode::E_DATA_01)))
        << "a dismissed key no longer waits";
}

// The data folder's device, and the device behind its mount, lie on LUKS in
// one tree and on a plain partition in the other.
TEST_F(dispatch_intake, TheDiskEncryptionStatusIsTheDataFolders) {
    struct stat st {};
    // The real device number of the data folder is needed, because the status command looks that
    // folder up in the made-up tree. The folder must already exist.
    ASSERT_EQ(::stat(dovar::data_folder().c_str(), &st), 0);
    const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const auto tree = [&](const std::string& name, bool luks) {
        test_support::SysTree t(root_ / name);
        // Both trees have the same shape; only the device-mapper id differs, so its CRYPT-LUKS2
        // prefix alone turns the answer from false to true.
        const fs::path device = t.device("virtual/block/dm-0", number, luks ? "CRYPT-LUKS2-0123-data" : "LVM-data");
        t.alias("mapper/data", device);
        // The mount entry carries number 0:31, not the number of the data folder's device. The way
        // from the mount to the device is its source path, which the alias above ties to dm-0.
        t.mounts("21 1 0:31 / / rw,relatime - btrfs /dev/mapper/data rw\n");
        return t.roots();
    };
    platform::testing::set_system_roots(tree("luks", true));
    EXPECT_EQ(call("filevault_status"), resolved("true"));
    platform::testing::set_system_roots(tree("plain", false));
    EXPECT_EQ(call("filevault_status"), resolved("false"));
    platform::testing::set_system_roots(tree("unknown", false));
    // With the mount table and the device-number folder both gone, the device cannot be found. The
    // answer is then null, which callers must keep apart from a definite false.
    fs::remove(root_ / "unknown" / "mountinfo");
    fs::remove_all(root_ / "unknown" / "sys" / "dev");
    EXPECT_EQ(call("filevault_status"), resolved("null"));
}

TEST_F(dispatch_intake, LockNowWritesItsActionOnce) {
    // Taken from storage before any command runs, so the later comparisons also show that lock_now
    // and lock_touch leave the status unchanged.
    const std::string status = *storage::respond_lock_status(storage::lock_status());
    EXPECT_NE(status.find(R"("locked":false)"), std::string::npos);
    EXPECT_EQ(call("lock_now"), resolved(status)) << "with the lock off the app stays open";
    EXPECT_EQ(call("lock_touch"), resolved("null"));
    EXPECT_EQ(call("lock_status"), resolved(status));
    // Three commands ran but only lock_now leaves an entry, and just one, since the dispatcher
    // adds none of its own for it.
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.now"});
}

}  // namespace
}  // namespace dovar::commands
