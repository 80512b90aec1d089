/*
 * Stands in for both the cloud's account API and the user's browser, so that account code can run
 * against loopback sockets alone. Posts to /graphql are recorded, then answered from JSON text
 * that the test sets beforehand. The socket helpers build on one another: a connection, an
 * exchange that reads until the peer closes, a GET on top of it, and a browser thread that chains
 * two GETs to walk a redirect. Each class guards its records with its own mutex and hands out
 * copies, so a test can look at them while other threads add more.
 */
#pragma once
// The account API of the fake cloud (GraphQL by document), a raw HTTP
// client for the loopback listener, and a browser that follows the
// authorize redirect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/fake_cloud.h"
#include "dovar/common/json_value.hpp"
#include "dovar/net/url.hpp"
#include "dovar/platform/desktop_open.hpp"

namespace dovar::account::testing {

using test_support::FakeCloud;
using test_support::LoggedRequest;
using test_support::ScriptedAnswer;

inline ScriptedAnswer json_reply(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    return a;
}

// The flags only record what arrived. The default answers ignore them, so a test that cares about
// the signature or headers must check them itself.
struct GraphqlCall {
    std::string body;   // as sent
    std::string query;  // the "query" member
    bool signature_ok = false;
    bool bearer = false;         // an "Authorization: Bearer …" header
    bool json_type = false;      // "Content-Type: application/json"
};

// "/graphql" of the fake: me, devices, the device mutations and the activity
// report by their documents, or a test's own answer function.
class GraphqlFake {
public:
    // The handler keeps this pointer, so the object must be alive whenever the server handles a
    // /graphql post.
    explicit GraphqlFake(FakeCloud& cloud) : cloud_(cloud) {
        cloud.server().on("POST", "/graphql", [this](const LoggedRequest& r) { return handle(r); });
    }

    // Returning nullopt from the function also falls back to the defaults, so a test can override
    // one query and leave the rest. Set this and the members below before the request that needs
    // them.
    std::function<std::optional<ScriptedAnswer>(const GraphqlCall&)> answer;  // none: the defaults
    // This text and the two members below are pasted into the reply as they stand, so they must be
    // valid JSON.
    std::string me = R"({"id":"u1","email":"ada@example.org","name":"Ada","avatarUrl":null,)"
                     R"("hasCustomAvatar":false,"locale":"en","twoFactorEnabled":true})";
    std::string devices = "[]";
    std::map<std::string, std::string> mutations;  // operation → its data (a device or null)

    std::vector<GraphqlCall> calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches the start of the query only. It takes no lock itself because calls() does, and
    // locking the same std::mutex twice on one thread is undefined.
    std::size_t count(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& c : calls()) n += c.query.starts_with(prefix) ? 1 : 0;
        return n;
    }

private:
    // Records the call and copies the test's settings in one locked step, then builds the reply
    // from the copies with the lock released.
    ScriptedAnswer handle(const LoggedRequest& r) {
        GraphqlCall call;
        call.body = r.body;
        // A body that does not parse, or has no string "query", leaves the query empty. The call
        // is still recorded and, without a custom answer, gets {"data":null}.
        if (auto v = json::parse_value(r.body)) {
            if (const auto* q = v->find("query"); q && q->as_string()) call.query = *q->as_string();
        }
        call.signature_ok = cloud_.verify_request(r);
        call.bearer = r.header("Authorization").value_or("").starts_with("Bearer ");
        call.json_type = r.header("Content-Type").value_or("") == "application/json";
        std::function<std::optional<ScriptedAnswer>(const GraphqlCall&)> custom;
        std::string me_now, devices_now;
        std::map<std::string, std::string> mutations_now;
        {
            const std::lock_guard lock(mutex_);
            calls_.push_back(call);
            custom = answer;
            me_now = me;
            devices_now = devices;
            mutations_now = mutations;
        }
        // Called outside the lock, so a test's function may itself use calls() or count() without
        // a deadlock.
        if (custom) {
            if (auto a = custom(call)) return *a;
        }
        // The space after the name keeps this from matching a longer field name that merely starts
        // with "me".
        if (call.query.starts_with("query { me ")) return json_reply(200, R"({"data":{"me":)" + me_now + "}}");
        if (call.query.starts_with("query { devices ")) {
            return json_reply(200, R"({"data":{"devices":)" + devices_now + "}}");
        }
        // The counts are fixed: one accepted event is reported however many were sent.
        if (call.query.find("reportEvents") != std::string::npos) {
            return json_reply(200, R"({"data":{"reportEvents":{"accepted":1,"duplicates":0,"rejected":0}}})");
        }
        for (const auto& [operation, data] : mutations_now) {
            // For "unblockDevice" this looks for ") { unblockDevice(", the end of a variable list
            // followed by the field with its arguments. A document without declared variables
            // therefore does not match.
            if (call.query.find(") { " + operation + "(") != std::string::npos) {
                return json_reply(200, R"({"data":{")" + operation + R"(":)" + data + "}}");
            }
        }
        return json_reply(200, R"({"data":null})");
    }

    FakeCloud& cloud_;
    std::mutex mutex_;
    std::vector<GraphqlCall> calls_;
};

// One remote device record.
inline std::string remote_device(std::string_view id, std::string_view kind, std::string_view created,
                                 std::string_view last_seen, bool current = false, bool blocked = false,
                                 std::string_view name = "Laptop") {
    // The arguments are inserted without escaping, so they must not contain quotes or backslashes.
    // blockedReason stays null even when blocked is true.
    std::string out = R"({"id":")" + std::string(id) + R"(","kind":")" + std::string(kind) + R"(","name":")" +
                      std::string(name) + R"(","platform":"linux","appVersion":null,"model":null,"osVersion":null,)"
                      R"("fingerprint":null,"createdAt":")" + std::string(created) + R"(","lastSeenAt":")" +
                      std::string(last_seen) + R"(","lastLocation":null,"blocked":)" + (blocked ? "true" : "false") +
                      R"(,"blockedReason":null,"wipeRequestedAt":null,"current":)" + (current ? "true" : "false") +
                      "}";
    return out;
}

// ---- Raw HTTP ----------------------------------------------------------------------------

// Connects to address:port; -1 when refused.
inline int connect_to(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    // Ten seconds without data end a recv, so a peer that never closes cannot hang the test. It is
    // set after connecting and does not limit the connect.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends the bytes (optionally leaving the sending side open) and reads the
// answer until the peer closes; "" when it closes without one. None when
// the connection was refused.
inline std::optional<std::string> raw_exchange(int port, std::string_view bytes, bool half_close = true,
                                               const char* address = "127.0.0.1") {
    const int fd = connect_to(address, port);
    if (fd < 0) return std::nullopt;
    std::size_t sent = 0;
    // send may accept only part of the bytes, so the loop continues from the first unsent one.
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange, because the peer may have answered before it
        // closed.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Tells the peer that the request is complete while this side can still receive.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed; a negative value covers errors and the timeout. Both return
        // what was read so far, so a timeout looks like a short or empty answer.
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The target is the path with its query, without scheme or host.
inline std::optional<std::string> raw_get(int port, std::string_view target) {
    return raw_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// "HTTP/1.1 200 OK\r\n..." gives "HTTP/1.1 200 OK". Without a line break the whole text is
// returned, so an empty answer stays empty and differs from "refused".
inline std::string status_line(const std::optional<std::string>& answer) {
    if (!answer) return "refused";
    return answer->substr(0, answer->find("\r\n"));
}

// A browser: keeps every address it is asked to open and, when told to,
// follows it to the authorization server and on to the redirect.
class FakeBrowser final : public platform::UriOpener {
public:
    // The threads use the members below, and destroying a std::thread that was not joined ends the
    // process. The mutex is not held here, because follow() needs it to finish.
    ~FakeBrowser() override {
        for (auto& t : threads_) t.join();
    }

    // The address is kept before the failure check, so opened() includes failed attempts. The
    // redirect is walked on another thread, so the caller gets its answer at once and can go on to
    // serve the callback.
    Status open_uri(std::string_view uri) override {
        const std::lock_guard lock(mutex_);
        opened_.emplace_back(uri);
        if (fail_) return fail(ErrorCode::E_APP_01, "no browser");
        // The view is copied into a string because the caller's text may be gone by the time the
        // thread runs.
        if (follow_) threads_.emplace_back([this, uri = std::string(uri)] { follow(uri); });
        return {};
    }

    void follow_redirects(bool on) {
        const std::lock_guard lock(mutex_);
        follow_ = on;
    }
    void fail_opens(bool on) {
        const std::lock_guard lock(mutex_);
        fail_ = on;
    }
    std::vector<std::string> opened() {
        const std::lock_guard lock(mutex_);
        return opened_;
    }
    // Stays empty until a followed redirect has received its final answer, so a test may have to
    // wait for it.
    std::string callback_answer() {
        const std::lock_guard lock(mutex_);
        return callback_answer_;
    }

private:
    // Gives up silently when an address does not parse or names no port, the first server refuses,
    // or no redirect comes back. Only a refused second connection leaves a trace, as "refused".
    void follow(const std::string& uri) {
        const auto url = net::parse_url(uri);
        if (!url || !url->port) return;
        auto first = raw_get(*url->port, url->path_and_query());
        if (!first) return;
        const auto at = first->find("\r\nLocation: ");
        if (at == std::string::npos) return;
        // The searched text is 12 characters long, line break included, so the value begins at at
        // + 12. Searching from at + 2 skips the break before the header: with at = 20 and end =
        // 60, the value is the 28 characters from 32.
        const auto end = first->find("\r\n", at + 2);
        const auto target = net::parse_url(first->substr(at + 12, end - at - 12));
        if (!target || !target->port) return;
        auto second = raw_get(*target->port, target->path_and_query());
        // Locked only after the network exchange, so the other methods do not wait for a slow
        // server.
        const std::lock_guard lock(mutex_);
        callback_answer_ = second.value_or("refused");
    }

    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::thread> threads_;
    std::string callback_answer_;
    bool follow_ = false;
    bool fail_ = false;
};

}  // namespace dovar::account::testing
