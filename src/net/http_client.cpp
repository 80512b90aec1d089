/*
 * Runs HTTP requests through libcurl one hop at a time and handles redirects, name resolution and
 * proxy choice itself. HttpClient::send checks the request, builds a fresh Transfer for each hop
 * and pumps it until the response head is in; then it follows the redirect or gives the Transfer
 * to an HttpResponse, which pulls the body as the caller reads. The libcurl callbacks pass their
 * data to the readers through the Transfer's fields. pump tests cancellation and the total limit
 * each round, so both still apply while the body is read.
 */
#include "dovar/net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "dovar/common/secure.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/platform/system_facts.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::net {

namespace {

constexpr std::size_t kPauseAbove = 256 * 1024;  // body bytes held before the transfer pauses
constexpr long kPollMs = 250;
// libcurl's upload buffer for large bodies; its default of 64 KiB costs a
// copy and a system call per few segments on a fast link. The receive
// buffer stays small: a paused transfer keeps a copy of one.
constexpr long kSendBuffer = 1024 * 1024;
constexpr std::size_t kMaxReceiveBuffer = 10 * 1024 * 1024;  // CURL_MAX_READ_SIZE

// Debian's ca-certificates: the Mozilla set, without the locally added ones.
constexpr const char* kMozillaRoots = "/usr/share/ca-certificates/mozilla";

const std::string& mozilla_roots() {
    static const std::string blob = [] {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        // With an error code passed, a directory that can't be opened yields no entries, and the
        // blob is then empty.
        for (const auto& entry : std::filesystem::directory_iterator(kMozillaRoots, ec)) {
            if (entry.path().extension() == ".crt") files.push_back(entry.path());
        }
        std::ranges::sort(files);
        std::string out;
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            out += text.str();
            // Keeps the last line of one PEM file apart from the first line of the next when a
            // file has no final newline.
            out += "\n";
        }
        return out;
    }();
    return blob;
}

bool curl_ready() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

bool is_token_char(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// send passes each header to libcurl as one C string, so a line break in the value would start
// another header and a zero byte would cut it short. An empty value is accepted; send writes it in
// a special form.
bool valid_header(const HttpHeader& h) {
    if (h.name.empty() || !std::ranges::all_of(h.name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        return false;
    }
    return std::ranges::none_of(h.value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

// A bare IPv6 address without brackets gives false, so a caller with an unbracketed host adds them
// first.
bool is_ip_literal(const std::string& host) {
    if (host.starts_with('[')) return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

std::optional<std::vector<std::string>> system_resolve(std::string_view host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string name(host);
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
    std::vector<std::string> out;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        } else if (a->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        std::string address(text);
        // Duplicates are dropped without changing the order, because getaddrinfo puts the
        // preferred addresses first.
        if (std::ranges::find(out, address) == out.end()) out.push_back(std::move(address));
    }
    freeaddrinfo(res);
    if (out.empty()) return std::nullopt;
    return out;
}

HttpError error(HttpErrorKind kind, std::string_view text) { return HttpError{kind, std::string(text)}; }
HttpError transport(std::string_view text) { return error(HttpErrorKind::Transport, text); }
HttpError offline_blocked() { return error(HttpErrorKind::OfflineBlocked, kOfflineBlockedText); }

// The proxy named by the environment for a scheme. libcurl itself ignores
// the upper-case HTTP_PROXY; the usual forms are read here.
std::optional<std::string> proxy_from_environment(std::string_view scheme) {
    const auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // A variable set to nothing counts as unset, so the search goes on to the next name.
        if (v == nullptr || *v == '\0') return std::nullopt;
        return std::string(v);
    };
    std::optional<std::string> value =
        scheme == "https" ? get("https_proxy") : get("http_proxy");
    if (!value) value = scheme == "https" ? get("HTTPS_PROXY") : get("HTTP_PROXY");
    if (!value) value = get("all_proxy");
    if (!value) value = get("ALL_PROXY");
    return value;
}

struct ProxyAddress {
    std::string host;  // without brackets
    std::uint16_t port = 1080;
};

// Host and port of a proxy text as libcurl reads it ("[scheme://][user@]host[:port]").
std::optional<ProxyAddress> proxy_address(std::string_view text) {
    ProxyAddress out;
    if (const auto sep = text.find("://"); sep != std::string_view::npos) {
        if (ascii_lowercase(text.substr(0, sep)) == "https") out.port = 443;
        text.remove_prefix(sep + 3);
    }
    text = text.substr(0, text.find('/'));
    // The last @ is the separator, since the user part may contain one itself.
    if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const auto colon = text.rfind(':');
        out.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (out.host.empty()) return std::nullopt;
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Testing after each digit keeps value at 655359 or less, so a long run of digits
            // can't wrap around to a valid port.
            if (value > 65535) return std::nullopt;
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

}  // namespace

// ---- One transfer: the multi and easy handles of the current hop -------------------------

struct Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string body;  // the hop's request body (libcurl reads it in place)
    // send gives libcurl this view, over body or over the caller's memory. libcurl doesn't copy
    // the bytes, so they have to stay valid while the transfer runs.
    ByteSpan borrowed;  // or the caller's bytes, read in place too
    char error_text[CURL_ERROR_SIZE] = {};

    int status = 0;
    HttpHeaders headers;
    bool head_done = false;

    std::vector<std::uint8_t> incoming;  // written by libcurl
    std::vector<std::uint8_t> chunk;     // handed to the caller
    // Or the caller's buffer, written straight by libcurl up to its limit.
    std::vector<std::uint8_t>* sink = nullptr;
    // Limits the total size of the sink, including what it held before this transfer.
    std::size_t sink_limit = 0;
    bool sink_overflow = false;
    // Set when on_body refuses data. A reader has to clear it and unpause, or the transfer stands
    // still.
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    std::function<bool()> cancelled;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::shared_ptr<const std::string> roots;  // libcurl reads the blob in place

    Transfer() = default;
    // libcurl keeps raw pointers to this object and its members, so it must not be copied or
    // change its address. HttpResponse moves the unique_ptr instead.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Bodies may hold tokens (the account forms and answers).
    ~Transfer() {
        // libcurl may still be reading body, so the handles are released before anything is wiped.
        release_hop();
        zeroize_free_bytes(body);
        // The capacity is wiped and not just the size, because clear() leaves old bytes behind in
        // the storage.
        secure_zero(incoming.data(), incoming.capacity());
        secure_zero(chunk.data(), chunk.capacity());
    }

    // The easy handle leaves the multi handle before either is cleaned up, and the lists go last
    // because the easy handle refers to them. The pointers are reset, so a second call does
    // nothing.
    void release_hop() {
        if (easy != nullptr) {
            if (multi != nullptr) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        curl_slist_free_all(header_list);
        header_list = nullptr;
        curl_slist_free_all(resolve_list);
        resolve_list = nullptr;
    }

    // libcurl calls this with one complete header line at a time, and returning anything but n
    // would abort the transfer. Fields gather in headers until a blank line closes the head.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        if (t->head_done) return n;  // trailers
        while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            // After "100 Continue" and its blank line the head is still open, so the "200 OK" that
            // follows is the one that sets status and head_done.
            if (code >= 100 && code < 200) {
                t->headers.clear();  // an interim answer
            } else {
                t->status = static_cast<int>(code);
                t->head_done = true;
            }
            return n;
        }
        if (line.starts_with("HTTP/")) {
            // A status line opens a new head, so fields of an earlier one must not mix with it.
            t->headers.clear();
            return n;
        }
        // A folded line belongs to the previous field's value and is joined to it with one space.
        if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
            const auto start = line.find_first_not_of(" \t");
            t->headers.back().value += " " + std::string(line.substr(start == std::string_view::npos ? line.size() : start));
            return n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        if (t->sink != nullptr) {
            // Written as a subtraction so that no sum can overflow. It needs the sink's size to be
            // within sink_limit, which read_body_into ensures before it sets sink.
            if (n > t->sink_limit - t->sink->size()) {
                t->sink_overflow = true;
                // Taking fewer bytes than offered makes libcurl end with a write error;
                // sink_overflow lets read_body_into tell this from a transport failure.
                return 0;  // ends the transfer
            }
            t->sink->insert(t->sink->end(), bytes, bytes + n);
            return n;
        }
        // Tested before adding, so the buffer may pass the mark by one delivery: with 262143 bytes
        // held, another 16384 are still taken. After a pause libcurl offers the refused bytes
        // again, so none are lost.
        if (t->incoming.size() >= kPauseAbove) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // As bytes: a range of char would be copied one element at a time.
        t->incoming.insert(t->incoming.end(), bytes, bytes + n);
        return n;
    }

    HttpError error_of_result() const {
        if (result == CURLE_OPERATION_TIMEDOUT) return error(HttpErrorKind::TimedOut, "timed out");
        if (error_text[0] != '\0') return transport(error_text);
        return transport(curl_easy_strerror(result));
    }

    // Drives the transfer until `ready` holds or it ends; checks cancel and
    // the limit between rounds.
    HttpResult<void> pump(const std::function<bool()>& ready) {
        for (;;) {
            // Testing ready first lets a caller return without network work if its data is already
            // there. Success can also mean ended or paused, and a failed transfer arrives as done
            // with its code in result, so callers look at those fields.
            if (ready() || done) return {};
            if (cancelled && cancelled()) return std::unexpected(error(HttpErrorKind::Cancelled, "cancelled"));
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                return std::unexpected(error(HttpErrorKind::TimedOut, "timed out"));
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) return std::unexpected(transport("transfer failed"));
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (ready() || done) return {};
            if (paused) return {};  // the caller drains, then resumes
            long wait = kPollMs;
            if (deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                          std::chrono::steady_clock::now());
                // At least 1, because a wait of 0 would make the loop spin: 3000 ms left gives
                // 250, 40 gives 40, and less than one gives 1.
                wait = std::clamp<long>(static_cast<long>(left.count()), 1, kPollMs);
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
        }
    }
};

// ---- Requests and responses ------------------------------------------------------------

std::string http_user_agent() {
    return "RozadEzovu/" + std::string(storage::kProgramVersion) + " (" + std::string(platform::kOsName) + ")";
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const HttpHeader& h : headers) {
        if (same_name(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

HttpRequest::HttpRequest(std::string method, std::string_view url) : method_(std::move(method)) {
    auto parsed = parse_url(url);
    // A bad URL isn't reported here: url_ stays empty and send answers with "invalid URL".
    if (parsed && parsed->host && !parsed->host->empty()) url_ = std::move(parsed);
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    headers_.push_back({std::move(name), std::move(value)});
    return *this;
}

HttpRequest& HttpRequest::body(std::string bytes) {
    body_ = std::move(bytes);
    // send prefers borrowed bytes, so an earlier borrow would hide this body.
    borrowed_.reset();
    return *this;
}

HttpRequest& HttpRequest::body(ByteSpan bytes) {
    body_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    borrowed_.reset();
    return *this;
}

// The bytes are not copied. The caller keeps them alive and unchanged while send runs and the
// response exists, since a redirect may send them again.
HttpRequest& HttpRequest::borrowed_body(ByteSpan bytes) {
    zeroize_free_bytes(body_);
    borrowed_ = bytes;
    return *this;
}

HttpRequest& HttpRequest::receive_buffer(std::size_t bytes) {
    // Zero leaves libcurl's own size in place, as send sets the option only for a positive value.
    receive_buffer_ = std::min<std::size_t>(bytes, kMaxReceiveBuffer);
    return *this;
}

// Called again and again from pump, on the thread that sends or reads, so it should return
// quickly.
HttpRequest& HttpRequest::cancel_check(std::function<bool()> cancelled) {
    cancelled_ = std::move(cancelled);
    return *this;
}

// Stops at a redirect to another origin that would send the body again; the caller then gets the
// redirect itself as the response.
HttpRequest& HttpRequest::keep_body_at_origin() {
    body_stays_ = true;
    return *this;
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer, std::string final_url)
    : transfer_(std::move(transfer)), final_url_(std::move(final_url)) {
    // The parameter is null after the move, so transfer_ has to be read here.
    status_ = transfer_->status;
    headers_ = transfer_->headers;
}
// Defaulted at this point because unique_ptr can delete a Transfer only where the type is
// complete.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// The returned view lies in chunk and is valid until the next call. An empty optional marks the
// end of the body.
HttpResult<std::optional<ByteSpan>> HttpResponse::next_chunk() {
    Transfer& t = *transfer_;
    for (;;) {
        // Buffered bytes go out before done is looked at, so a failure is reported only after the
        // data that came before it.
        if (!t.incoming.empty()) {
            std::swap(t.chunk, t.incoming);
            t.incoming.clear();
            if (t.paused) {
                // Cleared before the call because curl_easy_pause may deliver the held data at
                // once, and on_body can then set it again.
                t.paused = false;
                curl_easy_pause(t.easy, CURLPAUSE_CONT);
            }
            return ByteSpan(t.chunk);
        }
        if (t.done) {
            if (t.result != CURLE_OK) return std::unexpected(t.error_of_result());
            return std::optional<ByteSpan>{};
        }
        if (auto pumped = t.pump([&] { return !t.incoming.empty(); }); !pumped) {
            return std::unexpected(pumped.error());
        }
    }
}

// True means the whole body is in out. False means it goes over max_bytes, counting what out held
// already, and out may then hold a part of it.
HttpResult<bool> HttpResponse::read_body_into(std::vector<std::uint8_t>& out, std::size_t max_bytes) {
    Transfer& t = *transfer_;
    // What arrived with the head, then the rest in place.
    if (t.incoming.size() > max_bytes - std::min(max_bytes, out.size())) return false;
    out.insert(out.end(), t.incoming.begin(), t.incoming.end());
    secure_zero(t.incoming.data(), t.incoming.size());
    t.incoming.clear();
    // Catches an out that was over the limit from the start; on_body's subtraction depends on
    // this.
    if (out.size() > max_bytes) return false;
    t.sink = &out;
    t.sink_limit = max_bytes;
    // Detaches on each way out, so no pointer to the caller's vector stays behind.
    struct Detach {
        Transfer& t;
        ~Detach() { t.sink = nullptr; }
    } detach{t};
    if (t.paused) {
        // sink has to be set before this, since unpausing may call on_body right away.
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    // The condition is constantly false, so pump runs until the transfer ends or an error stops
    // it; with a sink set, on_body does not pause.
    while (!t.done) {
        if (auto pumped = t.pump([] { return false; }); !pumped) return std::unexpected(pumped.error());
        if (t.sink_overflow) return false;
    }
    // Has to come before the result test, or the write error caused by an overflow would be
    // reported as a transport failure.
    if (t.sink_overflow) return false;
    if (t.result != CURLE_OK) return std::unexpected(t.error_of_result());
    return true;
}

HttpResult<std::string> HttpResponse::read_all(std::size_t max_bytes) {
    std::string out;
    for (;;) {
        auto chunk = next_chunk();
        if (!chunk) return std::unexpected(chunk.error());
        if (!*chunk) return out;
        // Tested before the append, so out never grows past max_bytes: 900 bytes held and a chunk
        // of 200 fail a limit of 1000.
        if (out.size() + (*chunk)->size() > max_bytes) return std::unexpected(transport("response too large"));
        out.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
}

// ---- The client --------------------------------------------------------------------------

HttpClientConfig& HttpClientConfig::total_time_limit(std::chrono::milliseconds limit) {
    total_limit_ = limit;
    return *this;
}

HttpClientConfig& HttpClientConfig::test_resolver(HostResolver resolver) {
    resolver_ = std::move(resolver);
    return *this;
}

HttpClientConfig& HttpClientConfig::test_extra_ca_file(std::filesystem::path file) {
    extra_ca_file_ = std::move(file);
    return *this;
}

Result<HttpClient> HttpClientConfig::build() const {
    if (!curl_ready()) return fail(ErrorCode::E_APP_01, "libcurl");
    HttpClient client;
    client.purpose_ = purpose_;
    client.total_limit_ = total_limit_;
    client.resolver_ = resolver_;
    if (extra_ca_file_) {
        std::ifstream in(*extra_ca_file_, std::ios::binary);
        if (!in) return std::unexpected(app_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
        std::ostringstream text;
        text << in.rdbuf();
        // The extra roots are added to the usual ones and do not replace them.
        client.ca_blob_ = std::make_shared<const std::string>(mozilla_roots() + text.str() + "\n");
    } else {
        // One copy per process, shared by every client.
        static const auto shared = std::make_shared<const std::string>(mozilla_roots());
        client.ca_blob_ = shared;
    }
    return client;
}

HttpClientConfig build_http_client(NetPurpose purpose) { return HttpClientConfig(purpose); }

HttpRequest request_for_url(const HttpClient&, std::string_view method, std::string_view url) {
    return HttpRequest(std::string(method), url);
}

namespace {

struct Hop {
    Url url;
    std::string method;
    HttpHeaders headers;
    std::string body;
    std::optional<ByteSpan> borrowed;

    bool has_body() const noexcept { return borrowed ? !borrowed->empty() : !body.empty(); }
};

// Other 3xx answers, such as 304, go to the caller as they are.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_headers(HttpHeaders& headers, const std::function<bool(std::string_view)>& drop) {
    std::erase_if(headers, [&](const HttpHeader& h) { return drop(ascii_lowercase(h.name)); });
}

}  // namespace

// Returns once the head has arrived, with the body still to be read. A 404 or 500 is a response
// and not an error.
HttpResult<HttpResponse> HttpClient::send(HttpRequest request) const {
    if (!request.url_) return std::unexpected(transport("invalid URL"));
    if (!std::ranges::all_of(request.headers_, valid_header)) return std::unexpected(transport("invalid header"));
    if (request.method_.empty() ||
        !std::ranges::all_of(request.method_, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        return std::unexpected(transport("invalid method"));
    }

    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fixed once before the loop, so a chain of redirects can't stretch the limit.
    if (total_limit_) deadline = std::chrono::steady_clock::now() + *total_limit_;

    Hop hop{*request.url_, request.method_, request.headers_, request.body_, request.borrowed_};
    zeroize_free_bytes(request.body_);
    // Wipes the hop's body on whichever return ends the loop.
    struct ZeroHop {
        Hop& hop;
        ~ZeroHop() { zeroize_free_bytes(hop.body); }
    } zero_hop{hop};
    // Only the count is used, so a redirect loop ends at the limit. The first URL counts too: a
    // limit of 3 would allow two redirects.
    std::vector<std::string> visited{hop.url.href()};

    for (;;) {
        const Url& url = hop.url;
        if (url.scheme != "http" && url.scheme != "https") return std::unexpected(transport("unsupported scheme"));
        if (!url.host || url.host->empty()) return std::unexpected(transport("invalid URL"));
        const std::string& host = *url.host;
        const std::uint16_t port = url.effective_port().value_or(0);
        // Read anew for each hop, so a change takes effect in the middle of a redirect chain.
        const bool strict = storage::get_current_settings().strictOffline;
        const bool loopback = is_loopback_host(host);

        auto t = std::make_unique<Transfer>();
        t->cancelled = request.cancelled_;
        t->deadline = deadline;
        if (hop.borrowed) {
            t->borrowed = *hop.borrowed;
        } else {
            // The view is taken over the Transfer's own copy, which stays alive while the response
            // is read and the hop is gone.
            t->body = hop.body;
            t->borrowed = ByteSpan(reinterpret_cast<const std::uint8_t*>(t->body.data()), t->body.size());
        }
        t->roots = ca_blob_;

        // Names are resolved here, never by libcurl.
        const auto resolve_entry = [&](const std::string& name,
                                       std::uint16_t name_port) -> HttpResult<void> {
            // Tested before the lookup, so strict offline sends no DNS query for a remote name.
            if (strict && !is_loopback_host(name)) return std::unexpected(offline_blocked());
            auto addresses = resolver_ ? resolver_(name) : system_resolve(name);
            if (!addresses || addresses->empty()) return std::unexpected(transport("could not resolve host"));
            std::string list;
            for (const std::string& a : *addresses) {
                if (!list.empty()) list += ",";
                list += a.find(':') != std::string::npos && !a.starts_with('[') ? "[" + a + "]" : a;
            }
            const std::string key = name + ":" + std::to_string(name_port);
            // The entry with the minus sign drops a cached answer for this name and port; the next
            // one pins the addresses, which leaves libcurl no lookup to do.
            t->resolve_list = curl_slist_append(t->resolve_list, ("-" + key).c_str());
            t->resolve_list = curl_slist_append(t->resolve_list, (key + ":" + list).c_str());
            return {};
        };
        if (!is_ip_literal(host)) {
            if (auto r = resolve_entry(host, port); !r) return std::unexpected(r.error());
        }

        // Loopback targets are reached directly; strict offline uses no proxy.
        std::string proxy;
        if (!loopback && !strict) {
            if (auto env = proxy_from_environment(url.scheme)) {
                auto address = proxy_address(*env);
                if (!address) return std::unexpected(transport("invalid proxy address"));
                const std::string bracketed = address->host.find(':') != std::string::npos ? "[" + address->host + "]"
                                                                                           : address->host;
                // The proxy's name is resolved by the same rules, or libcurl would look it up
                // itself.
                if (!is_ip_literal(bracketed)) {
                    if (auto r = resolve_entry(address->host, address->port); !r) return std::unexpected(r.error());
                }
                proxy = *env;
            }
        }

        HttpHeaders wire;
        const auto overridden = [&](std::string_view name) {
            return std::ranges::any_of(hop.headers, [&](const HttpHeader& h) { return same_name(h.name, name); });
        };
        if (!overridden("Accept")) wire.push_back({"Accept", "*/*"});
        if (!overridden("User-Agent")) wire.push_back({"User-Agent", http_user_agent()});
        wire.insert(wire.end(), hop.headers.begin(), hop.headers.end());
        for (const HttpHeader& h : wire) {
            // "X-Empty;" makes libcurl send the header with no value, while "X-Empty:" would
            // suppress it.
            const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            t->header_list = curl_slist_append(t->header_list, line.c_str());
        }
        // No header of libcurl's own besides Host and Content-Length.
        t->header_list = curl_slist_append(t->header_list, "Expect:");
        // For a POST libcurl would otherwise add a form content type that the caller never gave.
        if (!overridden("Content-Type")) t->header_list = curl_slist_append(t->header_list, "Content-Type:");

        t->multi = curl_multi_init();
        t->easy = curl_easy_init();
        if (t->multi == nullptr || t->easy == nullptr) return std::unexpected(transport("libcurl"));
        CURL* e = t->easy;
        const std::string wire_url = url.href_without_fragment();
        curl_easy_setopt(e, CURLOPT_URL, wire_url.c_str());
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects have to come back to this loop, which judges the target and decides what it
        // may carry.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
        curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
        // An empty proxy string also stops libcurl from reading the proxy variables itself.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        // Otherwise the proxy's reply to CONNECT would reach on_header and be taken for the head
        // of the response.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Null clears libcurl's default CA locations, so the roots come from the blob below.
        curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        // NOCOPY makes libcurl use the string in place. t->roots shares its ownership, so the
        // string survives even if the client is destroyed first.
        curl_blob roots{const_cast<char*>(t->roots->data()), t->roots->size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        if (t->borrowed.size() > static_cast<std::size_t>(kSendBuffer)) {
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
        }
        if (request.receive_buffer_ > 0) {
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_));
        }
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // To libcurl a timeout of 0 means no limit, so a spent deadline has to return here.
            if (left.count() <= 0) return std::unexpected(error(HttpErrorKind::TimedOut, "timed out"));
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        // HEAD needs NOBODY, or libcurl would expect a body. A GET or PUT with a body goes through
        // the POST options and gets its own name back from CUSTOMREQUEST; a DELETE without one
        // needs only the name.
        if (hop.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (hop.method == "GET" && t->borrowed.empty()) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (hop.method == "POST" || !t->borrowed.empty()) {
            const char* bytes = t->borrowed.empty() ? "" : reinterpret_cast<const char*>(t->borrowed.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->borrowed.size()));
            if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
        curl_multi_add_handle(t->multi, e);

        if (auto pumped = t->pump([&] { return t->head_done; }); !pumped) return std::unexpected(pumped.error());
        if (!t->head_done) {
            if (t->result != CURLE_OK) return std::unexpected(t->error_of_result());
            return std::unexpected(transport("no response"));
        }

        const auto location = find_header(t->headers, "Location");
        if (!is_redirect(t->status) || !location) return HttpResponse(std::move(t), url.href());

        // A redirect: judged like a new request, with what it may carry.
        auto target = parse_url(*location, &url);
        if (!target) return std::unexpected(transport("invalid redirect location"));
        if (visited.size() >= kMaxVisitedUrls) {
            return std::unexpected(error(HttpErrorKind::TooManyRedirects, kTooManyRedirectsText));
        }
        const bool strict_now = storage::get_current_settings().strictOffline;
        const auto list = model_host_allow_list();
        // Each refusal by decide_net ends as OfflineBlocked, also one for a host off the list or
        // for a remote plain http target.
        if (!decide_net(*target, purpose_, strict_now, list)) return std::unexpected(offline_blocked());
        target->fragment.reset();
        // 303 turns everything but GET and HEAD into GET, while 301 and 302 do so only for POST. A
        // PUT therefore stays a PUT after 302, and 307 and 308 keep method and body.
        const bool to_get = (t->status == 303 && hop.method != "GET" && hop.method != "HEAD") ||
                            ((t->status == 301 || t->status == 302) && hop.method == "POST");
        if (target->origin() != url.origin()) {
            // After a switch to GET nothing would be sent again, so such a redirect is still
            // followed. A POST counts even without a body.
            if (request.body_stays_ && !to_get && (hop.has_body() || hop.method == "POST")) {
                return HttpResponse(std::move(t), url.href());
            }
            // Removed from the hop itself, so these headers stay gone even if a later redirect
            // leads back to the first origin.
            drop_headers(hop.headers, [](std::string_view name) {
                return name == "authorization" || name == "cookie" || name.starts_with("x-dovar-");
            });
        }
        // The headers that describe the body go with it; a leftover content-length would announce
        // bytes that never come.
        if (to_get) {
            hop.method = "GET";
            hop.body.clear();
            hop.borrowed.reset();
            drop_headers(hop.headers, [](std::string_view name) {
                return name == "content-type" || name == "content-length" || name == "content-encoding" ||
                       name == "transfer-encoding";
            });
        }
        // location is a view into this Transfer's headers, so the Transfer may be freed only now
        // that target is built. hop.url changes after the last use of url, which refers to it.
        t.reset();
        hop.url = std::move(*target);
        visited.push_back(hop.url.href());
    }
}

}  // namespace dovar::net
