// Switching sync on and off and a round at once, through the dispatcher,
// against the test sync server.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>

#include "dovar/commands/sync_commands.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/recovery/words.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/wipe.hpp"
#include "../commands/commands_support.h"
#include "../support/call_log.h"
#include "apply_fixture.h"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

using commands::testing::answer_of;
using commands::testing::rejected;
using commands::testing::resolved;
using platform::CommandAnswer;

// Suite names in lower case so that the "sync_switch" selection finds them.
class sync_switch : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(commands::register_sync_commands(dispatcher_));
        platform::install_app_handle(handle_);
    }
    // Arguments default to an empty object, so a test that passes none still sends valid JSON.
    platform::CommandAnswer call(std::string name, std::string args = "{}") {
        return answer_of(dispatcher_, std::move(name), std::move(args));
    }
    std::vector<std::string> actions() const { return test_support::ui_actions(folder_.data() / "diagnose"); }
    // Entries are copied out inside the callback, in log order and whether or not they succeeded.
    // An entry without a detail comes back with "", so {true, ""} stands for a success that
    // recorded nothing more.
    std::vector<std::pair<bool, std::string>> activity(storage::ActivityKind kind) const {
        std::vector<std::pair<bool, std::string>> out;
        EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
            for (const auto& e : entries)
                if (e.kind == kind) out.emplace_back(e.success, e.detail.value_or(""));
        }));
        return out;
    }
    // Built anew on every call. Comparing it with a command's answer therefore shows that the
    // answer describes the state after the command did its work, not before.
    std::string status_json() const { return sync::write_sync_status(sync::build_sync_status()); }
    // A fresh account: no vault on the server, no keys here.
    void leave_everything() {
        ASSERT_TRUE(sync::wipe_local_sync_state());
        server_.with_account("account-1", [](test_support::SyncAccount& a) { a = test_support::SyncAccount{}; });
    }
    // This installation as another device of the same account.
    void become(const std::string& device) {
        // The test server's default caller and the stored account state both carry the device id
        // and must change together, or the two sides would disagree about who is asking.
        server_.default_caller.device = device;
        account::AccountState state = account::load_account_state();
        state.deviceId = device;
        ASSERT_TRUE(account::save_account_state(state));
    }

    commands::Dispatcher dispatcher_;
    // Kept here as well as installed, so that a test can read the recorded events afterwards; hold
    // its mutex while doing so.
    std::shared_ptr<test_support::RecordingAppHandle> handle_ = std::make_shared<test_support::RecordingAppHandle>();
};

TEST_F(sync_switch, EnableCreatesJoinsOrResumes) {
    // A fresh account: a new vault and its 24 words, which are the stored key.
    leave_everything();
    const CommandAnswer created = call("sync_enable");
    ASSERT_EQ(created.kind, CommandAnswer::Kind::Json) << created.json;
    const json::Value answer = parse_json(created.json);
    // This prefix also guards the lines below: it proves that "words" is present and an array
    // before the unchecked pointers are followed.
    ASSERT_TRUE(created.json.starts_with(R"({"needsPairing":false,"words":[)")) << created.json;
    const json::Array* words = answer.find("words")->as_array();
    ASSERT_EQ(words->size(), 24u);
    std::string typed;
    for (const auto& w : *words) typed += *w.as_string() + "\n";
    auto decoded = sync::recovery_key_from_words(typed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, keys().recovery.value_or(Key32{}));
    EXPECT_TRUE(sync::build_sync_status().recoveryPending);

    // Keys held: on again at once, without asking the server.
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.sync.enabled = false; }));
    // The setting was switched off directly because sync_disable would also remove the key file.
    // An unchanged request count then proves that the keys on disk were enough, and the words are
    // null because no new vault was made.
    const auto requests = server_.requests().size();
    EXPECT_EQ(call("sync_enable"), resolved(R"({"needsPairing":false,"words":null})"));
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(storage::get_current_settings().sync.enabled);

    // A second device of the account finds the vault and must join.
    ASSERT_TRUE(sync::wipe_local_sync_state());
    // Only the local state was wiped, so the vault made by the first call is still on the server
    // for this device to find.
    become("device-2");
    EXPECT_EQ(call("sync_enable"), resolved(R"({"needsPairing":true,"words":null})"));
    // Needing to pair is a successful answer, yet it must leave nothing half done: no key file,
    // and the setting still off.
    EXPECT_FALSE(std::filesystem::exists(sync::sync_keys_path()));
    EXPECT_FALSE(storage::get_current_settings().sync.enabled);

    EXPECT_EQ(actions(), (std::vector<std::string>{"sync.enable", "sync.enable", "sync.enable"}));
}

TEST_F(sync_switch, NowIsGatedEmptyWhenOffAndWaitsForTheRunningRound) {
    commands::testing::Answers locked;
    auto c = commands::testing::make_call("sync_now", "main", "{}", locked.resolver_for(0));
    // The gate is called directly with a lock check that says locked. It returns true because it
    // settled the call itself, with the lock error, and the forwarding lambda is not reached.
    EXPECT_TRUE(commands::lock_gate(c, [&](platform::CommandCall& inner) { return dispatcher_.dispatch(inner); },
                                    [] { return true; }));
    EXPECT_EQ(locked.wait(0), rejected(commands::testing::error_json(ErrorCode::E_LOCK_01)));

    // Off: an empty round, the status with state "off".
    ASSERT_TRUE(sync::wipe_local_sync_state());
    const auto requests = server_.requests().size();
    const CommandAnswer off = call("sync_now");
    EXPECT_EQ(off, resolved(status_json()));
    EXPECT_NE(off.json.find(R"("state":"off")"), std::string::npos);
    EXPECT_EQ(server_.requests().size(), requests);

    // A background round held by a slow server: sync_now answers after it,
    // with its own round done.
    join_vault();
    test_support::ScriptedAnswer slow;
    slow.body = R"({"errors":[{"message":"busy","extensions":{"code":"QUOTA"}}]})";
    slow.headers = {{"Content-Type", "application/json"}};
    slow.delay = std::chrono::milliseconds(400);
    // Scripted before the round starts, since otherwise its first request could get the server's
    // ordinary answer.
    server_.script("POST /graphql", slow);
    // The future is shared because its result is read twice below, and a plain std::future gives
    // its value only once.
    auto background =
        asio::co_spawn(async_runtime(), optional_task(sync::run_sync_round()), asio::use_future).share();
    // Waits up to 2000 times 5 ms, about ten seconds, for the background request to arrive.
    // Without this, sync_now could take the lock first and the test would prove nothing about
    // waiting.
    for (int i = 0; i < 2000 && count("POST", "/graphql") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(count("POST", "/graphql"), 1u) << "the background round holds the lock";
    const CommandAnswer now = call("sync_now");
    // A zero timeout only looks and does not wait: the background round must already be over when
    // sync_now has answered.
    ASSERT_EQ(background.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_TRUE(background.get().has_value());
    // The optional comes from the wrapper around the task; the error inside it is the round's own
    // result, here the scripted quota answer.
    EXPECT_EQ(background.get()->error().code, "E-SYNC-05");
    ASSERT_EQ(now.kind, CommandAnswer::Kind::Json) << now.json;
    EXPECT_EQ(now, resolved(status_json()));
    // Idle although the background round failed, so sync_now did not just pass on that result. At
    // least one more POST confirms that it ran a round itself.
    EXPECT_NE(now.json.find(R"("state":"idle")"), std::string::npos) << now.json;
    EXPECT_GE(count("POST", "/graphql"), 2u);
    // Two entries for three attempts: the locked call never reached the dispatcher and so logged
    // no action.
    EXPECT_EQ(actions(), (std::vector<std::string>{"sync.now", "sync.now"}));
}

TEST_F(sync_switch, DisableHereOnlyOrWithTheCloudData) {
    const std::string keys_before = file_bytes(sync::sync_keys_path());
    // The server is gone: deleting fails and nothing changes here.
    const std::string base = server_.base_url();
    ::setenv("DOVAR_CLOUD_BASE", "http://127.0.0.1:9", 1);
    const std::string before = status_json();
    // Deleting in the cloud comes before any local change, so a failure leaves status, setting and
    // keys as they were. The key file is compared by its bytes, as an existence check would miss a
    // rewritten file.
    const CommandAnswer unreachable = call("sync_disable", R"({"deleteCloud":true})");
    EXPECT_EQ(unreachable.kind, CommandAnswer::Kind::Rejected) << unreachable.json;
    EXPECT_EQ(status_json(), before);
    EXPECT_TRUE(storage::get_current_settings().sync.enabled);
    EXPECT_EQ(file_bytes(sync::sync_keys_path()), keys_before);
    EXPECT_TRUE(activity(storage::ActivityKind::sync_disabled).empty());

    // Here only needs no server.
    const CommandAnswer here = call("sync_disable", R"({"deleteCloud":false})");
    EXPECT_EQ(here, resolved(status_json()));
    EXPECT_NE(here.json.find(R"("enabled":false)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sync::sync_keys_path()));
    ::setenv("DOVAR_CLOUD_BASE", base.c_str(), 1);

    // With the cloud data: the vault is gone on the server.
    join_vault();
    const CommandAnswer deleted = call("sync_disable", R"({"deleteCloud":true})");
    EXPECT_EQ(deleted, resolved(status_json()));
    EXPECT_FALSE(std::filesystem::exists(sync::sync_keys_path()));
    auto after = run_task(sync::fetch_sync_keys());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code, "E-SYNC-06");
    // The whole list is compared, so the failed first attempt must have left no entry, not even an
    // unsuccessful one.
    EXPECT_EQ(activity(storage::ActivityKind::sync_disabled),
              (std::vector<std::pair<bool, std::string>>{{true, ""}, {true, "cloud_deleted"}}));

    // The argument decides the action; without it nothing runs.
    const auto logged = actions();
    // One case lacks the argument and the other has a string where a boolean belongs. Both must be
    // refused with a message that names the field.
    for (const char* args : {"{}", R"({"deleteCloud":"yes"})"}) {
        const CommandAnswer refused = call("sync_disable", args);
        EXPECT_EQ(refused.kind, CommandAnswer::Kind::Rejected);
        EXPECT_NE(refused.json.find("deleteCloud"), std::string::npos) << refused.json;
    }
    EXPECT_EQ(actions(), logged);
    // The first entry belongs to the attempt that failed: an action records what was asked for,
    // not that it worked.
    EXPECT_EQ(logged, (std::vector<std::string>{"sync.delete_cloud", "sync.disable", "sync.delete_cloud"}));
    std::lock_guard lock(handle_->mutex);
    // Counts by event name over the whole test. Two matches the two disables that succeeded.
    EXPECT_EQ(std::ranges::count(handle_->events, std::string("sync-changed"),
                                 &std::pair<std::string, std::string>::first),
              2);
}

TEST(sync_status_json, TextsEscapedAndNumbersExact) {
    sync::SyncStatus s;
    s.enabled = true;
    s.state = "error";
    s.error = "say \"no\"\\\n\t\x01";
    s.epoch = 4'294'967'295u;
    // The largest 64-bit value shows that numbers are not passed through a double, which would
    // round 18446744073709551615 up to 18446744073709551616.
    s.progress = {"push", UINT64_MAX, UINT64_MAX};
    s.lastSyncMs = UINT64_MAX;
    s.prefs.sharedFolders = {"a\"b"};
    s.joining = "";
    // Comparing the full text also fixes the field order and the defaults of the members not set
    // above. The outer "enabled" and the one in "prefs" are separate fields, here true and false.
    EXPECT_EQ(sync::write_sync_status(s),
              R"({"enabled":true,"signedIn":false,"state":"error","prefs":{"enabled":false,"recordings":true,)"
              R"("knowledge":true,"documents":true,"library":true,"audio":false,"chats":false,"sharedFolders":["a\"b"]},)"
              R"("progress":{"done":18446744073709551615,"total":18446744073709551615,"phase":"push"},)"
              R"("lastSyncMs":18446744073709551615,"error":"say \"no\"\\\n\t\u0001","epoch":4294967295,"conflicts":0,)"
              R"("recoveryPending":false,"pendingSealed":0,"joining":"","setAside":0,"unreadableFolders":[],)"
              R"("snapshotTooLarge":false})");
}

}  // namespace
}  // namespace dovar::sync_test
