/*
 * Sends signed GraphQL requests for the account and turns the answers into data or account errors.
 * A call resolves the cloud base, obtains an access token, posts the body through the blocking
 * HTTP client and judges the response. An unauthorized answer leads to one more attempt with a
 * freshly forced token, while other failures are returned at once. The device list query builds on
 * this path and converts the remote records into views sorted for display.
 */
#include <algorithm>
#include <utility>

#include "dovar/account/account_api.hpp"
#include "dovar/account/cloud_request.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"

namespace dovar::account {

namespace {

// The variables are inserted as they are, so they must already be valid JSON text; the document is
// written as an escaped string.
std::string graphql_body(std::string_view document, std::string_view variables) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("query");
    w.string(document);
    w.key("variables");
    w.raw(variables);
    w.end_object();
    return body;
}

// The answer of one attempt, judged: data, or how it failed.
CloudResult<json::Value> judge_answer(int status, json::Value answer) {
    // Decided before the body is looked at, so a 401 leads to the token retry whatever its body
    // says.
    if (status == 401) return std::unexpected(CloudCallError::unauthorized());
    const json::Object* object = answer.as_object();
    if (object == nullptr) return json::Value();
    // Errors win over data: an answer carrying both is refused. An empty errors array counts as no
    // error and falls through to the data.
    if (const json::Value* errors = answer.find("errors")) {
        const json::Array* list = errors->as_array();
        if (list != nullptr && !list->empty()) {
            const json::Value& first = list->front();
            if (const json::Value* extensions = first.find("extensions")) {
                if (const json::Value* code = extensions->find("code")) {
                    // The same meaning as a 401, delivered inside a GraphQL answer. It has to map
                    // to unauthorized as well, or the caller would not retry with a new token.
                    if (const std::string* text = code->as_string(); text && *text == "UNAUTHENTICATED") {
                        return std::unexpected(CloudCallError::unauthorized());
                    }
                }
            }
            std::string message = "GraphQL";
            if (const json::Value* m = first.find("message")) {
                if (const std::string* text = m->as_string()) message = *text;
            }
            return std::unexpected(
                CloudCallError::refused(std::string(utf8_prefix_scalars(message, kDeclinedMessageChars))));
        }
    }
    auto it = object->find("data");
    if (it == object->end()) return json::Value();
    return std::move(it->second);
}

// Blocks while it sends and reads, so it is run through run_blocking. Signing, sending and reading
// failures all come back as unreachable; a client that can't be made passes on its own error.
CloudResult<json::Value> post_now(const CloudBase& base, const SecureString& token, const std::string& body) {
    CloudRequest request{"POST", "/graphql", body, false};
    // The signature takes whole seconds: 1700000000500 ms becomes 1700000000.
    auto prepared = prepare_signed_request(base.api, token, request, account_clock().now_ms() / 1000);
    if (!prepared) return std::unexpected(CloudCallError::unreachable());
    const MonotonicTime started = account_clock().monotonic();
    auto client = account_http_client(base.api + "/graphql");
    if (!client) return std::unexpected(client.error());
    auto response = client->send(std::move(*prepared));
    if (!response) return std::unexpected(CloudCallError::unreachable());
    // Logged as soon as a status is known, so the event is there even if the body can't be read.
    log_cloud_network_event("graphql", response->status(), started);
    auto answer = read_cloud_response_text(*response);
    if (!answer) return std::unexpected(CloudCallError::unreachable());
    return judge_answer(response->status(), std::move(*answer));
}

// `data` read as the typed answer; any reading failure is a lost connection.
template <class T>
Result<T> read_answer(json::Value data) {
    auto read = json::from_value<T>(std::move(data));
    if (!read) return fail(ErrorCode::E_ACCOUNT_01);
    return std::move(*read);
}

struct DevicesAnswer {
    std::vector<RemoteDevice> devices;
};

constexpr auto json_record(std::type_identity<DevicesAnswer>) {
    using namespace json;
    // The key must match the field name in the device query, or the answer can't be read.
    return record("Answer", field("devices", &DevicesAnswer::devices));
}

}  // namespace

// Returns 0 for text that can't be parsed and for times at or before the epoch, so callers can
// treat 0 as unknown. Such a device sorts last by last-seen time.
std::uint64_t rfc3339_to_epoch_ms(std::string_view text) noexcept {
    const auto ms = parse_rfc3339_ms(text);
    return ms && *ms > 0 ? static_cast<std::uint64_t>(*ms) : 0;
}

DeviceView device_view_from_remote(const RemoteDevice& d) {
    DeviceView v;
    v.id = d.id;
    v.kind = d.kind;
    v.name = d.name;
    v.platform = d.platform;
    v.appVersion = d.appVersion;
    v.model = d.model;
    v.osVersion = d.osVersion;
    v.fingerprint = d.fingerprint;
    v.createdMs = rfc3339_to_epoch_ms(d.createdAt);
    v.lastSeenMs = rfc3339_to_epoch_ms(d.lastSeenAt);
    v.lastLocation = d.lastLocation;
    v.blocked = d.blocked;
    v.blockedReason = d.blockedReason;
    // The view keeps just whether a wipe was requested, not when.
    v.wipeRequested = d.wipeRequestedAt.has_value();
    v.current = d.current;
    return v;
}

// This device first, then the most recently seen. Last-seen values 5 (current), 9, 0, 9 become 5,
// 9, 9, 0, and the two 9s keep the order in which they came.
void sort_devices_for_display(std::vector<DeviceView>& devices) {
    std::stable_sort(devices.begin(), devices.end(), [](const DeviceView& a, const DeviceView& b) {
        if (a.current != b.current) return a.current;
        return a.lastSeenMs > b.lastSeenMs;
    });
}

// Makes a single attempt and doesn't retry. Parameters are taken by value and moved into the work,
// so nothing there refers to the caller's data.
asio::awaitable<CloudResult<json::Value>> post_account_graphql(CloudBase base, SecureString token,
                                                               std::string document, std::string variables) {
    auto work = run_blocking([base = std::move(base), token = std::move(token),
                              body = graphql_body(document, variables)] { return post_now(base, token, body); });
    co_return co_await std::move(work);
}

asio::awaitable<Result<json::Value>> account_graphql(std::string document, std::string variables) {
    auto base = resolve_cloud_base();
    if (!base) co_return std::unexpected(std::move(base.error()));
    auto first_token = obtain_access_token(*base, false);
    auto token = co_await std::move(first_token);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Document and variables are copied here because the second attempt may need them; that one
    // moves them.
    auto first_attempt = post_account_graphql(*base, std::move(*token), document, variables);
    auto first = co_await std::move(first_attempt);
    if (first) co_return std::move(*first);
    // Just a rejected token is worth a second try. A refusal or a lost connection returns here, so
    // the request isn't posted again.
    if (first.error().kind != CloudCallError::Kind::Unauthorized) {
        co_return std::unexpected(map_account_error(first.error()));
    }
    // The true argument asks for a new token in place of the one just rejected.
    auto forced_token = obtain_access_token(*base, true);
    auto fresh = co_await std::move(forced_token);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto second_attempt = post_account_graphql(*base, std::move(*fresh), std::move(document), std::move(variables));
    auto second = co_await std::move(second_attempt);
    if (second) co_return std::move(*second);
    // A second unauthorized answer ends here as an error, so there is no endless loop of token
    // requests.
    co_return std::unexpected(map_account_error(second.error()));
}

asio::awaitable<Result<std::vector<DeviceView>>> fetch_device_list() {
    auto query = account_graphql(std::string(kDevicesQuery));
    auto data = co_await std::move(query);
    if (!data) co_return std::unexpected(std::move(data.error()));
    auto answer = read_answer<DevicesAnswer>(std::move(*data));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<DeviceView> devices;
    devices.reserve(answer->devices.size());
    for (const RemoteDevice& d : answer->devices) devices.push_back(device_view_from_remote(d));
    sort_devices_for_display(devices);
    co_return devices;
}

}  // namespace dovar::account
