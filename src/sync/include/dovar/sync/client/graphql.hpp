#pragma once
// The sync engine's exchanges with the cloud sync service: one signed
// GraphQL envelope whose first error becomes an E-SYNC code, the reader of
// the REST answers (pull, push, chunk uploads) and the client for the
// addresses the server hands out.

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/net/http_client.hpp"

namespace dovar::sync {

// The detail of E-SYNC-08 holds at most this many code points of the
// server's message.
inline constexpr std::size_t kServerMessageLimit = 200;

// QUOTA, NO_VAULT, STALE_EPOCH and FORBIDDEN (upper or all lower case) to
// E-SYNC-05, -06, -09 and -10 without detail; anything else E-SYNC-08 with
// the start of the message.
AppError map_sync_server_error(std::string_view code, std::string_view message);

// The error of an answer's first GraphQL error, if it has one.
std::optional<AppError> first_graphql_error(const json::Value& answer);

// POST "/graphql" {"query","variables"} through the signed cloud request;
// the body decides, not the status. `data`, or null when it is missing.
asio::awaitable<Result<json::Value>> sync_graphql(std::string query, json::Value variables);
// The same exchange and error mapping, answering the reply's whole text, for
// readers that must see a repeated key.
asio::awaitable<Result<std::string>> sync_graphql_text(std::string query, json::Value variables);

// A REST answer's body as JSON (E-SYNC-01 when it is not); outside 2xx the
// mapped error of its "error" and "message".
Result<json::Value> read_sync_rest_answer(net::HttpResponse& response);

// A client for a server-given address: the guard's cloud rules, and a
// loopback address only while the cloud base itself is loopback. 300 s.
Result<net::HttpClient> sync_transfer_client(std::string_view url);
inline constexpr std::chrono::seconds kTransferLimit{300};

// A request with no credentials; an unparsable URL fails when sent.
net::HttpRequest request_for_url(const net::HttpClient& client, std::string_view method, std::string_view url);

}  // namespace dovar::sync
