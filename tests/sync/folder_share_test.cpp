// Sharing a locked folder through sync and taking a member out of the vault,
// through the dispatcher against the test sync server.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../commands/commands_support.h"
#include "dovar/commands/sync_commands.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/round.hpp"
#include "../support/run_task.h"
#include "dovar/sync/membership.hpp"
#include "dovar/sync/wipe.hpp"
#include "dovar/account/session.hpp"
#include "../support/call_log.h"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

using commands::testing::answer_of;

// The two ids differ only in their last two digits, and the password has a letter outside ASCII,
// so the key derivation is tested on bytes beyond plain ASCII.
constexpr std::string_view kFolder = "0193c1f2-7b1a-7cc0-9f00-aa11bb22cc33";
constexpr std::string_view kOpenFolder = "0193c1f2-7b1a-7cc0-9f00-aa11bb22cc44";
constexpr std::string_view kPassword = "Kirschblüte";

// Registers the real sync commands on a dispatcher, so the tests go through names and JSON
// arguments and judge the error codes and events that come out, not just the functions below them.
class SyncCommandsOnServer : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(commands::register_sync_commands(dispatcher_));
        platform::install_app_handle(handle_);
        // The unlock state outlives a single test in the process. Without the reset here, failed
        // attempts from an earlier test could leave a waiting time that refuses the right
        // password.
        folder_unlock_state().reset_for_testing();
    }
    void TearDown() override {
        folder_unlock_state().reset_for_testing();
        EngineTest::TearDown();
    }
    // The code of a rejection, "<ok>" for an answer.
    std::string code_of(std::string name, std::string args = "{}") {
        const auto a = answer_of(dispatcher_, std::move(name), std::move(args));
        last_ = a.json;
        if (a.kind != platform::CommandAnswer::Kind::Rejected) return "<ok>";
        auto v = json::parse_value(a.json);
        return v && v->find("code") ? *v->find("code")->as_string() : a.json;
    }
    // Id and password pass through json_string, so quotes or special letters in them cannot break
    // the argument text.
    static std::string share_args(std::string_view folder, std::string_view password, bool share) {
        return R"({"folderId":)" + commands::testing::json_string(folder) + R"(,"password":)" +
               commands::testing::json_string(password) + R"(,"share":)" + (share ? "true" : "false") + "}";
    }
    // Only the first folder gets a password. The second stays open and serves as the case where
    // there is none to check.
    void make_folders() {
        ASSERT_TRUE(save_folders(std::vector<StoredFolder>{
            StoredFolder{std::string(kFolder), "Geheim", std::nullopt, "slate", std::nullopt, 1},
            StoredFolder{std::string(kOpenFolder), "Offen", std::nullopt, "slate", std::nullopt, 2}}));
        ASSERT_TRUE(set_folder_password(kFolder, kPassword));
    }
    // An empty result covers two states, no sync keys at all and no key for this folder. Tests
    // that need to tell them apart also check the error code.
    std::optional<Key32> folder_key(std::string_view id) {
        auto k = sync::load_sync_keys();
        if (!k || !*k) return std::nullopt;
        auto it = (*k)->folders.find(std::string(id));
        if (it == (*k)->folders.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> actions_of() const { return test_support::ui_actions(folder_.data() / "diagnose"); }
    static std::vector<std::string> shared() { return storage::get_current_settings().sync.sharedFolders; }
    // The object "*" is one entry for all recordings. Sharing changes how recordings in the folder
    // have to be sealed, so they must be looked at again in the next push.
    bool journaled_all_recordings() {
        return std::ranges::any_of(sync::snapshot_sync_journal(), [](const sync::JournalEntry& e) {
            return e.kind == storage::ObjectKind::Recording && e.object == "*";
        });
    }
    // Counts under the handle's mutex, since events may be recorded from another thread.
    std::size_t events(std::string_view name) {
        std::lock_guard lock(handle_->mutex);
        return static_cast<std::size_t>(std::ranges::count(handle_->events, std::string(name),
                                                           &std::pair<std::string, std::string>::first));
    }
    // Every diagnostics event as its JSON text.
    std::string diagnostics_text() const {
        std::string all;
        for (const auto& e : test_support::diagnostics_events(folder_.data() / "diagnose")) all += json::to_json(e);
        return all;
    }

    commands::Dispatcher dispatcher_;
    std::shared_ptr<test_support::RecordingAppHandle> handle_ = std::make_shared<test_support::RecordingAppHandle>();
    std::string last_;
};

class folder_share : public SyncCommandsOnServer {};

// Sharing checks the password and stores a key but does not open the folder on this device, which
// the locked folder check covers.
TEST_F(folder_share, SharingStoresTheDerivedKeyAndLeavesTheFolderClosed) {
    make_folders();
    ASSERT_EQ(code_of("sync_folder_share", share_args(kFolder, kPassword, true)), "<ok>");
    auto entity = sync::load_entity_key();
    ASSERT_TRUE(entity);
    // The key is derived a second time from the entity key, the folder id and the password.
    // Equality shows that it depends on nothing else, so another device with the same three gets
    // the same key.
    auto expected = sync::derive_folder_share_key(*entity, kFolder, kPassword);
    ASSERT_TRUE(expected);
    EXPECT_EQ(folder_key(kFolder), *expected);
    EXPECT_EQ(shared(), std::vector<std::string>{std::string(kFolder)});
    EXPECT_TRUE(locked_folder_ids().contains(kFolder));
    EXPECT_TRUE(journaled_all_recordings());
    EXPECT_EQ(events("sync-changed"), 1u);
    EXPECT_NE(last_.find("\"pendingSealed\":0"), std::string::npos);

    // The password counts byte for byte, and the folder id is mixed in.
    auto padded = sync::derive_folder_share_key(*entity, kFolder, " " + std::string(kPassword) + " ");
    auto other = sync::derive_folder_share_key(*entity, kOpenFolder, kPassword);
    ASSERT_TRUE(padded && other);
    EXPECT_NE(*padded, *expected);
    EXPECT_NE(*other, *expected);

    // Neither the folder nor the password reach the diagnostics log.
    const std::string log = diagnostics_text();
    // The action itself has to be in the log. Without this check an empty log would also pass the
    // two searches below.
    EXPECT_NE(log.find("sync.folder_share"), std::string::npos);
    EXPECT_EQ(log.find(kFolder), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(folder_share, SharingAgainReplacesTheKeyAndKeepsOneEntry) {
    make_folders();
    // A folder without a password takes any password.
    ASSERT_EQ(code_of("sync_folder_share", share_args(kOpenFolder, "eins", true)), "<ok>");
    // Kept to show that the second password replaces the key, although the list of shared folders
    // does not grow.
    const auto first = folder_key(kOpenFolder);
    ASSERT_EQ(code_of("sync_folder_share", share_args(kOpenFolder, "zwei", true)), "<ok>");
    EXPECT_NE(folder_key(kOpenFolder), first);
    EXPECT_EQ(shared(), std::vector<std::string>{std::string(kOpenFolder)});
}

TEST_F(folder_share, WithdrawingChecksNothingAndStillJournals) {
    make_folders();
    // The folder was never shared and the password is empty, yet withdrawing succeeds. Settings
    // and keys must stay as they were, byte for byte in the file, while the journal entry and the
    // event still come.
    const std::string settings_before = file_bytes(data_path("settings.json"));
    const auto keys_before = keys();
    ASSERT_EQ(code_of("sync_folder_share", share_args(kFolder, "", false)), "<ok>");
    EXPECT_EQ(file_bytes(data_path("settings.json")), settings_before);
    EXPECT_EQ(keys(), keys_before);
    EXPECT_TRUE(journaled_all_recordings());
    EXPECT_EQ(events("sync-changed"), 1u);

    ASSERT_EQ(code_of("sync_folder_share", share_args(kFolder, kPassword, true)), "<ok>");
    ASSERT_TRUE(sync::wipe_local_sync_state());
    // The list is filled by hand after the wipe, which leaves a shared folder for which no keys
    // exist.
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.sync.sharedFolders = {std::string(kFolder)}; }));
    // The call fails for lack of keys, but the folder is gone from the list by then. A withdrawal
    // must therefore not check the keys before it changes the settings.
    EXPECT_EQ(code_of("sync_folder_share", share_args(kFolder, "", false)), "E-SYNC-06");
    EXPECT_TRUE(shared().empty());
}

// The keys are saved before the settings, so a failure between the two leaves a key without a list
// entry. Sharing again must accept that state and add the entry.
TEST_F(folder_share, ARepeatCompletesAShareWhoseSettingsSaveFailed) {
    make_folders();
    // A folder where the settings file belongs: the keys are saved, the list is not.
    const auto settings = data_path("settings.json");
    const std::string before = file_bytes(settings);
    std::filesystem::remove(settings);
    // A directory under the file's name makes the save fail without any hook in the code under
    // test.
    std::filesystem::create_directory(settings);
    EXPECT_NE(code_of("sync_folder_share", share_args(kFolder, kPassword, true)), "<ok>");
    // The key is there although the command failed, which shows the order of the two saves.
    EXPECT_NE(folder_key(kFolder), std::nullopt);
    std::filesystem::remove(settings);
    // Puts the earlier settings back, so the second call starts with a list that lacks the folder.
    std::ofstream(settings, std::ios::binary) << before;

    ASSERT_EQ(code_of("sync_folder_share", share_args(kFolder, kPassword, true)), "<ok>");
    EXPECT_NE(folder_key(kFolder), std::nullopt);
    EXPECT_EQ(shared(), std::vector<std::string>{std::string(kFolder)});
}

TEST_F(folder_share, RefusesWrongPasswordsUnknownFoldersAndMissingKeys) {
    make_folders();
    EXPECT_EQ(code_of("sync_folder_share", share_args("no-such-folder", kPassword, true)), "E-DATA-01");
    // Five wrong attempts start the waiting time. The sixth call has the right password and still
    // gets the same code, with "wait:" in its answer, so sharing counts attempts as unlocking does
    // and cannot be used to try passwords without limit.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(code_of("sync_folder_share", share_args(kFolder, "falsch", true)), "E-LOCK-02");
    }
    EXPECT_EQ(code_of("sync_folder_share", share_args(kFolder, kPassword, true)), "E-LOCK-02");
    EXPECT_NE(last_.find("wait:"), std::string::npos);
    EXPECT_EQ(folder_key(kFolder), std::nullopt);
    EXPECT_TRUE(shared().empty());

    // Clears the waiting time. Otherwise the call below would be refused with E-LOCK-02 before the
    // missing keys mattered.
    folder_unlock_state().reset_for_testing();
    ASSERT_TRUE(sync::wipe_local_sync_state());
    EXPECT_EQ(code_of("sync_folder_share", share_args(kFolder, kPassword, true)), "E-SYNC-06");
    EXPECT_TRUE(shared().empty());
}

// A round holds the keys it started with. A folder shared while it pulls, and
// a recording put into it then, go out with this round's push, sealed under
// the new key: the journal entries that name them are gone after it.
TEST_F(folder_share, AShareDuringARoundGoesOutWithItsPush) {
    make_folders();
    // The round needs something to pull: applying this entry is what triggers the hook below.
    remote_entry(person_payload("p1", "Anna"));
    Vorgang rec = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
    rec.status = VorgangStatus::Done;
    rec.title = "Im Ordner";
    rec.folderId = std::string(kFolder);
    int writes = 0;
    // The hook runs before a pulled object is written, which is after the round loaded its keys
    // and before its push. The counter lets only the first write share the folder and save the
    // recording, so later writes would not repeat it.
    sync::testing::set_apply_before_write([&](storage::ObjectKind, std::string_view) {
        if (writes++ != 0) return;
        EXPECT_TRUE(sync::share_sync_folder(kFolder, SecureString(kPassword), true));
        EXPECT_TRUE(save_vorgang(rec));
    });
    const Status round = run_task(sync::run_sync_round());
    // The hook refers to locals of this test, so it is cleared before the assertion below can
    // leave the function.
    sync::testing::set_apply_before_write({});
    ASSERT_TRUE(round) << debug_string(round.error());
    // Exactly one write means that the pulled person was applied and that the recording was not
    // written back by the round itself.
    ASSERT_EQ(writes, 1);
    EXPECT_TRUE(sync::snapshot_sync_journal().empty());
    EXPECT_TRUE(shadow_of_key("recording:" + rec.id)) << "the recording never went out";
    // What went out is sealed under the folder's new key.
    const auto key = folder_key(kFolder);
    ASSERT_TRUE(key);
    std::size_t sealed = 0;
    for (const sync::Payload& p : logged_payloads()) {
        // The log also holds payloads of other objects. Each one of the recording must carry
        // sealed content only, with no open fields beside it, and must open with the new folder
        // key.
        if (p.id != rec.id) continue;
        ++sealed;
        ASSERT_TRUE(p.sealed.has_value());
        EXPECT_TRUE(p.fields.empty());
        EXPECT_TRUE(sync::open_sealed_fields(*p.sealed, *key));
    }
    // The checks in the loop would pass if no payload matched, so at least one must have been
    // seen.
    EXPECT_GE(sealed, 1u);
}

class sync_members_remove : public SyncCommandsOnServer {};

TEST_F(sync_members_remove, RemovingThisDeviceSendsNothing) {
    const auto before = server_.requests().size();
    // The kind does not match but the id is this device's own. The refusal goes by the id, so a
    // wrong kind cannot get past it.
    EXPECT_EQ(code_of("sync_member_remove", R"({"kind":"browser","id":"device-1"})"), "E-SYNC-04");
    // An unchanged request count shows that the refusal was decided locally.
    EXPECT_EQ(server_.requests().size(), before);
    // The action is logged even when it is refused.
    EXPECT_EQ(actions_of().back(), "sync.member_remove");

    // With no session an empty id is refused with the same code, again before anything is sent.
    ASSERT_TRUE(account::clear_local_session(false));
    EXPECT_EQ(code_of("sync_member_remove", R"({"kind":"device","id":""})"), "E-SYNC-04");
    EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(sync_members_remove, WithoutKeysNothingIsRemoved) {
    // The member exists on the server, so the missing keys are the only reason for the refusal.
    // Its public key is a mere text, which is enough here because no key is ever wrapped.
    server_.add_member("account-1", test_support::SyncMember{"device", "device-2", "pk-2", "Tablet", {}}, 1, "w");
    ASSERT_TRUE(sync::wipe_local_sync_state());
    EXPECT_EQ(code_of("sync_member_remove", R"({"kind":"device","id":"device-2"})"), "E-SYNC-06");
    EXPECT_EQ(server_.operation_count("removeVaultMember"), 0u);
}

TEST_F(sync_members_remove, ARemovalWaitsForTheRoundAndRotates) {
    const OtherDevice other;
    // Unlike the test above, this one reaches the key rotation, so the member gets a real public
    // key, derived from a fixed secret to keep the run repeatable.
    std::array<std::uint8_t, 32> secret{};
    secret.fill(7);
    const auto pub = *sync::x25519_public_key(Key32(secret));
    server_.add_member("account-1",
                       test_support::SyncMember{"device", "device-2", sync::encode_sync_base64(pub), "Tablet", {}}, 1,
                       "w");
    (void)other;
    // The pull is held for 1.5 seconds while the loop below looks every 10 milliseconds, which
    // leaves ample time to ask for the removal in the middle of the round.
    server_.delay("GET /sync/pull", std::chrono::milliseconds(1500));
    // The round runs on its own thread so that this one can send the removal. If an assertion
    // below leaves early, the future's destructor waits for the round before the fixture is torn
    // down.
    auto round = std::async(std::launch::async, [&] { return code_of("sync_now"); });
    // The removal is asked for while the round's pull is held at the server.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto pulling = [&] {
        for (const auto& r : server_.requests()) {
            if (r.target.starts_with("/sync/pull")) return true;
        }
        return false;
    };
    // Waits for the request to show up at the server instead of for a fixed time. The limit of 30
    // seconds only ends a run in which no pull ever comes.
    while (!pulling() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pulling());
    const std::string removed = [&] {
        // Calls the dispatcher directly because code_of writes last_, and the round's thread may
        // be doing just that.
        const auto a = answer_of(dispatcher_, "sync_member_remove", R"({"kind":"device","id":"device-2"})");
        return a.kind == platform::CommandAnswer::Kind::Rejected ? "error " + a.json : a.json;
    }();
    // The waiting removal must not disturb the round, which still has to end with an answer.
    EXPECT_EQ(round.get(), "<ok>");
    // The answer must no longer name the removed member, and the prefix added above makes a
    // rejection visible in the same text.
    EXPECT_EQ(removed.find("device-2"), std::string::npos) << removed;
    EXPECT_EQ(removed.find("error"), std::string::npos) << removed;

    // The removal went out after the round's last request.
    const auto requests = server_.requests();
    std::size_t removal = 0, last_pull = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].body.find("removeVaultMember") != std::string::npos) removal = i;
    }
    for (std::size_t i = 0; i < removal; ++i) {
        if (requests[i].target.starts_with("/sync/pull")) last_pull = i;
    }
    EXPECT_GT(removal, last_pull);
    std::uint32_t epoch = 0;
    bool wrapped_for_removed = true;
    // The server's state is copied out inside the callback and checked after it.
    server_.with_account("account-1", [&](test_support::SyncAccount& a) {
        epoch = a.vault->epoch;
        wrapped_for_removed = a.wrapped.contains("device-2");
    });
    // The removal rotates the vault key: the server is at epoch 2 and holds no wrapped key for the
    // removed device, so that device gets nothing it could open the new epoch with.
    EXPECT_EQ(epoch, 2u);
    EXPECT_FALSE(wrapped_for_removed);
    // The last entry has the highest epoch number. This device must already hold the new key, or
    // it could not read what is sealed from now on.
    EXPECT_EQ(keys().epochs.rbegin()->first, 2u);
    bool blocked = false;
    // The removal also leaves an entry in the activity log. The view visits all entries and the
    // flag stays set once one matches, so its position in the log does not matter.
    ASSERT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
        for (const auto& e : entries) {
            blocked |= e.kind == storage::ActivityKind::device_blocked && e.detail == "sync_removed";
        }
    }));
    EXPECT_TRUE(blocked);
}

}  // namespace
}  // namespace dovar::sync_test
