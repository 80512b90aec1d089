// The client against servers this test starts on loopback addresses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "../support/loopback_server.h"
#include "dovar/net/http_client.hpp"
#include "net_fixture.h"

namespace dovar::net {
namespace {

using namespace std::chrono_literals;
using test_support::LoggedRequest;
using test_support::LoopbackServer;
using test_support::LoopbackServerOptions;
using test_support::ScriptedAnswer;
using testing_support::NetTest;

ScriptedAnswer text(std::string body, int status = 200) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// When a config is given it already carries its purpose, and the first argument is not read. Tests
// pass one to add a resolver, a certificate or a time limit before the client is built.
HttpClient client_for(NetPurpose purpose = NetPurpose::Cloud, HttpClientConfig* config = nullptr) {
    auto built = config ? config->build() : build_http_client(purpose).build();
    EXPECT_TRUE(built);
    return std::move(*built);
}

// Reads the response to its end, so it can be used once per response. A failed read is reported
// here and gives an empty string, which lets the function stand inside an expression.
std::string body_of(HttpResponse& response) {
    auto all = response.read_all();
    EXPECT_TRUE(all) << all.error().text;
    return all ? *all : std::string();
}

// Keeps the order of arrival and repeated names, which a lookup by name would hide.
std::vector<std::string> header_names(const LoggedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) out.push_back(name);
    return out;
}

// Every name through the resolver is recorded and answers 127.0.0.1.
struct RecordingResolver {
    std::shared_ptr<std::vector<std::string>> lookups = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> addresses{"127.0.0.1"};

    HostResolver function() const {
        // The list of lookups is shared, so the test sees names recorded through any copy of the
        // function. The addresses are copied at this point, so a test has to change them before it
        // calls function().
        return [lookups = lookups, addresses = addresses](std::string_view host) {
            lookups->emplace_back(host);
            return std::optional<std::vector<std::string>>(addresses);
        };
    }
};

// The server is a member, so each test starts with its own and an empty request log, and it ends
// with the test.
class HttpClientTest : public NetTest {
protected:
    LoopbackServer server_;
};

TEST_F(HttpClientTest, SendsTheDefaultHeadersFirstAndTheRequestsInOrder) {
    server_.on("GET", "/hello", text("hi"));
    const HttpClient client = client_for();
    auto response = client.send(request_for_url(client, "GET", server_.url("/hello?x=1"))
                                    .header("X-One", "1")
                                    .header("x-two", "")
                                    .header("X-One", "again"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(body_of(*response), "hi");
    EXPECT_EQ(response->final_url(), server_.url("/hello?x=1"));
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/hello?x=1");
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_EQ(seen[0].header("User-Agent"), "RozadEzovu/0.3.2 (linux)");
    // libcurl leaves out a header that is written as a name and a colon with nothing behind it, so
    // an empty value must be passed in a different form to arrive at all.
    EXPECT_EQ(seen[0].header("x-two"), "");
    const auto names = header_names(seen[0]);
    const std::vector<std::string> expected_tail{"Accept", "User-Agent", "X-One", "x-two", "X-One"};
    ASSERT_GE(names.size(), expected_tail.size());
    // Only the last five names are compared, since others such as Host go out before them. X-One
    // must appear twice and in its original places, not merged.
    EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()), expected_tail);
    EXPECT_EQ(seen[0].headers.back().second, "again");
}

TEST_F(HttpClientTest, ARequestHeaderReplacesItsDefault) {
    server_.on("GET", "/", text("ok"));
    const HttpClient client = client_for();
    // The name is in small letters while the default is written "Accept", so the replacement has
    // to ignore case.
    auto response = client.send(request_for_url(client, "GET", server_.url("/")).header("accept", "application/json"));
    ASSERT_TRUE(response);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // Counts both spellings, because a default that was sent next to the replacement would go
    // unseen in the lookup above.
    EXPECT_EQ(std::ranges::count_if(seen[0].headers, [](const auto& h) { return h.first == "Accept" || h.first == "accept"; }),
              1);
}

TEST_F(HttpClientTest, UnusableRequestsFailAtSendWithoutAConnection) {
    const HttpClient client = client_for();
    // Building such a request succeeds, and the fault is reported only by send. The ftp entry and
    // the last three point at the running server, so the zero count at the end shows that they
    // were stopped before a request went out.
    const std::vector<HttpRequest> requests{
        request_for_url(client, "GET", "not a url"),
        request_for_url(client, "GET", "mailto:a@b"),
        request_for_url(client, "GET", "file:///etc/passwd"),
        request_for_url(client, "GET", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/"),
        request_for_url(client, "GET", server_.url("/")).header("X-Bad", "a\r\nInjected: yes"),
        request_for_url(client, "GET", server_.url("/")).header("Bad Name", "x"),
        request_for_url(client, "GE T", server_.url("/")),
    };
    for (const HttpRequest& r : requests) {
        auto response = client.send(r);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::Transport);
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, NineRedirectsAreFollowedAndTheTenthFails) {
    // "/r?n=K" redirects to K+1 until K reaches the route's stop.
    const auto chain = [](int stop, std::string path) {
        return [stop, path](const LoggedRequest& r) {
            // The number after the equals sign is the step: "/nine?n=3" answers with a redirect to
            // "/nine?n=4".
            const int n = std::stoi(r.target.substr(r.target.find('=') + 1));
            if (n >= stop) return text("arrived " + std::to_string(n));
            return ScriptedAnswer::redirect(302, path + "?n=" + std::to_string(n + 1));
        };
    };
    server_.on("GET", "/nine", chain(9, "/nine"));
    server_.on("GET", "/ten", chain(10, "/ten"));
    const HttpClient client = client_for();
    auto nine = client.send(request_for_url(client, "GET", server_.url("/nine?n=0")));
    ASSERT_TRUE(nine) << nine.error().text;
    EXPECT_EQ(body_of(*nine), "arrived 9");
    EXPECT_EQ(nine->final_url(), server_.url("/nine?n=9"));
    auto ten = client.send(request_for_url(client, "GET", server_.url("/ten?n=0")));
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error(), (HttpError{HttpErrorKind::TooManyRedirects, "too many redirects"}));
    // The first chain asks for n=0 to n=9, nine redirects and one answer. The second also asks for
    // n=0 to n=9, but its tenth answer is one more redirect, and n=10 is never requested.
    EXPECT_EQ(server_.request_count(), 10u + 10u);
}

TEST_F(HttpClientTest, RedirectsAreJudgedByTheGuard) {
    LoopbackServerOptions second_options;
    // A second loopback address gives a server of another origin that the guard still accepts.
    second_options.address = "127.0.0.2";
    LoopbackServer second(second_options);
    ASSERT_TRUE(second.running());
    second.on("GET", "/there", text("second"));
    server_.on("GET", "/to-second", ScriptedAnswer::redirect(302, second.url("/there")));
    server_.on("GET", "/to-any", ScriptedAnswer::redirect(307, "http://0.0.0.0:" + std::to_string(second.port()) + "/"));
    server_.on("GET", "/to-public", ScriptedAnswer::redirect(302, "https://example.test/"));
    const HttpClient client = client_for();

    auto followed = client.send(request_for_url(client, "GET", server_.url("/to-second")));
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(body_of(*followed), "second");
    EXPECT_EQ(followed->final_url(), second.url("/there"));

    auto any = client.send(request_for_url(client, "GET", server_.url("/to-any")));
    ASSERT_FALSE(any);
    // A hop that the guard refuses is reported with this kind and text, although the test itself
    // never turns strict offline on.
    EXPECT_EQ(any.error(), (HttpError{HttpErrorKind::OfflineBlocked, "blocked by strict offline mode"}));

    // Allowed for the cloud, refused for a model download that has no catalog host.
    const HttpClient models = client_for(NetPurpose::ModelDownload);
    // The first request is allowed because it goes to loopback. Only the target of the redirect is
    // refused.
    auto download = models.send(request_for_url(models, "GET", server_.url("/to-public")));
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().kind, HttpErrorKind::OfflineBlocked);
    // Only the followed redirect reached the second server.
    EXPECT_EQ(second.request_count(), 1u);
    // A redirect check writes no diagnostics event.
    EXPECT_TRUE(ui_actions().empty());
}

TEST_F(HttpClientTest, RedirectLocationsResolveOrFailOrAreAnsweredAsTheyAre) {
    // Resolved against "/a/b", the two dots lead from "/a/" to the root, which gives "/c?x=1". The
    // fragment is never sent to a server.
    server_.on("GET", "/a/b", ScriptedAnswer::redirect(301, "../c?x=1#frag"));
    server_.on("GET", "/c", text("relative"));
    // The bracket is not closed, so the target cannot be parsed. That counts as a transport error
    // and not as a refusal.
    server_.on("GET", "/bad", ScriptedAnswer::redirect(302, "http://[::1/"));
    // A 302 that names no target cannot be followed, so it is handed to the caller as an ordinary
    // answer with its body.
    ScriptedAnswer bare = text("no location", 302);
    server_.on("GET", "/bare", bare);
    // 304 is not a redirect, even with a Location header, and has to reach the caller unchanged.
    server_.on("GET", "/not-modified", ScriptedAnswer::redirect(304, "/c"));
    const HttpClient client = client_for();

    auto relative = client.send(request_for_url(client, "GET", server_.url("/a/b")));
    ASSERT_TRUE(relative);
    EXPECT_EQ(body_of(*relative), "relative");
    EXPECT_EQ(server_.requests().back().target, "/c?x=1");

    auto bad = client.send(request_for_url(client, "GET", server_.url("/bad")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, HttpErrorKind::Transport);

    auto answered = client.send(request_for_url(client, "GET", server_.url("/bare")));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status(), 302);
    EXPECT_EQ(body_of(*answered), "no location");
    auto not_modified = client.send(request_for_url(client, "GET", server_.url("/not-modified")));
    ASSERT_TRUE(not_modified);
    EXPECT_EQ(not_modified->status(), 304);
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
    LoopbackServerOptions other_options;
    // The address alone makes this another origin, which is enough for the credentials to be
    // dropped.
    other_options.address = "127.0.0.2";
    LoopbackServer other(other_options);
    other.on("GET", "/land", text("other"));
    server_.on("GET", "/land", text("same"));
    server_.on("GET", "/cross", ScriptedAnswer::redirect(302, other.url("/land")));
    server_.on("GET", "/same", ScriptedAnswer::redirect(302, "/land"));
    const HttpClient client = client_for();
    // The header names are in mixed case, so that removing them cannot depend on spelling.
    const auto signed_request = [&](std::string_view path) {
        return request_for_url(client, "GET", server_.url(path))
            .header("Authorization", "Bearer token")
            .header("x-dovar-timestamp", "17")
            .header("X-Dovar-Signature", "sig")
            .header("Cookie", "c=1")
            .header("X-Other", "kept");
    };
    ASSERT_TRUE(client.send(signed_request("/cross")));
    ASSERT_TRUE(client.send(signed_request("/same")));

    const auto crossed = other.requests();
    ASSERT_EQ(crossed.size(), 1u);
    // These four must be gone after the change of origin, whereas X-Other travels on. An ordinary
    // header is not treated as a secret.
    for (std::string_view name : {"Authorization", "x-dovar-timestamp", "x-dovar-signature", "Cookie"}) {
        EXPECT_FALSE(crossed[0].header(name)) << name;
    }
    EXPECT_EQ(crossed[0].header("X-Other"), "kept");
    const auto same = server_.requests();
    ASSERT_EQ(same.size(), 3u);
    // The log of the first server holds /cross, /same and then /land, so the redirected request is
    // the third.
    EXPECT_EQ(same[2].target, "/land");
    EXPECT_EQ(same[2].header("Authorization"), "Bearer token");
    EXPECT_EQ(same[2].header("x-dovar-timestamp"), "17");
    EXPECT_EQ(same[2].header("Cookie"), "c=1");
}

TEST_F(HttpClientTest, MethodAndBodyAcrossRedirects) {
    server_.on("POST", "/see-other", ScriptedAnswer::redirect(303, "/land"));
    server_.on("POST", "/found", ScriptedAnswer::redirect(302, "/land"));
    server_.on("POST", "/temporary", ScriptedAnswer::redirect(307, "/land"));
    server_.on("POST", "/permanent", ScriptedAnswer::redirect(308, "/land"));
    server_.on("GET", "/land", text("got"));
    server_.on("POST", "/land", text("posted"));
    const HttpClient client = client_for();
    struct Case {
        std::string_view path;
        std::string_view method;
        std::string_view body;
    };
    // 303 and 302 turn the POST into a GET without a body. 307 and 308 repeat the method and the
    // body as they were.
    const std::vector<Case> cases{
        {"/see-other", "GET", ""},
        {"/found", "GET", ""},
        {"/temporary", "POST", "{\"a\":1}"},
        {"/permanent", "POST", "{\"a\":1}"},
    };
    for (const Case& c : cases) {
        // With the log emptied, entry 0 is the first request of this case and entry 1 the
        // redirected one.
        server_.clear_log();
        auto response = client.send(request_for_url(client, "POST", server_.url(c.path))
                                        .header("content-type", "application/json")
                                        .body(std::string("{\"a\":1}")));
        ASSERT_TRUE(response) << c.path;
        const auto seen = server_.requests();
        ASSERT_EQ(seen.size(), 2u) << c.path;
        EXPECT_EQ(seen[0].body, "{\"a\":1}");
        EXPECT_EQ(seen[1].method, c.method) << c.path;
        EXPECT_EQ(seen[1].body, c.body) << c.path;
        // The content type goes with the body: it is repeated for 307 and 308 and dropped where
        // the body is dropped.
        EXPECT_EQ(seen[1].header("content-type").has_value(), !c.body.empty()) << c.path;
    }
}

TEST_F(HttpClientTest, BodiesGoOutAsGivenWithoutAddedHeaders) {
    server_.on("PUT", "/blob", text("stored"));
    server_.on("POST", "/empty", text("ok"));
    const HttpClient client = client_for();
    // The length is given because the first byte is zero and would end the string at once: three
    // raw bytes and the eight of " payload" make 11.
    const std::string bytes("\x00\x01\xFF payload", 11);
    auto put = client.send(request_for_url(client, "PUT", server_.url("/blob"))
                               .header("content-type", "application/octet-stream")
                               .body(as_bytes(bytes)));
    ASSERT_TRUE(put);
    auto post = client.send(request_for_url(client, "POST", server_.url("/empty")));
    ASSERT_TRUE(post);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, bytes);
    EXPECT_EQ(seen[0].header("Content-Length"), "11");
    // libcurl may add an Expect header to uploads and a form content type to a POST by itself.
    // Neither may appear, because the caller did not ask for them.
    EXPECT_FALSE(seen[0].header("Expect"));
    EXPECT_EQ(seen[1].method, "POST");
    // An empty POST states its length of zero instead of leaving it out.
    EXPECT_EQ(seen[1].header("Content-Length"), "0");
    EXPECT_FALSE(seen[1].header("Content-Type"));
}

TEST_F(HttpClientTest, NamesAreResolvedHereAndStrictOfflineStopsBuiltClients) {
    server_.on("GET", "/", text("by name"));
    RecordingResolver resolver;
    resolver.addresses = {"127.0.0.3", "127.0.0.1"};  // nothing listens on the first
    HttpClientConfig config = build_http_client(NetPurpose::Cloud);
    // The resolver function takes its copy of the addresses here, so they had to be set before.
    config.test_resolver(resolver.function());
    const HttpClient client = client_for(NetPurpose::Cloud, &config);
    const std::string url = "http://cloud.test:" + std::to_string(server_.port()) + "/";

    auto first = client.send(request_for_url(client, "GET", url));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(body_of(*first), "by name");
    // One lookup serves both addresses: the client moves on to the second without asking again.
    EXPECT_EQ(*resolver.lookups, std::vector<std::string>{"cloud.test"});
    // Although the connection goes to an address, the server still sees the name and port from the
    // URL.
    EXPECT_EQ(server_.requests().at(0).header("Host"), "cloud.test:" + std::to_string(server_.port()));

    // The client was built before the switch was turned on, so the rule has to be checked with
    // each request and not fixed in build().
    set_strict_offline(true);
    auto blocked = client.send(request_for_url(client, "GET", url));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), (HttpError{HttpErrorKind::OfflineBlocked, "blocked by strict offline mode"}));
    // The count is unchanged, so the blocked name was refused before it could reach the resolver.
    EXPECT_EQ(resolver.lookups->size(), 1u);
    // Loopback names still resolve.
    auto local = client.send(request_for_url(client, "GET", "http://localhost:" + std::to_string(server_.port()) + "/"));
    ASSERT_TRUE(local) << local.error().text;
    EXPECT_EQ(resolver.lookups->back(), "localhost");
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(HttpClientTest, AFailedLookupIsATransportError) {
    HttpClientConfig config = build_http_client(NetPurpose::Cloud);
    // An empty optional tells the client that the lookup failed, which differs from a name with
    // addresses.
    config.test_resolver([](std::string_view) { return std::optional<std::vector<std::string>>{}; });
    const HttpClient client = client_for(NetPurpose::Cloud, &config);
    auto r = client.send(request_for_url(client, "GET", "https://nowhere.test/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Transport);
}

// Makes a new certificate and key for each test in a temporary folder, as cert.pem and key.pem,
// and deletes them afterwards.
class TlsTest : public NetTest {
protected:
    void SetUp() override {
        // mkdtemp fills in the name in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/dovar-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder_path_ = tmpl;
        ASSERT_TRUE(test_support::make_test_certificate(folder_path_));
    }
    void TearDown() override { std::filesystem::remove_all(folder_path_); }
    std::string folder_path_;
};

TEST_F(TlsTest, ASelfSignedServerIsRefusedUnlessItsCertificateIsAdded) {
    LoopbackServer tls(LoopbackServerOptions{.cert_file = folder_path_ + "/cert.pem", .key_file = folder_path_ + "/key.pem"});
    ASSERT_TRUE(tls.running());
    tls.on("GET", "/secure", text("tls"));
    const HttpClient plain = client_for();
    auto refused = plain.send(request_for_url(plain, "GET", tls.url("/secure")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Transport);

    HttpClientConfig config = build_http_client(NetPurpose::Cloud);
    // A self-signed certificate is its own issuer, so adding it as an authority is enough for the
    // check to succeed. The check itself stays on.
    config.test_extra_ca_file(folder_path_ + "/cert.pem");
    const HttpClient trusting = client_for(NetPurpose::Cloud, &config);
    auto accepted = trusting.send(request_for_url(trusting, "GET", tls.url("/secure")));
    ASSERT_TRUE(accepted) << accepted.error().text;
    EXPECT_EQ(body_of(*accepted), "tls");
    // The refused client broke off during the handshake, so only the trusting one got as far as a
    // request.
    EXPECT_EQ(tls.request_count(), 1u);

    HttpClientConfig missing = build_http_client(NetPurpose::Cloud);
    // A certificate file that does not exist is reported by build(), before there is a client to
    // send with.
    missing.test_extra_ca_file(folder_path_ + "/absent.pem");
    auto unbuilt = missing.build();
    ASSERT_FALSE(unbuilt);
    EXPECT_EQ(unbuilt.error().code, "E-APP-02");
}

// The variables belong to the whole process, so they are cleared in the destructor, which also
// runs after a failed assertion. Both spellings are removed, whichever a test has set.
class ProxyTest : public HttpClientTest {
protected:
    ~ProxyTest() override {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
    }
    LoopbackServer proxy_;
};

TEST_F(ProxyTest, LoopbackTargetsBypassTheProxy) {
    ::setenv("HTTPS_PROXY", proxy_.base_url().c_str(), 1);
    ::setenv("http_proxy", proxy_.base_url().c_str(), 1);
    ::setenv("ALL_PROXY", proxy_.base_url().c_str(), 1);
    // Three variables name the proxy at this point, among them http_proxy, which fits the scheme
    // of the request. Only the loopback target explains a direct connection.
    server_.on("GET", "/direct", text("direct"));
    const HttpClient client = client_for();
    auto response = client.send(request_for_url(client, "GET", server_.url("/direct")));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(body_of(*response), "direct");
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(proxy_.request_count(), 0u);
}

TEST_F(ProxyTest, OtherTargetsGoThroughTheProxyTheEnvironmentNames) {
    // libcurl alone would ignore the upper-case form.
    ::setenv("HTTP_PROXY", proxy_.base_url().c_str(), 1);
    // For plain http a proxy receives the full URL in the request line, so the route is the whole
    // address and not just its path.
    proxy_.on("GET", "http://cloud.test:9/x", text("proxied"));
    RecordingResolver resolver;
    HttpClientConfig config = build_http_client(NetPurpose::Cloud);
    config.test_resolver(resolver.function());
    const HttpClient client = client_for(NetPurpose::Cloud, &config);
    auto response = client.send(request_for_url(client, "GET", "http://cloud.test:9/x"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(body_of(*response), "proxied");
    ASSERT_EQ(proxy_.request_count(), 1u);
    EXPECT_EQ(proxy_.requests()[0].target, "http://cloud.test:9/x");

    // Under strict offline the name is refused before any proxy is asked.
    set_strict_offline(true);
    auto blocked = client.send(request_for_url(client, "GET", "http://cloud.test:9/x"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, HttpErrorKind::OfflineBlocked);
    // The count stays at one from the request before, so the proxy never saw the blocked one.
    EXPECT_EQ(proxy_.request_count(), 1u);
}

TEST_F(HttpClientTest, BodiesArriveInChunksAndBrokenOnesFail) {
    // 10000 bytes repeated three times in pieces of 1000 make the 30000 that are counted below.
    ScriptedAnswer chunked = text(std::string(10000, 'a'));
    chunked.chunked = true;
    chunked.chunk_size = 1000;
    chunked.repeat = 3;
    server_.on("GET", "/chunked", chunked);
    ScriptedAnswer cut = text(std::string(100000, 'b'));
    // The server promises 100000 bytes and stops after 5000. The head arrives in full, so send
    // succeeds and the failure appears only while the body is read.
    cut.cut_after = 5000;
    server_.on("GET", "/cut", cut);
    const HttpClient client = client_for();

    auto whole = client.send(request_for_url(client, "GET", server_.url("/chunked")));
    ASSERT_TRUE(whole);
    std::size_t total = 0;
    for (;;) {
        auto chunk = whole->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error().text;
        // Two layers have to be told apart: a failed result is an error, a good result without a
        // chunk is the end of the body. An empty chunk never stands for the end.
        if (!*chunk) break;
        EXPECT_FALSE((*chunk)->empty());
        total += (*chunk)->size();
    }
    EXPECT_EQ(total, 30000u);
    // Asking again after the end is allowed and gives the end once more.
    auto again = whole->next_chunk();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    auto broken = client.send(request_for_url(client, "GET", server_.url("/cut")));
    ASSERT_TRUE(broken);
    auto rest = broken->read_all();
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind, HttpErrorKind::Transport);
}

TEST_F(HttpClientTest, ABodyReadInPlaceKeepsEveryByteInOrderUpToItsLimit) {
    // Past the pause threshold, so that some bytes wait in libcurl while the
    // head is handed over.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // The value changes about every second byte, 0 0 1 1 2 for the first five, so a swapped or
    // repeated piece shows in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 8);
    server_.on("GET", "/big", text(big));
    ScriptedAnswer chunked = text(std::string(1000, 'c'));
    chunked.chunked = true;
    chunked.chunk_size = 100;
    chunked.repeat = 100;
    server_.on("GET", "/chunked", chunked);
    ScriptedAnswer cut = text(std::string(100000, 'b'));
    cut.cut_after = 5000;
    server_.on("GET", "/cut", cut);
    const HttpClient client = client_for();

    struct Case {
        const char* path;
        std::size_t body;
        std::size_t limit;  // of the buffer, which starts with two bytes
        bool whole;
    };
    // The limit counts the two bytes already in the buffer. A body of 100000 therefore fits into
    // 100002 and just fails to fit into 100001. The case with 1000 reaches the limit long before
    // the body ends.
    const Case cases[] = {
        {"/big", big.size(), big.size() + 2, true},
        {"/big", big.size(), big.size() + 1, false},
        {"/big", big.size(), 1000, false},
        {"/chunked", 100000, 100002, true},
        {"/chunked", 100000, 100001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
        auto request = request_for_url(client, "GET", server_.url(c.path));
        request.receive_buffer(512 * 1024);
        auto response = client.send(std::move(request));
        ASSERT_TRUE(response) << response.error().text;
        std::vector<std::uint8_t> out{'x', 'y'};
        // The body is added behind what the buffer holds. One that does not fit is no error: the
        // call succeeds with false, and the buffer still stays within its limit.
        auto read = response->read_body_into(out, c.limit);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(*read, c.whole);
        EXPECT_LE(out.size(), c.limit);
        if (c.whole) {
            ASSERT_EQ(out.size(), c.body + 2);
            EXPECT_EQ(out[0], 'x');
            if (std::string_view(c.path) == "/big") {
                // char may be signed, so both sides are compared as unsigned bytes. A value such
                // as 200 would otherwise never be equal.
                EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin() + 2, [](char a, std::uint8_t b) {
                    return static_cast<std::uint8_t>(a) == b;
                }));
            }
        }
    }

    auto broken = client.send(request_for_url(client, "GET", server_.url("/cut")));
    ASSERT_TRUE(broken);
    std::vector<std::uint8_t> out;
    // The limit is far above the promised 100000 bytes, so only the broken connection can be the
    // cause of the failure.
    auto rest = broken->read_body_into(out, 1 << 20);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind, HttpErrorKind::Transport);
}

TEST_F(HttpClientTest, AStalledBodyEndsByCancelOrByTheTimeLimit) {
    ScriptedAnswer stall;
    // The head goes out and the body never follows, so send returns normally and the wait happens
    // in the read.
    stall.stall_after_head = true;
    server_.on("GET", "/stall", stall);

    const HttpClient client = client_for();
    // Atomic because one thread sets it while the client asks for it in another. It is captured by
    // reference and so has to outlive the response's reads.
    std::atomic<bool> cancel{false};
    auto response =
        client.send(request_for_url(client, "GET", server_.url("/stall")).cancel_check([&] { return cancel.load(); }));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 200);
    std::thread canceller([&] {
        // The pause lets next_chunk start waiting first, so the cancel has to reach a read that
        // receives no data.
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto chunk = response->next_chunk();
    // Joined before the assertions, because a failed one returns from the test, and destroying a
    // thread that is not yet joined ends the process.
    canceller.join();
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().kind, HttpErrorKind::Cancelled);
    // Cancelling must work without any data arriving, so the check has to be repeated during the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    HttpClientConfig config = build_http_client(NetPurpose::Cloud);
    config.total_time_limit(1s);
    const HttpClient limited = client_for(NetPurpose::Cloud, &config);
    // Taken before send, because the limit covers the request and the body together. The lower
    // bound of 900 ms leaves a little slack below the full second.
    const auto limited_start = std::chrono::steady_clock::now();
    auto slow = limited.send(request_for_url(limited, "GET", server_.url("/stall")));
    ASSERT_TRUE(slow) << slow.error().text;
    auto timed_out = slow->read_all();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, HttpErrorKind::TimedOut);
    const auto took = std::chrono::steady_clock::now() - limited_start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, TheLimitCoversADelayedHead) {
    ScriptedAnswer late = text("late");
    // Six times the limit, so the time runs out before there is a head. The error therefore comes
    // from send and not from reading a body.
    late.delay = 3000ms;
    server_.on("GET", "/late", late);
    HttpClientConfig config = build_http_client(NetPurpose::Cloud);
    config.total_time_limit(500ms);
    const HttpClient client = client_for(NetPurpose::Cloud, &config);
    auto r = client.send(request_for_url(client, "GET", server_.url("/late")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::TimedOut);
}

// Resident memory of this process in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The first field is the total size and the second the resident part. Both are counted in
    // pages, hence the multiplication below.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(HttpClientMemory, A64MiBChunkedBodyIsReadInBoundedMemory) {
    // The server runs in a child process, so that only the client's memory is measured.
    int port_pipe[2], stop_pipe[2];
    // One pipe brings the server's port to the parent, the other keeps the child alive until the
    // parent closes its end. Each side closes the ends it does not use; if the child kept its own
    // write end of the stop pipe, its read would never see the end.
    ASSERT_EQ(::pipe(port_pipe), 0);
    ASSERT_EQ(::pipe(stop_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(stop_pipe[1]);
        {
            // The inner block destroys the server before _exit, which leaves the child without
            // running the parent's exit handlers or the remaining tests.
            LoopbackServer server;
            ScriptedAnswer big;
            big.body.assign(64 * 1024, 'z');
            big.chunked = true;
            big.chunk_size = 64 * 1024;
            // 1024 pieces of 64 KiB make 64 MiB, while the server itself holds only one piece.
            big.repeat = 1024;
            server.on("GET", "/big", big);
            const int port = server.port();
            (void)!::write(port_pipe[1], &port, sizeof port);
            char c;
            (void)!::read(stop_pipe[0], &c, 1);
        }
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    int port = 0;
    // Blocks until the child has written its port. Should the child end before that, the read
    // returns 0 and the assertion fails instead of hanging.
    ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    auto built = build_http_client(NetPurpose::Cloud).build();
    ASSERT_TRUE(built);
    // Measured after the client is built, so that its setup is not counted against the body.
    const std::size_t before = resident_bytes();
    // Starts at the baseline and only grows, so the unsigned difference at the end cannot wrap
    // below zero.
    std::size_t peak = before;
    std::size_t total = 0;
    {
        auto response = built->send(request_for_url(*built, "GET", "http://127.0.0.1:" + std::to_string(port) + "/big"));
        ASSERT_TRUE(response) << response.error().text;
        std::size_t since_sample = 0;
        for (;;) {
            auto chunk = response->next_chunk();
            ASSERT_TRUE(chunk) << chunk.error().text;
            if (!*chunk) break;
            total += (*chunk)->size();
            since_sample += (*chunk)->size();
            // Memory is sampled about once per MiB, often enough to see a growing buffer without
            // opening the proc file for each chunk.
            if (since_sample >= 1024 * 1024) {
                since_sample = 0;
                peak = std::max(peak, resident_bytes());
            }
        }
    }
    peak = std::max(peak, resident_bytes());
    ::close(stop_pipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(total, 64u * 1024 * 1024);
    // A client that collected the body would grow by about 64 MiB. The bound of 16 leaves room for
    // buffers and the allocator, but not for that.
    EXPECT_LT(peak - before, 16u * 1024 * 1024);
}

}  // namespace
}  // namespace dovar::net
