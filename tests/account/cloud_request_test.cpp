/*
 * Sends signed requests end to end against a fake cloud and checks both what the caller gets back
 * and what arrived on the wire. A test scripts answers by method and path, runs the request
 * coroutine to its end through send, and then reads the fake's log, the stored session and the
 * diagnostics events. Token refreshes reach the same fake under /oauth/, so api_requests leaves
 * them out and they are counted separately. Several failure tests also check that the stored
 * session survives, since a refused or failed request must not sign the user out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cloud_fixture.h"
#include "dovar/account/cloud_request.hpp"
#include "dovar/account/signing.hpp"

namespace dovar::account {
namespace {

using testing::CloudTest;
using testing::kNow;
using testing::run_task;
using test_support::FakeCloud;
using test_support::LoggedRequest;
using test_support::ScriptedAnswer;

ScriptedAnswer answer(int status, std::string body = "{}") {
    ScriptedAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    return a;
}

class CloudRequests : public CloudTest {
protected:
    // The session ends one hour after the fake clock's present, so requests start with a token
    // that needs no refresh. sign_in returns void, which is why its fatal assertions can be
    // reached from a constructor.
    CloudRequests() { sign_in(kNow + 3'600'000); }

    Result<net::HttpResponse> send(CloudRequest request) { return run_task(send_cloud_request(std::move(request))); }
    static CloudRequest get(std::string path) { return {"GET", std::move(path), {}, false}; }

    // The requests other than the token endpoint's.
    std::vector<LoggedRequest> api_requests() const {
        std::vector<LoggedRequest> out;
        for (auto& r : cloud_.requests()) {
            if (!r.target.starts_with("/oauth/")) out.push_back(r);
        }
        return out;
    }
};

TEST_F(CloudRequests, AGetCarriesTheSignedHeadersInOrderOverTheRawTarget) {
    // The %2F has to stay encoded: the signature covers the target as written, so decoding it on
    // the way would make the sent and the signed text differ. The fake's route is given without
    // the query.
    const std::string path = "/sync/pull?cursor=a%2Fb&limit=500";
    cloud_.server().on("GET", "/sync/pull", answer(200, R"({"changes":[]} )"));
    auto response = send(get(path));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    // The scripted body ends in a space, which the reader accepts after the JSON value.
    auto value = read_cloud_response_text(*response);
    ASSERT_TRUE(value);
    EXPECT_NE(value->find("changes"), nullptr);

    const auto requests = api_requests();
    ASSERT_EQ(requests.size(), 1u);
    const LoggedRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, path);
    // The names are gathered in order of arrival, and headers the HTTP layer adds are skipped. The
    // lookup list includes content-type so that one sent with this bodiless GET would show up and
    // fail the comparison.
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) {
        for (const char* ours : {"Accept", "User-Agent", "content-type", "Authorization", "x-dovar-timestamp",
                                 "x-dovar-signature"}) {
            if (name == ours) names.push_back(name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "User-Agent", "Authorization", "x-dovar-timestamp",
                                               "x-dovar-signature"}));
    EXPECT_EQ(r.header("Authorization"), "Bearer access-0");
    EXPECT_EQ(r.header("x-dovar-timestamp"), std::to_string(kNow / 1000));
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(cloud_.verify_request(r));
    // The timestamp is line 2 of what was signed.
    const std::string text = build_request_signing_text(kNow / 1000, "GET", path, {});
    // The text is built from the test's own clock and path, so a signature over another time or
    // target fails here.
    EXPECT_TRUE(cloud_.verify(text, *r.header("x-dovar-signature")));
    EXPECT_EQ(cloud_.count("/oauth/token"), 0u);
}

TEST_F(CloudRequests, APostGoesOutAsPostWithItsContentType) {
    cloud_.server().on("POST", "/graphql", answer(200));
    // The method is given in lower case and must arrive as POST, with a signature that still
    // verifies.
    CloudRequest request{"post", "/graphql", R"({"query":"{ me { id } }"})", false};
    ASSERT_TRUE(send(request));
    const auto requests = api_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, request.body);
    EXPECT_TRUE(cloud_.verify_request(requests[0]));
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) {
        if (name == "content-type" || name == "Authorization" || name.starts_with("x-dovar-")) names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "Authorization", "x-dovar-timestamp",
                                               "x-dovar-signature"}));
}

TEST_F(CloudRequests, A401RefreshesOnceAndRetries) {
    struct Case {
        std::vector<ScriptedAnswer> answers;
        std::string outcome;  // status or error code
        std::size_t calls;
        std::size_t refreshes;
    };
    // In the first row the 401 leads to one refresh and a second call that gets 200. In the second
    // row the retry gets 401 as well, which ends in E-ACCOUNT-04 without another refresh. A 500 is
    // handed back as it is, with neither refresh nor retry.
    const std::vector<Case> cases = {
        {{answer(401), answer(200)}, "200", 2, 1},
        {{answer(401), answer(401)}, "E-ACCOUNT-04", 2, 1},
        {{answer(500)}, "500", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        // Log, cached session and stored session are renewed for each row. Otherwise the request
        // counts would add up, and a token refreshed in the row before could still be served from
        // the cache.
        cloud_.server().clear_log();
        drop_session_cache();
        sign_in(kNow + 3'600'000);
        cloud_.server().on("GET", "/sync/state", c.answers);
        auto response = send(get("/sync/state"));
        // A 500 is still a response to the caller, so that row compares a status, while the double
        // 401 is an error and compares a code.
        EXPECT_EQ(response ? std::to_string(response->status()) : std::string(response.error().code), c.outcome);
        const auto requests = api_requests();
        EXPECT_EQ(requests.size(), c.calls);
        EXPECT_EQ(cloud_.count("/oauth/token"), c.refreshes);
        // The retry carries the refreshed token under a new signature.
        if (requests.size() == 2) {
            EXPECT_NE(requests[0].header("Authorization"), requests[1].header("Authorization"));
            EXPECT_TRUE(cloud_.verify_request(requests[1]));
        }
        // The session is kept, even after two 401s.
        EXPECT_TRUE(stored_session());
        EXPECT_TRUE(load_account_state().deviceId);
    }
    // One "sync" event per response, one "oauth.token" per refresh.
    std::size_t sync = 0;
    std::size_t token = 0;
    // The diagnostics are not cleared between rows, so the totals span the whole table: 2 + 2 + 1
    // responses and 1 + 1 + 0 refreshes.
    for (const auto& e : network_events()) {
        EXPECT_EQ(test_support::event_text(e, "op"), "account");
        sync += test_support::event_text(e, "route") == "sync";
        token += test_support::event_text(e, "route") == "oauth.token";
    }
    EXPECT_EQ(sync, 5u);
    EXPECT_EQ(token, 2u);
}

TEST_F(CloudRequests, RefusedBeforeAnythingIsSent) {
    // In turn: no leading slash, a fragment, a line break, a space, non-ASCII bytes and no text at
    // all. A line break would also add a line to the text that is signed.
    for (const char* path : {"x", "/a#b", "/a\nb", "/a b", "/caf\xC3\xA9", ""}) {
        SCOPED_TRACE(path);
        auto response = send(get(path));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code, "E-ACCOUNT-01");
    }
    // A path the URL parser would change cannot go out as it was signed.
    auto dotted = send(get("/a/../b"));
    // A URL parser resolves /a/../b to /b, so a signature over the original target would not match
    // the request line.
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().code, "E-ACCOUNT-01");
    // Tokens go only to the cloud they came from.
    ASSERT_TRUE(modify_account_state([](AccountState& s) { s.cloudApp = "https://app.other.example"; }));
    auto other = send(get("/sync/state"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "E-ACCOUNT-04");
    // This counts token requests as well, so no refresh was tried either.
    EXPECT_EQ(cloud_.requests().size(), 0u);
    EXPECT_TRUE(stored_session());
}

TEST_F(CloudRequests, StrictOfflineSendsNothing) {
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.strictOffline = true; }));
    // Loopback stays reachable under strict offline, so the cloud here is a
    // remote one; nothing may reach either.
    ::setenv("DOVAR_CLOUD_BASE", "https://cloud.example", 1);
    // The state has to name the same cloud as the variable, or the request could be refused with
    // E-ACCOUNT-04 for the mismatch and would show nothing about strict offline.
    ASSERT_TRUE(modify_account_state([](AccountState& s) { s.cloudApp = "https://cloud.example"; }));
    auto response = send(get("/sync/state"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, "E-NET-01");
    drop_session_cache();
    sign_in(kNow);  // expired: the refresh is stopped too
    // sign_in has just set the address back to the fake's, so it has to be changed again.
    ASSERT_TRUE(modify_account_state([](AccountState& s) { s.cloudApp = "https://cloud.example"; }));
    auto refresh = send(get("/sync/state"));
    ASSERT_FALSE(refresh);
    EXPECT_EQ(refresh.error().code, "E-NET-01");
    EXPECT_EQ(cloud_.requests().size(), 0u);
    EXPECT_TRUE(stored_session());
}

TEST_F(CloudRequests, TheEventStreamArrivesBeforeItsSecondChunk) {
    std::mutex mutex;
    std::condition_variable cv;
    bool response_seen = false;
    bool second_after_response = false;
    // Each event is 12 bytes long, so a chunk size of 12 splits the 24-byte body into one event
    // per chunk, at offsets 0 and 12.
    ScriptedAnswer stream = answer(200, "event: one\n\nevent: two\n\n");
    stream.chunked = true;
    stream.chunk_size = 12;
    // The first chunk goes out at once; before the second, the server waits for response_seen. If
    // send gathered the whole body before returning, the wait would run out and store false, and
    // the last check of the test would fail.
    stream.before_chunk = [&](std::size_t offset) {
        if (offset == 0) return;
        std::unique_lock lock(mutex);
        // Held back until the caller has its response (or 5 s passed).
        second_after_response = cv.wait_for(lock, std::chrono::seconds(5), [&] { return response_seen; });
    };
    cloud_.server().on("GET", "/sync/events", stream);
    CloudRequest request = get("/sync/events");
    // A stream of events stays open for as long as the server likes, so the request is sent
    // without a time limit.
    request.no_time_limit = true;
    auto response = send(request);
    ASSERT_TRUE(response) << response.error().message;
    {
        // Set under the mutex that the waiting predicate uses, so the change cannot slip in
        // between its check and its sleep and be missed.
        const std::lock_guard lock(mutex);
        response_seen = true;
    }
    cv.notify_all();
    std::vector<std::string> chunks;
    // An empty optional marks the end of the stream, while a read error stops the test at the
    // assertion.
    for (;;) {
        auto chunk = response->next_chunk();
        ASSERT_TRUE(chunk);
        if (!*chunk) break;
        chunks.emplace_back(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
    std::string body;
    for (const auto& c : chunks) body += c;
    // Pieces that arrive together may come as one; their order holds.
    EXPECT_EQ(body, "event: one\n\nevent: two\n\n");
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].starts_with("event: one"));
    // The server's callback writes the flag while holding this mutex, so it is read under the
    // mutex too.
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(second_after_response);
}

TEST_F(CloudRequests, RedirectsToAnotherOriginKeepSecrets) {
    FakeCloud other(false);
    other.server().on("GET", "/landing", answer(200));
    // A POST is not followed to another origin: the caller gets the 307 itself, and the body never
    // reaches the other server.
    cloud_.server().on("POST", "/graphql", ScriptedAnswer::redirect(307, other.base_url() + "/graphql"));
    auto post = send({"POST", "/graphql", "{}", false});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status(), 307);
    EXPECT_EQ(other.requests().size(), 0u);

    // A GET is followed, but the bearer token, the timestamp and the signature are dropped once
    // the origin changes.
    cloud_.server().on("GET", "/sync/state", ScriptedAnswer::redirect(307, other.base_url() + "/landing"));
    auto moved = send(get("/sync/state"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status(), 200);
    const auto arrived = other.requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_FALSE(arrived[0].header("Authorization"));
    EXPECT_FALSE(arrived[0].header("x-dovar-timestamp"));
    EXPECT_FALSE(arrived[0].header("x-dovar-signature"));
    EXPECT_TRUE(stored_session());
}

TEST_F(CloudRequests, ResponseTextMustBeOneJsonValue) {
    // Each body comes with status 200, so send succeeds in every row and the failure belongs to
    // the reading step. White space around the value is allowed; further text after it, an empty
    // body and HTML are not.
    const std::pair<std::string, bool> cases[] = {
        {R"({"a":1})", true}, {" [1,2] \n", true}, {R"({"a":1} x)", false}, {"", false}, {"<html>", false},
    };
    for (const auto& [body, ok] : cases) {
        SCOPED_TRACE(body);
        cloud_.server().on("GET", "/graphql", answer(200, body));
        auto response = send(get("/graphql"));
        ASSERT_TRUE(response);
        auto value = read_cloud_response_text(*response);
        EXPECT_EQ(value.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(value.error().code, "E-ACCOUNT-01");
        }
    }
}

TEST_F(CloudRequests, NoTokenReachesTheLogs) {
    // A refresh, a signed call and a sign-out write activity and events.
    drop_session_cache();
    // A session that expires at the clock's present makes the next request refresh first, so the
    // logs get a token exchange as well as a signed call.
    sign_in(kNow);
    cloud_.server().on("GET", "/sync/state", answer(200));
    ASSERT_TRUE(send(get("/sync/state")));
    // From here the token endpoint refuses. The call below is expected to fail, so with true it
    // must not fall back on the token just obtained.
    cloud_.server().on("POST", "/oauth/token", answer(400, R"({"error":"invalid_grant"})"));
    auto base = resolve_cloud_base();
    ASSERT_TRUE(base);
    EXPECT_FALSE(run_task(obtain_access_token(*base, true)));
    std::string logged;
    for (const auto& e : test_support::diagnostics_events(folder_.data() / "diagnose")) logged += json::to_json(e);
    for (const auto& e : activity()) logged += storage::write_activity_log_json(std::span(&e, 1));
    // Guards against a hollow pass: with no log text at all, none of the secrets below could be
    // found.
    EXPECT_FALSE(logged.empty());
    for (const char* secret : {"access-0", "refresh-0", "access-1", "refresh-1"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace dovar::account
