/*
 * Checks the removal of the app's data, from single paths up to the full data_wipe command. Purge
 * tests call the removal functions on prepared trees and compare the reported steps with what is
 * left on disk and in the secret store; command tests also cover the lock file, caches, activity
 * log and diagnostics that live on in memory. An injected removal fault doubles as a probe, since
 * it is called during the walk and may change the tree or record the order. The rule behind most
 * cases is that a failure is reported without stopping the rest, and that nothing outside the data
 * folder is touched.
 */
#include "dovar/storage/data_wipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app_lock_support.h"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/data_wipe_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sealed_testing.hpp"
#include "store_labels.h"

namespace dovar::storage {
namespace {

namespace fs = std::filesystem;
using testing::LockTest;

// Creates the parent folders too, so a test can build a tree by naming its files alone.
void write_file(const fs::path& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as empty text, so comparing with a non-empty text also proves that the file
// exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the entry itself. fs::exists follows links and would report a dangling link as absent.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The data folder is the fixture's root; a folder beside it stands for
// anything outside.
class data_wipe_base : public LockTest {
protected:
    void SetUp() override {
        LockTest::SetUp();
        // A sibling of the data folder, named after it. Links in the tests point here, and
        // keep.txt shows whether a removal followed one.
        outside_ = root().parent_path() / (root().filename().string() + "-outside");
        write_file(outside_ / "keep.txt", "outside");
    }
    void TearDown() override {
        // The fault goes first: the functions set by tests capture their locals by reference, and
        // those no longer exist here.
        testing::set_removal_fault(nullptr);
        std::error_code ec;
        fs::remove_all(outside_, ec);
        LockTest::TearDown();
    }
    // Empties the data folder completely.
    void clear_root() {
        for (const auto& name : names_in(root())) fs::remove_all(root() / name);
    }

    fs::path outside_;
};

// ---- The wipe's removal ---------------------------------------------------------------

class data_wipe_purge : public data_wipe_base {};

TEST_F(data_wipe_purge, EdgeCasesOfEmptyingTheDataFolder) {
    // One round of the table: make fills the folder and sets faults, steps is the exact report
    // expected, and check looks at what is left.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<CleanupStep> steps;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"only settings and models",
         [&] {
             write_file(root() / "settings.json", "{}");
             write_file(root() / "modelle" / "asr" / "model.onnx", "weights");
         },
         {step_done("keys"), step_done("data")},
         [&] {
             // These two names survive a wipe with their content untouched, so the user keeps the
             // settings and the downloaded models.
             EXPECT_EQ(names_in(root()), (std::vector<std::string>{"modelle", "settings.json"}));
             EXPECT_EQ(read_file(root() / "settings.json"), "{}");
             EXPECT_EQ(read_file(root() / "modelle" / "asr" / "model.onnx"), "weights");
         }},
        {"sub-folders come back empty, files go",
         [&] {
             // Top-level folders are removed and made again empty; deeper ones such as r are not
             // brought back.
             write_file(root() / "vorgaenge" / "index.bin");
             write_file(root() / "vorgaenge" / "r" / "record.bin");
             write_file(root() / "profil" / "aktivitaet.bin");
             write_file(root() / "sperre.bin");
             // Differs from the kept names by its capital letter alone. It is treated like other
             // folders and comes back empty, and Settings.json below goes like other files.
             write_file(root() / "Modelle" / "other-case.bin");
             write_file(root() / "Settings.json");
         },
         {step_done("keys"), step_done("data")},
         [&] {
             EXPECT_EQ(names_in(root()), (std::vector<std::string>{"Modelle", "profil", "vorgaenge"}));
             EXPECT_TRUE(fs::is_empty(root() / "vorgaenge"));
             EXPECT_TRUE(fs::is_empty(root() / "profil"));
             EXPECT_TRUE(fs::is_empty(root() / "Modelle")) << "only the exact names are kept";
         }},
        {"one entry cannot be removed",
         [&] {
             write_file(root() / "a.bin");
             write_file(root() / "stuck.bin");
             write_file(root() / "wissen" / "graph.bin");
             // An empty error code lets the real removal run, so just this one path fails. The
             // others must still go, and the whole data step counts as failed.
             testing::set_removal_fault([&](const fs::path& p) {
                 return p == root() / "stuck.bin" ? std::make_error_code(std::errc::permission_denied)
                                                  : std::error_code{};
             });
         },
         {step_done("keys"), step_failed("data", "io")},
         [&] {
             EXPECT_EQ(names_in(root()), (std::vector<std::string>{"stuck.bin", "wissen"}));
             EXPECT_TRUE(fs::is_empty(root() / "wissen"));
         }},
        {"a folder that cannot be removed is not made again",
         [&] {
             write_file(root() / "sync" / "journal.bin");
             // The fault hits the folder itself, not its content: journal.bin still goes and the
             // emptied folder stays.
             testing::set_removal_fault([&](const fs::path& p) {
                 return p == root() / "sync" ? std::make_error_code(std::errc::device_or_resource_busy)
                                             : std::error_code{};
             });
         },
         {step_done("keys"), step_failed("data", "io")},
         [&] {
             EXPECT_EQ(names_in(root()), std::vector<std::string>{"sync"});
             EXPECT_TRUE(fs::is_empty(root() / "sync")) << "what could go went";
         }},
        {"a link to a folder elsewhere",
         [&] {
             // A link to a folder is not a folder of the app's own. It is unlinked, the target
             // keeps its files, and no empty folder is made under its name.
             fs::create_directory_symlink(outside_, root() / "wissen");
             fs::create_symlink(outside_ / "keep.txt", root() / "file-link");
         },
         {step_done("keys"), step_done("data")},
         [&] {
             EXPECT_TRUE(names_in(root()).empty()) << "the links went and nothing came in their place";
             EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
         }},
        {"no data key",
         [&] {
             // Takes away the key the loop has just created. Having no key to delete is reported
             // as skipped, not as a failure.
             ASSERT_TRUE(delete_keychain_secret(KeychainItem::DataKey));
             write_file(root() / "a.bin");
         },
         {step_skipped("keys", "missing"), step_done("data")}, [&] { EXPECT_TRUE(names_in(root()).empty()); }},
        {"the secret store fails on the data key",
         [&] {
             write_file(root() / "a.bin");
             // Hits the next call to the store, which is the one the purge makes for the data key.
             // It has to be set after the loop has created the keys, or it would be used up there.
             store().fail_next(platform::SecretStoreError::Unavailable);
         },
         {step_failed("keys", "keychain"), step_done("data")},
         [&] {
             EXPECT_TRUE(names_in(root()).empty()) << "the files go while the key remains";
             EXPECT_TRUE(store().peek(kKeychainService, "data-key"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_root();
        testing::set_removal_fault(nullptr);
        // Creates the secrets if they are missing; the round before has usually deleted the data
        // key. This comes before make, because two cases change the key or the store themselves.
        ASSERT_TRUE(keychain_secret_32(KeychainItem::DataKey));
        ASSERT_TRUE(keychain_secret_32(KeychainItem::InstallationSigningKey));
        c.make();
        EXPECT_EQ(purge_app_data(PurgeMode::wipe, root(), {}), c.steps);
        c.check();
        EXPECT_TRUE(store().peek(kKeychainService, "installation-signing-key")) << "the wipe keeps it";
        EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
    }
}

TEST_F(data_wipe_purge, AFolderThatCannotBeListedFails) {
    ASSERT_TRUE(keychain_secret_32(KeychainItem::DataKey));
    // The keys come first, so they are gone even though the folder cannot be listed afterwards.
    EXPECT_EQ(purge_app_data(PurgeMode::wipe, root() / "missing", {}),
              (std::vector{step_done("keys"), step_failed("data", "io")}));
}

TEST_F(data_wipe_purge, PurgeModeRemovesOwnFoldersWholeAndSkipsForeignOnes) {
    const fs::path data = root() / "share" / std::string(kBundleIdentifier);
    // Purge mode spares neither the settings nor the models: the data folder goes as a whole.
    write_file(data / "settings.json");
    write_file(data / "modelle" / "m.bin");
    const fs::path foreign = root() / "share" / "org.kelpwerk.dovar-voice.bak";
    write_file(foreign / "x");
    // The first folder carries the app's name but does not exist, the second exists under a name
    // that is not the app's. The report lists them in this order after the keys and the data.
    const std::vector<fs::path> libraries = {root() / "missing" / std::string(kBundleIdentifier), foreign};
    ASSERT_TRUE(keychain_secret_32(KeychainItem::InstallationSigningKey));
    ASSERT_TRUE(keychain_secret_32(KeychainItem::SyncDeviceKey));
    EXPECT_EQ(purge_app_data(PurgeMode::purge, data, libraries),
              (std::vector{step_done("keys"), step_done("data"), step_skipped("webview", "missing"),
                           step_skipped("webview", "foreign")}));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_TRUE(fs::exists(foreign / "x"));
    // Unlike a wipe, a purge deletes the signing key as well. The sync device key stays even then.
    EXPECT_FALSE(store().peek(kKeychainService, "installation-signing-key"));
    EXPECT_TRUE(store().peek(kKeychainService, "sync-device-key"));
}

TEST_F(data_wipe_purge, TheSessionItemIsNoSecretButCanBeDeleted) {
    const int stores = store().store_calls();
    // The session is not a 32-byte secret, so asking for it as one is an error. The unchanged call
    // count shows that no random value was stored under its name.
    EXPECT_EQ(keychain_secret_32(KeychainItem::CloudSession), std::unexpected(app_error(ErrorCode::E_APP_01)));
    EXPECT_EQ(store().store_calls(), stores) << "nothing created";
    store().store(kKeychainService, "cloud-session", "session", SecureString("{}"));
    EXPECT_EQ(delete_keychain_item(KeychainItem::CloudSession), KeychainDeletion::deleted);
    // Deleting twice is no error, but the second answer differs, so the caller can tell done from
    // missing.
    EXPECT_EQ(delete_keychain_item(KeychainItem::CloudSession), KeychainDeletion::missing);
    store().fail_next(platform::SecretStoreError::Failed);
    EXPECT_EQ(delete_keychain_item(KeychainItem::CloudSession), std::unexpected(app_error(ErrorCode::E_APP_04)));
}

TEST_F(data_wipe_purge, OnlyTheProgramsOwnNamesAreRemoved) {
    struct Case {
        std::string path;
        bool create;
        CleanupStep expected;
    };
    const std::string base = root().string();
    // Accepted are the identifier itself, the identifier with .savedState, and names ending in a
    // dot and the identifier; a trailing slash does not matter. Other endings, a stray byte in
    // front, a path ending in .. and the empty and root paths are foreign and stay. A fitting name
    // that does not exist is missing.
    const std::vector<Case> cases = {
        {base + "/org.kelpwerk.dovar-voice", true, step_done("webview")},
        {base + "/org.kelpwerk.dovar-voice.savedState", true, step_done("webview")},
        {base + "/com.example.org.kelpwerk.dovar-voice", true, step_done("webview")},
        {base + "/org.kelpwerk.dovar-voice/", true, step_done("webview")},
        {base + "/org.kelpwerk.dovar-voice.bak", true, step_skipped("webview", "foreign")},
        {base + "/org.kelpwerk.dovar-voice.savedStateX", true, step_skipped("webview", "foreign")},
        {base + "/\xff" "org.kelpwerk.dovar-voice", true, step_skipped("webview", "foreign")},
        {base + "/org.kelpwerk.dovar-voice/..", false, step_skipped("webview", "foreign")},
        {"/", false, step_skipped("webview", "foreign")},
        {"", false, step_skipped("webview", "foreign")},
        {base + "/gone/org.kelpwerk.dovar-voice", false, step_skipped("webview", "missing")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Puts a file inside the path, so the path is a folder with content and its removal has to
        // go through it.
        if (c.create) write_file(fs::path(c.path) / "content");
        std::vector<CleanupStep> steps;
        remove_app_path("webview", c.path, steps);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0], c.expected);
        if (c.create) {
            // The report and the disk must agree: gone if the step is done, still there if it was
            // skipped.
            EXPECT_EQ(fs::exists(c.path), c.expected.outcome != StepOutcome::done);
        }
    }
    write_file(root() / "org.kelpwerk.dovar-voice" / "x");
    // With a name that is accepted, a failing removal has to show up as a failed step and not as
    // skipped or missing.
    testing::set_removal_fault([](const fs::path&) { return std::make_error_code(std::errc::io_error); });
    std::vector<CleanupStep> steps;
    remove_app_path("data", root() / "org.kelpwerk.dovar-voice", steps);
    EXPECT_EQ(steps, std::vector{step_failed("data", "io")});
}

TEST_F(data_wipe_purge, RemovePathNeverFollowsALink) {
    // A tree with links inside that point outside.
    const fs::path tree = root() / "tree";
    write_file(tree / "a" / "file");
    write_file(tree / "b" / "c" / "file");
    fs::create_directory_symlink(outside_, tree / "a" / "to-outside");
    // A link to a file is tested along with a link to a folder. The fifo created next is neither
    // file nor folder, and opening it to read would block, so it has to be unlinked unopened.
    fs::create_symlink(outside_ / "keep.txt", tree / "b" / "file-link");
    ::mkfifo((tree / "fifo").c_str(), 0600);
    // During the walk, a folder not yet visited is swapped for a link to the outside.
    bool swapped = false;
    testing::set_removal_fault([&](const fs::path& p) {
        // The swap happens on the first removal, whichever entry that is, since the order of a
        // folder listing is not fixed.
        if (!swapped) {
            swapped = true;
            // Picks the folder the walk is not in. If the first entry lies in a, then b is
            // swapped, otherwise a. A walk that had noted the victim as a folder earlier and then
            // went by its path would enter the outside folder.
            const fs::path victim = p.parent_path().filename() == "a" ? tree / "b" : tree / "a";
            fs::rename(victim, root() / "moved-away");
            fs::create_directory_symlink(outside_, victim);
        }
        return std::error_code{};
    });
    EXPECT_EQ(remove_path(tree), Removal::removed);
    // Makes sure the swap took place; without it the checks below would prove nothing.
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(exists_no_follow(tree));
    EXPECT_EQ(names_in(outside_), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");

    // A link at the path itself is removed as a link.
    fs::create_directory_symlink(outside_, root() / "link");
    EXPECT_EQ(remove_path(root() / "link"), Removal::removed);
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    // The first call removed the link itself, so now nothing is there. Had it emptied the target
    // instead, the link would still be found.
    EXPECT_EQ(remove_path(root() / "link"), Removal::missing);
    // A dangling link is no missing entry.
    fs::create_symlink(root() / "nowhere", root() / "dangling");
    // Its target does not exist, so a check that follows links would answer missing and leave the
    // link behind.
    EXPECT_EQ(remove_path(root() / "dangling"), Removal::removed);
}

TEST_F(data_wipe_purge, RemovalErrorsAreReportedAfterTheRestIsGone) {
    const fs::path tree = root() / "tree";
    write_file(tree / "a" / "stuck");
    write_file(tree / "b" / "file");
    testing::set_removal_fault([&](const fs::path& p) {
        // Folder a cannot go while stuck is in it, but the walk carries on with b and returns the
        // error at the end.
        return p.filename() == "stuck" ? std::make_error_code(std::errc::permission_denied) : std::error_code{};
    });
    const auto removed = remove_path(tree);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, "E-APP-02");
    EXPECT_FALSE(fs::exists(tree / "b"));
    EXPECT_TRUE(fs::exists(tree / "a" / "stuck"));
    // A path ending in .. and an empty path name no entry that could be removed, so both are
    // refused with an error.
    EXPECT_FALSE(remove_path(root() / ".."));
    EXPECT_FALSE(remove_path(""));
}

TEST_F(data_wipe_purge, ReportJsonWritesEveryStepInOrder) {
    const CleanupReport report{{step_done("keys"), step_failed("data", "io")}, false};
    // A step without a reason writes null, so each step has the same three keys. An empty report
    // still has its list.
    EXPECT_EQ(write_cleanup_report(report),
              R"({"steps":[{"step":"keys","outcome":"done","reason":null},)"
              R"({"step":"data","outcome":"failed","reason":"io"}],"manualPermissions":false})");
    EXPECT_EQ(write_cleanup_report({}), R"({"steps":[],"manualPermissions":false})");
}

// ---- The command ----------------------------------------------------------------------

class data_wipe_command : public data_wipe_base {};

TEST_F(data_wipe_command, WithTheLockOnTheLockFileComesBackUnderTheNewKey) {
    // Sealed under the old key, so the wipe makes this file unreadable as well as removing it. The
    // configuration comes back from memory.
    ASSERT_TRUE(write_lock_state({true, 60}));
    load_lock_state();
    // Loading an enabled lock starts in the locked state, as the end of this test shows again.
    mark_app_unlocked();  // the wipe is called while unlocked
    // Kept to show below that the lock file was not sealed under the old key brought back.
    const auto old_key = store().peek(kKeychainService, "data-key");
    ASSERT_TRUE(old_key);

    const CleanupReport report = data_wipe();
    EXPECT_EQ(report, (CleanupReport{{step_done("keys"), step_done("data")}, false}));
    const auto new_key = store().peek(kKeychainService, "data-key");
    ASSERT_TRUE(new_key) << "the rewrite created a new data key";
    EXPECT_NE(*new_key, *old_key);
    auto plain = read_sealed_file(root() / "sperre.bin", labels::kAppLock);
    ASSERT_TRUE(plain);
    EXPECT_EQ(as_text(*plain), R"({"enabled":true,"timeoutMinutes":60})");
    EXPECT_FALSE(is_app_locked()) << "the in-memory state is kept";
    // Stands in for a restart: the state is now taken from the file the wipe wrote.
    load_lock_state();
    EXPECT_TRUE(is_app_locked()) << "the next start starts locked";
    EXPECT_EQ(lock_config(), (app_lock::Config{true, 60}));
}

TEST_F(data_wipe_command, WithTheDefaultConfigurationNoLockFileRemains) {
    // Not a sealed file at all. The wipe removes it without having to read it.
    write_file(root() / "sperre.bin", "stale");
    // Lock off and 15 minutes is the default, which needs no file. With 5 minutes, further down,
    // the lock is still off but the value differs, so a file is written.
    apply_lock_config({false, 15});
    EXPECT_EQ(write_cleanup_report(data_wipe()),
              R"({"steps":[{"step":"keys","outcome":"done","reason":null},)"
              R"({"step":"data","outcome":"done","reason":null}],"manualPermissions":false})");
    EXPECT_FALSE(fs::exists(root() / "sperre.bin"));

    apply_lock_config({false, 5});
    data_wipe();
    auto plain = read_sealed_file(root() / "sperre.bin", labels::kAppLock);
    ASSERT_TRUE(plain);
    EXPECT_EQ(as_text(*plain), R"({"enabled":false,"timeoutMinutes":5})");
}

TEST_F(data_wipe_command, CachesAreDroppedBeforeAndAfterTheRemoval) {
    std::vector<std::string> order;
    // The drop and the removal fault write to the same list, which gives their order relative to
    // each other.
    add_wipe_cache_drop("statistics", [&] { order.push_back("statistics"); });
    testing::set_removal_fault([&](const fs::path&) {
        order.push_back("remove");
        return std::error_code{};
    });
    // Leaves a.bin as the one entry, so that the fault is called exactly once and the list has
    // three items.
    clear_root();
    write_file(root() / "a.bin");
    data_wipe();
    // Slots 1 to 14 run before the removal and again after it, so the expected list is that range
    // twice. The second run drops what was loaded while the files were going.
    auto expected = testing::slot_range(1, 14);
    expected.insert(expected.end(), expected.begin(), expected.end());
    EXPECT_EQ(slots_run(), expected) << "slot 15 would load the journal again";
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "statistics");
    EXPECT_EQ(order[2], "statistics");
    // The drop is known by its name and captures a local list, so it has to be taken out before
    // the test ends.
    remove_wipe_cache_drop("statistics");
    write_file(root() / "a.bin");
    data_wipe();
    EXPECT_EQ(order.size(), 4u) << "removed: only the removal itself";
}

TEST_F(data_wipe_command, AnActivityLogAfterTheWipeHoldsOnlyWhatCameAfter) {
    // The real drop has to run here. If the log stayed in memory, the next entry would write the
    // old ones back into the emptied folder.
    testing::reset_cache_drops();  // the real slot 1
    record_activity(ActivityKind::app_opened, true);
    ASSERT_EQ(activity().size(), 1u);
    data_wipe();
    record_activity(ActivityKind::app_locked, true, "manual");
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, ActivityKind::app_locked);
}

TEST_F(data_wipe_command, EntriesWaitingForTheFileGoWithTheWipe) {
    testing::reset_cache_drops();
    // While the file cannot be read, a new entry is kept in memory to be written later. The fault
    // is lifted before the wipe, so a waiting entry that was not dropped would be written along
    // with the next one.
    testing::set_activity_read_fault(app_error_from_io(IoKind::Other));
    record_activity(ActivityKind::app_opened, true);  // waits in memory
    testing::set_activity_read_fault(std::nullopt);
    data_wipe();
    record_activity(ActivityKind::sign_out, true);
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, ActivityKind::sign_out);
}

// A store file's write or read that meets a wipe ends wholly on one side of
// it: no file sealed under the removed key is left in the emptied folder, no
// bytes read before the wipe are opened under the new key (either would be
// taken for damage and set aside).
TEST_F(data_wipe_command, AWriteOrReadThatMeetsTheWipeEndsWhollyOnOneSide) {
    testing::reset_cache_drops();
    constexpr std::string_view label = "wipe-race";
    const fs::path file = root() / "store.bin";
    // The two points inside a key use: a write has sealed its bytes but not yet stored them, and a
    // read has the file's bytes but has not yet opened them.
    for (const std::string_view moment : {"sealed", "read"}) {
        SCOPED_TRACE(std::string(moment));
        // The second round needs this too, because the wipe of the first took both the file and
        // its key.
        ASSERT_TRUE(write_sealed_file(file, as_bytes("before"), label));
        std::mutex m;
        std::condition_variable cv;
        bool waiting = false;
        bool done = false;
        std::thread wipe;
        const auto here = std::this_thread::get_id();
        // Called when a thread has to wait for a key use to end. In this test that is the wipe,
        // held up by the store access on the test's own thread.
        testing::set_key_wait_hook([&] {
            std::lock_guard lock(m);
            waiting = true;
            cv.notify_all();
        });
        // At the moment, on this thread only: the wipe starts and runs as far as it can.
        testing::set_key_use_hook([&](std::string_view at) {
            // Skips the other moment, key uses by the wipe's own thread, and a second call on this
            // thread once the wipe has started.
            if (at != moment || std::this_thread::get_id() != here || wipe.joinable()) return;
            wipe = std::thread([&] {
                data_wipe();
                std::lock_guard lock(m);
                done = true;
                cv.notify_all();
            });
            std::unique_lock lock(m);
            // Waiting for done alone would never end, because the wipe waits for the key use this
            // thread is in the middle of. As soon as it reports that it waits, the hook returns
            // and the store access can finish. Without such a wait, done ends it instead.
            cv.wait(lock, [&] { return waiting || done; });
        });
        // Starts out as an error, so the value counts as read just when the read below has filled
        // it.
        Result<SecureBytes> read = std::unexpected(app_error(ErrorCode::E_APP_01));
        if (moment == "sealed") {
            EXPECT_TRUE(write_sealed_file(file, as_bytes("during"), label));
        } else {
            read = read_sealed_file(file, label);
        }
        testing::set_key_use_hook(nullptr);
        testing::set_key_wait_hook(nullptr);
        ASSERT_TRUE(wipe.joinable());
        // The wipe ends before the file is looked at and before the mutex and flags it refers to
        // go out of scope.
        wipe.join();
        EXPECT_TRUE(waiting) << "the wipe waited for the key use";
        if (moment == "sealed") {
            EXPECT_FALSE(exists_no_follow(file)) << "written before the wipe, so it went with it";
        } else {
            ASSERT_TRUE(read) << read.error().code;
            // The read had its bytes before the wipe and must open them under the old key, which
            // the wipe may not remove until then.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()), "before");
        }
        auto after = read_sealed_file(file, label);
        EXPECT_FALSE(after) << "nothing of before the wipe reads again";
        if (!after) {
            // The file has to be missing, not unreadable. A damage error would mean that bytes
            // sealed under the old key had been left in the folder.
            EXPECT_FALSE(is_damage_error(after.error())) << after.error().code;
        }
    }
}

TEST_F(data_wipe_command, TheNextDiagnosticsEventStartsANewChain) {
    testing::reset_cache_drops();
    // Builds a chain of three records. If its end were still remembered after the wipe, the next
    // record would continue from a record that is gone.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log_diagnostic_event(UiEvent{"lock.now"}));
    data_wipe();
    EXPECT_TRUE(diagnostic_records().empty()) << "the wipe's own event went with the folder";
    ASSERT_TRUE(log_diagnostic_event(UiEvent{"lock.unlock"}));
    const auto records = diagnostic_records();
    ASSERT_EQ(records.size(), 1u);
    const json::Value* seq = records[0].find("seq");
    const json::Value* prev = records[0].find("prev");
    ASSERT_TRUE(seq && seq->as_number() && prev && prev->as_string());
    // The new record counts from 1 and refers to the fixed starting value, so the chain can be
    // checked from its first record with nothing before it.
    EXPECT_EQ(seq->as_number()->u, 1u);
    EXPECT_EQ(*prev->as_string(), kDiagnosticsGenesis);
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.unlock"});
}

}  // namespace
}  // namespace dovar::storage
