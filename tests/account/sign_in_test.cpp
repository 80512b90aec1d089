/*
 * Checks the browser sign-in from its small helpers up to whole attempts. The first tests call the
 * pure pieces directly: escaping, query parsing, PKCE values, the authorize address and the
 * judging of a callback request. The fixture then runs account_sign_in against a scripted cloud
 * server and a fake browser: the sign-in opens the authorize address, the fake redirects to the
 * sign-in's own loopback listener with a code, and the sign-in trades that code for tokens. Tests
 * that need an open attempt run it on a second thread and talk to the listener over raw sockets.
 * Language, timings, URI opener and environment are process-wide, so tests that change them put
 * them back.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "account_fakes.h"
#include "cloud_fixture.h"
#include "dovar/account/sign_in.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/text/markup_render.hpp"
#include "dovar/platform/hardware.hpp"
#include "support/test_paths.h"

namespace dovar::account {
namespace {

using namespace std::chrono_literals;
using testing::CloudTest;
using testing::FakeBrowser;
using testing::GraphqlFake;
using testing::json_reply;
using testing::raw_exchange;
using testing::raw_get;
using testing::status_line;
using test_support::FormPairs;
using test_support::LoggedRequest;
using test_support::ScriptedAnswer;
using test_support::form_value;
using test_support::parse_form;

// An empty string stands for success, so a sign-in that unexpectedly works shows up as a plain
// mismatch against the expected code, without error() being called on a result that holds a value.
std::string error_code(const Result<AccountStatus>& r) { return r ? "" : std::string(r.error().code); }

// ---- The pieces ------------------------------------------------------------------------------

TEST(SignInPieces, EscapesHtmlAmpersandFirstAndKeepsTheApostrophe) {
    EXPECT_EQ(text::escape_html(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
    // Text that already looks escaped is escaped again, so the function does not try to recognise
    // entities. The apostrophe is touched only when the second argument is true, as the next check
    // shows.
    EXPECT_EQ(text::escape_html("&lt;"), "&amp;lt;");
    EXPECT_EQ(text::escape_html("it's", true), "it&apos;s");
}

TEST(SignInPieces, QueryParameters) {
    struct Case {
        std::string_view query;
        std::string_view name;
        std::optional<std::string> value;
    };
    // The first match wins, empty pairs between ampersands are skipped, and a pair is cut at its
    // first "=", so "b=x=y" gives "x=y". A name without "=" yields an empty string while an absent
    // name yields nullopt, and callers can tell the two apart. Bytes that are not valid UTF-8
    // after decoding each become U+FFFD: %FF%C3 gives that three-byte character twice.
    const Case cases[] = {
        {"a=1&b=2", "b", "2"},
        {"b=1&b=2", "b", "1"},
        {"&&b=x&", "b", "x"},
        {"flag&b=2", "flag", ""},         // a pair without "="
        {"st%61te=x", "state", "x"},      // the decoded name counts
        {"b=a+b%20c", "b", "a b c"},
        {"b=%zz%4", "b", "%zz%4"},        // broken escapes stay as they are
        {"b=%FF%C3", "b", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"b=x=y", "b", "x=y"},
        {"B=1", "b", std::nullopt},
        {"", "b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(query_param(c.query, c.name), c.value);
    }
}

TEST(SignInPieces, WordAndCodeCharacters) {
    EXPECT_EQ(keep_word_chars("access_denied", 40), "access_denied");
    // Characters outside the kept set are dropped and not replaced, so the tags lose their
    // brackets and slash and the space vanishes: b, x, y, b remain.
    EXPECT_EQ(keep_word_chars("<b>x y</b>", 40), "bxyb");
    EXPECT_EQ(keep_word_chars(std::string(50, 'a'), 40), std::string(40, 'a'));
    EXPECT_EQ(keep_word_chars("äa", 1), "");  // a character counts even when dropped
    EXPECT_FALSE(has_non_code_char("Az09-_"));
    EXPECT_TRUE(has_non_code_char("a.b"));
    EXPECT_TRUE(has_non_code_char("a+b"));
    // Letters beyond ASCII are refused too, so a locale-aware letter test would not do here.
    EXPECT_TRUE(has_non_code_char("ä"));
}

TEST(SignInPieces, PkceAndRandomTokens) {
    const Pkce pkce = make_pkce();
    // Unpadded base64url turns 32 bytes into 43 characters and 24 bytes into 32. 43 is also the
    // shortest verifier that PKCE permits.
    EXPECT_EQ(pkce.verifier.view().size(), 43u);
    EXPECT_EQ(pkce.state.view().size(), 32u);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The S256 challenge hashes the verifier's characters as they are sent, not the bytes they
    // would decode to. The digest is then written in base64url without padding.
    SHA256(reinterpret_cast<const unsigned char*>(pkce.verifier.view().data()), pkce.verifier.view().size(), digest);
    EXPECT_EQ(pkce.challenge, base64_encode(Base64::UrlNoPad, ByteSpan(digest, sizeof digest)));
    EXPECT_NE(random_url_token(24).view(), random_url_token(24).view());
}

TEST(SignInPieces, AuthorizeAddress) {
    Pkce pkce;
    pkce.state.assign("STATE");
    pkce.challenge = "CHALLENGE";
    const CloudBase base{"https://app.example.org", "https://api.example.org"};
    // The whole address is compared, so parameter order and encoding are fixed as well: the
    // redirect address is percent-encoded, and the spaces between scopes become "+".
    const std::string prefix =
        "https://app.example.org/oauth/authorize?response_type=code&client_id=dovar-voice-desktop"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback&scope=profile+recordings+diagnostics+devices"
        "&state=STATE&code_challenge=CHALLENGE&code_challenge_method=S256";
    auto plain = authorize_url(base, "http://127.0.0.1:4242/callback", pkce, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), prefix);
    auto registering = authorize_url(base, "http://127.0.0.1:4242/callback", pkce, true);
    ASSERT_TRUE(registering);
    EXPECT_EQ(registering->view(), prefix + "&prompt=create");
    // The unclosed bracket makes the base unparsable, and that must come back as an error instead
    // of a broken address for the browser.
    EXPECT_EQ(authorize_url({"http://[bad", "x"}, "r", pkce, false).error().code, "E-ACCOUNT-07");
}

TEST(SignInPieces, ExaminesTheCallbackHead) {
    using K = CallbackOutcome::Kind;
    const std::string state = "abcdefghijklmnopqrstuvwxyz012345";
    const std::string code20(20, 'c');
    const std::string code200(200, 'c');
    struct Case {
        std::string head;
        K kind;
    };
    auto get = [](std::string target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };
    // A code needs 20 to 200 characters, so 20 and 200 pass while 19 and 201 fail. Nineteen
    // letters plus "." or "%2B" are 20 characters once decoded, so there it is the character and
    // not the length that is refused. A request without a state is a StateMismatch even when its
    // code is good, and an error parameter wins over a code sent beside it. The path must match
    // exactly, so a trailing slash is a WrongPath, and the method is case-sensitive.
    const Case cases[] = {
        {get("/callback?state=" + state + "&code=" + code20), K::CodeReceived},
        {get("/callback?code=" + code200 + "&state=" + state), K::CodeReceived},
        {"GET /callback?state=" + state + "&code=" + code20 + " HTTP/1.1\n\n", K::CodeReceived},
        {get("/callback?state=" + state + "&code=" + std::string(19, 'c')), K::BadRequest},
        {get("/callback?state=" + state + "&code=" + std::string(201, 'c')), K::BadRequest},
        {get("/callback?state=" + state + "&code=" + std::string(19, 'c') + "."), K::BadRequest},
        {get("/callback?state=" + state + "&code=" + std::string(19, 'c') + "%2B"), K::BadRequest},
        {get("/callback?state=" + state), K::BadRequest},
        {"POST /callback?state=" + state + "&code=" + code20 + " HTTP/1.1\r\n\r\n", K::BadRequest},
        {"get /callback?state=" + state + "&code=" + code20 + " HTTP/1.1\r\n\r\n", K::BadRequest},
        {"GET\r\n\r\n", K::BadRequest},
        {get("/favicon.ico"), K::WrongPath},
        {get("/callback/?state=" + state), K::WrongPath},
        {get("/callback?state=" + state.substr(0, 31) + "6&code=" + code20), K::StateMismatch},
        {get("/callback?code=" + code20), K::StateMismatch},
        {get("/callback?state=" + state + "&error=access_denied&code=" + code20), K::ProviderError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(examine_callback(c.head, state).kind, c.kind);
    }
    // The provider's error text arrives from outside, so it is decoded to "access<denied>" first
    // and then stripped to word characters before it becomes the detail.
    const auto denied = examine_callback(get("/callback?state=" + state + "&error=access%3Cdenied%3E"), state);
    EXPECT_EQ(denied.detail, "accessdenied");
    const auto received = examine_callback(get("/callback?state=" + state + "&code=" + code20), state);
    EXPECT_EQ(received.code.view(), code20);
}

// Binary mode keeps the CRLF line ends that the answers are compared with. A file that cannot be
// opened reads as an empty string and so appears as a mismatch.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SignInPieces, AnswerBytesInEnglishAndGerman) {
    // The UI language belongs to the whole process. It is remembered here and set back at the end
    // so that later tests see the language they started with.
    const std::string before = current_ui_language();
    for (const std::string language : {"en", "de"}) {
        SCOPED_TRACE(language);
        set_ui_language(language);
        EXPECT_EQ(callback_answer(CallbackOutcome::Kind::StateMismatch),
                  read_file(std::string(DOVAR_ACCOUNT_FIXTURES) + "/callback_invalid_" + language + ".http"));
    }
    set_ui_language("en");
    const std::string ok = callback_answer(CallbackOutcome::Kind::CodeReceived);
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(ok.find("<h1>Signed in</h1>"), std::string::npos);
    EXPECT_TRUE(callback_answer(CallbackOutcome::Kind::WrongPath).starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_NE(callback_answer(CallbackOutcome::Kind::ProviderError).find("<title>Sign-in cancelled</title>"),
              std::string::npos);
    set_ui_language(before);
}

// ---- Against the fake cloud and a fake browser -------------------------------------------------

class SignIn : public CloudTest {
protected:
    // The device facts are written to the temporary folder before the description is reset to that
    // root, so the tests do not depend on the machine they run on. The host name holds an
    // apostrophe, a space and angle brackets, which must survive form encoding unchanged.
    SignIn() {
        std::filesystem::create_directories(folder_.data() / "facts/etc");
        std::filesystem::create_directories(folder_.data() / "facts/sys/class/dmi/id");
        std::ofstream(folder_.data() / "facts/etc/machine-info") << "PRETTY_HOSTNAME=\"Ada's <Laptop>\"\n";
        std::ofstream(folder_.data() / "facts/etc/os-release") << "NAME=Debian\nVERSION_ID=\"12\"\n";
        std::ofstream(folder_.data() / "facts/sys/class/dmi/id/product_name") << "Latitude 7440\n";
        platform::FactSources facts;
        facts.root = folder_.data() / "facts";
        platform::testing::reset_device_description(facts);
        platform::install_uri_opener(browser_);
        // The first value limits the whole wait for a callback. RawCallbackRequestsAndTheBinding
        // keeps one attempt open through all its requests, silent connection included, so together
        // they must fit into these five seconds.
        set_sign_in_timings({5s, 300ms});
        cloud_.server().on("GET", "/oauth/authorize", [this](const LoggedRequest& r) { return authorize(r); });
        cloud_.server().on("POST", "/oauth/token", [this](const LoggedRequest& r) { return token(r); });
    }
    // Takes back what the constructor set for the whole process: default timings, no URI opener
    // and the normal device description.
    ~SignIn() override {
        set_sign_in_timings({});
        platform::install_uri_opener(nullptr);
        platform::testing::reset_device_description();
    }

    // Plays the provider's consent page: it keeps the challenge for a later comparison and sends
    // the browser back to the given redirect address with code_ and the unchanged state. The lock
    // is needed because a sign-in may be running on another thread. A target without "?" is parsed
    // whole, since npos + 1 wraps to 0.
    ScriptedAnswer authorize(const LoggedRequest& r) {
        const std::string query = r.target.substr(r.target.find('?') + 1);
        const std::lock_guard lock(mutex_);
        challenge_ = query_param(query, "code_challenge").value_or("");
        const std::string redirect = query_param(query, "redirect_uri").value_or("");
        return ScriptedAnswer::redirect(
            302, redirect + "?code=" + code_ + "&state=" + query_param(query, "state").value_or(""));
    }
    // Records the form and grants the tokens without checking the code or the verifier, so the
    // tests have to compare those themselves. They read forms_ without the lock, which works
    // because they do so only after the sign-in has ended.
    ScriptedAnswer token(const LoggedRequest& r) {
        const std::lock_guard lock(mutex_);
        forms_.push_back(parse_form(r.body));
        return json_reply(200, R"({"access_token":"access-si","expires_in":3600,"refresh_token":"refresh-si",)"
                               R"("scope":"profile","device_id":"device-7"})");
    }

    // Starts a sign-in and waits until the browser was asked to open it.
    std::future<Result<AccountStatus>> start(bool register_account = false) {
        // The count is taken before the launch. Taken afterwards, it could already include the new
        // address, and the loop would then sit out its full 1000 rounds of 10 ms.
        const std::size_t before = browser_->opened().size();
        // The flag is captured by value because the task outlives this call. The future comes from
        // std::async, so its destructor waits for the sign-in: a test that stops early still ends
        // only once the attempt has finished.
        auto running = std::async(std::launch::async,
                                  [register_account] { return testing::run_task(account_sign_in(register_account)); });
        for (int i = 0; i < 1000 && browser_->opened().size() == before; ++i) std::this_thread::sleep_for(10ms);
        return running;
    }
    // The listener's port and the attempt's state, from the last opened address.
    std::pair<int, std::string> attempt() {
        // Only the newest address is looked at, so a test with two attempts must fetch the first
        // one's port before it starts the second. An address without a usable port gives 0.
        const auto url = net::parse_url(browser_->opened().back());
        const std::string query = url->query.value_or("");
        const auto redirect = net::parse_url(query_param(query, "redirect_uri").value_or(""));
        return {redirect && redirect->port ? *redirect->port : 0, query_param(query, "state").value_or("")};
    }
    // A wait of zero only polls, so the check never holds up the test.
    static bool waiting(std::future<Result<AccountStatus>>& f) { return f.wait_for(0ms) != std::future_status::ready; }

    // Counts since the fixture was built, so a test that wants to show that nothing new happened
    // must compare with an earlier count.
    std::size_t changed_events() { return handle_->named("account-changed").size(); }
    std::vector<storage::ActivityKind> activity_kinds() {
        std::vector<storage::ActivityKind> out;
        for (const auto& e : activity()) out.push_back(e.kind);
        return out;
    }

    std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
    // Attaches to cloud_, which belongs to the base class and therefore exists before this member
    // is built.
    GraphqlFake graphql_{cloud_};
    std::mutex mutex_;
    std::string challenge_;
    // Has 22 characters from the permitted set. A replacement must also stay within 20 to 200
    // letters, digits, "-" or "_", or the listener answers 400 and the attempt goes on waiting.
    std::string code_ = "Code-0123456789_abcdef";
    std::vector<FormPairs> forms_;
};

TEST_F(SignIn, EndToEndThroughTheBrowser) {
    // With redirects followed, the fake browser completes the round trip by itself. The sign-in
    // can then run directly on this thread, as nobody else has to answer the callback.
    browser_->follow_redirects(true);
    const auto result = testing::run_task(account_sign_in(true));
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_TRUE(result->signedIn);
    EXPECT_FALSE(result->pending);

    // What the browser was given.
    ASSERT_EQ(browser_->opened().size(), 1u);
    const std::string opened = browser_->opened()[0];
    const auto url = net::parse_url(opened);
    ASSERT_TRUE(url && url->query);
    std::vector<std::string> names;
    for (const auto& [name, value] : parse_form(*url->query)) names.push_back(name);
    // The list is compared in order, and "prompt" is there only because this attempt asked to
    // register.
    EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                               "code_challenge", "code_challenge_method", "prompt"}));
    EXPECT_NE(opened.find("&scope=profile+recordings+diagnostics+devices&"), std::string::npos);
    EXPECT_NE(opened.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_TRUE(opened.ends_with("&prompt=create"));
    EXPECT_TRUE(browser_->callback_answer().starts_with("HTTP/1.1 200 OK\r\n"));

    // The token request.
    ASSERT_EQ(forms_.size(), 1u);
    const FormPairs& form = forms_[0];
    const platform::DeviceDescription device = platform::describe_device();
    // Both facts come from the files written by the fixture. They are required here because the
    // form below is expected to carry device_model and device_os_version among its twelve fields.
    ASSERT_TRUE(device.model && device.os_version);
    const std::vector<std::pair<std::string, std::string>> expected_head = {
        {"grant_type", "authorization_code"},
        {"code", code_},
    };
    ASSERT_EQ(form.size(), 12u);
    EXPECT_EQ(form[0], expected_head[0]);
    EXPECT_EQ(form[1], expected_head[1]);
    std::vector<std::string> form_names;
    for (const auto& [name, value] : form) form_names.push_back(name);
    EXPECT_EQ(form_names, (std::vector<std::string>{"grant_type", "code", "code_verifier", "redirect_uri", "client_id",
                                                    "device_id", "device_name", "device_platform", "device_public_key",
                                                    "app_version", "device_model", "device_os_version"}));
    const std::string verifier = *form_value(form, "code_verifier");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // This is the check a real provider makes: the hash of the verifier in the token request must
    // equal the challenge from the authorize address. It fails if the two requests use different
    // PKCE values.
    EXPECT_EQ(base64_encode(Base64::UrlNoPad, ByteSpan(digest, sizeof digest)), challenge_);
    // OAuth wants the same redirect address in both requests. Both sides are compared in decoded
    // form.
    EXPECT_EQ(form_value(form, "redirect_uri"), query_param(*url->query, "redirect_uri"));
    // The request names the installation by its own id, while the answer assigns "device-7". The
    // stored state further down must hold the assigned one.
    EXPECT_EQ(form_value(form, "device_id"), storage::get_current_settings().installationId);
    EXPECT_EQ(form_value(form, "device_name"), device.name);
    EXPECT_EQ(form_value(form, "device_platform"), "linux");
    EXPECT_EQ(form_value(form, "app_version"), "0.3.2");
    const auto key = cloud_.public_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(form_value(form, "device_public_key"), base64_encode(Base64::UrlNoPad, ByteSpan(key->data(), 32)));

    // What stays.
    const auto session = stored_session();
    ASSERT_TRUE(session);
    EXPECT_NE(session->find("\"refresh-si\""), std::string::npos);
    // Without this, the next load could be answered from memory and would say nothing about what
    // was stored.
    drop_account_state_cache();
    const AccountState state = load_account_state();
    EXPECT_EQ(state.deviceId, "device-7");
    EXPECT_EQ(state.lastDeviceId, "device-7");
    EXPECT_EQ(state.signedInMs, testing::kNow);
    EXPECT_EQ(state.cloudApp, cloud_.base_url());
    ASSERT_TRUE(state.user);  // the profile refresh ran
    EXPECT_EQ(state.user->email, "ada@example.org");
    EXPECT_TRUE(storage::cloud_signed_in.load());
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, storage::ActivityKind::sign_in);
    EXPECT_EQ(entries[1].kind, storage::ActivityKind::device_paired);
    EXPECT_EQ(entries[1].detail, device.name);
    EXPECT_EQ(graphql_.count("query { me "), 1u);
    EXPECT_EQ(graphql_.count("query { devices "), 1u);
    // An attempt that gets going reports two changes, whether it succeeds or fails. One that is
    // turned down before that reports none, as EarlyFailuresTouchNothing shows.
    EXPECT_EQ(changed_events(), 2u);
    EXPECT_EQ(handle_->named("sign-in-browser").size(), 1u) << "the page learns that the browser opened";
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"account.sign_in"});

    // The listener is gone with the attempt.
    const int port = attempt().first;
    EXPECT_EQ(status_line(raw_get(port, "/callback")), "refused");

    // Again, with the same device: the session and state are replaced, the
    // old refresh token is not revoked and the device is not new.
    code_ = "Code-second-attempt-0001";
    const auto again = testing::run_task(account_sign_in(false));
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_EQ(forms_.size(), 2u);
    EXPECT_EQ(form_value(forms_[1], "code"), code_);
    EXPECT_EQ(cloud_.count("/oauth/revoke"), 0u);
    EXPECT_EQ(activity_kinds(), (std::vector<storage::ActivityKind>{storage::ActivityKind::sign_in,
                                                                   storage::ActivityKind::device_paired,
                                                                   storage::ActivityKind::sign_in}));
}

TEST_F(SignIn, RawCallbackRequestsAndTheBinding) {
    // Redirects are not followed here, so the opened page stays unanswered and the listener
    // remains free for the hand-written requests.
    auto running = start();
    const auto [port, state] = attempt();
    ASSERT_GT(port, 0);
    ASSERT_EQ(state.size(), 32u);
    EXPECT_TRUE(sign_in_pending());

    std::string off_by_one = state;
    // Changes just the last character and makes sure it differs: an "A" becomes "B", anything else
    // becomes "A". A comparison that stopped early would let this state through.
    off_by_one.back() = off_by_one.back() == 'A' ? 'B' : 'A';
    const std::string code(20, 'c');
    struct Case {
        std::string name;
        std::string bytes;
        std::string status;  // "" when closed without an answer
        bool half_close = true;
    };
    // Bad requests that can be read get a 404 or 400. Those without a complete head, or with bytes
    // that are not UTF-8, are closed without an answer. The silent case also keeps its sending
    // side open, so the listener gets no end of input and has to give up on its own.
    const Case cases[] = {
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"state off by one", "GET /callback?state=" + off_by_one + "&code=" + code + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"state missing", "GET /callback?code=" + code + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"post", "POST /callback?state=" + state + "&code=" + code + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"lower-case get", "get /callback?state=" + state + "&code=" + code + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"code of 19", "GET /callback?state=" + state + "&code=" + std::string(19, 'c') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"code of 201", "GET /callback?state=" + state + "&code=" + std::string(201, 'c') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"code with a dot", "GET /callback?state=" + state + "&code=" + code + ". HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"code with a plus", "GET /callback?state=" + state + "&code=" + code + "+ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"no blank line", std::string(8193, 'a'), ""},
        {"silent", "", "", false},
        {"invalid UTF-8", "GET /callback?state=" + state + "&code=" + code + " HTTP/1.1\r\nX: \xFF\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = raw_exchange(port, c.bytes, c.half_close);
        // A connection that is closed without an answer still yields a value, an empty string. No
        // value at all means that the connection was not accepted.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->empty() ? "" : status_line(answer), c.status);
        // None of these requests may end the attempt, otherwise any local program or a stray
        // favicon request could break a sign-in before the real callback arrives.
        EXPECT_TRUE(waiting(running));
    }
    // Only loopback's own address is bound.
    EXPECT_FALSE(raw_exchange(port, "GET / HTTP/1.1\r\n\r\n", true, "127.0.0.2").has_value());
    const auto actions = ui_actions();
    // Two of the cases fail on the state, the altered one and the missing one, and each leaves one
    // entry. The other refusals do not count here.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "account.callback_state"), 2);

    // The provider's refusal ends the attempt.
    const auto denied = raw_get(port, "/callback?state=" + state + "&error=access_denied");
    ASSERT_TRUE(denied);
    EXPECT_TRUE(denied->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(denied->find("<h1>Sign-in cancelled</h1>"), std::string::npos);
    // Waits for the attempt to end, so the checks below on the closed port and the pending flag do
    // not race with it.
    const auto result = running.get();
    EXPECT_EQ(error_code(result), "E-ACCOUNT-02");
    EXPECT_FALSE(raw_get(port, "/favicon.ico").has_value());
    EXPECT_FALSE(sign_in_pending());
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, storage::ActivityKind::sign_in);
    EXPECT_FALSE(entries[0].success);
    EXPECT_EQ(entries[0].detail, "E-ACCOUNT-02");
    EXPECT_EQ(changed_events(), 2u);
    EXPECT_TRUE(forms_.empty());
}

TEST_F(SignIn, ANewerSignInOrTheCancelEndsTheWaitingOne) {
    auto first = start();
    // Read now, since attempt() reports only the newest address once the second sign-in has opened
    // its own.
    const int first_port = attempt().first;
    auto second = start();
    EXPECT_EQ(error_code(first.get()), "E-ACCOUNT-08");
    EXPECT_TRUE(waiting(second));
    EXPECT_TRUE(sign_in_pending());  // the first one's end left the second alone
    EXPECT_FALSE(raw_get(first_port, "/favicon.ico").has_value());

    cancel_sign_in();
    EXPECT_EQ(error_code(second.get()), "E-ACCOUNT-08");
    EXPECT_FALSE(sign_in_pending());
    // Being replaced or cancelled leaves no activity entry, unlike a refusal or a timeout, which
    // are both recorded as failures.
    EXPECT_TRUE(activity().empty());

    // Nothing pending: nothing changes.
    const std::size_t events = changed_events();
    cancel_sign_in();
    EXPECT_FALSE(sign_in_pending());
    EXPECT_EQ(changed_events(), events);
}

TEST_F(SignIn, TheDeadlineEndsAnOpenedButUnansweredPage) {
    // Must come before start() so that the attempt runs with the short limit instead of the
    // fixture's five seconds.
    set_sign_in_timings({400ms, 300ms});
    auto running = start();
    // A connection that sends nothing does not stop the clock.
    (void)raw_exchange(attempt().first, "", false);
    EXPECT_EQ(error_code(running.get()), "E-ACCOUNT-03");
    EXPECT_EQ(browser_->opened().size(), 1u);
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_EQ(activity()[0].detail, "E-ACCOUNT-03");
}

TEST_F(SignIn, ABrowserThatCannotOpen) {
    browser_->fail_opens(true);
    const auto failed = testing::run_task(account_sign_in(false));
    // The code is the same as for a refusal by the provider; only the message tells the two apart.
    EXPECT_EQ(error_code(failed), "E-ACCOUNT-02");
    // Said as what happened, and the page never hears of an open browser.
    if (!failed) EXPECT_EQ(failed.error().message, tr("native.cloud.no_browser"));
    EXPECT_TRUE(handle_->named("sign-in-browser").empty());
    EXPECT_FALSE(sign_in_pending());
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_EQ(changed_events(), 2u);
}

TEST_F(SignIn, EarlyFailuresTouchNothing) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string code;
    };
    // The environment variable is process-wide, so the fake cloud's address is kept and written
    // back after each case.
    const std::string base = cloud_.base_url();
    // Both cases are turned down before the attempt becomes pending, hence no activity, no UI
    // action, no event and no opened page. The loop undoes both changes after every case,
    // whichever one was made, so the second case does not fail on the first one's offline setting.
    const Case cases[] = {
        {"strict offline",
         [] { ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.strictOffline = true; })); },
         "E-NET-01"},
        {"unusable cloud base", [] { ::setenv("DOVAR_CLOUD_BASE", "http://example.org", 1); }, "E-ACCOUNT-07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(error_code(testing::run_task(account_sign_in(false))), c.code);
        EXPECT_FALSE(sign_in_pending());
        EXPECT_TRUE(activity().empty());
        EXPECT_TRUE(ui_actions().empty());
        EXPECT_EQ(changed_events(), 0u);
        EXPECT_TRUE(browser_->opened().empty());
        ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.strictOffline = false; }));
        ::setenv("DOVAR_CLOUD_BASE", base.c_str(), 1);
    }
}

}  // namespace
}  // namespace dovar::account
