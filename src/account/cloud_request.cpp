/*
 * Signs requests to the cloud, sends them and reads their JSON answers. send_cloud_request finds
 * the base, gets a token and sends; an Unauthorized answer, and no other failure, leads to one
 * forced token and one more send. Each send passes through send_signed_request, which hands the
 * blocking work to run_blocking. Failures travel as CloudCallError up to send_cloud_request, where
 * map_account_error converts them.
 */
#include "dovar/account/cloud_request.hpp"

#include <memory>
#include <utility>

#include "dovar/account/signing.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/net/url.hpp"

namespace dovar::account {

namespace {

constexpr std::size_t kCloudTextLimit = 64 * 1024 * 1024;

// Ignores case, so "get" and "GET" are the same; any other method goes out as POST.
bool is_get(std::string_view method) { return ascii_lowercase(method) == "get"; }

CloudResult<net::HttpResponse> send_signed_now(const std::string& api, const SecureString& token,
                                               const CloudRequest& request) {
    // Signed anew on each attempt, so a retry carries its own timestamp. The clock's milliseconds
    // are cut to whole seconds: 1700000000999 becomes 1700000000.
    auto prepared = prepare_signed_request(api, token, request, account_clock().now_ms() / 1000);
    if (!prepared) return std::unexpected(CloudCallError::unreachable());
    const MonotonicTime started = account_clock().monotonic();
    const std::string url = api + request.path;
    // Asked before a client is built. Only E_NET_01 keeps its meaning as strict offline; other
    // denials are reported as unreachable.
    if (auto allowed = net::check_net_allowed(url, net::NetPurpose::Cloud); !allowed) {
        if (allowed.error().code == error_code_text(ErrorCode::E_NET_01)) {
            return std::unexpected(CloudCallError::strict_offline());
        }
        return std::unexpected(CloudCallError::unreachable());
    }
    auto config = net::build_http_client(net::NetPurpose::Cloud);
    if (!request.no_time_limit) {
        config.total_time_limit(std::chrono::duration_cast<std::chrono::milliseconds>(kSignedRequestLimit));
    }
    auto client = config.build();
    if (!client) return std::unexpected(CloudCallError::unreachable());
    auto response = client->send(std::move(*prepared));
    if (!response) return std::unexpected(CloudCallError::unreachable());
    log_cloud_network_event("sync", response->status(), started);
    // 401 alone becomes an error, because the token retry depends on it. Other statuses, 500
    // included, come back as ordinary responses, so callers must check the status themselves.
    if (response->status() == 401) return std::unexpected(CloudCallError::unauthorized());
    return std::move(*response);
}

}  // namespace

Result<net::HttpRequest> prepare_signed_request(std::string_view api, const SecureString& token,
                                               const CloudRequest& request, std::uint64_t timestamp) {
    // The timestamp signed here must be the very one sent in x-dovar-timestamp below.
    const std::string text = build_request_signing_text(timestamp, request.method, request.path, as_bytes(request.body));
    auto signature = sign_with_installation_key(text);
    if (!signature) return std::unexpected(std::move(signature.error()));
    std::string url(api);
    url += request.path;
    // The target must reach the wire byte for byte as it was signed.
    const auto parsed = net::parse_url(url);
    if (!parsed || parsed->path_and_query() != request.path) return fail(ErrorCode::E_ACCOUNT_01);

    const bool get = is_get(request.method);
    net::HttpRequest http(get ? "GET" : "POST", url);
    if (!get) {
        http.header("content-type", "application/json");
        http.body(request.body);
        http.keep_body_at_origin();
    }
    std::string bearer = "Bearer ";
    bearer += token.view();
    http.header("Authorization", std::move(bearer));
    http.header("x-dovar-timestamp", std::to_string(timestamp));
    http.header("x-dovar-signature", std::move(*signature));
    return http;
}

Status check_cloud_path(std::string_view path) {
    if (!path.starts_with('/')) return fail(ErrorCode::E_ACCOUNT_01);
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        // Refuses control characters, spaces, DEL and non-ASCII bytes, which must arrive
        // percent-encoded. A '#' would start a fragment, which is not sent to the server.
        if (u <= 0x20 || u >= 0x7F || c == '#') return fail(ErrorCode::E_ACCOUNT_01);
    }
    return {};
}

asio::awaitable<CloudResult<net::HttpResponse>> send_signed_request(std::string api, SecureString token,
                                                                    CloudRequest request) {
    // Checked here too, as this function can be called without send_cloud_request; a bad path ends
    // as unreachable before any work is queued.
    if (!check_cloud_path(request.path)) co_return std::unexpected(CloudCallError::unreachable());
    // The closure owns the base, token and request, so the work does not depend on the coroutine's
    // parameters.
    auto work = run_blocking([api = std::move(api), token = std::move(token), request = std::move(request)] {
        return send_signed_now(api, token, request);
    });
    co_return co_await std::move(work);
}

asio::awaitable<Result<net::HttpResponse>> send_cloud_request(CloudRequest request) {
    // Comes first, so a bad path fails before a token is requested.
    if (auto checked = check_cloud_path(request.path); !checked) co_return std::unexpected(std::move(checked.error()));
    auto base = resolve_cloud_base();
    if (!base) co_return std::unexpected(std::move(base.error()));

    auto first_token = obtain_access_token(*base, false);
    auto token = co_await std::move(first_token);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The request is copied here because a retry may need it again; the second send can move it.
    auto first_send = send_signed_request(base->api, std::move(*token), request);
    auto first = co_await std::move(first_send);
    if (first) co_return std::move(*first);
    if (first.error().kind != CloudCallError::Kind::Unauthorized) co_return std::unexpected(map_account_error(first.error()));

    auto forced_token = obtain_access_token(*base, true);
    auto fresh = co_await std::move(forced_token);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto second_send = send_signed_request(base->api, std::move(*fresh), std::move(request));
    auto second = co_await std::move(second_send);
    if (second) co_return std::move(*second);
    // A second Unauthorized is final and reaches the caller as E_ACCOUNT_04.
    co_return std::unexpected(map_account_error(second.error()));
}

// Consumes the body without looking at the status. A failed read and invalid JSON give the same
// error.
Result<json::Value> read_cloud_response_text(net::HttpResponse& response) {
    auto text = response.read_all(kCloudTextLimit);
    if (!text) return fail(ErrorCode::E_ACCOUNT_01);
    auto value = json::from_text<json::Value>(*text);
    if (!value) return fail(ErrorCode::E_ACCOUNT_01);
    return std::move(*value);
}

}  // namespace dovar::account
