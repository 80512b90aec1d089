// Whole sync rounds against the test sync server, rotation and snapshot
// through stand-ins.

#include <gtest/gtest.h>

#include "dovar/account/tokens.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/round.hpp"
#include "../support/call_log.h"
#include "apply_fixture.h"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

// Runs a round to its end with run_task, then reads the outcome from three recorders: the app
// handle for events, the shell for notifications and the test server for requests.
class SyncRound : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        platform::install_app_handle(handle_);
        account::set_account_shell(&shell_);
    }
    void TearDown() override {
        account::set_account_shell(nullptr);
        sync::set_vault_steps({});
        EngineTest::TearDown();
    }
    Status round() { return run_task(sync::run_sync_round()); }
    std::vector<std::string> event_names() {
        // Copies the names under the handle's mutex, so the caller can look at them without
        // holding it.
        std::lock_guard lock(handle_->mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : handle_->events) out.push_back(name);
        return out;
    }
    std::string last_progress() {
        std::lock_guard lock(handle_->mutex);
        // Walks from the newest event back and stops at the first progress event. An empty string
        // means that none was sent.
        for (auto it = handle_->events.rbegin(); it != handle_->events.rend(); ++it) {
            if (it->first == "sync-progress") return it->second;
        }
        return "";
    }
    // The stand-ins record the steps they were asked for.
    std::vector<std::string> install_steps() {
        steps_ = std::make_shared<std::vector<std::string>>();
        // The lambdas hold their own reference to the list instead of the fixture, so the list
        // lives as long as the installed steps do.
        auto log = steps_;
        sync::set_vault_steps({
            [log](sync::SyncKeys&) -> asio::awaitable<Status> {
                // The captured log lives in the lambda object and not in the coroutine's frame, so
                // the lambda has to outlive the coroutine it started.
                log->push_back("rotate");
                co_return Status{};
            },
            [log](sync::SyncKeys&, std::uint64_t head) -> asio::awaitable<Status> {
                log->push_back("snapshot " + std::to_string(head));
                co_return Status{};
            },
        });
        return {};
    }
    // Null until install_steps has run; a test that reads it has to call that first.
    std::shared_ptr<std::vector<std::string>> steps_;
    std::shared_ptr<test_support::RecordingAppHandle> handle_ = std::make_shared<test_support::RecordingAppHandle>();
    platform::HeadlessShell shell_;
};

// One person waits on the server and another in the local journal, so a single round has to work
// in both directions.
TEST_F(SyncRound, ARoundPullsPushesAndRecordsItsOutcome) {
    remote_entry(person_payload("p1", "Fern"));
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p2", "Hier", "", "", 0, 0, 0, false}}));
    ASSERT_TRUE(round());
    EXPECT_EQ(get_person_by_id("p1")->firstName, "Fern");
    // The local person went out: one more entry in the log, this device's.
    std::size_t entries = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& a) { entries = a.log.size(); });
    // Ours at least; the remote person may go back out where the store
    // completed its record (initials) while saving it.
    EXPECT_GE(entries, 2u);
    EXPECT_TRUE(sync::snapshot_sync_journal().empty());
    sync::SyncState state;
    sync::view_sync_state([&](const sync::SyncState& s) { state = s; });
    EXPECT_FALSE(state.lastError);
    EXPECT_EQ(state.lastSyncMs, kCloudNow);
    EXPECT_TRUE(state.initialDone);
    // The cursor covers the whole log, including the entries this round pushed itself, so they do
    // not count as unread for the next one.
    EXPECT_EQ(state.cursor, entries);
    const auto names = event_names();
    // Stops the test if events are missing, since front() and back() need a non-empty list.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), "sync-changed");
    EXPECT_EQ(names.back(), "sync-changed");
    EXPECT_EQ(last_progress(), R"({"done":0,"total":0,"phase":"idle"})");
    EXPECT_FALSE(sync::sync_round_running());
}

// With the journal switched off a round reports success, yet sends no event and no GraphQL
// request.
TEST_F(SyncRound, TheGateSkipsQuietly) {
    sync::set_sync_journal_enabled(false, "");
    ASSERT_TRUE(round());
    EXPECT_TRUE(event_names().empty());
    EXPECT_EQ(count("POST", "/graphql"), 0u);
}

TEST_F(SyncRound, AStaleEpochOnceIsRetried) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p2", "Hier", "", "", 0, 0, 0, false}}));
    // One scripted answer serves one request: the first push gets the 409, the second reaches the
    // server's normal handling. That makes the two pushes counted below.
    server_.script("POST /sync/push", test_support::rest_error(409, "STALE_EPOCH", "stale"));
    ASSERT_TRUE(round());
    EXPECT_EQ(count("POST", "/sync/push"), 2u);
    EXPECT_TRUE(sync::snapshot_sync_journal().empty());

    // The first round emptied the journal, so a new change is needed or there would be nothing to
    // push.
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p2", "Wieder", "", "", 0, 0, 0, false}}));
    server_.script("POST /sync/push", test_support::rest_error(409, "STALE_EPOCH", "stale"));
    // A second rejection also hits the retry. The round then gives up with E-SYNC-09 and stores
    // the error's message, not its code, in the state.
    server_.script("POST /sync/push", test_support::rest_error(409, "STALE_EPOCH", "stale"));
    auto twice = round();
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().code, "E-SYNC-09");
    sync::SyncState state;
    sync::view_sync_state([&](const sync::SyncState& s) { state = s; });
    EXPECT_EQ(state.lastError, twice.error().message);
}

TEST_F(SyncRound, ForbiddenWipesAndNotifiesOnce) {
    Vorgang rec = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
    rec.status = VorgangStatus::Done;
    rec.text = "bleibt";
    ASSERT_TRUE(save_vorgang(rec));
    // The bytes are taken before the round, to show that losing access removes the sync files and
    // leaves the user's own records as they were.
    const std::string record = file_bytes(*vorgang_path(rec.id));
    server_.fail_graphql("FORBIDDEN", "not a member");
    auto failed = round();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "E-SYNC-10");
    EXPECT_EQ(file_bytes(*vorgang_path(rec.id)), record);
    EXPECT_FALSE(std::filesystem::exists(sync::sync_keys_path()));
    EXPECT_FALSE(std::filesystem::exists(sync::sync_state_path()));
    EXPECT_FALSE(storage::get_current_settings().sync.enabled);
    const auto notes = shell_.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Sync stopped");
    // Sync is off now: the next round stops at its gate.
    ASSERT_TRUE(round());
    EXPECT_EQ(shell_.notifications().size(), 1u);
}

TEST_F(SyncRound, SnapshotsWhenTenThousandEntriesPassed) {
    install_steps();
    struct Row {
        std::uint64_t head, snapshot_seq;
        bool registers;
    };
    // The distance from the last snapshot to the head decides: 10000 - 0 is enough, 9999 - 0 is
    // one short. In the third row the snapshot lies ahead of the head, where an unsigned 10000 -
    // 20000 would wrap to a huge number and wrongly ask for one.
    for (const Row r : {Row{10'000, 0, true}, Row{9'999, 0, false}, Row{10'000, 20'000, false}}) {
        steps_->clear();
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            a.head = r.head;
            a.log.clear();
        });
        ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            // Head and cursor are equal and the log is empty, so the round has nothing to pull and
            // the counts stay as the row gives them.
            s.cursor = r.head;
            s.snapshotSeq = r.snapshot_seq;
            return sync::StateChange::Save;
        }));
        ASSERT_TRUE(round());
        EXPECT_EQ(*steps_, r.registers ? std::vector<std::string>{"snapshot " + std::to_string(r.head)}
                                       : std::vector<std::string>{})
            << r.head << " " << r.snapshot_seq;
    }
}

TEST_F(SyncRound, ARotationRequestRotatesPushesPullsAndSnapshots) {
    install_steps();
    server_.with_account("account-1", [](test_support::SyncAccount& a) { a.vault->rotateRequested = true; });
    ASSERT_TRUE(round());
    // The snapshot comes after the rotation and is taken at head 0, far below the ten thousand
    // entries it otherwise needs.
    EXPECT_EQ(*steps_, (std::vector<std::string>{"rotate", "snapshot 0"}));
    // Two pulls before the rotation, one after it.
    EXPECT_EQ(count("GET", "/sync/pull"), 3u);
}

TEST_F(SyncRound, AMissingKeyFileEndsSync) {
    std::filesystem::remove(sync::sync_keys_path());
    // The cache has to go together with the file, or the round could go on with the keys read
    // earlier.
    sync::drop_sync_key_cache();
    auto failed = round();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "E-SYNC-06");
    EXPECT_EQ(shell_.notifications().size(), 1u);
    EXPECT_FALSE(storage::get_current_settings().sync.enabled);
}

TEST_F(SyncRound, WithoutTheSigningKeyNoPullIsAsked) {
    // Emptied first, so that the signing key has to be read from the secret store, which fails
    // from the next line on.
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Unavailable);
    auto failed = round();
    // The store works again before the first assertion, so an early return does not leave it
    // failing during TearDown.
    folder_.secrets()->fail_always(std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "E-APP-04");
    EXPECT_EQ(count("GET", "/sync/pull"), 0u);
}

TEST_F(SyncRound, TheKeysAnswerReadsStrictly) {
    // Builds an answer with two open places: further vault fields after keyId, and the whole
    // recovery value. The epoch is the largest 32-bit number; the null headSeq and the text in
    // usedBytes must not make the answer invalid.
    auto answer = [](std::string_view vault_extra, std::string_view recovery) {
        return parse_json(std::string(R"({"syncKeys":{"vault":{"id":"v","epoch":4294967295,"keyId":"k")") +
                          std::string(vault_extra) + R"(,"headSeq":null,"usedBytes":"x"},"keys":[],"chain":[],)" +
                          R"("recovery":)" + std::string(recovery) + "}}");
    };
    auto good = sync::read_keys_answer(
        answer(R"(,"rotateRequested":false)", R"([{"epoch":1,"wrapped":"a","salt":"s","params":null,"holderId":null}])"));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->vault.epoch, 4294967295u);
    EXPECT_EQ(good->recovery[0].salt, "s");
    // A null field reads as absent and leaves the rest of the entry usable, here the salt.
    EXPECT_FALSE(good->recovery[0].params);
    // Refused for the missing rotateRequested alone, as the empty recovery list is valid. The next
    // check turns this round: the flag is there and recovery is null.
    EXPECT_FALSE(sync::read_keys_answer(answer("", "[]")));
    EXPECT_FALSE(sync::read_keys_answer(answer(R"(,"rotateRequested":false)", "null")));
    // 4294967296 is one past the 32-bit range and has to be refused; cut down to 32 bits it would
    // read as epoch 0.
    EXPECT_FALSE(sync::read_keys_answer(parse_json(
        R"({"syncKeys":{"vault":{"id":"v","epoch":4294967296,"keyId":"k","rotateRequested":false},"keys":[],"chain":[],"recovery":[]}})")));
    // The newest recovery entry: the highest epoch, the later one on a tie.
    sync::KeysAnswer k;
    // Epoch 2 beats epoch 1, which leaves "b" and "c"; "c" stands later in the list and wins.
    k.recovery = {{1, "a", "s1", "p1"}, {2, "b", "s2", "p2"}, {2, "c", "s3", "p3"}};
    EXPECT_EQ(sync::newest_recovery_entry(k)->wrapped, "c");
}

}  // namespace
}  // namespace dovar::sync_test
