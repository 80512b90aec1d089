// The GraphQL envelope against the test sync server: how replies and their
// errors become results, and what goes on the wire.

#include <gtest/gtest.h>

#include <string>

#include "dovar/common/json_writer.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "sync_server_fixture.h"

namespace dovar::sync_test {
namespace {

using test_support::ScriptedAnswer;

// A literal that does not parse fails the test through EXPECT, yet the helper carries on with a
// default Value, so the empty optional is not dereferenced and the caller still reaches its own
// checks.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

ScriptedAnswer reply(int status, std::string body, std::string type = "application/json") {
    ScriptedAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", std::move(type)}};
    a.body = std::move(body);
    return a;
}

using graphql = SyncServerTest;

// Each row feeds one raw reply through sync_graphql and pins which of three rules applies: a body
// that is not one whole JSON document gives E_SYNC_01, a non-empty errors array gives an error
// chosen from its first element, and everything else returns data, or null where data is missing.
TEST_F(graphql, RepliesTable) {
    std::string long_message;
    // Characters alternate between three bytes (even i) and two bytes (odd i) in UTF-8, so 300 of
    // them take 750 bytes and the expected 200 take 500. A limit counted in bytes would stop after
    // 80 characters and fail the row.
    for (int i = 0; i < 300; ++i) long_message += i % 2 ? "ä" : "€";
    std::string first_200;
    for (int i = 0; i < 200; ++i) first_200 += i % 2 ? "ä" : "€";

    // Exactly one of data and error is set in a row; the loop reads data only when error is empty.
    const struct {
        std::string name;
        ScriptedAnswer answer;
        std::optional<std::string> data;  // the value returned, as compact JSON
        std::optional<AppError> error;
    } cases[] = {
        {"quota whatever data holds",
         reply(200, R"({"data":{"x":1},"errors":[{"message":"full","extensions":{"code":"QUOTA"}}]})"), {},
         app_error(ErrorCode::E_SYNC_05)},
        {"lower-case spelling", reply(200, R"({"errors":[{"extensions":{"code":"stale_epoch"}}]})"), {},
         app_error(ErrorCode::E_SYNC_09)},
        {"no vault", reply(200, R"({"errors":[{"extensions":{"code":"NO_VAULT"}}]})"), {},
         app_error(ErrorCode::E_SYNC_06)},
        {"forbidden", reply(200, R"({"errors":[{"extensions":{"code":"FORBIDDEN"},"message":"gone"}]})"), {},
         app_error(ErrorCode::E_SYNC_10)},
        {"mixed case is no code", reply(200, R"({"errors":[{"message":"too big","extensions":{"code":"Quota"}}]})"),
         {}, app_error_with_detail(ErrorCode::E_SYNC_08, "too big")},
        {"only the first error counts",
         reply(200, R"({"errors":[{"message":"one"},{"message":"two","extensions":{"code":"QUOTA"}}]})"), {},
         app_error_with_detail(ErrorCode::E_SYNC_08, "one")},
        {"long message cut at code points",
         reply(200, R"({"errors":[{"message":")" + long_message + R"(","extensions":{"code":"X"}}]})"), {},
         app_error_with_detail(ErrorCode::E_SYNC_08, first_200)},
        {"first error no object", reply(200, R"({"errors":[5,{"message":"later"}],"data":1})"), {},
         app_error_with_detail(ErrorCode::E_SYNC_08, "")},
        {"code a number", reply(200, R"({"errors":[{"message":"m","extensions":{"code":7}}]})"), {},
         app_error_with_detail(ErrorCode::E_SYNC_08, "m")},
        {"empty errors returns data", reply(200, R"({"errors":[],"data":{"a":[1]}})"), R"({"a":[1]})", {}},
        {"errors no array", reply(200, R"({"errors":"bad","data":{"a":2}})"), R"({"a":2})", {}},
        {"neither member", reply(200, "{}"), "null", {}},
        {"reply no object", reply(200, "[1,2]"), "null", {}},
        {"status is not examined", reply(500, R"({"data":{"ok":true}})"), R"({"ok":true})", {}},
        {"last repeat counts", reply(200, R"({"data":1,"data":2})"), "2", {}},
        {"html error page", reply(502, "<html><body>Bad Gateway</body></html>", "text/html"), {},
         app_error(ErrorCode::E_SYNC_01)},
        {"text after the document", reply(200, R"({"data":1} x)"), {}, app_error(ErrorCode::E_SYNC_01)},
        {"empty body", reply(200, ""), {}, app_error(ErrorCode::E_SYNC_01)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.script("POST /graphql", c.answer);
        auto result = run_task(sync::sync_graphql("query { x }", json::Value(json::Object{})));
        if (c.error) {
            // The streamed message is evaluated only when the assertion fails, that is when a
            // value is present, so dereferencing result here is valid.
            ASSERT_FALSE(result.has_value()) << json::to_json(*result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << debug_string(result.error());
            EXPECT_EQ(json::to_json(*result), *c.data);
        }
    }
}

// Passes variables with their keys out of order at both levels and checks them twice: as the
// handler saw them after parsing, and as the bytes in the recorded request.
TEST_F(graphql, SendsTheCompactSortedEnvelopeSigned) {
    server_.on_operation("query { probe }", [](test_support::SyncServer&, const test_support::SyncCaller& caller,
                                               const json::Value& variables) {
        json::Object data;
        data.emplace("account", json::Value(caller.account));
        data.emplace("echo", variables);
        return test_support::GraphqlAnswer::ok(json::Value(std::move(data)));
    });
    // In the raw literal \n is two characters, a JSON escape; parsing makes it a real newline and
    // writing turns it back into the escape, while é travels unescaped.
    auto result = run_task(sync::sync_graphql("query { probe }", parse(R"({"b":1,"a":{"d":"é\n","c":[null]}})")));
    ASSERT_TRUE(result.has_value()) << debug_string(result.error());
    EXPECT_EQ(json::to_json(*result), R"({"account":"account-1","echo":{"a":{"c":[null],"d":"é\n"},"b":1}})");

    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/graphql");
    EXPECT_EQ(sent.body, R"({"query":"query { probe }","variables":{"a":{"c":[null],"d":"é\n"},"b":1}})");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer access-0");
    EXPECT_TRUE(server_.cloud().verify_request(sent));
}

// The server's message comes back as the detail of E_SYNC_08, the result for errors without one of
// the four known codes.
TEST_F(graphql, UnknownOperationTextIsRefusedByTheServer) {
    auto result = run_task(sync::sync_graphql("query { syncKeyz }", json::Value(json::Object{})));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), app_error_with_detail(ErrorCode::E_SYNC_08, "unknown operation"));
}

// Calls the mapping directly, without a server in between.
TEST_F(graphql, ServerErrorMapping) {
    const struct {
        std::string_view code;
        ErrorCode want;
    } named[] = {{"QUOTA", ErrorCode::E_SYNC_05},       {"quota", ErrorCode::E_SYNC_05},
                 {"NO_VAULT", ErrorCode::E_SYNC_06},    {"no_vault", ErrorCode::E_SYNC_06},
                 {"STALE_EPOCH", ErrorCode::E_SYNC_09}, {"stale_epoch", ErrorCode::E_SYNC_09},
                 {"FORBIDDEN", ErrorCode::E_SYNC_10},   {"forbidden", ErrorCode::E_SYNC_10}};
    // A known code drops the message: the expected error has no detail, so "ignored" must not show
    // up in the result.
    for (const auto& n : named) EXPECT_EQ(sync::map_sync_server_error(n.code, "ignored"), app_error(n.want)) << n.code;
    // Only the all-upper and all-lower spellings count. Mixed case, a hyphen for the underscore or
    // a leading space falls through to E_SYNC_08 and keeps the message.
    for (const std::string_view other : {"", "Forbidden", "NO-VAULT", " QUOTA"}) {
        EXPECT_EQ(sync::map_sync_server_error(other, "why"), app_error_with_detail(ErrorCode::E_SYNC_08, "why"))
            << other;
    }
}

}  // namespace
}  // namespace dovar::sync_test
