#pragma once
// The browser sign-in: an authorization code with PKCE, received by a
// short-lived HTTP listener on 127.0.0.1, exchanged for tokens together with
// this device's registration.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/account/account_state.hpp"
#include "dovar/account/cloud_base.hpp"
#include "dovar/account/slots.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::account {

inline constexpr std::string_view kAuthorizeScope = "profile recordings diagnostics devices";
inline constexpr std::string_view kSignInAppVersion = "0.3.2";
inline constexpr std::size_t kCallbackHeadLimit = 8192;
inline constexpr std::size_t kCallbackReadPiece = 1024;

struct SignInTimings {
    std::chrono::milliseconds deadline{std::chrono::seconds(300)};  // the wait for the browser
    std::chrono::milliseconds read_limit{std::chrono::seconds(5)};  // one connection's head
};
// Tests shorten them; the defaults otherwise.
void set_sign_in_timings(const SignInTimings& timings);
SignInTimings sign_in_timings();

// ---- The pieces of the flow ----------------------------------------------------------------

// base64url without padding of n random bytes; the bytes are zeroed.
SecureString random_url_token(std::size_t n);
// The first pair of the query whose decoded name is exactly `name`, decoded
// as form data (invalid UTF-8 becomes U+FFFD).
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// At most n characters, ASCII letters, digits and "_" only.
std::string keep_word_chars(std::string_view text, std::size_t n);
// Anything but ASCII letters, digits, "-" and "_".
bool has_non_code_char(std::string_view text);

struct Pkce {
    SecureString verifier;   // 43 characters
    std::string challenge;   // base64url of the verifier's SHA-256
    SecureString state;      // 32 characters
};
Pkce make_pkce();

// The authorize address, or E-ACCOUNT-07 when the web app's one does not parse.
Result<SecureString> authorize_url(const CloudBase& base, std::string_view redirect_uri, const Pkce& pkce,
                                   bool register_account);

enum class PageKind : std::uint8_t { Ok, Denied, Invalid };

struct CallbackOutcome {
    enum class Kind : std::uint8_t { CodeReceived, ProviderError, StateMismatch, WrongPath, BadRequest };
    Kind kind = Kind::BadRequest;
    SecureString code;   // CodeReceived
    std::string detail;  // ProviderError: the cleaned error value
};

// What a complete request head asks for, judged against the attempt's state.
CallbackOutcome examine_callback(std::string_view head, std::string_view expected_state);

PageKind page_kind(CallbackOutcome::Kind kind);
// The status line text ("200 OK" …).
std::string_view status_text(CallbackOutcome::Kind kind);
// The whole HTTP answer: status line, headers, blank line, page.
std::string callback_answer(CallbackOutcome::Kind kind);

// ---- The flow --------------------------------------------------------------------------

// From the listener to the refreshes; the cancel receiver ends the wait with
// E-ACCOUNT-08.
asio::awaitable<Status> sign_in_with_browser(CloudBase base, bool register_account, CancelReceiver cancel);

// The command's body: strict offline and the cloud base checked first, then
// the slot, the flow, and the account view.
asio::awaitable<Result<AccountStatus>> account_sign_in(bool register_account);

}  // namespace dovar::account
