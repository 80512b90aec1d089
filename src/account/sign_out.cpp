/*
 * Signs the user out: the refresh token is revoked at the server if possible, then the local
 * session is cleared whether or not that worked. The token has to be loaded before clearing, since
 * nothing could be revoked afterwards.
 */
#include <utility>

#include "dovar/account/account_api.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::account {

asio::awaitable<Result<AccountStatus>> sign_out() {
    // Both are always tried; a failure of either only skips the revocation.
    auto base = resolve_cloud_base();
    auto load = run_blocking([] { return load_cloud_session(); });
    auto session = co_await std::move(load);
    if (base && session && *session) {
        auto revoking = revoke_refresh_token(*base, (*session)->refreshToken);
        (void)co_await std::move(revoking);
    }
    // Drops this frame's copy of the tokens before the local clean-up starts.
    session = std::optional<Session>();

    auto finish = run_blocking([]() -> Result<AccountStatus> {
        // Failing here is the one way the sign-out itself fails; no activity entry or change event
        // follows then.
        if (auto cleared = clear_local_session(false); !cleared) return std::unexpected(std::move(cleared.error()));
        storage::record_activity(storage::ActivityKind::sign_out, true);
        (void)storage::log_diagnostic_event(storage::UiEvent{"account.sign_out"});
        emit_account_changed();
        return build_account_status();
    });
    co_return co_await std::move(finish);
}

}  // namespace dovar::account
