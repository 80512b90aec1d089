/*
 * Drives token refresh, token revocation and the session's text form against a scripted cloud, a
 * settable clock and a secret store that can be made to fail. A typical test signs in with a
 * chosen expiry, scripts the answer of the token route, asks for a token and compares the error
 * code with what is left in the store, the activity log and the recorded events. The session sits
 * in the secret store and in a cache, so a test drops the cache when the store has to be read
 * again, and fills it first when the store is about to fail.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <future>
#include <thread>

#include "cloud_fixture.h"
#include "dovar/common/texts.hpp"
#include "dovar/storage/uninstall.hpp"

namespace dovar::account {
namespace {

using testing::CloudTest;
using testing::kNow;
using testing::run_task;
using test_support::FakeCloud;
using test_support::LoggedRequest;
using test_support::ScriptedAnswer;
using test_support::form_value;
using test_support::parse_form;

ScriptedAnswer json_answer(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    return a;
}

// The coroutine keeps references to lock and order, so both must outlive the io_context run that
// drives it. A hold of zero skips the timer and goes straight to the push.
asio::awaitable<void> take_in_turn(AsyncFifoLock& lock, std::vector<int>& order, int id,
                                   std::chrono::milliseconds hold) {
    auto locking = lock.lock();
    // The guard lives until the coroutine ends, so both the wait and the push into order happen
    // with the lock held; order therefore records who held the lock, in sequence.
    AsyncFifoLock::Guard guard = co_await std::move(locking);
    if (hold.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, hold);
        co_await timer.async_wait(asio::use_awaitable);
    }
    order.push_back(id);
}

TEST(TokenLock, HandsItselfOnInArrivalOrderWithoutBlockingAThread) {
    AsyncFifoLock lock;
    asio::io_context io;  // one thread: the holder's wait must not stop the others from queueing
    std::vector<int> order;
    // Id 0 takes the lock and sits on its 50 ms timer while 1, 2 and 3 queue up. If waiting for
    // the lock blocked the only thread, that timer could not fire and run() would not return.
    asio::co_spawn(io, take_in_turn(lock, order, 0, std::chrono::milliseconds(50)), asio::detached);
    for (int id = 1; id <= 3; ++id) asio::co_spawn(io, take_in_turn(lock, order, id, {}), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(lock.locked());
}

class Tokens : public CloudTest {
protected:
    // Resolves the cloud base on each call and runs the coroutine to its result, so the tests stay
    // synchronous. force asks for a refresh even if the token still has time left.
    Result<SecureString> obtain(bool force = false) {
        auto base = resolve_cloud_base();
        EXPECT_TRUE(base);
        return run_task(obtain_access_token(*base, force));
    }
    // Success gives an empty string, so a call that should have failed shows up as a mismatch
    // instead of reading an error that is not there.
    std::string error_code(const Result<SecureString>& r) { return r ? "" : std::string(r.error().code); }
};

TEST_F(Tokens, RefreshesAtSixtySecondsLeftOrWhenForced) {
    struct Case {
        std::uint64_t expires;
        bool force;
        std::string token;
    };
    // The limit is inclusive: 60,001 ms left keeps the token, 60,000 ms refreshes it. The third
    // case has an hour left and refreshes only because it is forced. The cloud counts its tokens
    // up across the whole test, so the three refreshes yield access-1, access-2 and access-3
    // although every case signs in anew.
    const Case cases[] = {
        {kNow + 60'001, false, "access-0"},
        {kNow + 60'000, false, "access-1"},
        {kNow + 3'600'000, true, "access-2"},
        {kNow - 5, false, "access-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        // Each case has to start from its own sign-in, not from the session the previous case left
        // in the cache.
        drop_session_cache();
        sign_in(c.expires);
        auto token = obtain(c.force);
        ASSERT_TRUE(token) << token.error().message;
        EXPECT_EQ(token->view(), c.token);
    }
    // Four cases but three requests: the first is answered with the token it already has.
    EXPECT_EQ(cloud_.count("/oauth/token"), 3u);
    // The refreshed session went to the store and the cache.
    const auto stored = parse_session(*stored_session());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken.view(), "access-3");
    EXPECT_EQ(stored->refreshToken.view(), "refresh-3");
    EXPECT_EQ(stored->accessExpiresMs, kNow + 3'600'000);
    EXPECT_EQ(stored->deviceId, "device-1");
    // The find counter is the proof that the next call is served from the cache: the same token
    // comes back and the store was not searched again.
    const int finds = folder_.secrets()->find_calls();
    auto again = obtain();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->view(), "access-3");
    EXPECT_EQ(folder_.secrets()->find_calls(), finds);
    // The log keeps one successful token_refreshed a day.
    std::size_t refreshed = 0;
    // The condition adds 1 for each successful refresh entry. Three refreshes ran above on the
    // same day of the test clock, and one entry remains.
    for (const auto& e : activity()) refreshed += e.kind == storage::ActivityKind::token_refreshed && e.success;
    EXPECT_EQ(refreshed, 1u);
}

TEST_F(Tokens, TheRefreshFormHasSixFieldsInOrderAndItsProofVerifies) {
    // An expiry equal to the current time leaves 0 ms, far under the 60-second limit, so obtain()
    // has to refresh. Later tests use sign_in(kNow) for the same purpose.
    sign_in(kNow);
    ASSERT_TRUE(obtain());
    const auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    const auto form = parse_form(requests[0].body);
    std::vector<std::string> names;
    for (const auto& [n, v] : form) names.push_back(n);
    // Names are collected in the order they stand in the body, so a swapped, missing or additional
    // field fails here, and the fixed indexes below can be relied on.
    EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "refresh_token", "client_id", "device_id", "device_proof",
                                               "device_proof_ts"}));
    EXPECT_EQ(form[0].second, "refresh_token");
    EXPECT_EQ(form[1].second, "refresh-0");
    EXPECT_EQ(form[2].second, "dovar-voice-desktop");
    // device_id in the form is held against the installation id from the settings, not against the
    // deviceId kept in the session.
    EXPECT_EQ(form[3].second, storage::get_current_settings().installationId);
    // The proof's timestamp is in whole seconds while the clock counts milliseconds; the integer
    // division drops the rest.
    EXPECT_EQ(form[5].second, std::to_string(kNow / 1000));
    EXPECT_TRUE(cloud_.verify_refresh_proof(form));
    const auto events = network_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(test_support::event_text(events[0], "op"), "account");
    EXPECT_EQ(test_support::event_text(events[0], "route"), "oauth.token");
}

TEST_F(Tokens, TwoCallersAtOnceCauseOneRefreshAndShareItsToken) {
    sign_in(kNow);
    ScriptedAnswer slow = json_answer(
        200, R"({"access_token":"new","expires_in":3600,"refresh_token":"r2","scope":"s","device_id":"device-1"})");
    // The delay keeps the first refresh open for 300 ms, long enough for the second caller to
    // arrive and wait on the token lock. When it gets the lock, the new token has 3600 seconds
    // left, so it takes that one instead of refreshing again.
    slow.delay = std::chrono::milliseconds(300);
    cloud_.server().on("POST", "/oauth/token", slow);
    auto base = resolve_cloud_base();
    ASSERT_TRUE(base);
    // Both calls are started before either result is fetched; calling get() between the two spawns
    // would run them one after the other and test nothing about sharing.
    auto first = asio::co_spawn(async_runtime(), obtain_access_token(*base, false), asio::use_future);
    auto second = asio::co_spawn(async_runtime(), obtain_access_token(*base, false), asio::use_future);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->view(), "new");
    EXPECT_EQ(b->view(), "new");
    EXPECT_EQ(cloud_.count("/oauth/token"), 1u);
    EXPECT_FALSE(token_lock().locked());
}

TEST_F(Tokens, InvalidGrantSignsOutLocally) {
    for (const int status : {400, 401}) {
        SCOPED_TRACE(status);
        // Recorded events outlast a round, so without clearing them the second status would find
        // two account-changed events instead of one.
        handle_->events.clear();
        drop_session_cache();
        sign_in(kNow);
        cloud_.server().on("POST", "/oauth/token", json_answer(status, R"({"error":"invalid_grant"})"));
        EXPECT_EQ(error_code(obtain()), "E-ACCOUNT-04");
        EXPECT_FALSE(stored_session());
        EXPECT_FALSE(storage::cloud_signed_in.load());
        const AccountState state = load_account_state();
        // After a refused grant the device id is gone from deviceId but remembered in
        // lastDeviceId, and blocked stays false. That last flag tells this sign-out apart from a
        // blocked device.
        EXPECT_FALSE(state.deviceId);
        EXPECT_EQ(state.lastDeviceId, "device-1");
        EXPECT_FALSE(state.blocked);
        const auto changed = handle_->named("account-changed");
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_NE(changed[0].second.find(R"("signedIn":false)"), std::string::npos);
    }
    const auto entries = activity();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, storage::ActivityKind::token_refreshed);
    EXPECT_FALSE(entries.back().success);
}

TEST_F(Tokens, ABlockedDeviceWithWipeLosesItsLinkAndIsTold) {
    sign_in(kNow);
    storage::record_activity(storage::ActivityKind::app_opened, true);  // marked, unsent
    int wipes = 0;
    set_wipe_local_sync_state([&] { ++wipes; });
    // The error name is arbitrary on purpose: device_blocked alone has to lead to E-ACCOUNT-05,
    // and wipe decides whether the hook runs.
    cloud_.server().on("POST", "/oauth/token", json_answer(403, R"({"error":"x","device_blocked":true,"wipe":true})"));

    EXPECT_EQ(error_code(obtain()), "E-ACCOUNT-05");
    EXPECT_EQ(wipes, 1);
    EXPECT_FALSE(stored_session());
    const AccountState state = load_account_state();
    // Comparing with a default state that has just two flags set expects everything else to be
    // reset, lastDeviceId included. An ordinary sign-out keeps that id; a wipe does not.
    AccountState expected;
    expected.blocked = true;
    expected.wiped = true;
    EXPECT_EQ(state, expected);
    // Entries not yet sent must lose their account mark, so that they no longer belong to the
    // account the device was cut off from. Entries already sent are left out of the check.
    for (const auto& e : activity()) {
        if (!e.sent) {
            EXPECT_FALSE(e.account);
        }
    }
    const auto entries = activity();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, storage::ActivityKind::device_blocked);
    EXPECT_EQ(entries.back().detail, "this_device");
    const auto actions = ui_actions();
    const auto wiped = std::find(actions.begin(), actions.end(), "account.wiped");
    const auto blocked = std::find(actions.begin(), actions.end(), "account.blocked");
    ASSERT_NE(wiped, actions.end());
    ASSERT_NE(blocked, actions.end());
    // Both iterators point into the same vector, so comparing them compares positions: the wipe is
    // noted before the block. The two checks above are needed because end() would make the
    // comparison meaningless.
    EXPECT_LT(wiped, blocked);
    const auto told = handle_->named("account-blocked");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, R"({"wipe":true})");
    EXPECT_EQ(handle_->named("account-changed").size(), 1u);
    ASSERT_EQ(shell_.notifications.size(), 1u);
    EXPECT_EQ(shell_.notifications[0].first, "This device was blocked");
    EXPECT_EQ(shell_.notifications[0].second, "Dovar Ziror was signed out. Your recordings on this computer are kept.");
}

TEST_F(Tokens, ABlockWithoutWipeStillRunsWhenTheSignOutFails) {
    sign_in(kNow);
    ASSERT_TRUE(load_cloud_session());  // cached: only the deletion meets the failing store
    // The refresh form carries a device proof, so the signing key is loaded while the store still
    // works; otherwise the call would fail before reaching the cloud.
    ASSERT_TRUE(storage::load_installation_signing_key());
    int wipes = 0;
    set_wipe_local_sync_state([&] { ++wipes; });
    // The body carries both invalid_grant and device_blocked. The block wins: the result is
    // E-ACCOUNT-05, not the E-ACCOUNT-04 of a plain invalid grant. No wipe key counts as no wipe.
    cloud_.server().on("POST", "/oauth/token", json_answer(400, R"({"error":"invalid_grant","device_blocked":true})"));
    folder_.secrets()->fail_always(platform::SecretStoreError::Failed);
    // Deleting the session fails here, yet the caller sees the block and not the store's E-APP-04,
    // and the events, the ui action and the log entry still follow.
    EXPECT_EQ(error_code(obtain()), "E-ACCOUNT-05");
    folder_.secrets()->fail_always(std::nullopt);
    EXPECT_EQ(wipes, 0);
    const auto told = handle_->named("account-blocked");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, R"({"wipe":false})");
    EXPECT_EQ(handle_->named("account-changed").size(), 1u);
    const auto actions = ui_actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "account.blocked"), 1);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "account.wiped"), 0);
    EXPECT_EQ(activity().back().kind, storage::ActivityKind::device_blocked);
}

TEST_F(Tokens, RefusalsKeepTheSession) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string message_part;
    };
    // A refusal shows the cloud's error_description if it can be read and the status otherwise,
    // hence "Try later" in the first row and 503 for the HTML page. A 200 without device_id, or
    // with access_token given twice, is an unusable answer and gets E-ACCOUNT-01 instead.
    const Case cases[] = {
        {400, R"({"error":"x","error_description":"Try later"})", "E-ACCOUNT-06", "Try later"},
        {503, "<html>down</html>", "E-ACCOUNT-06", "503"},
        // A repeated key makes the whole error body count as defaults.
        {400, R"({"error_description":"a","error_description":"b"})", "E-ACCOUNT-06", "400"},
        {200, R"({"access_token":"n","expires_in":1,"refresh_token":"r","scope":"s"})", "E-ACCOUNT-01", ""},
        {200, R"({"access_token":"n","access_token":"m","expires_in":1,"refresh_token":"r","scope":"s","device_id":"d"})",
         "E-ACCOUNT-01", ""},
        {307, "", "E-ACCOUNT-06", "307"},
    };
    sign_in(kNow);
    // The text is taken once before the loop and compared after each row, so a row that rewrites
    // the session is caught in its own round.
    const auto before = stored_session();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        drop_session_cache();
        ScriptedAnswer answer = json_answer(c.status, c.body);
        cloud_.server().on("POST", "/oauth/token", answer);
        auto token = obtain();
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().code, c.code);
        EXPECT_NE(token.error().message.find(c.message_part), std::string::npos) << token.error().message;
        EXPECT_EQ(stored_session(), before);
    }
    EXPECT_EQ(load_account_state().deviceId, "device-1");
}

TEST_F(Tokens, AnAnswerThatCannotBeStoredKeepsTheOldSession) {
    sign_in(kNow);
    ASSERT_TRUE(load_cloud_session());
    // Session and key are both loaded ahead, so the one thing left to meet the failing store is
    // the write of the refreshed session.
    ASSERT_TRUE(storage::load_installation_signing_key());
    const auto before = stored_session();
    folder_.secrets()->fail_stores(platform::SecretStoreError::Failed);
    EXPECT_EQ(error_code(obtain()), "E-APP-04");
    folder_.secrets()->fail_stores(std::nullopt);
    EXPECT_EQ(stored_session(), before);
    const auto cached = load_cloud_session();
    // Two levels are checked: the outer value says that loading worked, the inner one that there
    // is a session at all.
    ASSERT_TRUE(cached && *cached);
    // The cache must not run ahead of the store. As the write was refused, both still hold
    // access-0 and the new tokens are dropped.
    EXPECT_EQ((*cached)->accessToken.view(), "access-0");
}

TEST_F(Tokens, ClockAndExpiryEdges) {
    // Before 1970 the clock reads 0: a token valid past 60,000 is kept, the
    // proof carries timestamp "0".
    clock_.set_ms(0);
    // With the clock at 0 the time left equals the expiry: 60,001 is over the limit and keeps the
    // token, 60,000 below is on it and refreshes.
    sign_in(60'001);
    auto kept = obtain();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->view(), "access-0");
    drop_session_cache();
    sign_in(60'000);
    // This many seconds times 1000 is about a hundred times more than 64 bits hold. The expiry has
    // to stop at the largest value; if it wrapped around, it could land on a small number and look
    // expired.
    cloud_.expires_in = std::numeric_limits<std::uint64_t>::max() / 10;
    ASSERT_TRUE(obtain());
    EXPECT_EQ(form_value(parse_form(cloud_.requests().back().body), "device_proof_ts"), "0");
    const auto stored = parse_session(*stored_session());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessExpiresMs, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Tokens, NothingLeavesForAnotherCloudOrWithoutASession) {
    sign_in(kNow);
    // Ties the account to a different cloud than the one the base resolves to. Even a forced
    // refresh is then refused, and the session stays where it is.
    ASSERT_TRUE(modify_account_state([](AccountState& s) { s.cloudApp = "https://app.elsewhere.example"; }));
    EXPECT_EQ(error_code(obtain(true)), "E-ACCOUNT-04");
    EXPECT_TRUE(stored_session());
    ASSERT_TRUE(clear_local_session(false));
    EXPECT_EQ(error_code(obtain(true)), "E-ACCOUNT-04");
    // Counts over both refusals above: neither the foreign cloud nor the absent session led to a
    // request, forced or not.
    EXPECT_EQ(cloud_.requests().size(), 0u);
    // An unreadable item is E-APP-03, an unusable store E-APP-04.
    folder_.secrets()->put_raw("Dovar Ziror", "cloud-session", "{}");
    EXPECT_EQ(error_code(obtain()), "E-APP-03");
    folder_.secrets()->fail_always(platform::SecretStoreError::Unavailable);
    EXPECT_EQ(error_code(obtain()), "E-APP-04");
    folder_.secrets()->fail_always(std::nullopt);
}

TEST_F(Tokens, ATokenRedirectToAnotherOriginIsNotFollowed) {
    FakeCloud other(false);
    sign_in(kNow);
    const auto before = stored_session();
    // A 307 asks the client to repeat the same POST with the same body, which here holds the
    // refresh token. Following it would hand that token to the other server, whose request count
    // must stay 0.
    cloud_.server().on("POST", "/oauth/token", ScriptedAnswer::redirect(307, other.base_url() + "/oauth/token"));
    EXPECT_EQ(error_code(obtain()), "E-ACCOUNT-06");
    EXPECT_EQ(other.requests().size(), 0u);
    EXPECT_EQ(stored_session(), before);
}

TEST_F(Tokens, SessionTextIsCompactInKeyOrderAndReadsBothForms) {
    Session s;
    s.accessToken.assign("a");
    s.accessExpiresMs = 5;
    s.refreshToken.assign("r");
    s.deviceId = "d";
    s.scope = "x y";
    const std::string text(write_session(s).view());
    EXPECT_EQ(text, R"({"accessToken":"a","accessExpiresMs":5,"refreshToken":"r","deviceId":"d","scope":"x y"})");
    EXPECT_EQ(parse_session(text), s);
    // The array form has no names, so its values must follow the key order of the object form. In
    // both forms all five values are required, as the two refusals at the end show, while an
    // unknown key such as "more" is ignored.
    EXPECT_EQ(parse_session(R"(["a",5,"r","d","x y"])"), s);
    EXPECT_EQ(parse_session(R"({"accessToken":"a","accessExpiresMs":5,"refreshToken":"r","deviceId":"d","scope":"x y","more":1})"),
              s);
    EXPECT_FALSE(parse_session(R"({"accessToken":"a","accessExpiresMs":5,"refreshToken":"r","deviceId":"d"})"));
    EXPECT_FALSE(parse_session(R"(["a",5,"r","d"])"));
}

// ---- Revoke ------------------------------------------------------------------------

TEST_F(Tokens, RevokeSendsTheTokenThenTheClientAndReportsRefusals) {
    auto base = resolve_cloud_base();
    ASSERT_TRUE(base);
    // The token contains a space and an ampersand to test the encoding: they become + and %26, so
    // the token cannot be read as two form fields.
    auto ok = run_task(revoke_refresh_token(*base, SecureString("r t&1")));
    EXPECT_TRUE(ok);
    const auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "token=r+t%261&client_id=dovar-voice-desktop");
    cloud_.server().on("POST", "/oauth/revoke", json_answer(500, "{}"));
    auto refused = run_task(revoke_refresh_token(*base, SecureString("r")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CloudCallError::refused("500"));
    // The blocking call reduces the error to an outcome; the status 500 that the coroutine reports
    // is not passed on.
    EXPECT_EQ(revoke_blocking(*base, SecureString("r")), RevokeOutcome::Failed);
    const auto events = network_events();
    // One event for each of the three revocations, the two refused ones included.
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(test_support::event_text(e, "route"), "oauth.revoke");
}

TEST_F(Tokens, RevokeBlockingGivesUpAfterFiveSeconds) {
    ScriptedAnswer late;
    // Seven seconds is longer than the five-second limit. The elapsed time is checked against six,
    // which leaves a second of slack and still proves that the caller did not wait for the answer.
    late.delay = std::chrono::seconds(7);
    cloud_.server().on("POST", "/oauth/revoke", late);
    auto base = resolve_cloud_base();
    ASSERT_TRUE(base);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(revoke_blocking(*base, SecureString("r")), RevokeOutcome::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    // The abandoned transfer still ends and logs; it must do so while the
    // fixture's diagnostics writer exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (network_events().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(network_events().size(), 1u);
}

TEST_F(Tokens, UninstallRevokesAndDeletesTheSession) {
    // Connects the account code to the uninstall cleanup, which supplies the "account" step looked
    // for below.
    install_account_hooks();
    sign_in(kNow);
    // The cleanup switches the keychain off for the rest of this process.
    const auto report = storage::run_uninstall_cleanup(nullptr, folder_.data(), {});
    // Starts as false so that a report with no account step at all fails just like one whose step
    // was not done.
    bool account_done = false;
    for (const auto& step : report.steps) {
        if (step.step == "account") account_done = step.outcome == storage::StepOutcome::done;
    }
    EXPECT_TRUE(account_done);
    EXPECT_EQ(cloud_.count("/oauth/revoke"), 1u);
    EXPECT_EQ(parse_form(cloud_.requests().back().body)[0].second, "refresh-0");
    EXPECT_FALSE(stored_session());
}

}  // namespace
}  // namespace dovar::account
