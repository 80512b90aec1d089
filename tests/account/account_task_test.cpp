/*
 * Drives report_activity and run_account_task against a fake GraphQL cloud and checks both the
 * requests that arrive and the sent marks left in the activity log. Entries get into the log
 * either directly through put_entries, when a test needs fixed ids and times, or through
 * record_activity, when the wake signal or the signed-in account matters. The fixture lends its
 * own clock to the log, and the tests of the task loop also replace its waiting and sleeping, so
 * minutes pass without real delay. Each coroutine is run to its end before anything is asserted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "account_fakes.h"
#include "cloud_fixture.h"
#include "dovar/account/account_api.hpp"
#include "dovar/account/account_task.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/storage/activity_testing.hpp"

namespace dovar::account {
namespace {

using namespace std::chrono_literals;
using storage::ActivityEntry;
using storage::ActivityKind;
using testing::CloudTest;
using testing::GraphqlCall;
using testing::GraphqlFake;
using testing::json_reply;
using testing::kNow;
using testing::run_task;
using test_support::ScriptedAnswer;

// Blocks the calling thread until the coroutine has finished on the shared runtime. An exception
// thrown inside it is rethrown by get(), so it fails the test instead of getting lost.
void run_void(asio::awaitable<void> task) {
    asio::co_spawn(async_runtime(), std::move(task), asio::use_future).get();
}

// Leaves sent untouched, so an entry starts with that field's default. The account flag says
// whether the entry belongs to a signed-in account, and entries without it are not reported.
ActivityEntry entry(std::string id, ActivityKind kind, bool success, bool account, std::uint64_t at) {
    ActivityEntry e;
    e.id = std::move(id);
    e.kind = kind;
    e.success = success;
    e.occurredMs = at;
    e.account = account;
    return e;
}

// Owns copies of the strings, because the parsed JSON they come from is gone once events_of
// returns.
struct SentEvent {
    std::string id, occurredAt, signature, type;
    bool success = false;
};

// Reads the batch back out of the request body. A body that does not parse or has no batch array
// gives an empty list, which the size checks of the tests then catch. An item of the batch must
// carry all five fields with these types, since the lookups are dereferenced directly.
std::vector<SentEvent> events_of(const GraphqlCall& call) {
    std::vector<SentEvent> out;
    auto body = json::parse_value(call.body);
    if (!body) return out;
    const json::Value* variables = body->find("variables");
    const json::Value* batch = variables ? variables->find("batch") : nullptr;
    if (batch == nullptr || !batch->as_array()) return out;
    for (const auto& v : *batch->as_array()) {
        SentEvent e;
        e.id = *v.find("id")->as_string();
        e.occurredAt = *v.find("occurredAt")->as_string();
        e.signature = *v.find("signature")->as_string();
        e.type = *v.find("type")->as_string();
        e.success = *v.find("success")->as_bool();
        out.push_back(e);
    }
    return out;
}

class AccountTask : public CloudTest {
protected:
    // Starts signed in, with a time one hour (3,600,000 ms) after kNow. The activity log gets the
    // fixture's clock, so advancing clock_ also moves the times that record_activity writes.
    AccountTask() {
        sign_in(kNow + 3'600'000);
        storage::testing::set_activity_clock(&clock_);
    }
    // The log holds a bare pointer to clock_, which is a member of the base class. This destructor
    // runs before the base is torn down, so the pointer is taken back while the clock still
    // exists.
    ~AccountTask() override { storage::testing::set_activity_clock(nullptr); }

    // Appends to the cached log and saves it in the same callback, bypassing record_activity so
    // that the caller picks ids, times and account flags. A failed ASSERT here ends only this
    // helper; the calling test goes on.
    void put_entries(const std::vector<ActivityEntry>& entries) {
        ASSERT_TRUE(storage::load_activity_log_cached([&](storage::ActivityLogEntries& log) {
            for (const auto& e : entries) log.push_back(e);
            (void)storage::save_activity_log();
        }));
    }
    // Keyed by id, so of several entries with the same id only the last one's mark survives. Tests
    // that use it give their entries distinct ids.
    std::map<std::string, bool> sent_marks() {
        std::map<std::string, bool> out;
        for (const auto& e : activity()) out[e.id] = e.sent;
        return out;
    }
    // The fake records every call, including the profile and device queries of the account task,
    // so reports are picked out by the mutation's name. The list covers the whole test, not just
    // the latest run.
    std::vector<GraphqlCall> reports() {
        std::vector<GraphqlCall> out;
        for (auto& c : graphql_.calls()) {
            if (c.query.find("reportEvents") != std::string::npos) out.push_back(c);
        }
        return out;
    }

    // Built on the inherited cloud_, which as a base member already exists at this point.
    GraphqlFake graphql_{cloud_};
};

// Of 1,237 entries, 1,234 are due: "signin" and "paired" are left out for their kind and
// "signed-out" for its missing account flag, while a failed token refresh is reported like a
// success.
TEST_F(AccountTask, DueEntriesGoOutInBatchesMarkedOneAfterAnother) {
    std::vector<ActivityEntry> entries;
    entries.push_back(entry("signin", ActivityKind::sign_in, true, true, kNow));
    entries.push_back(entry("signed-out", ActivityKind::app_opened, true, false, kNow));
    entries.push_back(entry("paired", ActivityKind::device_paired, true, true, kNow));
    entries.push_back(entry("refresh-failed", ActivityKind::token_refreshed, false, true, kNow + 1));
    for (int i = 0; i < 1233; ++i) {
        // Ids run from e10000 to e11232. Counting from 10000 keeps them equally long and makes the
        // last one easy to name below.
        entries.push_back(entry("e" + std::to_string(10000 + i), ActivityKind::app_locked, true, true, kNow + i));
    }
    put_entries(entries);
    std::vector<std::size_t> sent_before;
    // Runs while a report is being answered and counts the marks in the log at that moment.
    // Returning nullopt leaves the reply to the fake's normal answer, so the report itself still
    // succeeds.
    graphql_.answer = [&](const GraphqlCall& call) -> std::optional<ScriptedAnswer> {
        if (call.query.find("reportEvents") == std::string::npos) return std::nullopt;
        std::size_t sent = 0;
        (void)storage::view_activity_log_cached([&](const storage::ActivityLogEntries& log) {
            for (const auto& e : log) sent += e.sent ? 1 : 0;
        });
        sent_before.push_back(sent);
        return std::nullopt;
    };
    run_void(report_activity());

    const auto calls = reports();
    ASSERT_EQ(calls.size(), 3u);
    // The first batch leaves with nothing marked, the second after 500 marks and the third after
    // 1,000. Marking everything at the end would give 0, 0, 0, and a failure halfway would then
    // send delivered entries again.
    EXPECT_EQ(sent_before, (std::vector<std::size_t>{0, 500, 1000}));
    std::map<std::string, ActivityEntry> by_id;
    // Signatures are checked against the entries as the test made them, not against the values in
    // the request, so a field altered on its way out would show.
    for (const auto& e : entries) by_id[e.id] = e;
    std::vector<std::size_t> sizes;
    std::size_t verified = 0;
    for (const auto& call : calls) {
        EXPECT_TRUE(call.query.starts_with("mutation($batch: [ReportEventInput!]!) { reportEvents(batch: $batch) "));
        EXPECT_NE(call.body.find(R"({"id":")"), std::string::npos);
        const auto events = events_of(call);
        sizes.push_back(events.size());
        for (const auto& e : events) {
            const ActivityEntry& original = by_id.at(e.id);
            // A 64-byte signature makes 22 base64 groups of four characters with padding, which is
            // 88.
            EXPECT_EQ(e.signature.size(), 88u);
            const auto raw = base64_decode(Base64::Standard, e.signature);
            ASSERT_TRUE(raw);
            // The request carries padded standard base64 while the fake's verify is given the
            // unpadded URL form, so the bytes are encoded again.
            verified += cloud_.verify(event_signing_text(original), base64_encode(Base64::UrlNoPad, *raw)) ? 1 : 0;
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 234}));
    EXPECT_EQ(verified, 1234u);
    const auto first = events_of(calls[0]);
    // The three entries before this one are skipped, which makes it the first to go. Its time is
    // kNow + 1 and that of e10000 is kNow, so the batch follows the order of the log and not the
    // times.
    EXPECT_EQ(first[0].id, "refresh-failed");
    EXPECT_EQ(first[0].type, "token_refreshed");
    EXPECT_FALSE(first[0].success);
    const auto marks = sent_marks();
    EXPECT_FALSE(marks.at("signin"));
    EXPECT_FALSE(marks.at("signed-out"));
    EXPECT_FALSE(marks.at("paired"));
    // The last entry of the last batch, the one with only 234 events, so a batch that is not full
    // is marked as well.
    EXPECT_TRUE(marks.at("e11232"));
    // Marked and saved: a second report has nothing to send.
    run_void(report_activity());
    EXPECT_EQ(reports().size(), 3u);
}

// Uses the openssl program as a second judge of the signatures, independent of the fake cloud's
// own verify.
TEST_F(AccountTask, SignaturesVerifyWithOpensslAndTimesAreRfc3339) {
    put_entries({entry("a", ActivityKind::app_opened, true, true, 1'766'000'000'000),
                 entry("b", ActivityKind::unlock_failed, false, true, 1'766'000'000'120),
                 entry("c", ActivityKind::export_created, true, true, 253'402'300'800'000)});
    run_void(report_activity());
    const auto calls = reports();
    ASSERT_EQ(calls.size(), 1u);
    const auto events = events_of(calls[0]);
    ASSERT_EQ(events.size(), 3u);
    // Milliseconds appear only when they are not zero, and trailing zeros are dropped: 120 ms
    // becomes ".12".
    EXPECT_EQ(events[0].occurredAt, "2025-12-17T19:33:20Z");
    EXPECT_EQ(events[1].occurredAt, "2025-12-17T19:33:20.12Z");
    // 253,402,300,800,000 ms is the first instant of the year 10000. RFC 3339 has room for four
    // digits of year, so the time is sent as an empty string.
    EXPECT_EQ(events[2].occurredAt, "");
    // The signed text holds the raw milliseconds and not the formatted time, so "c" can still be
    // verified although its occurredAt is empty.
    EXPECT_EQ(event_signing_text(entry("b", ActivityKind::unlock_failed, false, true, 7)),
              "dovar-event\nb\n7\nunlock_failed\n0");
    // The keys in sorted order.
    EXPECT_NE(calls[0].body.find(R"({"id":"a","occurredAt":"2025-12-17T19:33:20Z","signature":")"),
              std::string::npos);

    const auto key = cloud_.public_key();
    ASSERT_TRUE(key);
    const std::filesystem::path dir = folder_.root();
    // The fixed prefix followed by the raw key bytes gives the DER form of the public key, which
    // openssl reads once it is wrapped as PEM.
    std::vector<std::uint8_t> spki = *hex_decode("302a300506032b6570032100");
    spki.insert(spki.end(), key->begin(), key->end());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // openssl opens it. The message and signature files below rely on the same.
    std::ofstream(dir / "pub.pem") << "-----BEGIN PUBLIC KEY-----\n"
                                   << base64_encode(Base64::Standard, spki) << "\n-----END PUBLIC KEY-----\n";
    const std::map<std::string, ActivityEntry> originals = {
        {"a", entry("a", ActivityKind::app_opened, true, true, 1'766'000'000'000)},
        {"b", entry("b", ActivityKind::unlock_failed, false, true, 1'766'000'000'120)},
        {"c", entry("c", ActivityKind::export_created, true, true, 253'402'300'800'000)},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.id);
        const auto raw = base64_decode(Base64::Standard, e.signature);
        ASSERT_TRUE(raw);
        std::ofstream(dir / "msg", std::ios::binary) << event_signing_text(originals.at(e.id));
        std::ofstream(dir / "sig", std::ios::binary)
            .write(reinterpret_cast<const char*>(raw->data()), static_cast<std::streamsize>(raw->size()));
        // With -rawin openssl takes the file as the message itself rather than as a digest. Its
        // output is thrown away, so the exit status alone tells whether the signature holds.
        const std::string command = std::string(DOVAR_OPENSSL) + " pkeyutl -verify -pubin -inkey '" +
                                    (dir / "pub.pem").string() + "' -rawin -in '" + (dir / "msg").string() +
                                    "' -sigfile '" + (dir / "sig").string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

// A reply with HTTP status 200 still counts as refused when it carries errors and null data. The
// report stops after that one request and leaves the marks alone, so the next run sends the same
// entries.
TEST_F(AccountTask, ARefusedReportLeavesEverythingUnsent) {
    put_entries({entry("a", ActivityKind::app_opened, true, true, kNow),
                 entry("b", ActivityKind::app_closed, true, true, kNow)});
    graphql_.answer = [](const GraphqlCall&) -> std::optional<ScriptedAnswer> {
        return json_reply(200, R"({"errors":[{"message":"later"}],"data":null})");
    };
    run_void(report_activity());
    EXPECT_EQ(reports().size(), 1u);
    for (const auto& [id, sent] : sent_marks()) EXPECT_FALSE(sent) << id;
    // Without a hook the fake answers normally again.
    graphql_.answer = nullptr;
    run_void(report_activity());
    for (const auto& [id, sent] : sent_marks()) EXPECT_TRUE(sent) << id;
}

TEST_F(AccountTask, ABurstGoesOutAsOneReportThreeSecondsAfterItsFirstEntry) {
    // Times are compared relative to this point: the first entry is recorded at start, the others
    // at 300 ms and 600 ms after it.
    const std::uint64_t start = clock_.now_ms();
    std::vector<std::uint64_t> report_times;
    graphql_.answer = [&](const GraphqlCall& call) -> std::optional<ScriptedAnswer> {
        if (call.query.find("reportEvents") != std::string::npos) report_times.push_back(clock_.now_ms());
        return std::nullopt;
    };
    AccountTaskEnvironment environment;
    environment.clock = &clock_;
    // Stands in for the idle wait: it records the first entry of the burst and hands back the wake
    // this raised. A wake left over from the setup is taken before the run, so it cannot be
    // mistaken for this one.
    environment.wait_for_wake = [this](std::chrono::milliseconds) -> asio::awaitable<bool> {
        storage::record_activity(ActivityKind::app_locked, true);
        co_return storage::activity_report_wake().take();
    };
    // Plays the rest of the burst during the collecting pause. The two steps of 300 ms are
    // subtracted at the end, so 300 + 300 + 2,400 moves the clock by exactly the 3,000 ms asked
    // for.
    environment.sleep = [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
        EXPECT_EQ(duration, 3000ms);
        clock_.advance(300ms);
        storage::record_activity(ActivityKind::app_unlocked, true);
        clock_.advance(300ms);
        storage::record_activity(ActivityKind::app_locked, true);
        clock_.advance(duration - 600ms);
        co_return;
    };
    (void)storage::activity_report_wake().take();
    run_void(run_account_task(std::move(environment), 2));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(events_of(reports()[0]).size(), 3u);
    // Entries that arrive during the pause neither restart it nor cause a report of their own. A
    // pause counted from the last entry would end at 3,600 ms.
    EXPECT_EQ(report_times, (std::vector<std::uint64_t>{start + 3000}));
}

TEST_F(AccountTask, ProfileOnceAndDevicesAtMostEveryHalfHour) {
    AccountTaskEnvironment environment;
    environment.clock = &clock_;
    // Returning false means the wait ran out without a wake. Each one moves the clock by the five
    // minutes the task asked for, so the number of rounds sets the simulated time.
    environment.wait_for_wake = [this](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
        EXPECT_EQ(limit, 300'000ms);
        clock_.advance(limit);
        co_return false;
    };
    environment.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    run_void(run_account_task(std::move(environment), 8));  // 0 s … 2,100 s
    // Eight rounds ask for the profile once, so it is not tied to the clock as the devices are.
    // Those are asked again after six waits of 300 s, and a third time would fall at 3,600 s.
    EXPECT_EQ(graphql_.count("query { me "), 1u);
    EXPECT_EQ(graphql_.count("query { devices "), 2u);  // at 0 s and 1,800 s
}

// Signing out must detach the entries of the old account; otherwise the next session would send
// them under the new one.
TEST_F(AccountTask, EntriesOfOneAccountAreNeverReportedToTheNext) {
    storage::record_activity(ActivityKind::app_locked, true);  // signed in as the first account
    ASSERT_TRUE(run_task(sign_out()));
    // Different tokens stand for the second account.
    sign_in(kNow + 3'600'000, "access-b", "refresh-b");
    storage::record_activity(ActivityKind::app_unlocked, true);
    run_void(report_activity());

    const auto calls = reports();
    ASSERT_EQ(calls.size(), 1u);
    const auto events = events_of(calls[0]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "app_unlocked");
    // The first account's entry stays in the log, only no longer for reporting.
    const auto log = activity();
    // Searches the whole log, so neither the entry's position nor other entries matter.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const ActivityEntry& e) {
        return e.kind == ActivityKind::app_locked && !e.account && !e.sent;
    }));
}

// The entry carries the account flag and would be due, so the missing session is the only thing
// that holds it back. The check covers all calls, which rules out profile and device queries too.
TEST_F(AccountTask, SignedOutItOnlyWaits) {
    ASSERT_TRUE(clear_local_session(false));
    put_entries({entry("a", ActivityKind::app_opened, true, true, kNow)});
    AccountTaskEnvironment environment;
    environment.clock = &clock_;
    environment.wait_for_wake = [](std::chrono::milliseconds) -> asio::awaitable<bool> { co_return false; };
    environment.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    run_void(run_account_task(std::move(environment), 3));
    EXPECT_TRUE(graphql_.calls().empty());
}

}  // namespace
}  // namespace dovar::account
