/*
 * Runs the account calls against a fake cloud and checks both sides: the requests that reach it,
 * and the stored state, events, notifications and activity entries left behind. Most tests script
 * the fake's GraphQL answers, run one call to its end with run_task and compare error codes
 * through code_of, where an empty string means success. The fixture starts each of its tests
 * signed in, and tests that loop over cases sign in again or subtract earlier counts where state
 * carries over. The last tests need no cloud and check record readers, avatar cropping and address
 * matching on plain values.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <thread>

#include "account_fakes.h"
#include "cloud_fixture.h"
#include "dovar/account/account_api.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/text/profile.hpp"

namespace dovar::account {
namespace {

using testing::CloudTest;
using testing::GraphqlCall;
using testing::GraphqlFake;
using testing::json_reply;
using testing::kNow;
using testing::remote_device;
using testing::run_task;
using test_support::ScriptedAnswer;

// Success gives an empty string, so that one table column can state the expected outcome of
// passing and failing cases alike.
template <class T>
std::string code_of(const Result<T>& r) {
    return r ? "" : std::string(r.error().code);
}

// Dereferences the result unchecked, so it is only for times that can be formatted.
std::string rfc(std::uint64_t ms) { return *format_rfc3339(ms); }

// Signs in with a time one hour past kNow before each test body runs. The fake takes cloud_ from
// the base class, which is fully built before the members here.
class AccountApi : public CloudTest {
protected:
    AccountApi() { sign_in(kNow + 3'600'000); }

    GraphqlFake graphql_{cloud_};
};

// ---- The GraphQL request ---------------------------------------------------------------------

TEST_F(AccountApi, DocumentsAndVariablesReachTheCloudVerbatimAndSigned) {
    // One device record serves as the answer to the list and to the three mutations, since this
    // test looks at what is sent and not at what comes back. The calls run one after another, and
    // their order must stay that of the expected bodies below.
    const std::string device = remote_device("d1", "desktop", rfc(kNow), rfc(kNow));
    graphql_.devices = "[" + device + "]";
    graphql_.mutations = {{"blockDevice", device}, {"unblockDevice", device}, {"renameDevice", device}};
    ASSERT_TRUE(run_task(refresh_profile()));
    ASSERT_TRUE(run_task(fetch_device_list()));
    ASSERT_TRUE(run_task(block_device("d1", false, false)));
    ASSERT_TRUE(run_task(block_device("d1", true, true)));
    ASSERT_TRUE(run_task(unblock_device("d1")));
    // The name is trimmed before it is sent. A name of spaces alone is not refused: it goes out as
    // an empty string, as the last expected body shows.
    ASSERT_TRUE(run_task(rename_device("d1", "  Work laptop \t")));
    ASSERT_TRUE(run_task(rename_device("d1", "   ")));

    // The list query and the three mutations ask for the same fields. Bodies are compared as whole
    // strings, so a change in the order of fields or in a single space fails the test.
    const std::string fields =
        "id kind name platform appVersion model osVersion fingerprint createdAt lastSeenAt lastLocation blocked "
        "blockedReason wipeRequestedAt current";
    const std::string block = "mutation($id: ID!, $wipe: Boolean, $reason: BlockReason) { blockDevice(id: $id, "
                              "wipe: $wipe, reason: $reason) { " + fields + " } }";
    const std::string unblock = "mutation($id: ID!) { unblockDevice(id: $id) { " + fields + " } }";
    const std::string rename = "mutation($id: ID!, $name: String!) { renameDevice(id: $id, name: $name) { " + fields +
                               " } }";
    // The third argument of block_device picks the reason: false sends "user", true sends
    // "not_me". The second is passed on as wipe.
    const std::vector<std::string> bodies = {
        R"({"query":"query { me { id email name avatarUrl hasCustomAvatar locale twoFactorEnabled } }","variables":{}})",
        R"({"query":"query { devices { )" + fields + R"( } }","variables":{}})",
        R"({"query":")" + block + R"(","variables":{"id":"d1","wipe":false,"reason":"user"}})",
        R"({"query":")" + block + R"(","variables":{"id":"d1","wipe":true,"reason":"not_me"}})",
        R"({"query":")" + unblock + R"(","variables":{"id":"d1"}})",
        R"({"query":")" + rename + R"(","variables":{"id":"d1","name":"Work laptop"}})",
        R"({"query":")" + rename + R"(","variables":{"id":"d1","name":""}})",
    };
    const auto calls = graphql_.calls();
    // Must stop the test on a mismatch, because the loop indexes bodies by the position of the
    // call.
    ASSERT_EQ(calls.size(), bodies.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].body, bodies[i]);
        EXPECT_TRUE(calls[i].signature_ok);
        EXPECT_TRUE(calls[i].bearer);
        EXPECT_TRUE(calls[i].json_type);
    }
    const auto routes = network_events();
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(test_support::event_text(routes.front(), "route"), "graphql");
}

// A refusal can come as HTTP 200 with the code UNAUTHENTICATED or as a 401 with a JSON body.
// Either one causes a token refresh and a second attempt, and a second refusal is reported without
// a third. A 401 whose body is not JSON is reported at once, with no refresh.
TEST_F(AccountApi, RefusedTokensGetOneForcedRefreshAndOneRetry) {
    const std::string unauthenticated =
        R"({"errors":[{"message":"no","extensions":{"code":"UNAUTHENTICATED"}}],"data":null})";
    struct Case {
        std::string name;
        std::vector<ScriptedAnswer> answers;  // the last repeats
        std::string code;
        std::size_t attempts;
        std::size_t refreshes;
    };
    ScriptedAnswer not_json;
    not_json.status = 401;
    not_json.body = "<html>nope</html>";
    const Case cases[] = {
        {"once", {json_reply(200, unauthenticated), json_reply(200, R"({"data":{"x":1}})")}, "", 2, 1},
        {"twice", {json_reply(200, unauthenticated)}, "E-ACCOUNT-04", 2, 1},
        {"401 without JSON", {not_json}, "E-ACCOUNT-01", 1, 0},
        {"401 with JSON", {json_reply(401, "{}"), json_reply(200, R"({"data":{"x":1}})")}, "", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh session, because the one before may have refreshed its tokens.
        // The server log is cleared so that token requests count from zero, while the GraphQL
        // calls keep adding up and are compared by difference.
        sign_in(kNow + 3'600'000);
        drop_session_cache();
        cloud_.server().clear_log();
        const std::size_t before = graphql_.calls().size();
        auto answers = std::make_shared<std::vector<ScriptedAnswer>>(c.answers);
        // The position lives behind a shared pointer, so that the answer function can advance it
        // without being mutable and copies of the function share it.
        auto next = std::make_shared<std::size_t>(0);
        graphql_.answer = [answers, next](const GraphqlCall&) -> std::optional<ScriptedAnswer> {
            // Stays on the last answer once the list runs out: in "twice" the only entry is index
            // 0, and the second attempt gets min(1, 0) = 0, the same refusal again.
            const std::size_t i = std::min(*next, answers->size() - 1);
            ++*next;
            return (*answers)[i];
        };
        const auto result = run_task(account_graphql("query { x }"));
        EXPECT_EQ(code_of(result), c.code);
        EXPECT_EQ(graphql_.calls().size() - before, c.attempts);
        EXPECT_EQ(cloud_.count("/oauth/token"), c.refreshes);
    }
}

// An entry in errors makes the call fail even when data is present, and only the first message is
// quoted. A message that is not a string is replaced by "GraphQL", and a long one is cut, here
// from 300 characters to 200. An empty errors list is no failure.
TEST_F(AccountApi, DeclinedAnswersAndMissingData) {
    struct Case {
        std::string name;
        ScriptedAnswer answer;
        std::string code;
        std::string message;
    };
    const std::string long_message(300, 'm');
    const Case cases[] = {
        {"errors beside data", json_reply(200, R"({"errors":[{"message":"boom"},{"message":"two"}],"data":{"a":1}})"),
         "E-ACCOUNT-06", "Dovar Cloud declined: boom"},
        {"a number as message", json_reply(200, R"({"errors":[{"message":42}]})"), "E-ACCOUNT-06",
         "Dovar Cloud declined: GraphQL"},
        {"300 characters", json_reply(200, R"({"errors":[{"message":")" + long_message + R"("}]})"), "E-ACCOUNT-06",
         "Dovar Cloud declined: " + std::string(200, 'm')},
        {"empty errors", json_reply(200, R"({"errors":[],"data":{"a":1}})"), "", ""},
        {"500 with {}", json_reply(500, "{}"), "", ""},
        {"not an object", json_reply(200, "[1]"), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        graphql_.answer = [a = c.answer](const GraphqlCall&) -> std::optional<ScriptedAnswer> { return a; };
        const auto result = run_task(account_graphql("query { a }"));
        EXPECT_EQ(code_of(result), c.code);
        if (!result) {
            EXPECT_EQ(result.error().message, c.message);
        }
    }
    // A JSON body without data counts as an answer even with status 500, and yields null. The
    // typed calls built on top cannot read a device list or a profile out of null, so they are the
    // ones that fail, with E-ACCOUNT-01.
    graphql_.answer = [](const GraphqlCall&) -> std::optional<ScriptedAnswer> { return json_reply(500, "{}"); };
    EXPECT_TRUE(run_task(account_graphql("query { a }")).value().is_null());
    EXPECT_EQ(code_of(run_task(fetch_device_list())), "E-ACCOUNT-01");
    EXPECT_EQ(code_of(run_task(refresh_profile())), "E-ACCOUNT-01");
}

// With strict offline on, a direct GraphQL call and the device refresh built on it both end in
// E-NET-01. The environment variable belongs to the whole process and outlives the test body, so
// the last line points it back at the fake.
TEST_F(AccountApi, StrictOfflineSendsNothing) {
    ::setenv("DOVAR_CLOUD_BASE", "https://cloud.invalid", 1);
    ASSERT_TRUE(modify_account_state([](AccountState& s) { s.cloudApp = "https://cloud.invalid"; }));
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.strictOffline = true; }));
    EXPECT_EQ(code_of(run_task(account_graphql("query { a }"))), "E-NET-01");
    EXPECT_EQ(code_of(run_task(refresh_devices())), "E-NET-01");
    EXPECT_EQ(cloud_.requests().size(), 0u);
    ::setenv("DOVAR_CLOUD_BASE", cloud_.base_url().c_str(), 1);
}

TEST(AccountRecords, ReadersAndDates) {
    // Both times name the same instant, 1:00 at +01:00 being 0:00 UTC, so the two views must hold
    // the same milliseconds.
    const std::string good = remote_device("a", "desktop", "2025-01-01T00:00:00Z", "2025-01-01T01:00:00+01:00");
    auto device = json::from_text<RemoteDevice>(good);
    ASSERT_TRUE(device);
    const DeviceView view = device_view_from_remote(*device);
    EXPECT_EQ(view.createdMs, 1'735'689'600'000u);
    EXPECT_EQ(view.lastSeenMs, 1'735'689'600'000u);  // +01:00 is an hour before the same clock time in UTC
    EXPECT_FALSE(view.wipeRequested);
    // A time before 1970 and a text that is no date both give 0, so 0 cannot be told apart from
    // "unknown".
    EXPECT_EQ(rfc3339_to_epoch_ms("1969-12-31T23:59:59Z"), 0u);
    EXPECT_EQ(rfc3339_to_epoch_ms("yesterday"), 0u);

    // A record may also come as an array, read by position in the order of the fields in the
    // device query. The "x" in the place of lastSeenAt shows that the reader takes any string
    // there; dates are only parsed when the view is made. A non-null wipeRequestedAt turns into
    // wipeRequested.
    const std::string array_form =
        R"(["a","desktop","n",null,null,null,null,null,"2025-01-01T00:00:00Z","x",null,false,null,"2025-02-01T00:00:00Z",true])";
    auto from_array = json::from_text<RemoteDevice>(array_form);
    ASSERT_TRUE(from_array);
    EXPECT_TRUE(device_view_from_remote(*from_array).wipeRequested);

    // In turn: a key given twice, a missing id, a null where a name is required, and an array that
    // ends too early.
    const std::string bad[] = {
        R"({"id":"a","id":"b","kind":"desktop","name":"n","createdAt":"x","lastSeenAt":"x","blocked":false,"current":false})",
        R"({"kind":"desktop","name":"n","createdAt":"x","lastSeenAt":"x","blocked":false,"current":false})",
        R"({"id":"a","kind":"desktop","name":null,"createdAt":"x","lastSeenAt":"x","blocked":false,"current":false})",
        R"(["a","desktop","n"])",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::from_text<RemoteDevice>(text));
    }
    // An unknown key is ignored and an absent avatarUrl stays empty, but leaving out
    // hasCustomAvatar, as in the last check, makes the reader refuse.
    auto me = json::from_text<Me>(R"({"id":"u","email":"e","name":"n","hasCustomAvatar":true,"twoFactorEnabled":false,"x":1})");
    ASSERT_TRUE(me);
    EXPECT_FALSE(me->avatarUrl);
    EXPECT_FALSE(json::from_text<Me>(R"({"id":"u","email":"e","name":"n","twoFactorEnabled":false})"));
}

// ---- Devices -------------------------------------------------------------------------------

TEST_F(AccountApi, DisplayOrder) {
    // The current device comes first although it was seen at 50, earlier than others. The rest go
    // from the latest seen to the earliest, the two seen at 200 come out as they were sent, and a
    // date that cannot be parsed sorts last.
    graphql_.devices = "[" + remote_device("seen-100", "desktop", rfc(1), rfc(100)) + "," +
                       remote_device("never", "desktop", rfc(1), "not a date") + "," +
                       remote_device("seen-200", "desktop", rfc(1), rfc(200)) + "," +
                       remote_device("me", "desktop", rfc(1), rfc(50), true) + "," +
                       remote_device("seen-200b", "phone", rfc(1), rfc(200)) + "]";
    const auto list = run_task(fetch_device_list());
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& d : *list) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"me", "seen-200", "seen-200b", "seen-100", "never"}));
    graphql_.devices = "[]";
    EXPECT_TRUE(run_task(fetch_device_list())->empty());
    // One unreadable entry fails the whole list; the good device beside it is not returned.
    graphql_.devices = "[" + remote_device("x", "desktop", rfc(1), rfc(1)) + ",{\"id\":\"broken\"}]";
    EXPECT_EQ(code_of(run_task(fetch_device_list())), "E-ACCOUNT-01");
}

// To be announced, a device must be of kind "desktop" in exactly that spelling, be neither current
// nor blocked, be absent from the known ids and be created strictly after the sign-in. Each of the
// other cases breaks one of these conditions.
TEST_F(AccountApi, AnnouncesOnlyDesktopsThatJoinedAfterThisSignIn) {
    const std::uint64_t signed_in = kNow - 1000;
    // The same clock time read with +01:00 is an hour earlier.
    auto plus_one = [](std::uint64_t utc_ms) {
        // Moves the clock time on by an hour and swaps the final "Z" for "+01:00", which leaves
        // the instant unchanged. For "offset-before" the text thus reads later than the sign-in
        // although the instant is 1 ms earlier, so comparing texts would announce it.
        std::string text = rfc(utc_ms + 3'600'000);
        return text.substr(0, text.size() - 1) + "+01:00";
    };
    struct Case {
        std::string id;
        std::string kind;
        std::string created;
        bool current;
        bool blocked;
        bool announced;
    };
    const std::vector<Case> cases = {
        {"new", "desktop", rfc(signed_in + 1), false, false, true},
        {"capital", "Desktop", rfc(signed_in + 1), false, false, false},
        {"phone", "phone", rfc(signed_in + 1), false, false, false},
        {"current", "desktop", rfc(signed_in + 1), true, false, false},
        {"blocked", "desktop", rfc(signed_in + 1), false, true, false},
        {"same-ms", "desktop", rfc(signed_in), false, false, false},
        {"offset-before", "desktop", plus_one(signed_in - 1), false, false, false},
        {"offset-after", "desktop", plus_one(signed_in + 1), false, false, true},
        {"unparsable", "desktop", "2025-13-01T00:00:00Z", false, false, false},
        {"known", "desktop", rfc(signed_in + 1), false, false, false},
    };
    std::string list = "[";
    for (const Case& c : cases) {
        // A size above 1 means that something follows the opening bracket, so the first entry gets
        // no comma.
        if (list.size() > 1) list += ',';
        // The apostrophe and angle brackets in the name are there for the notification text, which
        // must carry them escaped.
        list += remote_device(c.id, c.kind, c.created, rfc(kNow), c.current, c.blocked, "Ada's <" + c.id + ">");
    }
    graphql_.devices = list + "]";
    ASSERT_TRUE(modify_account_state([](AccountState& s) { s.knownDevices = {"known"}; }));

    const auto announced = run_task(refresh_devices());
    ASSERT_TRUE(announced) << announced.error().code;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (c.announced) expected.push_back(c.id);
    }
    std::vector<std::string> got;
    for (const auto& d : *announced) got.push_back(d.id);
    EXPECT_EQ(got, expected);

    const AccountState state = load_account_state();
    // "known" was there first; the others follow in display order.
    EXPECT_EQ(state.knownDevices,
              (std::vector<std::string>{"known", "current", "new", "capital", "phone", "blocked", "same-ms",
                                        "offset-before", "offset-after", "unparsable"}));
    ASSERT_EQ(state.newDevices.size(), expected.size());
    // One event for each announced device, but a single account-changed for the whole refresh.
    EXPECT_EQ(handle_->named("account-new-device").size(), expected.size());
    EXPECT_EQ(handle_->named("account-changed").size(), 1u);
    {
        // The notifications are read under the fake shell's own mutex.
        const std::lock_guard lock(shell_.mutex);
        ASSERT_EQ(shell_.notifications.size(), expected.size());
        EXPECT_EQ(shell_.notifications[0].first, "New sign-in");
        EXPECT_EQ(shell_.notifications[0].second, "“Ada&apos;s &lt;new&gt;” was connected to your account.");
    }

    // Seen once, never announced again.
    const auto again = run_task(refresh_devices());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(handle_->named("account-changed").size(), 1u);

    // Without a sign-in time nothing is announced, yet every id is recorded.
    ASSERT_TRUE(modify_account_state([](AccountState& s) {
        s.signedInMs.reset();
        s.knownDevices.clear();
        s.newDevices.clear();
    }));
    const auto unsigned_run = run_task(refresh_devices());
    ASSERT_TRUE(unsigned_run);
    EXPECT_TRUE(unsigned_run->empty());
    // All ten ids are back after the list was cleared, so a later sign-in time would not make
    // these devices count as new.
    EXPECT_EQ(load_account_state().knownDevices.size(), cases.size());
}

// Three kinds of writer change the account state at once: refreshes that add a device, blocks that
// drop a notice, and direct edits. If one saved over a state it had read before another's change,
// a device id would be lost and the final count would fall below 50.
TEST_F(AccountApi, ConcurrentAccountStateWritersLoseNoDevice) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    graphql_.answer = [counter](const GraphqlCall& call) -> std::optional<ScriptedAnswer> {
        // Block calls draw from the same counter, so the device ids have gaps but never repeat.
        // Each list reply holds one device only, which means that a refresh must add to the known
        // ids and not replace them.
        const int n = counter->fetch_add(1);
        const std::string created = rfc(kNow + 1000);
        if (call.query.starts_with("query { devices ")) {
            return json_reply(200, R"({"data":{"devices":[)" +
                                       remote_device("dev-" + std::to_string(n), "desktop", created, created) + "]}}");
        }
        return json_reply(200, R"({"data":{"blockDevice":)" + remote_device("gone", "desktop", created, created) + "}}");
    };
    constexpr int kRuns = 50;
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::async(std::launch::async, [] { return run_task(refresh_devices()).has_value(); }));
        runs.push_back(std::async(std::launch::async, [] { return run_task(block_device("gone", false, false)).has_value(); }));
        runs.push_back(std::async(std::launch::async, [i] {
            return modify_account_state([i](AccountState& s) {
                       // Touches only the notices. Whether the device is already there does not
                       // matter, as erasing nothing is fine; the point is one more competing
                       // write.
                       std::erase_if(s.newDevices, [i](const DeviceView& d) { return d.id == "dev-" + std::to_string(i); });
                   })
                .has_value();
        }));
    }
    // Waits for each run before the state is read; get() would also rethrow an exception from the
    // task.
    for (auto& r : runs) EXPECT_TRUE(r.get());
    // Without the cache the state has to be loaded again, so the check covers what was saved.
    drop_account_state_cache();
    const AccountState state = load_account_state();
    EXPECT_EQ(state.knownDevices.size(), static_cast<std::size_t>(kRuns));
}

// ---- Device mutations -------------------------------------------------------------------------

TEST_F(AccountApi, BlockingRemovesOnlyItsNotice) {
    DeviceView a;
    a.id = "a";
    DeviceView b;
    b.id = "b";
    // Two notices are waiting, and blocking "a" must leave the one for "b" in place.
    ASSERT_TRUE(modify_account_state([&](AccountState& s) { s.newDevices = {a, b}; }));
    graphql_.mutations = {{"blockDevice", remote_device("a", "desktop", rfc(kNow), rfc(kNow), false, true, "Old PC")}};
    const auto blocked = run_task(block_device("a", false, true));
    ASSERT_TRUE(blocked) << blocked.error().code;
    EXPECT_TRUE(blocked->blocked);
    const AccountState state = load_account_state();
    ASSERT_EQ(state.newDevices.size(), 1u);
    EXPECT_EQ(state.newDevices[0].id, "b");
    EXPECT_EQ(handle_->named("account-changed").size(), 1u);
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, storage::ActivityKind::device_blocked);
    // The activity entry takes its detail from the name in the cloud's answer; the call itself was
    // given only an id.
    EXPECT_EQ(entries[0].detail, "Old PC");
}

// A null answer means different things per mutation. Blocking and renaming must return a device,
// so null is E-DATA-01, while unblocking succeeds with an empty value and is still logged, only
// without a detail.
TEST_F(AccountApi, NullAndRefusedMutationAnswers) {
    graphql_.mutations = {{"blockDevice", "null"}, {"renameDevice", "null"}, {"unblockDevice", "null"}};
    EXPECT_EQ(code_of(run_task(block_device("x", false, false))), "E-DATA-01");
    EXPECT_EQ(code_of(run_task(rename_device("x", "n"))), "E-DATA-01");
    const auto unblocked = run_task(unblock_device("x"));
    ASSERT_TRUE(unblocked);
    EXPECT_FALSE(unblocked->has_value());
    auto entries = activity();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, storage::ActivityKind::device_unblocked);
    EXPECT_FALSE(entries[0].detail);

    DeviceView notice;
    notice.id = "x";
    ASSERT_TRUE(modify_account_state([&](AccountState& s) { s.newDevices = {notice}; }));
    graphql_.answer = [](const GraphqlCall&) -> std::optional<ScriptedAnswer> {
        return json_reply(200, R"({"errors":[{"message":"not yours"}]})");
    };
    const auto refused = run_task(block_device("x", true, true));
    EXPECT_EQ(code_of(refused), "E-ACCOUNT-06");
    EXPECT_EQ(refused.error().message, "Dovar Cloud declined: not yours");
    // The count is still the 1 from the unblocking above: a declined block adds no activity, keeps
    // the notice and sends no account-changed event.
    EXPECT_EQ(activity().size(), 1u);
    EXPECT_EQ(load_account_state().newDevices.size(), 1u);
    EXPECT_TRUE(handle_->named("account-changed").empty());

    // A device that lacks required fields is an unreadable answer, E-ACCOUNT-01, unlike the null
    // above with E-DATA-01.
    graphql_.answer = [](const GraphqlCall&) -> std::optional<ScriptedAnswer> {
        return json_reply(200, R"({"data":{"renameDevice":{"id":"x"}}})");
    };
    EXPECT_EQ(code_of(run_task(rename_device("x", "n"))), "E-ACCOUNT-01");
}

// ---- Sign-out -----------------------------------------------------------------------------

TEST_F(AccountApi, SignOutRevokesOnceAndKeepsTheLastDevice) {
    // The cloud rejects the revocation with a 400, and the sign-out must succeed all the same.
    cloud_.server().on("POST", "/oauth/revoke", json_reply(400, R"({"error":"invalid_request"})"));
    const auto first = run_task(sign_out());
    ASSERT_TRUE(first) << first.error().code;
    EXPECT_FALSE(first->signedIn);
    // A second sign-out finds no session, so it sends no further revocation. It still counts as a
    // sign-out elsewhere: the checks below expect two activity entries, two events and two UI
    // actions.
    const auto second = run_task(sign_out());
    ASSERT_TRUE(second);
    EXPECT_EQ(cloud_.count("/oauth/revoke"), 1u);
    const auto revoke = cloud_.requests();
    EXPECT_NE(revoke.back().body.find("token=refresh-0&client_id=dovar-voice-desktop"), std::string::npos);
    EXPECT_FALSE(stored_session());
    drop_account_state_cache();
    const AccountState state = load_account_state();
    EXPECT_FALSE(state.deviceId);
    // The current device id is cleared, but its value lives on in lastDeviceId. The cache was
    // dropped first, so both are read from the saved state.
    EXPECT_EQ(state.lastDeviceId, "device-1");
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, storage::ActivityKind::sign_out);
    EXPECT_FALSE(entries[0].account);
    EXPECT_EQ(handle_->named("account-changed").size(), 2u);
    const auto actions = ui_actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "account.sign_out"), 2);
}

// Neither a stopped server nor strict offline may keep the user signed in: the call succeeds, the
// stored session goes and the activity entry is written.
TEST_F(AccountApi, SignOutWithoutTheCloud) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"cloud stopped", [this] { cloud_.server().stop(); }},
        {"strict offline",
         [this] {
             ::setenv("DOVAR_CLOUD_BASE", "https://cloud.invalid", 1);
             // An ASSERT returns from the lambda only, and needs a function returning void, which
             // the type of arrange provides.
             ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.strictOffline = true; }));
             cloud_.server().clear_log();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs in again because the previous case ended signed out, and before arrange() changes
        // the conditions.
        sign_in(kNow + 3'600'000);
        c.arrange();
        const auto result = run_task(sign_out());
        ASSERT_TRUE(result) << result.error().code;
        EXPECT_FALSE(result->signedIn);
        EXPECT_FALSE(stored_session());
        EXPECT_EQ(activity().back().kind, storage::ActivityKind::sign_out);
    }
    EXPECT_EQ(cloud_.requests().size(), 0u);
    ::setenv("DOVAR_CLOUD_BASE", cloud_.base_url().c_str(), 1);
}

// A sign-in still waiting is tracked by its id, apart from the stored session. Signing out must
// not end it; only end_sign_in with that id does.
TEST_F(AccountApi, ASignOutLeavesAWaitingSignInAlone) {
    const std::uint64_t id = next_sign_in_id();
    CancelChannel channel = make_cancel_channel();
    begin_sign_in(id, std::move(channel.sender));
    ASSERT_TRUE(run_task(sign_out()));
    EXPECT_TRUE(sign_in_pending());
    end_sign_in(id);
    EXPECT_FALSE(sign_in_pending());
}

// ---- Profile names --------------------------------------------------------------------------

TEST_F(AccountApi, FillsAnEmptyProfileNameOnly) {
    // The first word of the account name becomes the first name and the rest the last name. That
    // happens only if both are empty: with "Smith" already stored, "Ada King" changes nothing.
    // Control characters and outer spaces are dropped, and a name of spaces alone fills nothing
    // and sends no event.
    struct Case {
        std::string account_name;
        std::string first_before;
        std::string last_before;
        std::string first_after;
        std::string last_after;
        bool changed;
    };
    const Case cases[] = {
        {"Ada King Lovelace", "", "", "Ada", "King Lovelace", true},
        {"Ada", "", "", "Ada", "", true},
        {"  Ada\x01 ", "", "", "Ada", "", true},
        {"Ada King", "", "Smith", "", "Smith", false},
        {"   ", "", "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account_name);
        text::Profile profile;
        profile.firstName = c.first_before;
        profile.lastName = c.last_before;
        ASSERT_TRUE(text::save_profile(profile));
        // Events from earlier cases stay in the list, so the check below uses the difference.
        const std::size_t events = handle_->named("profile-changed").size();
        std::string name;
        // The writer quotes and escapes the name, which is needed for the case with a control
        // character, as JSON does not allow one unescaped in a string.
        json::Writer w(name);
        w.string(c.account_name);
        graphql_.me = R"({"id":"u1","email":"e","name":)" + name +
                      R"(,"avatarUrl":null,"hasCustomAvatar":false,"locale":null,"twoFactorEnabled":false})";
        const auto me = run_task(refresh_profile());
        ASSERT_TRUE(me) << me.error().code;
        const text::Profile after = text::load_profile();
        EXPECT_EQ(after.firstName, c.first_after);
        EXPECT_EQ(after.lastName, c.last_after);
        EXPECT_EQ(handle_->named("profile-changed").size() - events, c.changed ? 1u : 0u);
        ASSERT_TRUE(load_account_state().user);
        // The account record keeps the name as the cloud sent it, spaces and control character
        // included; only the profile gets the cleaned form.
        EXPECT_EQ(load_account_state().user->name, c.account_name);
    }
}

TEST(AvatarSquare, CutsTheCentredSquare) {
    struct Case {
        std::uint32_t width, height, left, top;
    };
    // The wider or taller side loses half of the excess at its start: 1000 by 600 gives (1000 -
    // 600) / 2 = 200 on the left. With 601 by 600 the half pixel rounds down to 0.
    const Case cases[] = {{1000, 600, 200, 0}, {601, 600, 0, 0}, {600, 1000, 0, 200}, {5, 5, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        RgbaImage image;
        image.width = c.width;
        image.height = c.height;
        // Widened before multiplying, so that the product is computed in size_t and not in 32
        // bits.
        image.pixels.resize(std::size_t{c.width} * c.height * 4);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                auto* p = &image.pixels[(std::size_t{y} * c.width + x) * 4];
                // Each pixel stores its own position, x in the first two bytes and y in the last
                // two, low byte first, because a single byte ends at 255. A cropped pixel thus
                // tells where it came from: x = 799 is stored as 31 and 3, and read back as 31 + 3
                // * 256.
                p[0] = static_cast<std::uint8_t>(x & 0xFF);
                p[1] = static_cast<std::uint8_t>(x >> 8);
                p[2] = static_cast<std::uint8_t>(y & 0xFF);
                p[3] = static_cast<std::uint8_t>(y >> 8);
            }
        }
        const RgbaImage square = centre_square(image);
        const std::uint32_t side = std::min(c.width, c.height);
        ASSERT_EQ(square.width, side);
        ASSERT_EQ(square.height, side);
        const auto* first = &square.pixels[0];
        EXPECT_EQ(first[0] | (first[1] << 8), static_cast<int>(c.left));
        EXPECT_EQ(first[2] | (first[3] << 8), static_cast<int>(c.top));
        const auto* last = &square.pixels[square.pixels.size() - 4];
        // Checks the far end of the row too: for 1000 by 600 the last pixel must come from x = 200
        // + 600 - 1 = 799.
        EXPECT_EQ(last[0] | (last[1] << 8), static_cast<int>(c.left + side - 1));
    }
}

// An address may equal one of the two bases or go on with a slash. A plain prefix test would also
// accept the third and fourth addresses, where the host name itself runs on after the base.
// Another host under the same domain does not match either.
TEST(AvatarAddress, OnlyUnderTheCloudsBases) {
    const CloudBase base{"https://app.example.org", "https://api.example.org"};
    EXPECT_TRUE(is_cloud_address("https://api.example.org/files/a.png", base));
    EXPECT_TRUE(is_cloud_address("https://app.example.org", base));
    EXPECT_FALSE(is_cloud_address("https://api.example.org.evil/a.png", base));
    EXPECT_FALSE(is_cloud_address("https://api.example.orgx", base));
    EXPECT_FALSE(is_cloud_address("https://cdn.example.org/a.png", base));
}

}  // namespace
}  // namespace dovar::account
