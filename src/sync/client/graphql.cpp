/*
 * Sends GraphQL operations to the cloud and turns what comes back into a JSON value, raw text or
 * an AppError. Both query functions share one request builder, await the response, then move it
 * into a job on the blocking pool that reads and parses the body. Error codes from GraphQL and
 * from REST answers end in the same mapping, so callers see one set of sync errors. Transfers to
 * URLs take a separate path, where the host is checked before a client is built.
 */
#include "dovar/sync/client/graphql.hpp"

#include <utility>

#include "dovar/account/cloud_base.hpp"
#include "dovar/account/cloud_request.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/net/url.hpp"

namespace dovar::sync {

namespace {

constexpr std::size_t kAnswerLimit = 64 * 1024 * 1024;

// Two exact spellings count; a mixed form such as "Quota" matches neither.
bool named(std::string_view code, std::string_view upper, std::string_view lower) {
    return code == upper || code == lower;
}

// The view points into the string held by value, so value must outlive it. A missing member and
// one that is not a string both give an empty view.
std::string_view text_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

// A body as one JSON document; of a repeated key the last counts.
std::optional<json::Value> parse_answer(net::HttpResponse& response) {
    auto text = response.read_all(kAnswerLimit);
    if (!text) return std::nullopt;
    auto value = json::parse_value(*text, json::Repeats::LastWins);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// An unresolved base, an unparsable URL or a missing host all answer false, which keeps loopback
// transfers refused when in doubt.
bool cloud_base_is_loopback() {
    auto base = account::resolve_cloud_base();
    if (!base) return false;
    const auto url = net::parse_url(base->api);
    return url && url->host && net::is_loopback_host(*url->host);
}

}  // namespace

// The four recognised codes drop the server's message. Any other code, the empty one included,
// becomes E_SYNC_08 and carries the message, cut to kServerMessageLimit.
AppError map_sync_server_error(std::string_view code, std::string_view message) {
    if (named(code, "QUOTA", "quota")) return app_error(ErrorCode::E_SYNC_05);
    if (named(code, "NO_VAULT", "no_vault")) return app_error(ErrorCode::E_SYNC_06);
    if (named(code, "STALE_EPOCH", "stale_epoch")) return app_error(ErrorCode::E_SYNC_09);
    if (named(code, "FORBIDDEN", "forbidden")) return app_error(ErrorCode::E_SYNC_10);
    return app_error_with_detail(ErrorCode::E_SYNC_08, utf8_prefix_scalars(message, kServerMessageLimit));
}

// Only the first entry decides the error. An absent, non-array or empty list means success, but a
// first entry that is not an object still fails: code and message stay empty, giving E_SYNC_08.
std::optional<AppError> first_graphql_error(const json::Value& answer) {
    const json::Value* errors = answer.find("errors");
    const json::Array* list = errors != nullptr ? errors->as_array() : nullptr;
    if (list == nullptr || list->empty()) return std::nullopt;
    const json::Value& first = list->front();
    std::string_view code;
    std::string_view message;
    if (first.is_object()) {
        if (const json::Value* extensions = first.find("extensions"); extensions != nullptr) {
            code = text_member(*extensions, "code");
        }
        message = text_member(first, "message");
    }
    return map_sync_server_error(code, message);
}

namespace {

asio::awaitable<Result<net::HttpResponse>> send_graphql(std::string query, json::Value variables) {
    json::Object envelope;
    envelope.emplace("query", json::Value(std::move(query)));
    envelope.emplace("variables", std::move(variables));
    account::CloudRequest request;
    request.method = "POST";
    request.path = "/graphql";
    request.body = json::to_json(json::Value(std::move(envelope)));
    auto sent = account::send_cloud_request(std::move(request));
    co_return co_await std::move(sent);
}

}  // namespace

// The outcome here rests on the body, not the HTTP status. Without a "data" member the result is a
// default json::Value, not an error.
asio::awaitable<Result<json::Value>> sync_graphql(std::string query, json::Value variables) {
    auto sending = send_graphql(std::move(query), std::move(variables));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // The body is read on the blocking pool: the client blocks its thread.
    auto read = run_blocking([response = std::move(*response)]() mutable -> Result<json::Value> {
        auto answer = parse_answer(response);
        if (!answer) return fail(ErrorCode::E_SYNC_01);
        // Errors are tested before data, so an answer holding both fails and its partial data is
        // dropped.
        if (auto error = first_graphql_error(*answer)) return std::unexpected(std::move(*error));
        if (json::Object* object = answer->as_object()) {
            if (auto it = object->find("data"); it != object->end()) return std::move(it->second);
        }
        return json::Value();
    });
    co_return co_await std::move(read);
}

// Makes the same checks as sync_graphql but returns the whole body as received, with "data" still
// wrapped in its envelope. The parsed value serves only to detect bad JSON and server errors.
asio::awaitable<Result<std::string>> sync_graphql_text(std::string query, json::Value variables) {
    auto sending = send_graphql(std::move(query), std::move(variables));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto read = run_blocking([response = std::move(*response)]() mutable -> Result<std::string> {
        auto text = response.read_all(kAnswerLimit);
        if (!text) return fail(ErrorCode::E_SYNC_01);
        auto answer = json::parse_value(*text, json::Repeats::LastWins);
        if (!answer) return fail(ErrorCode::E_SYNC_01);
        if (auto error = first_graphql_error(*answer)) return std::unexpected(std::move(*error));
        return std::string(std::move(*text));
    });
    co_return co_await std::move(read);
}

// The body must parse whatever the status: a 502 with an HTML page gives E_SYNC_01, not a mapped
// error. The code sits in top-level "error" here, not under "extensions". Reading blocks the
// calling thread.
Result<json::Value> read_sync_rest_answer(net::HttpResponse& response) {
    auto answer = parse_answer(response);
    if (!answer) return fail(ErrorCode::E_SYNC_01);
    const int status = response.status();
    if (status >= 200 && status <= 299) return std::move(*answer);
    return std::unexpected(map_sync_server_error(text_member(*answer, "error"), text_member(*answer, "message")));
}

Result<net::HttpClient> sync_transfer_client(std::string_view url) {
    if (auto allowed = net::check_net_allowed(url, net::NetPurpose::Cloud); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // A hostile server must not point chunk requests at services of this
    // machine: loopback is for a loopback cloud (tests) only.
    const auto parsed = net::parse_url(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return fail(ErrorCode::E_NET_02);
    if (net::is_loopback_host(*parsed->host) && !cloud_base_is_loopback()) return fail(ErrorCode::E_NET_02);
    auto client = net::build_http_client(net::NetPurpose::Cloud)
                      .total_time_limit(std::chrono::duration_cast<std::chrono::milliseconds>(kTransferLimit))
                      .build();
    if (!client) return fail(ErrorCode::E_SYNC_01);
    return std::move(*client);
}

net::HttpRequest request_for_url(const net::HttpClient& client, std::string_view method, std::string_view url) {
    // The net:: qualifier is needed: unqualified, the call could resolve to this function itself.
    return net::request_for_url(client, method, url);
}

}  // namespace dovar::sync
