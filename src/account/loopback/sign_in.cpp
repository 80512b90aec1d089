/*
 * Runs a browser sign-in from start to finish. account_sign_in claims the pending-attempt slot and
 * starts run_flow on a strand; run_flow listens on a loopback port, sends the browser to the
 * authorize page with that port as the way back, and waits for a code, the deadline or a cancel.
 * The code is then traded for a session, which is stored before the profile and the device list
 * are refreshed. The port has to be listening before the browser opens, or the callback could
 * arrive with nobody to take it.
 */
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <utility>
#include <variant>

#include "dovar/account/account_api.hpp"
#include "dovar/account/sign_in.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/desktop_open.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::account {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Errors come back as the first tuple element instead of being thrown. The || waits below depend
// on it: a branch that threw would not count as finished, and the other branch would simply go on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The request head of one connection; none when it is not complete, too
// large, not UTF-8 or slower than the read limit.
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket, std::chrono::milliseconds limit) {
    // One timer covers the whole head, not each read, so a client that sends a byte at a time
    // gains no extra time.
    asio::steady_timer timer(socket.get_executor(), limit);
    std::string buffer;
    std::array<char, kCallbackReadPiece> piece{};
    for (;;) {
        auto got = co_await (socket.async_read_some(asio::buffer(piece), kTuple) || timer.async_wait(kTuple));
        if (got.index() == 1) co_return std::nullopt;
        const auto [ec, n] = std::get<0>(got);
        if (ec || n == 0) co_return std::nullopt;
        // Tested before the append, so the buffer holds at most kCallbackHeadLimit bytes; a head
        // of exactly that size still passes.
        if (buffer.size() + n > kCallbackHeadLimit) co_return std::nullopt;
        buffer.append(piece.data(), n);
        // The whole buffer is searched because the blank line may be split over two reads. Bytes
        // that came in after it are returned as well.
        if (buffer.find("\r\n\r\n") != std::string::npos) {
            if (!utf8_valid(buffer)) co_return std::nullopt;
            co_return buffer;
        }
    }
}

// What one connection means for the wait. Left at its defaults it says keep listening, which is
// the outcome for a broken head, a wrong state or an unrelated request.
struct Served {
    bool done = false;  // leave the wait
    Status result;      // when done: the code, or the provider's refusal
    SecureString code;
};

// Answers one request and closes the connection before reporting back. The socket is owned here,
// while state is a view into the Pkce in run_flow's frame and must stay valid until this ends.
asio::awaitable<Served> serve_connection(tcp::socket socket, std::string_view state) {
    Served served;
    auto reading = read_head(socket, sign_in_timings().read_limit);
    auto head = co_await std::move(reading);
    if (!head) {
        std::error_code ignored;
        socket.close(ignored);
        co_return served;
    }
    CallbackOutcome outcome = examine_callback(*head, state);
    // The head may carry the authorization code, so it is overwritten as soon as it has been
    // examined.
    std::fill(head->begin(), head->end(), '\0');
    const std::string answer = callback_answer(outcome.kind);
    (void)co_await asio::async_write(socket, asio::buffer(answer), kTuple);
    std::error_code ignored;
    // Ending the send side first marks the end of the answer for the browser. An error here
    // changes nothing, since the outcome is already known.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    switch (outcome.kind) {
        case CallbackOutcome::Kind::CodeReceived:
            served.done = true;
            served.code = std::move(outcome.code);
            break;
        case CallbackOutcome::Kind::ProviderError:
            served.done = true;
            served.result = std::unexpected(app_error_with_detail(ErrorCode::E_ACCOUNT_02, outcome.detail));
            break;
        // A callback with another state is logged and the listener stays open, so a stray or old
        // browser tab cannot end the attempt that is running.
        case CallbackOutcome::Kind::StateMismatch:
            (void)storage::log_diagnostic_event(storage::UiEvent{"account.callback_state"});
            break;
        default:
            break;
    }
    co_return served;
}

// Waits for the browser's callback: the code, or how the wait ended.
asio::awaitable<Result<SecureString>> wait_for_code(tcp::acceptor& acceptor, std::string_view state,
                                                    const CancelReceiver& cancel) {
    const auto executor = acceptor.get_executor();
    // Set once for all rounds: connections that bring nothing do not push the deadline back.
    asio::steady_timer deadline(executor, sign_in_timings().deadline);
    for (;;) {
        tcp::socket socket(executor);
        // The first of the three to finish cancels the others: index 0 is an accepted connection,
        // 1 the deadline, 2 the cancel. Neither ending signal is lost while a connection is being
        // served, because an expired timer and a closed channel complete at once when the next
        // round waits on them.
        auto first = co_await (acceptor.async_accept(socket, kTuple) || deadline.async_wait(kTuple) || cancel.wait());
        if (first.index() == 1) {
            const auto [ec] = std::get<1>(first);
            if (!ec) co_return fail(ErrorCode::E_ACCOUNT_03);
            continue;
        }
        if (first.index() == 2) co_return fail(ErrorCode::E_ACCOUNT_08);
        const auto [ec] = std::get<0>(first);
        if (ec) continue;  // an accept error: the wait goes on
        auto serving = serve_connection(std::move(socket), state);
        Served served = co_await std::move(serving);
        if (!served.done) continue;
        if (!served.result) co_return std::unexpected(std::move(served.result.error()));
        co_return std::move(served.code);
    }
}

// Builds the body of the code exchange. The redirect address must be the very string sent with the
// authorize request and the verifier must match the challenge sent there, or the code is refused.
// The secrets are copied in, so the caller can clear its own right after.
std::vector<std::pair<std::string, SecureString>> token_form(const SecureString& code, const Pkce& pkce,
                                                             const std::string& redirect_uri,
                                                             const storage::InstallationSigningKey& key) {
    const platform::DeviceDescription device = platform::describe_device();
    const auto& public_key = key.public_key();
    std::vector<std::pair<std::string, SecureString>> fields;
    fields.emplace_back("grant_type", SecureString("authorization_code"));
    fields.emplace_back("code", code);
    fields.emplace_back("code_verifier", pkce.verifier);
    fields.emplace_back("redirect_uri", SecureString(redirect_uri));
    fields.emplace_back("client_id", SecureString(kClientId));
    fields.emplace_back("device_id", SecureString(storage::get_current_settings().installationId));
    fields.emplace_back("device_name", SecureString(device.name));
    fields.emplace_back("device_platform", SecureString(device.os));
    // The public half of the key that later signs the refresh proofs in obtain_access_token.
    fields.emplace_back("device_public_key",
                        SecureString(base64_encode(Base64::UrlNoPad, ByteSpan(public_key.data(), public_key.size()))));
    fields.emplace_back("app_version", SecureString(kSignInAppVersion));
    // Unknown details are left out of the form rather than sent as empty values.
    if (device.model) fields.emplace_back("device_model", SecureString(*device.model));
    if (device.os_version) fields.emplace_back("device_os_version", SecureString(*device.os_version));
    return fields;
}

// Steps after the exchange: the session, the fresh account state, the
// signed-in mark and the activity entries.
Status store_sign_in(const Session& session, const CloudBase& base) {
    // The secret store comes first: when it fails, neither the cache nor the account state has
    // changed.
    if (auto saved = save_cloud_session(session); !saved) return saved;
    put_session_cache(session);
    // Read before the new state overwrites it. lastDeviceId survives a sign-out, so signing out
    // and in again as device A records just the sign-in, while a first sign-in or a new id B also
    // records device_paired.
    const AccountState previous = load_account_state();
    const bool new_device = !previous.lastDeviceId || *previous.lastDeviceId != session.deviceId;
    // Starts from defaults, so a blocked mark from before does not carry over. The cloudApp set
    // below is what obtain_access_token compares with its base before it hands out a token.
    AccountState state;
    state.deviceId = session.deviceId;
    state.lastDeviceId = session.deviceId;
    state.signedInMs = account_clock().now_ms();
    state.cloudApp = base.webApp;
    if (auto saved = save_account_state(state); !saved) return saved;
    storage::cloud_signed_in.store(true);
    storage::record_activity(storage::ActivityKind::sign_in, true);
    if (new_device) storage::record_activity(storage::ActivityKind::device_paired, true, platform::describe_device().name);
    return {};
}

asio::awaitable<Status> run_flow(CloudBase base, bool register_account, CancelReceiver cancel) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Port 0 lets the system pick a free port, which is why the real one is read back afterwards.
    // Binding to loopback keeps the listener out of reach of other machines. Each call runs only
    // if the one before it left ec empty.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(ErrorCode::E_ACCOUNT_02);
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec || local.port() == 0) co_return fail(ErrorCode::E_ACCOUNT_02);
    // For port 49152 the text ends in ":49152/callback". This one string serves both the authorize
    // page and the exchange.
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(local.port()) + "/callback";

    Pkce pkce = make_pkce();
    auto url = authorize_url(base, redirect_uri, pkce, register_account);
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto opening = run_blocking([url = std::move(*url)] { return platform::open_uri(url.view()); });
    if (auto opened = co_await std::move(opening); !opened) {
        co_return std::unexpected(AppError{error_code_text(ErrorCode::E_ACCOUNT_02), tr("native.cloud.no_browser")});
    }
    // Only now is there a browser to continue in.
    platform::emit_to_all_webviews("sign-in-browser", R"({"opened":true})");

    // The cancel is watched during this wait; the steps after it run to their own end.
    auto waiting = wait_for_code(acceptor, pkce.state.view(), cancel);
    auto code = co_await std::move(waiting);
    // The port is given up whatever the wait brought, before the slower work starts.
    acceptor.close(ec);
    if (!code) co_return std::unexpected(std::move(code.error()));

    auto key_task = run_blocking([] { return storage::load_installation_signing_key(); });
    auto key = co_await std::move(key_task);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto fields = token_form(*code, pkce, redirect_uri, *key);
    code->clear();
    pkce.verifier.clear();
    auto exchange = exchange_oauth_token(base, std::move(fields));
    auto session = co_await std::move(exchange);
    if (!session) co_return std::unexpected(map_account_error(session.error()));

    // Store calls may block, so they run off the strand. The session moves into the task and no
    // copy of it stays behind in this frame.
    auto storing = run_blocking([session = std::move(*session), base] { return store_sign_in(session, base); });
    if (auto stored = co_await std::move(storing); !stored) co_return stored;

    // The user counts as signed in from here on, so a failed profile refresh is logged and a
    // failed device refresh is ignored; neither turns the result into an error.
    auto profile_refresh = refresh_profile();
    if (auto profile = co_await std::move(profile_refresh); !profile) {
        const bool offline = profile.error().code == error_code_text(ErrorCode::E_ACCOUNT_01);
        (void)storage::log_diagnostic_event(storage::UiEvent{offline ? "account.sync_offline" : "account.sync_failed"});
    }
    auto device_refresh = refresh_devices();
    (void)co_await std::move(device_refresh);
    storage::activity_report_wake().raise();
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> sign_in_with_browser(CloudBase base, bool register_account, CancelReceiver cancel) {
    // The listener, its timers and its connection share one strand.
    co_return co_await asio::co_spawn(asio::make_strand(async_runtime()),
                                      run_flow(std::move(base), register_account, std::move(cancel)),
                                      asio::use_awaitable);
}

asio::awaitable<Result<AccountStatus>> account_sign_in(bool register_account) {
    // Checked before the slot is touched, so a refused call leaves an attempt that is already
    // running alone.
    if (storage::get_current_settings().strictOffline) co_return fail(ErrorCode::E_NET_01);
    auto base = resolve_cloud_base();
    if (!base) co_return std::unexpected(std::move(base.error()));

    const std::uint64_t id = next_sign_in_id();
    CancelChannel channel = make_cancel_channel();
    // Cancels an attempt that is still waiting and puts this one in its place. It precedes the
    // change event below so that whoever reacts to the event finds sign_in_pending true.
    begin_sign_in(id, std::move(channel.sender));
    auto starting = run_blocking([] {
        (void)storage::log_diagnostic_event(storage::UiEvent{"account.sign_in"});
        emit_account_changed();
    });
    co_await std::move(starting);

    auto flow = sign_in_with_browser(std::move(*base), register_account, std::move(channel.receiver));
    Status result = co_await std::move(flow);

    // Comes before the closing change event, so that this attempt no longer shows as pending. If a
    // newer attempt has taken the slot, the id does not match and the newer one stays pending.
    end_sign_in(id);
    auto ending = run_blocking([result]() -> Result<AccountStatus> {
        // A cancelled or replaced attempt ends with E_ACCOUNT_08 and is not recorded as a failed
        // sign-in. A success needs no entry here because store_sign_in has already made it.
        if (!result && result.error().code != error_code_text(ErrorCode::E_ACCOUNT_08)) {
            storage::record_activity(storage::ActivityKind::sign_in, false, result.error().code);
        }
        emit_account_changed();
        if (!result) return std::unexpected(result.error());
        return build_account_status();
    });
    co_return co_await std::move(ending);
}

}  // namespace dovar::account
