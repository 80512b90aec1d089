// The sync status the settings page shows, and the conflict list.

#include <gtest/gtest.h>

#include <memory>

#include "dovar/account/account_state.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/status.hpp"
#include "../support/call_log.h"
#include "apply_fixture.h"

namespace dovar::sync_test {
namespace {

// Fixture for a status put together from several sources: settings, account, keys, the state file
// and values held in memory for the running round.
class Status_ : public ApplyTest {
protected:
    void SetUp() override {
        ApplyTest::SetUp();
        // Drops an account state cached by an earlier test, so that signedIn comes from this
        // test's own data.
        account::drop_account_state_cache();
    }
    // The app handle, running flag, progress and joining note live in memory beyond a single test.
    // They are reset here, or a later test in the same process would not find the defaults.
    void TearDown() override {
        platform::install_app_handle(nullptr);
        sync::set_sync_round_running(false);
        sync::set_sync_progress({});
        sync::set_sync_joining_note(std::nullopt);
        account::drop_account_state_cache();
        ApplyTest::TearDown();
    }
    static void switch_sync(bool on) {
        ASSERT_TRUE(storage::update_settings([&](storage::Settings& s) { s.sync.enabled = on; }));
    }
    // Passing nullopt clears the stored error, which the idle row needs after the rows with an
    // error.
    static void store_error(std::optional<std::string> error) {
        ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            s.lastError = error;
            return sync::StateChange::Save;
        }));
    }
};

TEST_F(Status_, StateFollowsSwitchRoundAndError) {
    struct Row {
        bool enabled, running;
        std::optional<std::string> error;
        const char* state;
    };
    // The rows give the order of precedence: switched off wins over a running round, that over an
    // error, and idle is what remains. Each row takes away the reason that decided the one before.
    const Row rows[] = {
        {false, true, "kaputt", "off"},
        {true, true, "kaputt", "syncing"},
        {true, false, "kaputt", "error"},
        {true, false, std::nullopt, "idle"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        switch_sync(r.enabled);
        sync::set_sync_round_running(r.running);
        store_error(r.error);
        const sync::SyncStatus s = sync::build_sync_status();
        EXPECT_EQ(s.state, r.state);
        EXPECT_EQ(s.enabled, r.enabled);
        // The error is passed on whatever the state is, so it is still there while the state reads
        // "off" or "syncing".
        EXPECT_EQ(s.error, r.error);
    }
}

TEST_F(Status_, AFreshInstallationShowsTheDefaults) {
    EXPECT_EQ(sync::build_sync_status(), sync::SyncStatus{});
    EXPECT_EQ(sync::write_sync_status(sync::build_sync_status()),
              R"({"enabled":false,"signedIn":false,"state":"off","prefs":{"enabled":false,"recordings":true,)"
              R"("knowledge":true,"documents":true,"library":true,"audio":false,"chats":false,"sharedFolders":[]},)"
              R"("progress":{"done":0,"total":0,"phase":"idle"},"lastSyncMs":null,"error":null,"epoch":0,)"
              R"("conflicts":0,"recoveryPending":false,"pendingSealed":0,"joining":null,"setAside":0,)"
              R"("unreadableFolders":[],"snapshotTooLarge":false})");
    // An unreadable state file reads as no state.
    fs::create_directories(data() / "sync");
    // Puts plain text where a sealed file belongs. The cached state must be dropped afterwards, or
    // the status would still come from memory and not meet the bad file.
    std::ofstream(sync::sync_state_path()) << "no sealed file";
    sync::drop_sync_state();
    EXPECT_EQ(sync::build_sync_status(), sync::SyncStatus{});
}

TEST_F(Status_, RecoveryPendingWhileTheKeysHoldARecoverySecret) {
    sync::SyncKeys keys;
    keys.vaultId = "vault";
    keys.epochs.emplace(1, filled_key(1));
    ASSERT_TRUE(sync::save_sync_keys(keys));
    EXPECT_FALSE(sync::build_sync_status().recoveryPending);
    // Just the recovery secret is added to keys that were already saved, so nothing else can
    // explain the change of the flag.
    keys.recovery = filled_key(2);
    ASSERT_TRUE(sync::save_sync_keys(keys));
    EXPECT_TRUE(sync::build_sync_status().recoveryPending);
}

TEST_F(Status_, EveryMemberInItsPlace) {
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) {
        s.sync.enabled = true;
        s.sync.audio = true;
        s.sync.sharedFolders = {"f1"};
    }));
    account::AccountState account;
    // A stored device id is all the account gets here, and signedIn is expected to be true with
    // it.
    account.deviceId = "dev-1";
    ASSERT_TRUE(account::save_account_state(account));
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.epoch = 4;
        s.lastSyncMs = 1234;
        s.lastError = "Kein Netz";
        s.conflicts.emplace("c1", sync::Conflict{});
        s.conflicts.emplace("c2", sync::Conflict{});
        // One kept entry for each of two folders. Both count in pendingSealed, but
        // unreadableFolders lists "f1" alone, because "f2" has no key yet and may still open once
        // it arrives.
        s.pendingSealed.push_back({"f1", json::Value()});
        s.pendingSealed.push_back({"f2", json::Value()});
        s.setAside.push_back(json::Value("x"));
        s.snapshotTooLarge = true;
        return sync::StateChange::Save;
    }));
    // Kept entries of a folder whose key is held did not open with it.
    sync::SyncKeys keys;
    keys.vaultId = "vault";
    keys.epochs.emplace(1, filled_key(1));
    keys.folders.emplace("f1", filled_key(2));
    ASSERT_TRUE(sync::save_sync_keys(keys));
    // Given as phase, done, total, but written as done, total, phase. The different numbers 3 and
    // 7 would show a mix-up.
    sync::set_sync_progress({"pull", 3, 7});
    sync::set_sync_joining_note("req-9");
    // With the round running, the state reads "syncing" although an error is stored above.
    sync::set_sync_round_running(true);
    EXPECT_EQ(sync::write_sync_status(sync::build_sync_status()),
              R"({"enabled":true,"signedIn":true,"state":"syncing","prefs":{"enabled":true,"recordings":true,)"
              R"("knowledge":true,"documents":true,"library":true,"audio":true,"chats":false,"sharedFolders":["f1"]},)"
              R"("progress":{"done":3,"total":7,"phase":"pull"},"lastSyncMs":1234,"error":"Kein Netz","epoch":4,)"
              R"("conflicts":2,"recoveryPending":false,"pendingSealed":2,"joining":"req-9","setAside":1,)"
              R"("unreadableFolders":["f1"],"snapshotTooLarge":true})");
    EXPECT_EQ(sync::write_sync_progress(sync::SyncProgress{"push", 1, 2}), R"({"done":1,"total":2,"phase":"push"})");
}

TEST_F(Status_, SyncChangedReachesTheInstalledHandleOnly) {
    sync::emit_sync_changed();  // no handle yet: nothing to reach, nothing fails
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    platform::install_app_handle(handle);
    sync::emit_sync_changed();
    // The handle's mutex guards its list of events, so it is held while they are read.
    std::lock_guard lock(handle->mutex);
    // One event, not two: the call made before the handle was installed is not kept for later
    // delivery.
    ASSERT_EQ(handle->events.size(), 1u);
    EXPECT_EQ(handle->events[0].first, "sync-changed");
    // The event carries the whole status as text. Nothing changed since it was sent, so building
    // it again gives the same string.
    EXPECT_EQ(handle->events[0].second, sync::write_sync_status(sync::build_sync_status()));
}

TEST(SyncConflictSection, OnlySegmentElements) {
    // The section is the element's index plus one, so "segments/00003" gives 4. A single plus sign
    // is accepted, but not two, a minus or trailing letters. 18446744073709551615 still fits into
    // 64 bits, yet adding one would overflow, so it gives no section, like the longer number
    // before it.
    const std::pair<std::string_view, std::optional<std::uint64_t>> rows[] = {
        {"segments/00003", 4}, {"segments/+7", 8}, {"segments/0", 1}, {"segments/#len", std::nullopt},
        {"segments/", std::nullopt}, {"segments/+", std::nullopt}, {"segments/++1", std::nullopt},
        {"segments/-1", std::nullopt}, {"segments/1a", std::nullopt}, {"title", std::nullopt},
        {"segments", std::nullopt}, {"segments/99999999999999999999", std::nullopt},
        {"segments/18446744073709551615", std::nullopt}, {"refined/00001", std::nullopt},
    };
    for (const auto& [path, section] : rows) EXPECT_EQ(sync::conflict_section(path), section) << path;
}

TEST_F(Status_, ConflictViewsShowBothVersions) {
    Vorgang rec = recording();
    rec.text = "jetzt";
    // Changes the third segment, which the path "segments/00002" names and the view shows as
    // section 3.
    rec.segments[2].text = "drei jetzt";
    ASSERT_TRUE(save_vorgang(rec));
    auto conflict = [&](std::string field, json::Value value) {
        return sync::Conflict{ObjectKind::Recording, rec.id, std::move(field), "Titel", std::move(value), 77};
    };
    ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
        // Added out of order; the list below must come back sorted by id.
        s.conflicts.emplace("c3", conflict("segments/00002", parse_json(R"({"text":"drei damals","start":0})")));
        s.conflicts.emplace("c1", conflict("text", json::Value("damals")));
        s.conflicts.emplace("c2", conflict("segments/#len", parse_json("5")));
        s.conflicts.emplace("c4", sync::Conflict{ObjectKind::Recording, "gone", "text", "Weg", json::Value("alt"), 1});
        return sync::StateChange::Save;
    }));
    const auto list = sync::list_sync_conflicts();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (sync::SyncConflictView{"c1", rec.id, "Titel", std::nullopt, "damals", "jetzt", 77}));
    // A changed list length has no text to show, so both versions are empty.
    EXPECT_EQ(list[1], (sync::SyncConflictView{"c2", rec.id, "Titel", std::nullopt, "", "", 77}));
    // The stored value is a whole segment, of which the view takes just the text.
    EXPECT_EQ(list[2], (sync::SyncConflictView{"c3", rec.id, "Titel", 3, "drei damals", "drei jetzt", 77}));
    // The object does not exist, so its current text is empty, while the title still comes from
    // the conflict itself.
    EXPECT_EQ(list[3], (sync::SyncConflictView{"c4", "gone", "Weg", std::nullopt, "alt", "", 1}));
    EXPECT_EQ(sync::write_sync_conflicts({list[2]}),
              R"([{"id":"c3","objectId":")" + rec.id +
                  R"(","title":"Titel","section":3,"text":"drei damals","current":"drei jetzt","createdMs":77}])");

    // Once the object is deleted, "current" is empty.
    ASSERT_TRUE(sync::write_local_object(ObjectKind::Recording, rec.id, std::nullopt));
    // The same conflict showed "jetzt" before. It stays in the list after the deletion, so its old
    // text can still be seen.
    EXPECT_EQ(sync::list_sync_conflicts()[0].current, "");
}

}  // namespace
}  // namespace dovar::sync_test
