#pragma once
// The signed cloud calls of sync and pairing: a bearer token, the time of
// sending and an Ed25519 signature over the request signing text, with one
// forced token refresh after a 401.

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "dovar/account/tokens.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/net/http_client.hpp"

namespace dovar::account {

inline constexpr std::chrono::seconds kSignedRequestLimit{120};

struct CloudRequest {
    std::string method;  // "GET" (any case) or anything else for POST
    // Starts with "/", printable ASCII without "#", already percent-encoded;
    // sent exactly as signed.
    std::string path;
    std::string body;            // the JSON text; empty for GET
    bool no_time_limit = false;  // the event stream only
};

// E-ACCOUNT-01 for a path that cannot go out as it is signed.
Status check_cloud_path(std::string_view path);

// The request as it goes out: method, content type and body for a POST, then
// Authorization, x-dovar-timestamp and x-dovar-signature. The key's error,
// or E-ACCOUNT-01 when the URL parser would change the path.
Result<net::HttpRequest> prepare_signed_request(std::string_view api, const SecureString& token,
                                               const CloudRequest& request, std::uint64_t timestamp);

// One signed request with the given token; 401 is `Unauthorized`, every
// other status a response with its body unread.
asio::awaitable<CloudResult<net::HttpResponse>> send_signed_request(std::string api, SecureString token,
                                                                    CloudRequest request);

// The whole call: cloud base, token, signed request, one forced refresh on a
// 401. Every status but 401 is returned for the caller to judge.
asio::awaitable<Result<net::HttpResponse>> send_cloud_request(CloudRequest request);

// The whole body as one JSON value with only white space after it;
// E-ACCOUNT-01 when it cannot be read or is no JSON.
Result<json::Value> read_cloud_response_text(net::HttpResponse& response);

}  // namespace dovar::account
