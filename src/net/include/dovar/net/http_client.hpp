#pragma once
// The one HTTP client of the program, on libcurl. Every operation builds its
// own client for a purpose and drops it when done; nothing is pooled between
// operations. Requests block the calling thread (async callers run them on
// the blocking pool). Redirects are followed here, not by libcurl: each
// target is parsed by our URL parser and judged by the network guard, and
// names are resolved here, so strict offline also stops clients built
// before it was switched on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/net/url.hpp"

namespace dovar::net {

inline constexpr std::string_view kOfflineBlockedText = "blocked by strict offline mode";
inline constexpr std::string_view kTooManyRedirectsText = "too many redirects";
// A redirect chain fails once this many URLs (the first one included) were visited.
inline constexpr std::size_t kMaxVisitedUrls = 10;

// "RozadEzovu/<version> (<os>)".
std::string http_user_agent();

struct HttpHeader {
    std::string name;
    std::string value;

    bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header of that name (ASCII case ignored).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

enum class HttpErrorKind : std::uint8_t {
    OfflineBlocked,    // a redirect or name lookup refused by the offline rule or the guard
    TooManyRedirects,  // kMaxVisitedUrls reached
    TimedOut,          // the client's total time limit passed
    Cancelled,         // the request's cancel check said so
    Transport,         // anything else: bad URL, connection, TLS, protocol, cut-off body
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transport;
    std::string text;  // never holds a header or a body

    bool operator==(const HttpError&) const = default;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// A request ready for its headers and body. An unparsable URL, or one
// without a host, is kept as such and fails when sent, before any connection.
class HttpRequest {
public:
    HttpRequest(std::string method, std::string_view url);

    // Appended in order after the client's defaults (Accept, User-Agent); a
    // header of the same name as a default replaces that default.
    HttpRequest& header(std::string name, std::string value);
    HttpRequest& body(std::string bytes);
    HttpRequest& body(ByteSpan bytes);
    // Sent from the caller's bytes in place, neither copied nor wiped: they
    // must outlive the response. For large bodies that hold no secret.
    HttpRequest& borrowed_body(ByteSpan bytes);
    // libcurl's receive buffer (at most 10 MiB): a larger one saves system
    // calls on a large body read whole with read_body_into.
    HttpRequest& receive_buffer(std::size_t bytes);
    // Polled between body chunks and at least every 250 ms while nothing arrives.
    HttpRequest& cancel_check(std::function<bool()> cancelled);
    // A redirect to another origin that would send the body again (307, 308)
    // is not followed: its 3xx answer is returned as it is. For bodies that
    // carry secrets.
    HttpRequest& keep_body_at_origin();

    const std::string& method() const noexcept { return method_; }
    const std::optional<Url>& url() const noexcept { return url_; }
    const HttpHeaders& headers() const noexcept { return headers_; }
    const std::string& body_bytes() const noexcept { return body_; }
    bool body_stays_at_origin() const noexcept { return body_stays_; }

private:
    friend class HttpClient;
    std::string method_;
    std::optional<Url> url_;
    HttpHeaders headers_;
    std::string body_;
    std::optional<ByteSpan> borrowed_;
    std::function<bool()> cancelled_;
    std::size_t receive_buffer_ = 0;
    bool body_stays_ = false;
};

struct Transfer;

// The answer of the last hop: its head at once, its body pulled chunk by
// chunk. Dropping it ends the transfer.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const noexcept { return status_; }
    const HttpHeaders& headers() const noexcept { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers_, name); }
    // The URL of the hop that answered (after redirects).
    const std::string& final_url() const noexcept { return final_url_; }

    // The next piece of the body, valid until the next call; none at its end.
    HttpResult<std::optional<ByteSpan>> next_chunk();
    // The rest of the body appended to `out` as it arrives, without a copy
    // of its own; false (and the transfer ended) once `out` would pass
    // `max_bytes`. Not mixed with next_chunk.
    HttpResult<bool> read_body_into(std::vector<std::uint8_t>& out, std::size_t max_bytes);
    // The rest of the body; Transport "response too large" past `max_bytes`.
    HttpResult<std::string> read_all(std::size_t max_bytes = 64 * 1024 * 1024);

private:
    friend class HttpClient;
    HttpResponse(std::unique_ptr<Transfer> transfer, std::string final_url);
    std::unique_ptr<Transfer> transfer_;
    int status_ = 0;
    HttpHeaders headers_;
    std::string final_url_;
};

// Test-only: the addresses a name resolves to, in order; none when the
// lookup fails.
using HostResolver = std::function<std::optional<std::vector<std::string>>(std::string_view host)>;

class HttpClient {
public:
    NetPurpose purpose() const noexcept { return purpose_; }
    // Sends and follows redirects; answers once the head of the last hop is in.
    HttpResult<HttpResponse> send(HttpRequest request) const;

private:
    friend class HttpClientConfig;
    NetPurpose purpose_ = NetPurpose::Cloud;
    std::optional<std::chrono::milliseconds> total_limit_;
    HostResolver resolver_;
    std::shared_ptr<const std::string> ca_blob_;
};

// An unbuilt client: the caller adds its limit and builds.
class HttpClientConfig {
public:
    explicit HttpClientConfig(NetPurpose purpose) : purpose_(purpose) {}

    // The whole request, redirects and body included.
    HttpClientConfig& total_time_limit(std::chrono::milliseconds limit);
    // Test-only: resolves names instead of the system resolver.
    HttpClientConfig& test_resolver(HostResolver resolver);
    // Test-only: certificates trusted besides the built-in roots.
    HttpClientConfig& test_extra_ca_file(std::filesystem::path file);

    // E-APP-02 when the extra CA file cannot be read, E-APP-01 when libcurl
    // cannot start.
    Result<HttpClient> build() const;

private:
    NetPurpose purpose_;
    std::optional<std::chrono::milliseconds> total_limit_;
    HostResolver resolver_;
    std::optional<std::filesystem::path> extra_ca_file_;
};

HttpClientConfig build_http_client(NetPurpose purpose);

// A request with no added headers; see HttpRequest for an unusable URL.
HttpRequest request_for_url(const HttpClient& client, std::string_view method, std::string_view url);

}  // namespace dovar::net
