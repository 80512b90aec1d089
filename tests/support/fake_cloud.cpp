/*
 * Serves the token and revoke routes on a loopback server and checks Ed25519 signatures against
 * the installation key. A refresh request is parsed into pairs, its proof is verified, and
 * numbered tokens are issued. Request and refresh checks each rebuild the signed text and pass it
 * to one verify step, which derives the public key anew from the stored seed. The environment is
 * changed in the constructor and put back in the destructor, after the server has stopped.
 */
#include "fake_cloud.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>

#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/platform/secret_store.hpp"

namespace dovar::test_support {

namespace {

// Both spellings are listed because HTTP clients differ in which they read, and one left set could
// send loopback requests to a proxy.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// Keeps an unset variable apart from an empty one, so that restore can unset it again instead of
// leaving it empty.
std::optional<std::string> env(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "a+b%2Fc" into "a b/c". A percent sign without two hex digits after it is kept as it
// stands, so "100%" stays "100%".
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string sha256_hex_of(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return hex_encode(ByteSpan(digest, len));
}

ScriptedAnswer json_answer(int status, std::string body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = std::move(body);
    return answer;
}

}  // namespace

// Splits before decoding, so an encoded & or = inside a value stays data. "a=1&b" gives (a, 1) and
// (b, empty), "k=x=y" gives (k, x=y), and a trailing & adds no pair.
FormPairs parse_form(std::string_view body) {
    FormPairs out;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        const auto eq = pair.find('=');
        out.emplace_back(form_decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

std::optional<std::string> form_value(const FormPairs& form, std::string_view name) {
    for (const auto& [n, v] : form) {
        if (n == name) return v;
    }
    return std::nullopt;
}

FakeCloud::FakeCloud(bool set_environment, LoopbackServerOptions options)
    : server_(std::move(options)), set_environment_(set_environment) {
    if (set_environment_) {
        saved_base_ = env("DOVAR_CLOUD_BASE");
        ::setenv("DOVAR_CLOUD_BASE", server_.base_url().c_str(), 1);
        // Each old value is saved before it is unset, including the fact that it was missing.
        for (const char* name : kProxyVariables) {
            saved_proxies_.emplace_back(name, env(name));
            ::unsetenv(name);
        }
    }
    use_default_token_route();
    server_.on("POST", "/oauth/revoke", ScriptedAnswer{});
}

FakeCloud::~FakeCloud() {
    // Comes first because the token route uses members of this object. issued_ is declared after
    // server_ and would be destroyed before it, while a handler could still be running.
    server_.stop();
    if (set_environment_) {
        restore("DOVAR_CLOUD_BASE", saved_base_);
        for (const auto& [name, value] : saved_proxies_) restore(name.c_str(), value);
    }
}

void FakeCloud::use_default_token_route() {
    server_.on("POST", "/oauth/token", [this](const LoggedRequest& request) {
        const FormPairs form = parse_form(request.body);
        if (form_value(form, "grant_type") != "refresh_token" || !verify_refresh_proof(form)) {
            return json_answer(400, R"({"error":"invalid_grant"})");
        }
        // Atomic because handlers may run on several server threads. Refused requests use up no
        // number. Scope and device id are read at this moment and pasted into the JSON unescaped,
        // so they must not need escaping.
        const int n = ++issued_;
        return json_answer(200, R"({"access_token":"access-)" + std::to_string(n) + R"(","expires_in":)" +
                                    std::to_string(expires_in) + R"(,"refresh_token":"refresh-)" +
                                    std::to_string(n) + R"(","scope":")" + scope + R"(","device_id":")" + device_id +
                                    R"("})");
    });
}

std::size_t FakeCloud::count(std::string_view path) const {
    std::size_t n = 0;
    for (const LoggedRequest& r : server_.requests()) {
        const std::string_view target = r.target;
        // Compares the path without its query: "/a?x=1" counts for "/a" but not for "/a/b".
        if (target.substr(0, target.find('?')) == path) ++n;
    }
    return n;
}

// Gives nothing when the active store is not the in-memory one, holds no seed, or holds one that
// is not 32 bytes after decoding.
std::optional<std::array<std::uint8_t, 32>> FakeCloud::public_key() const {
    auto store = std::dynamic_pointer_cast<platform::MemorySecretStore>(platform::secret_store());
    if (!store) return std::nullopt;
    const auto seed_text = store->peek("Dovar Ziror", "installation-signing-key");
    if (!seed_text) return std::nullopt;
    const auto seed = base64_decode(Base64::Standard, *seed_text);
    if (!seed || seed->size() != 32) return std::nullopt;
    // A raw Ed25519 private key is its 32-byte seed; OpenSSL computes the public half from it.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
    if (key == nullptr) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    const bool ok = EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
    EVP_PKEY_free(key);
    if (!ok) return std::nullopt;
    return out;
}

// Any failure on the way, such as a missing key, bad base64 or a signature that is not 64 bytes,
// counts as not verified.
bool FakeCloud::verify(std::string_view text, std::string_view signature) const {
    const auto key_bytes = public_key();
    if (!key_bytes) return false;
    const auto sig = base64_decode(Base64::UrlNoPad, signature);
    if (!sig || sig->size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the whole text is verified in one
    // call.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool FakeCloud::verify_request(const LoggedRequest& request) const {
    const auto timestamp = request.header("x-dovar-timestamp");
    const auto signature = request.header("x-dovar-signature");
    if (!timestamp || !signature) return false;
    // Five parts joined by newlines, with none at the end; the target includes the query. The hash
    // is taken from request.body, so a logged request whose body was shortened or left out does
    // not verify.
    const std::string text = "dovar-request\n" + *timestamp + "\n" + request.method + "\n" + request.target + "\n" +
                             sha256_hex_of(request.body);
    return verify(text, *signature);
}

bool FakeCloud::verify_refresh_proof(const FormPairs& form) const {
    const auto token = form_value(form, "refresh_token");
    const auto proof = form_value(form, "device_proof");
    const auto timestamp = form_value(form, "device_proof_ts");
    if (!token || !proof || !timestamp) return false;
    // The first line differs from that of a request signature, so neither can pass for the other.
    // The token goes in as its hash.
    return verify("dovar-refresh\n" + *timestamp + "\n" + sha256_hex_of(*token), *proof);
}

}  // namespace dovar::test_support
