/*
 * Runs an HTTP or HTTPS server on a free port, answers from scripted routes and logs the requests
 * it handles. Impl takes an accepted socket, wraps it in a RecordingStream and lets httplib parse
 * from there. The stream copies the raw head into a string that the handler reaches through
 * current_raw, so the log shows target and headers as they were sent. The handler logs first, then
 * picks the answer, then chooses how to send the body. Routes, log and stopping_ are guarded by
 * mutex_, and stop() wakes whatever still waits.
 */
#include "loopback_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dovar/common/huge_pages.hpp"

namespace dovar::test_support {
namespace {

// Handlers only get httplib's parsed request, so the raw head reaches them through this pointer.
// It is set only while process_request runs on the same thread and is null otherwise.
thread_local std::string* current_raw = nullptr;

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// Waits in slices, so that a stopping server does not wait out a slow client.
bool wait_for(int sock, short events, std::chrono::milliseconds limit, const std::atomic<bool>& stopping) {
    constexpr std::chrono::milliseconds kSlice{100};
    // Counts slices instead of reading a clock: a limit of 60 s is at most 600 polls of 100 ms,
    // and a failed poll counts as one slice.
    for (std::chrono::milliseconds waited{0}; waited < limit && !stopping.load(); waited += kSlice) {
        pollfd p{sock, events, 0};
        // A hang-up or an error also makes poll return more than zero. True therefore means that
        // the next call will not block, not that it will succeed.
        if (::poll(&p, 1, static_cast<int>(kSlice.count())) > 0) return true;
    }
    return false;
}

// How long a request or a reader may keep the server waiting: long enough for a
// client on a loaded two-core machine, as a real server would allow.
constexpr std::chrono::seconds kClientPatience{60};

// Leaves ip and port as they were when the lookup fails. The numeric flags avoid any name
// resolution.
void address_of(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                        : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

// Reads and writes the connection, keeping a copy of every byte of the head.
// Reads go through a buffer of its own: the library asks for the head one
// byte at a time and for the body 4 KiB at a time, a system call each.
class RecordingStream final : public httplib::Stream {
public:
    // Owns neither the socket nor the TLS session, and keeps references to raw and stopping, which
    // must outlive it.
    RecordingStream(int sock, SSL* ssl, std::string& raw, const std::atomic<bool>& stopping)
        : sock_(sock), ssl_(ssl), raw_(raw), stopping_(stopping), buffer_(256 * 1024) {}

    bool is_readable() const override {
        if (start_ < end_) return true;
        // TLS may already hold decrypted bytes that poll cannot see on the socket; waiting there
        // could stall although data is ready.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
        return wait_for(sock_, POLLIN, kClientPatience, stopping_);
    }
    bool is_writable() const override { return wait_for(sock_, POLLOUT, kClientPatience, stopping_); }

    ssize_t read(char* ptr, size_t size) override {
        // Refills only when the buffer is used up, so one call may return fewer bytes than asked
        // for.
        if (start_ == end_) {
            if (!is_readable()) return -1;
            const ssize_t got = ssl_ != nullptr ? SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()))
                                                : ::recv(sock_, buffer_.data(), buffer_.size(), 0);
            // Zero (the peer closed) and negative results go to the library unchanged, with the
            // buffer still empty.
            if (got <= 0) return got;
            start_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t n = std::min(size, end_ - start_);
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        // Only the head is parsed from the copy; the body comes decoded from
        // the library.
        if (!head_seen_) {
            // The blank line may be split over two reads, so the search starts three bytes before
            // the new ones. If raw ends in CR LF CR and the next byte is LF, the match is still
            // found without searching the whole head again.
            const std::size_t from = raw_.size() < 3 ? 0 : raw_.size() - 3;
            raw_.append(ptr, n);
            head_seen_ = raw_.find("\r\n\r\n", from) != std::string::npos;
        }
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        return ssl_ != nullptr ? SSL_write(ssl_, ptr, static_cast<int>(size)) : ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    int sock_;
    SSL* ssl_;
    std::string& raw_;
    const std::atomic<bool>& stopping_;
    bool head_seen_ = false;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// The body as it arrives, hashed on the way, so that a handler that checks
// a large body's hash does not read it a second time.
struct HashedBody {
    std::string bytes;
    std::string sha256;
};

// Collects the body and its SHA-256 in one pass. If the digest cannot be set up, the bytes are
// still returned and sha256 stays empty.
HashedBody read_hashed_body(const httplib::Request& req, const httplib::ContentReader& reader) {
    HashedBody out;
    const std::string length = req.get_header_value("Content-Length");
    // The announced length, within reason: the buffer grows past it if need be.
    if (!length.empty()) {
        // Reserves 64 MiB at most, so a huge announced length costs no huge allocation. Text that
        // is not a number counts as 0.
        out.bytes.reserve(std::min<std::size_t>(std::strtoull(length.c_str(), nullptr, 10), 64u << 20));
        dovar::advise_huge_pages(out.bytes.data(), out.bytes.capacity());
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool hashing = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    reader([&](const char* data, std::size_t n) {
        out.bytes.append(data, n);
        if (hashing) EVP_DigestUpdate(ctx.get(), data, n);
        return true;
    });
    unsigned char digest[32];
    unsigned int len = 0;
    if (hashing && EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1) {
        static constexpr char kHex[] = "0123456789abcdef";
        // Two lowercase digits per byte, high half first: 0xA7 becomes "a7", and a whole digest
        // has 64 characters.
        for (unsigned int i = 0; i < len; ++i) {
            out.sha256.push_back(kHex[digest[i] >> 4]);
            out.sha256.push_back(kHex[digest[i] & 15]);
        }
    }
    return out;
}

// The head as it came: request line and header lines in order.
void parse_raw_head(std::string_view raw, LoggedRequest& out) {
    const auto end = raw.find("\r\n\r\n");
    std::string_view head = raw.substr(0, end);
    bool first = true;
    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
        if (first) {
            first = false;
            // The target is what lies between the first and the last space: "GET /a?b=1 HTTP/1.1"
            // gives "/a?b=1". With a single space both positions are equal and the target stays
            // empty.
            const auto s1 = line.find(' ');
            const auto s2 = line.rfind(' ');
            out.method = std::string(line.substr(0, s1));
            if (s1 != std::string_view::npos && s2 > s1) out.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Names keep their spelling, and repeated headers stay separate entries in the order they
        // came.
        out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
}

}  // namespace

// Ignores case in the name and returns the first match when a header is repeated.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    const std::string want = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == want) return v;
    }
    return std::nullopt;
}

ScriptedAnswer ScriptedAnswer::redirect(int status, std::string location) {
    ScriptedAnswer a;
    a.status = status;
    a.headers.emplace_back("Location", std::move(location));
    return a;
}

// Owns the TLS context it is given; a null one means plain HTTP. Its stopping flag is atomic
// because the streams read it between polls without taking the server's mutex.
class LoopbackServer::Impl final : public httplib::Server {
public:
    explicit Impl(SSL_CTX* ctx) : ctx_(ctx) {}
    std::atomic<bool> stopping{false};
    ~Impl() override {
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }

private:
    // Called by httplib for an accepted socket, and has to close it on every way out.
    bool process_and_close_socket(socket_t sock) override {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, sock);
            // A failed handshake ends here, before any request is read, so it leaves no entry in
            // the log.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::shutdown(sock, SHUT_RDWR);
                ::close(sock);
                return false;
            }
        }
        // The head and the body go out in separate writes; without this the
        // body waits for the client's delayed acknowledgement.
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string raw;
        bool ok = false;
        {
            // The block ends the stream's life before the TLS session it points to is freed.
            RecordingStream stream(sock, ssl, raw, stopping);
            current_raw = &raw;
            bool closed = false;
            // The argument true asks for the connection to be closed after this request, so raw
            // never holds more than one head.
            ok = process_request(stream, true, closed, [](httplib::Request&) {});
            // The thread may serve another connection later, and raw is about to go out of scope.
            current_raw = nullptr;
        }
        if (ssl != nullptr) {
            // Tells the client that the stream ends on purpose, before the socket is closed.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    SSL_CTX* ctx_;
};

LoopbackServer::LoopbackServer(LoopbackServerOptions options) : options_(std::move(options)) {
    SSL_CTX* ctx = nullptr;
    // TLS needs both files; with only one of them the server speaks plain HTTP.
    if (!options_.cert_file.empty() && !options_.key_file.empty()) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ctx != nullptr) SSL_CTX_free(ctx);
            // Without usable certificate files there is no Impl and no thread. stop() allows for
            // both being absent.
            return;
        }
    }
    impl_ = std::make_unique<Impl>(ctx);
    impl_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        static const std::vector<std::string> routed{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
        // Methods in the list go on to the handlers registered below. Any other is logged here
        // from its raw head, without a body, and gets 405.
        if (std::ranges::find(routed, req.method) != routed.end()) return httplib::Server::HandlerResponse::Unhandled;
        LoggedRequest logged;
        if (current_raw != nullptr) parse_raw_head(*current_raw, logged);
        {
            std::lock_guard lock(mutex_);
            log_.push_back(std::move(logged));
        }
        res.status = 405;
        return httplib::Server::HandlerResponse::Handled;
    });
    // Logs before answering, so a test that has received the answer finds the request in the log.
    const auto respond = [this](const httplib::Request& req, httplib::Response& res, HashedBody body) {
        LoggedRequest logged;
        if (current_raw != nullptr) parse_raw_head(*current_raw, logged);
        logged.body = std::move(body.bytes);
        logged.body_sha256 = std::move(body.sha256);
        {
            // The log keeps at most the limit, without copying the rest.
            LoggedRequest kept;
            // Two records are needed: logged keeps the whole body for the answer function, while
            // kept goes into the log with a shortened one.
            kept.method = logged.method;
            kept.target = logged.target;
            kept.headers = logged.headers;
            kept.body_sha256 = logged.body_sha256;
            bool taken = false;
            {
                std::lock_guard lock(mutex_);
                const PrefixRoute* route = prefix_route_for(kept.method, kept.target.substr(0, kept.target.find('?')));
                // Only this flag leaves the lock. The route pointer could dangle as soon as
                // another thread adds a prefix route.
                taken = route != nullptr && route->takes_body;
            }
            // For a route that takes the body, the log holds the head and the hash but no body
            // bytes.
            if (!taken) kept.body = logged.body.substr(0, options_.logged_body_limit);
            std::lock_guard lock(mutex_);
            log_.push_back(std::move(kept));
        }
        ScriptedAnswer answer = answer_for(logged);
        // Answers are scripted whole: the library must not cut a body by the
        // request's Range on its own (the object is the server's, not const).
        const_cast<httplib::Request&>(req).ranges.clear();
        // The delay ends early when the server stops, and the request then gets 503 instead of its
        // scripted answer.
        if (answer.delay.count() > 0 && wait_stopped(answer.delay)) {
            res.status = 503;
            return;
        }
        res.status = answer.status;
        std::string content_type = "application/octet-stream";
        for (const auto& [name, value] : answer.headers) {
            if (lower(name) == "content-type") {
                // The type goes to the content calls below as an argument, so it is kept out of
                // the plain headers.
                content_type = value;
            } else {
                res.set_header(name, value);
            }
        }
        // The first matching case wins, in this order: stall, stream, cut, chunked, written body,
        // large body, small body. An answer with both stream and chunked set is streamed.
        if (answer.stall_after_head) {
            res.set_chunked_content_provider(content_type, [this](std::size_t, httplib::DataSink&) {
                // The head has gone out; the body then waits until the server stops or an hour has
                // passed, and false breaks the connection off.
                wait_stopped(std::chrono::hours(1));
                return false;
            });
        } else if (answer.stream) {
            res.set_chunked_content_provider(content_type, [next = answer.stream](std::size_t, httplib::DataSink& sink) {
                auto piece = next();
                // An empty optional ends the body properly. An empty string sends nothing, and the
                // function is asked again.
                if (!piece) {
                    sink.done();
                    return true;
                }
                return piece->empty() || sink.write(piece->data(), piece->size());
            });
        } else if (answer.cut_after) {
            // Shared because the provider runs after this handler has returned, when the local
            // answer is gone.
            auto body = std::make_shared<std::string>(std::move(answer.body));
            const std::size_t cut = *answer.cut_after;
            // Announces the full length but breaks off after cut bytes. With a body of 10 and a
            // cut at 4, the client is promised 10, receives 4 and loses the connection.
            res.set_content_provider(body->size(), content_type,
                                     [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         if (offset >= cut) return false;
                                         sink.write(body->data() + offset, std::min(length, cut - offset));
                                         return true;
                                     });
        } else if (answer.chunked) {
            auto body = std::make_shared<std::string>(std::move(answer.body));
            const std::size_t total = body->size() * answer.repeat;
            // At least one byte, since empty chunks would never move the offset forward.
            const std::size_t piece = std::max<std::size_t>(1, answer.chunk_size);
            const auto pause = answer.chunk_pause;
            res.set_chunked_content_provider(content_type, [this, body, total, piece, pause, gate = answer.before_chunk](
                                                               std::size_t offset, httplib::DataSink& sink) {
                // Also covers an empty body: total is then 0, and the modulo below is never
                // reached with a zero size.
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                // The gate runs before each chunk, the first included, whereas the pause is left
                // out before the first.
                if (gate) gate(offset);
                if (offset > 0 && pause.count() > 0 && wait_stopped(pause)) return false;
                const std::size_t at = offset % body->size();
                // A chunk never runs across the end of one repetition. A 10-byte body sent twice
                // in pieces of 4 goes out as 4, 4, 2, 4, 4, 2.
                const std::size_t n = std::min({piece, body->size() - at, total - offset});
                return sink.write(body->data() + at, n);
            });
        } else if (answer.write_body) {
            res.set_content_provider(answer.body_size, content_type,
                                     [write_body = answer.write_body](std::size_t offset, std::size_t length,
                                                                      httplib::DataSink& sink) {
                                         return write_body(offset, length, [&sink](const char* data, std::size_t n) {
                                             return sink.write(data, n);
                                         });
                                     });
        } else if (answer.body.size() > 64 * 1024) {
            // Sent from the answer itself rather than from a copy.
            auto body = std::make_shared<std::string>(std::move(answer.body));
            res.set_content_provider(body->size(), content_type,
                                     [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(body->data() + offset, length);
                                     });
        } else {
            res.set_content(answer.body, content_type);
        }
    };
    // Used for the methods read without a content reader; the body hash stays empty here. HEAD
    // requests arrive here too, because httplib serves them through the GET handlers.
    const auto handler = [respond](const httplib::Request& req, httplib::Response& res) {
        respond(req, res, HashedBody{req.body, {}});
    };
    const auto reading_handler = [respond](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
        respond(req, res, read_hashed_body(req, reader));
    };
    impl_->Get(".*", handler);
    impl_->Post(".*", reading_handler);
    impl_->Put(".*", reading_handler);
    impl_->Patch(".*", reading_handler);
    impl_->Delete(".*", reading_handler);
    impl_->Options(".*", handler);
    impl_->set_keep_alive_max_count(1);
    // httplib puts these on each accepted socket, where they also bound the TLS handshake.
    impl_->set_read_timeout(kClientPatience.count());
    impl_->set_write_timeout(kClientPatience.count());
    if (options_.threads > 0) {
        // A slow or stalled answer occupies a worker until it ends, so long-lived streams need
        // enough threads. Zero keeps httplib's own pool.
        impl_->new_task_queue = [n = options_.threads] { return new httplib::ThreadPool(n); };
    }
    const int port = impl_->bind_to_any_port(options_.address);
    // A failed bind leaves an Impl without a listening thread.
    if (port <= 0) return;
    port_ = port;
    // The constructor then waits until httplib reports that it is running. An earlier stop() could
    // have no effect on the listener, and the join would not return.
    thread_ = std::thread([this] { impl_->listen_after_bind(); });
    while (!impl_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() { stop(); }

// Sets stopping_ under the mutex so that a waiter about to sleep cannot miss it. Delayed answers
// and socket polls are released before the join, which could otherwise wait for them. A second
// call is harmless, which matters because the destructor calls it again.
void LoopbackServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_cv_.notify_all();
    if (impl_) {
        impl_->stopping = true;
        impl_->stop();
    }
    if (thread_.joinable()) thread_.join();
}

// Returns true when the server is stopping, at once if it already was, and false when the full
// time has passed. The mutex is free during the wait.
bool LoopbackServer::wait_stopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return stopped_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

std::string LoopbackServer::base_url() const {
    const bool tls = !options_.cert_file.empty();
    const bool v6 = options_.address.find(':') != std::string::npos;
    return std::string(tls ? "https://" : "http://") + (v6 ? "[" + options_.address + "]" : options_.address) + ":" +
           std::to_string(port_);
}

void LoopbackServer::on(std::string method, std::string path, ScriptedAnswer answer) {
    on(std::move(method), std::move(path), std::vector<ScriptedAnswer>{std::move(answer)});
}

void LoopbackServer::on(std::string method, std::string path, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier route for the same method and path, and starts again at the first
    // answer.
    routes_[{std::move(method), std::move(path)}] = Route{std::move(answers), 0, {}};
}

void LoopbackServer::on_prefix(std::string method, std::string prefix, AnswerFunction answer) {
    // Adapts the function to the body-taking type so that both kinds share one list; false keeps
    // the body in the log.
    add_prefix_route({std::move(method), std::move(prefix),
                      [answer = std::move(answer)](LoggedRequest& request) { return answer(request); }, false});
}

void LoopbackServer::on_prefix_taking_body(std::string method, std::string prefix, BodyTakingAnswer answer) {
    add_prefix_route({std::move(method), std::move(prefix), std::move(answer), true});
}

void LoopbackServer::add_prefix_route(PrefixRoute route) {
    std::lock_guard lock(mutex_);
    prefix_routes_.push_back(std::move(route));
}

const LoopbackServer::PrefixRoute* LoopbackServer::prefix_route_for(const std::string& method,
                                                                    const std::string& path) const {
    // An exact route beats any prefix, and for HEAD an exact GET route does too. The caller must
    // hold mutex_, and the result is valid only while it does.
    if (routes_.contains({method, path}) || (method == "HEAD" && routes_.contains({"GET", path}))) return nullptr;
    const PrefixRoute* found = nullptr;
    for (const PrefixRoute& route : prefix_routes_) {
        // The search goes on after a match, so the route added last wins, even over a longer
        // prefix.
        if (route.method == method && path.starts_with(route.prefix)) found = &route;
    }
    return found;
}

void LoopbackServer::on(std::string method, std::string path, AnswerFunction answer) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(answer)};
}

// Chooses the route under the lock but calls its function after releasing it, so a script may use
// the server's own methods, such as requests() or on(). The function may also move the body out of
// the request.
ScriptedAnswer LoopbackServer::answer_for(LoggedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    BodyTakingAnswer function;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find({request.method, path});
        if (it == routes_.end() && request.method == "HEAD") it = routes_.find({"GET", path});
        if (it == routes_.end()) {
            if (const PrefixRoute* prefixed = prefix_route_for(request.method, path)) function = prefixed->function;
        }
        if (it == routes_.end() && !function) {
            ScriptedAnswer missing;
            missing.status = 404;
            return missing;
        }
        if (it != routes_.end()) {
            Route& route = it->second;
            if (!route.function) {
                if (route.answers.empty()) return ScriptedAnswer{};
                // The last answer repeats: with A and B scripted, the requests get A, B, B and so
                // on.
                const std::size_t i = std::min(route.next, route.answers.size() - 1);
                ++route.next;
                return route.answers[i];
            }
            // Holds a copy, so the function survives if the route is replaced while it runs.
            function = [f = route.function](LoggedRequest& r) { return f(r); };
        }
    }
    return function(request);
}

// Returns a copy, which later requests do not change.
std::vector<LoggedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t LoopbackServer::request_count() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

void LoopbackServer::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

bool make_test_certificate(const std::string& folder) {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                                " -keyout '" + folder + "/key.pem' -out '" + folder + "/cert.pem' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace dovar::test_support
