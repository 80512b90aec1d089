/*
 * Obtains, renews and revokes the account's tokens. obtain_access_token does its work under one
 * process-wide lock: it loads the session, returns the access token while that is fresh enough,
 * and otherwise signs a proof, trades the refresh token for a new session and stores it. A refused
 * token signs the user out locally, and a blocked device goes through handle_device_blocked.
 * Network calls run as blocking work behind awaitable wrappers, except revoke_blocking, which
 * holds up its calling thread for a limited time.
 */
#include "dovar/account/tokens.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "dovar/account/account_state.hpp"
#include "dovar/account/signing.hpp"
#include "dovar/account/slots.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/storage/uninstall.hpp"

namespace dovar::account {

namespace {

// Null selects the system clock. The pointer is not owned, so a clock that is set has to outlive
// its use here.
std::atomic<const Clock*> g_clock{nullptr};
std::atomic<platform::Shell*> g_shell{nullptr};

// The answer of the token endpoint on success.
struct TokenResponse {
    SecureString access_token;
    std::uint64_t expires_in = 0;
    SecureString refresh_token;
    std::string scope;
    std::string device_id;
};

constexpr auto json_record(std::type_identity<TokenResponse>) {
    using namespace json;
    using T = TokenResponse;
    return record("TokenResponse", field("access_token", &T::access_token), field("expires_in", &T::expires_in),
                  field("refresh_token", &T::refresh_token), field("scope", &T::scope),
                  field("device_id", &T::device_id));
}

// Any other answer of the token endpoint.
struct TokenError {
    std::string error;
    std::string error_description;
    bool device_blocked = false;
    bool wipe = false;
};

constexpr auto json_record(std::type_identity<TokenError>) {
    using namespace json;
    using T = TokenError;
    return record("TokenError", field("error", &T::error, defaulted),
                  field("error_description", &T::error_description, defaulted),
                  field("device_blocked", &T::device_blocked, defaulted), field("wipe", &T::wipe, defaulted));
}

// 1,048,576 bytes. A body of exactly this size is accepted; one byte more leaves body_read false.
constexpr std::size_t kTokenBodyLimit = 1024 * 1024;

// Tells apart how far a request came. When sent is false the status means nothing; when body_read
// is false the body was not asked for, broke off or grew too large, and must not be parsed.
struct FormAnswer {
    bool sent = false;  // false: a transport failure
    int status = 0;
    bool body_read = false;
    SecureBytes body;
};

// POSTs a form that carries a token: never re-sent to another origin.
FormAnswer post_form(const net::HttpClient& client, const std::string& url, SecureBytes& form, bool read_body) {
    net::HttpRequest request("POST", url);
    request.header("content-type", "application/x-www-form-urlencoded");
    request.body(ByteSpan(form.data(), form.size()));
    request.keep_body_at_origin();
    // The caller's form is wiped here, before the send, so it is spent once this function has been
    // called.
    zeroize_free_bytes(form);
    auto response = client.send(std::move(request));
    FormAnswer answer;
    if (!response) return answer;
    answer.sent = true;
    answer.status = response->status();
    if (!read_body) return answer;
    for (;;) {
        auto chunk = response->next_chunk();
        // A failed read returns with body_read still false, while an empty chunk, tested next,
        // marks the proper end of the body.
        if (!chunk) return answer;
        if (!*chunk) break;
        if (answer.body.size() + (*chunk)->size() > kTokenBodyLimit) return answer;
        answer.body.insert(answer.body.end(), (*chunk)->begin(), (*chunk)->end());
    }
    answer.body_read = true;
    return answer;
}

// Compares with max - a, which cannot wrap, instead of testing the sum. With a at max - 5 and b at
// 10, 10 > 5 holds and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Limits a lifetime sent by the server: up to 18,446,744,073,709,551 seconds the product fits, and
// anything above gives the maximum instead of a small wrapped number.
std::uint64_t saturating_ms(std::uint64_t seconds) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return seconds > max / 1000 ? max : seconds * 1000;
}

// The order of the tests matters: a blocked device wins over invalid_grant, and both win over a
// plain refusal. A body that is missing or not JSON leaves the defaults, so a 503 with an HTML
// page becomes refused("503").
CloudCallError token_error_of(int status, const FormAnswer& answer) {
    TokenError parsed;
    if (answer.body_read) {
        const std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
        if (auto read = json::from_text<TokenError>(text)) parsed = std::move(*read);
    }
    if (parsed.device_blocked) return CloudCallError::device_blocked(parsed.wipe);
    if (parsed.error == "invalid_grant") return CloudCallError::unauthorized();
    if (!parsed.error_description.empty()) return CloudCallError::refused(parsed.error_description);
    return CloudCallError::refused(std::to_string(status));
}

CloudResult<Session> session_of(const FormAnswer& answer) {
    // A success whose body cannot be read or parsed counts as unreachable, since no usable session
    // came of it.
    if (!answer.body_read) return std::unexpected(CloudCallError::unreachable());
    const std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
    auto parsed = json::from_text<TokenResponse>(text);
    if (!parsed) return std::unexpected(CloudCallError::unreachable());
    Session session;
    session.accessToken = std::move(parsed->access_token);
    // The lifetime is turned into a point in time on the local clock: at 1,000,000 ms, an
    // expires_in of 3600 gives 4,600,000.
    session.accessExpiresMs = saturating_add(account_clock().now_ms(), saturating_ms(parsed->expires_in));
    session.refreshToken = std::move(parsed->refresh_token);
    session.deviceId = std::move(parsed->device_id);
    session.scope = std::move(parsed->scope);
    return session;
}

SecureBytes form_of(const std::vector<std::pair<std::string, SecureString>>& fields) {
    std::vector<FormField> view;
    // The view refers to the strings in fields, so it must not outlive them; it is used up before
    // this returns.
    view.reserve(fields.size());
    for (const auto& [name, value] : fields) view.emplace_back(name, value.view());
    return encode_form(view);
}

// Lets the storage side revoke and forget the session in separate steps. load_session has to come
// first, because it keeps its own copy of the refresh token for revoke_session to use after the
// stored session may be gone.
class SessionCleanup final : public storage::AccountCleanup {
public:
    bool load_session() override {
        auto loaded = load_cloud_session();
        // A failing store and a missing session give the same answer: there is nothing to revoke.
        if (!loaded || !*loaded) return false;
        const std::lock_guard lock(mutex_);
        token_ = (*loaded)->refreshToken;
        return true;
    }
    void revoke_session() override {
        // Copied out so that the mutex is not held during the network call.
        SecureString token;
        {
            const std::lock_guard lock(mutex_);
            token = token_;
        }
        auto base = resolve_cloud_base();
        if (!base) return;
        (void)revoke_blocking(*base, token);
    }
    void forget_session() override {
        drop_session_cache();
        drop_account_state_cache();
        const std::lock_guard lock(mutex_);
        token_.clear();
    }

private:
    std::mutex mutex_;
    SecureString token_;
};

}  // namespace

// ---- The token lock -----------------------------------------------------------

asio::awaitable<AsyncFifoLock::Guard> AsyncFifoLock::lock() {
    // Suspends the caller and turns its continuation into a plain function, which runs at once if
    // the lock is free or waits its turn in waiters_.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            // Posts to the waiter's own executor instead of calling it, so the waiter's code does
            // not run inside unlock() or on the releasing thread's stack.
            std::move_only_function<void()> resume = [h = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            };
            std::unique_lock guard(mutex_);
            if (held_) {
                waiters_.push_back(std::move(resume));
                return;
            }
            held_ = true;
            // Released before resuming, so that mutex_ is not held while other code is called.
            guard.unlock();
            resume();
        },
        asio::use_awaitable);
    co_return Guard(this);
}

bool AsyncFifoLock::locked() const {
    const std::lock_guard guard(mutex_);
    return held_;
}

void AsyncFifoLock::unlock() {
    std::move_only_function<void()> next;
    {
        const std::lock_guard guard(mutex_);
        // held_ stays true when somebody is waiting, so a newcomer cannot slip in between. If A
        // holds the lock and B and C wait, A's unlock resumes B and leaves C at the front.
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // The lock passes straight to the first waiter.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

AsyncFifoLock& token_lock() {
    static AsyncFifoLock lock;
    return lock;
}

const Clock& account_clock() {
    const Clock* clock = g_clock.load();
    return clock != nullptr ? *clock : system_clock();
}

void set_account_clock(const Clock* clock) { g_clock.store(clock); }

void set_account_shell(platform::Shell* shell) { g_shell.store(shell); }

platform::Shell* account_shell() { return g_shell.load(); }

// ---- The account client and its log ------------------------------------------------

CloudResult<net::HttpClient> account_http_client(std::string_view url) {
    // The address is checked before a client is built. Strict offline mode keeps an error of its
    // own, while other refusals look like an unreachable server.
    if (auto allowed = net::check_net_allowed(url, net::NetPurpose::Cloud); !allowed) {
        if (allowed.error().code == error_code_text(ErrorCode::E_NET_01)) {
            return std::unexpected(CloudCallError::strict_offline());
        }
        return std::unexpected(CloudCallError::unreachable());
    }
    auto client = net::build_http_client(net::NetPurpose::Cloud)
                      .total_time_limit(std::chrono::duration_cast<std::chrono::milliseconds>(kAccountClientLimit))
                      .build();
    if (!client) return std::unexpected(CloudCallError::unreachable());
    return std::move(*client);
}

void log_cloud_network_event(std::string_view route, int status, MonotonicTime started) {
    const auto elapsed = account_clock().monotonic() - started;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    storage::NetworkEvent event;
    event.op = "account";
    event.route = std::string(route);
    // A status that does not fit 16 bits is logged as 0; a plain cast would turn 70000 into 4464,
    // which looks like a real value.
    event.status = static_cast<std::uint16_t>(status < 0 || status > 0xFFFF ? 0 : status);
    event.ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    (void)storage::log_diagnostic_event(event);
}

// Label, timestamp and the SHA-256 of the refresh token, one per line. The token itself does not
// appear, so the signed text gives nothing away that could be used in its place.
std::string build_refresh_proof_text(std::uint64_t timestamp, std::string_view refresh_token) {
    std::string text(kRefreshProofLabel);
    text += "\n" + std::to_string(timestamp) + "\n";
    text += sha256_hex(as_bytes(refresh_token));
    return text;
}

// ---- The token and revoke endpoints ---------------------------------------------------

asio::awaitable<CloudResult<Session>> exchange_oauth_token(CloudBase base,
                                                           std::vector<std::pair<std::string, SecureString>> fields) {
    const MonotonicTime started = account_clock().monotonic();
    const std::string url = base.api + "/oauth/token";
    auto client = account_http_client(url);
    if (!client) co_return std::unexpected(client.error());
    // Shared because post_form wipes the form and needs write access, while a value captured by
    // this lambda would be const.
    auto form = std::make_shared<SecureBytes>(form_of(fields));
    fields.clear();
    auto work = run_blocking(
        [client = std::move(*client), url, form]() { return post_form(client, url, *form, true); });
    FormAnswer answer = co_await std::move(work);
    // Nothing is logged for a request that was not answered, as there is no status to report.
    if (!answer.sent) co_return std::unexpected(CloudCallError::unreachable());
    log_cloud_network_event("oauth.token", answer.status, started);
    if (answer.status >= 200 && answer.status <= 299) co_return session_of(answer);
    co_return std::unexpected(token_error_of(answer.status, answer));
}

namespace {

CloudResult<void> revoke_now(const CloudBase& base, const SecureString& token) {
    const MonotonicTime started = account_clock().monotonic();
    const std::string url = base.api + "/oauth/revoke";
    auto client = account_http_client(url);
    if (!client) return std::unexpected(client.error());
    const FormField fields[] = {{"token", token.view()}, {"client_id", kClientId}};
    SecureBytes form = encode_form(fields);
    // The answer's body is not read; the status alone decides.
    const FormAnswer answer = post_form(*client, url, form, false);
    if (!answer.sent) return std::unexpected(CloudCallError::unreachable());
    log_cloud_network_event("oauth.revoke", answer.status, started);
    if (answer.status >= 200 && answer.status <= 299) return {};
    return std::unexpected(CloudCallError::refused(std::to_string(answer.status)));
}

}  // namespace

asio::awaitable<CloudResult<void>> revoke_refresh_token(CloudBase base, SecureString token) {
    auto work = run_blocking([base = std::move(base), token = std::move(token)] { return revoke_now(base, token); });
    co_return co_await std::move(work);
}

// For callers that cannot await: runs a private context on the calling thread until the transfer
// or the timer reports. Both write the outcome on that thread, so it needs no lock, and whichever
// comes first wins.
RevokeOutcome revoke_blocking(const CloudBase& base, const SecureString& token, std::chrono::milliseconds wait) {
    // After a time-out the transfer finishes with its own copies; its
    // outcome then finds the context gone, or queued in one nobody runs
    // again, where it is destroyed without touching the timer.
    auto io = std::make_shared<asio::io_context>(1);
    const std::weak_ptr<asio::io_context> weak = io;
    asio::io_context* context = io.get();
    auto outcome = std::make_shared<std::optional<RevokeOutcome>>();
    asio::steady_timer timer(*io, wait);
    // The context is captured as a raw pointer because a shared one, held by a handler stored
    // inside that context, would keep it alive in a circle.
    timer.async_wait([context, outcome](const std::error_code& ec) {
        // An error means the timer was cancelled after the transfer had reported.
        if (ec) return;
        if (!*outcome) *outcome = RevokeOutcome::TimedOut;
        context->stop();
    });
    asio::post(blocking_pool(), [weak, outcome, base, token = SecureString(token), &timer]() mutable {
        const bool revoked = revoke_now(base, token).has_value();
        token.clear();
        if (const auto strong = weak.lock()) {
            asio::post(*strong, [context = strong.get(), outcome, revoked, &timer] {
                // The timer may have fired first; its verdict then stands.
                if (*outcome) return;
                *outcome = revoked ? RevokeOutcome::Revoked : RevokeOutcome::Failed;
                timer.cancel();
                context->stop();
            });
        }
    });
    io->run();
    return outcome->value_or(RevokeOutcome::TimedOut);
}

// ---- Tokens -------------------------------------------------------------------

void handle_device_blocked(bool wipe) {
    (void)clear_local_session(true);
    // From here on the outcome of the local clean-up no longer matters; the block is recorded and
    // announced in any case.
    storage::record_activity(storage::ActivityKind::device_blocked, false, "this_device");
    // The unsent entries are released once more because clear_local_session returns before that
    // step when the stored session cannot be deleted.
    if (wipe) {
        (void)storage::release_unsent_account_entries();
        wipe_local_sync_state();
        // Replaces the whole state, lastDeviceId included, so the next sign-in on this machine
        // counts as a new device.
        AccountState cleared;
        cleared.blocked = true;
        cleared.wiped = true;
        (void)save_account_state(cleared);
        (void)storage::log_diagnostic_event(storage::UiEvent{"account.wiped"});
    }
    (void)storage::log_diagnostic_event(storage::UiEvent{"account.blocked"});
    // Without a running app there are no windows to tell and no notification to show; the call to
    // emit_account_changed below still happens.
    if (platform::app_handle()) {
        std::string payload;
        json::Writer w(payload);
        w.begin_object();
        w.key("wipe");
        w.boolean(wipe);
        w.end_object();
        platform::emit_to_all_webviews("account-blocked", payload);
        if (platform::Shell* shell = g_shell.load()) {
            (void)shell->show_notification(tr("account.native.cloud.blocked_title"),
                                           tr("account.native.cloud.blocked_body"));
        }
    }
    emit_account_changed();
}

asio::awaitable<Result<SecureString>> obtain_access_token(CloudBase base, bool force) {
    // Held until the coroutine ends. Two callers with a stale token would otherwise both spend the
    // same refresh token; this way the second one waits, loads the renewed session and, unless
    // forced, returns its access token without another exchange.
    auto locking = token_lock().lock();
    AsyncFifoLock::Guard held = co_await std::move(locking);

    // Tokens go only to the cloud that issued them.
    auto state_task = run_blocking([] { return load_account_state(); });
    const AccountState state = co_await std::move(state_task);
    // A state without a recorded cloud passes this check.
    if (state.cloudApp && *state.cloudApp != base.webApp) co_return fail(ErrorCode::E_ACCOUNT_04);

    auto load_task = run_blocking([] { return load_cloud_session(); });
    auto loaded = co_await std::move(load_task);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return fail(ErrorCode::E_ACCOUNT_04);
    Session session = std::move(**loaded);

    const std::uint64_t now = account_clock().now_ms();
    // The token has to last more than another 60 seconds. If it expires at 1,000,000 ms it is
    // still returned at 939,999, but at 940,000 it is renewed. force skips the test.
    if (!force && session.accessExpiresMs > saturating_add(now, 60'000)) co_return std::move(session.accessToken);

    const std::string installation = storage::get_current_settings().installationId;
    // The signed text and the form field must carry this same number of seconds, or the server
    // could not rebuild the text to check the proof.
    const std::uint64_t timestamp = now / 1000;
    auto sign_task = run_blocking([timestamp, token = session.refreshToken] {
        return sign_with_installation_key(build_refresh_proof_text(timestamp, token.view()));
    });
    auto proof = co_await std::move(sign_task);
    // A proof that cannot be signed ends the call before anything is sent, and the session stays
    // as it is.
    if (!proof) co_return fail(ErrorCode::E_ACCOUNT_01);

    std::vector<std::pair<std::string, SecureString>> fields;
    fields.emplace_back("grant_type", SecureString("refresh_token"));
    fields.emplace_back("refresh_token", session.refreshToken);
    fields.emplace_back("client_id", SecureString(kClientId));
    fields.emplace_back("device_id", SecureString(installation));
    fields.emplace_back("device_proof", SecureString(*proof));
    fields.emplace_back("device_proof_ts", SecureString(std::to_string(timestamp)));
    auto exchange = exchange_oauth_token(base, std::move(fields));
    auto exchanged = co_await std::move(exchange);

    if (exchanged) {
        // The new session reaches the store before the cache, all while the token lock is held, so
        // the next caller loads the new refresh token and not the spent one.
        auto finish = run_blocking([fresh = std::move(*exchanged)]() mutable -> Result<SecureString> {
            if (auto saved = save_cloud_session(fresh); !saved) return std::unexpected(std::move(saved.error()));
            put_session_cache(fresh);
            storage::record_activity(storage::ActivityKind::token_refreshed, true);
            return std::move(fresh.accessToken);
        });
        co_return co_await std::move(finish);
    }
    const CloudCallError failure = exchanged.error();
    // Only a rejected token and a blocked device end the local session. Other failures, such as an
    // unreachable server, keep it so that a later call can try again.
    switch (failure.kind) {
        case CloudCallError::Kind::Unauthorized: {
            auto sign_out = run_blocking([]() -> Status {
                storage::record_activity(storage::ActivityKind::token_refreshed, false);
                if (auto cleared = clear_local_session(false); !cleared) return cleared;
                emit_account_changed();
                return {};
            });
            auto signed_out = co_await std::move(sign_out);
            // If the local session cannot be cleared, that error is reported instead of
            // E_ACCOUNT_04.
            if (!signed_out) co_return std::unexpected(std::move(signed_out.error()));
            co_return fail(ErrorCode::E_ACCOUNT_04);
        }
        case CloudCallError::Kind::DeviceBlocked: {
            auto blocked = run_blocking([wipe = failure.wipe] { handle_device_blocked(wipe); });
            co_await std::move(blocked);
            co_return fail(ErrorCode::E_ACCOUNT_05);
        }
        default:
            co_return std::unexpected(map_account_error(failure));
    }
}

// ---- Start-up -------------------------------------------------------------------

void install_account_hooks() {
    // Registers what storage calls back into: one function for each of the two cached values, so
    // that the next load reads the stored one, and the object that revokes and forgets the
    // session.
    storage::set_lock_cache_drop(storage::LockCacheSlot::cloud_session, [] { drop_session_cache(); });
    storage::set_lock_cache_drop(storage::LockCacheSlot::account_state, [] { drop_account_state_cache(); });
    storage::install_account_cleanup(std::make_shared<SessionCleanup>());
}

// Goes by the deviceId that store_sign_in saves and clear_local_session removes, so the secret
// store does not have to be opened for it.
void mark_signed_in_from_state() { storage::cloud_signed_in.store(load_account_state().deviceId.has_value()); }

}  // namespace dovar::account
