#pragma once
// The loopback HTTP(S) server of the network tests: cpp-httplib on a
// loopback address and a free port, answering by script and logging every
// request as it came off the wire (method, raw target, headers in order,
// body). One request per connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dovar::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
    std::string method;
    std::string target;  // the request line's target, as sent
    HeaderList headers;  // in order, names as sent
    std::string body;    // decoded from chunks when chunked
    std::string body_sha256;  // of the whole body, lower-case hex, taken as it arrived

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedAnswer {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the head is sent
    bool chunked = false;                // the body in chunks of at most chunk_size
    std::size_t chunk_size = 16 * 1024;
    std::size_t repeat = 1;              // the body sent this many times in a row (chunked only)
    std::chrono::milliseconds chunk_pause{0};  // after each chunk (chunked only): a throttled server
    // The head announces the whole body, then the connection is cut after
    // this many body bytes.
    std::optional<std::size_t> cut_after;
    // The head goes out, then nothing until the server stops.
    bool stall_after_head = false;
    // Chunked only: runs on the server's thread before each chunk is written,
    // with the body offset it starts at (a test can hold a chunk back).
    std::function<void(std::size_t offset)> before_chunk;
    // A body made as it goes (sent chunked): each call gives the next piece,
    // none at the end. Runs on the server's thread and may block.
    std::function<std::optional<std::string>()> stream;
    // A body of `body_size` bytes written as the connection takes it rather
    // than held in `body` (a large stored body goes out without a copy of it
    // all): each call writes at most `length` bytes from `offset` through
    // `write` and says whether to go on. Runs on the server's thread.
    using BodyWrite = std::function<bool(const char* data, std::size_t size)>;
    std::function<bool(std::size_t offset, std::size_t length, const BodyWrite& write)> write_body;
    std::size_t body_size = 0;

    static ScriptedAnswer redirect(int status, std::string location);
};

using AnswerFunction = std::function<ScriptedAnswer(const LoggedRequest&)>;
// The same for a function that may take the body rather than copy it: the
// request it gets is its own.
using BodyTakingAnswer = std::function<ScriptedAnswer(LoggedRequest&)>;

struct LoopbackServerOptions {
    std::string address = "127.0.0.1";
    // PEM files; both set: the server speaks TLS.
    std::string cert_file;
    std::string key_file;
    // Worker threads; 0 keeps the library's default. Open streams hold one each.
    std::size_t threads = 0;
    // Logged bodies are cut to this many bytes (handlers still get them whole).
    std::size_t logged_body_limit = SIZE_MAX;
};

class LoopbackServer {
public:
    explicit LoopbackServer(LoopbackServerOptions options = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool running() const noexcept { return port_ > 0; }
    int port() const noexcept { return port_; }
    const std::string& address() const noexcept { return options_.address; }
    // "http://127.0.0.1:port" (https with TLS; IPv6 in brackets).
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // Answers for a method and a path (the target without its query). A list
    // is played in order and its last answer repeats. Unscripted routes get 404.
    void on(std::string method, std::string path, ScriptedAnswer answer);
    void on(std::string method, std::string path, std::vector<ScriptedAnswer> answers);
    void on(std::string method, std::string path, AnswerFunction answer);
    // Every path starting with the prefix that has no route of its own.
    void on_prefix(std::string method, std::string prefix, AnswerFunction answer);
    // The same for a function that takes the body: the log keeps the
    // request without its bytes (a stored upload is not copied into it).
    void on_prefix_taking_body(std::string method, std::string prefix, BodyTakingAnswer answer);

    std::vector<LoggedRequest> requests() const;
    std::size_t request_count() const;
    void clear_log();

    void stop();

private:
    class Impl;
    struct Route {
        std::vector<ScriptedAnswer> answers;
        std::size_t next = 0;
        AnswerFunction function;
    };
    struct PrefixRoute {
        std::string method;
        std::string prefix;
        BodyTakingAnswer function;
        bool takes_body = false;
    };
    ScriptedAnswer answer_for(LoggedRequest& request);
    // The prefix route that answers the request, if no route of its own does; with mutex_ held.
    const PrefixRoute* prefix_route_for(const std::string& method, const std::string& path) const;
    void add_prefix_route(PrefixRoute route);
    bool wait_stopped(std::chrono::milliseconds duration);

    LoopbackServerOptions options_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<PrefixRoute> prefix_routes_;
    std::vector<LoggedRequest> log_;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl command into `folder` ("cert.pem", "key.pem"); false on failure.
bool make_test_certificate(const std::string& folder);

}  // namespace dovar::test_support
