#include <openssl/sha.h>

#include <array>
#include <mutex>

#include "dovar/account/form.hpp"
#include "dovar/account/session.hpp"
#include "dovar/account/sign_in.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/net/url.hpp"
#include "dovar/text/markup_render.hpp"

namespace dovar::account {

namespace {

std::mutex& timings_mutex() {
    static std::mutex m;
    return m;
}

SignInTimings& timings_value() {
    static SignInTimings t;
    return t;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" is a space, "%XX" a byte (a "%" without two hex digits stays), and
// what is not UTF-8 then becomes U+FFFD.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::string_view kPageStyle =
    "body{font:15px -apple-system,system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;"
    "color:#1d1d1f}main{max-width:420px;text-align:center}h1{font-size:20px}";

std::string_view kind_name(PageKind kind) {
    switch (kind) {
        case PageKind::Ok: return "ok";
        case PageKind::Denied: return "denied";
        case PageKind::Invalid: break;
    }
    return "invalid";
}

}  // namespace

void set_sign_in_timings(const SignInTimings& timings) {
    const std::lock_guard lock(timings_mutex());
    timings_value() = timings;
}

SignInTimings sign_in_timings() {
    const std::lock_guard lock(timings_mutex());
    return timings_value();
}

SecureString random_url_token(std::size_t n) {
    SecureBytes raw(n);
    random_bytes(std::span<std::uint8_t>(raw.data(), raw.size()));
    SecureString token = base64_encode_secure(Base64::UrlNoPad, ByteSpan(raw.data(), raw.size()));
    zeroize_free_bytes(raw);
    return token;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (form_decode(piece.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    }
    return std::nullopt;
}

std::string keep_word_chars(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t taken = 0;
    std::size_t pos = 0;
    while (pos < text.size() && taken < n) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const std::size_t length = step.length == 0 ? 1 : step.length;
        if (length == 1 && (is_ascii_alnum(text[pos]) || text[pos] == '_')) out += text[pos];
        ++taken;
        pos += length;
    }
    return out;
}

bool has_non_code_char(std::string_view text) {
    for (const char c : text) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return true;
    }
    return false;
}

Pkce make_pkce() {
    Pkce pkce;
    pkce.verifier = random_url_token(32);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(pkce.verifier.view().data()), pkce.verifier.view().size(),
           digest.data());
    pkce.challenge = base64_encode(Base64::UrlNoPad, ByteSpan(digest.data(), digest.size()));
    pkce.state = random_url_token(24);
    return pkce;
}

Result<SecureString> authorize_url(const CloudBase& base, std::string_view redirect_uri, const Pkce& pkce,
                                   bool register_account) {
    const auto parsed = net::parse_url(base.webApp + "/oauth/authorize");
    if (!parsed) return fail(ErrorCode::E_ACCOUNT_07);
    std::vector<FormField> fields = {
        {"response_type", "code"},
        {"client_id", kClientId},
        {"redirect_uri", redirect_uri},
        {"scope", kAuthorizeScope},
        {"state", pkce.state.view()},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
    };
    if (register_account) fields.emplace_back("prompt", "create");
    net::Url url = *parsed;
    url.fragment.reset();
    SecureBytes query = encode_form(fields);
    SecureString out(url.href_without_fragment());
    std::string text(out.view());
    // The parsed address has no query of its own: the web app's base is an origin.
    text += url.query ? "&" : "?";
    text.append(reinterpret_cast<const char*>(query.data()), query.size());
    SecureString result(text);
    std::fill(text.begin(), text.end(), '\0');
    return result;
}

PageKind page_kind(CallbackOutcome::Kind kind) {
    switch (kind) {
        case CallbackOutcome::Kind::CodeReceived: return PageKind::Ok;
        case CallbackOutcome::Kind::ProviderError: return PageKind::Denied;
        default: return PageKind::Invalid;
    }
}

std::string_view status_text(CallbackOutcome::Kind kind) {
    switch (kind) {
        case CallbackOutcome::Kind::CodeReceived:
        case CallbackOutcome::Kind::ProviderError: return "200 OK";
        case CallbackOutcome::Kind::WrongPath: return "404 Not Found";
        case CallbackOutcome::Kind::StateMismatch:
        case CallbackOutcome::Kind::BadRequest: break;
    }
    return "400 Bad Request";
}

std::string callback_answer(CallbackOutcome::Kind kind) {
    const std::string name(kind_name(page_kind(kind)));
    const std::string title = text::escape_html(tr("account.native.cloud.callback_" + name + "_title"));
    const std::string body = text::escape_html(tr("account.native.cloud.callback_" + name + "_body"));
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
    page += title;
    page += "</title><style>";
    page += kPageStyle;
    page += "</style></head><body><main><h1>";
    page += title;
    page += "</h1><p>";
    page += body;
    page += "</p></main></body></html>";

    std::string answer = "HTTP/1.1 ";
    answer += status_text(kind);
    answer += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    answer += std::to_string(page.size());
    answer += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    answer += page;
    return answer;
}

CallbackOutcome examine_callback(std::string_view head, std::string_view expected_state) {
    CallbackOutcome outcome;
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first_space = line.find(' ');
    if (first_space == std::string_view::npos || line.substr(0, first_space) != "GET") return outcome;
    std::string_view rest = line.substr(first_space + 1);
    const std::string_view target = rest.substr(0, rest.find(' '));

    const auto url = net::parse_url(std::string("http://127.0.0.1") + std::string(target));
    if (!url) return outcome;
    if (url->path != "/callback") {
        outcome.kind = CallbackOutcome::Kind::WrongPath;
        return outcome;
    }
    const std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
    const auto state = query_param(query, "state");
    if (!state || !constant_time_equal(as_bytes(*state), as_bytes(expected_state))) {
        outcome.kind = CallbackOutcome::Kind::StateMismatch;
        return outcome;
    }
    if (const auto error = query_param(query, "error")) {
        outcome.kind = CallbackOutcome::Kind::ProviderError;
        outcome.detail = keep_word_chars(*error, 40);
        return outcome;
    }
    auto code = query_param(query, "code");
    if (!code || code->size() < 20 || code->size() > 200 || has_non_code_char(*code)) {
        if (code) std::fill(code->begin(), code->end(), '\0');
        return outcome;
    }
    outcome.kind = CallbackOutcome::Kind::CodeReceived;
    outcome.code.assign(*code);
    std::fill(code->begin(), code->end(), '\0');
    return outcome;
}

}  // namespace dovar::account
