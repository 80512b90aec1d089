#pragma once
// Access tokens for the cloud calls: the token lock, the refresh with its
// signed proof, the token and revoke endpoints, and the signed-out and
// blocked paths.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "dovar/account/cloud_base.hpp"
#include "dovar/account/cloud_error.hpp"
#include "dovar/account/form.hpp"
#include "dovar/account/session.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/net/http_client.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::account {

template <class T>
using CloudResult = std::expected<T, CloudCallError>;

// An asynchronous lock that hands itself on in arrival order; a waiter is
// resumed on its own executor. Never blocks a thread.
class AsyncFifoLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncFifoLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        AsyncFifoLock* lock_ = nullptr;
    };

    asio::awaitable<Guard> lock();
    bool locked() const;

private:
    void unlock();
    mutable std::mutex mutex_;
    bool held_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

// The one lock of every use of the session by the cloud calls.
AsyncFifoLock& token_lock();

// The wall clock of the account area (tests install a fake; null restores
// the system clock).
const Clock& account_clock();
void set_account_clock(const Clock* clock);

// The desktop shell for the blocked-device notification (null: none).
void set_account_shell(platform::Shell* shell);
platform::Shell* account_shell();

inline constexpr std::chrono::seconds kAccountClientLimit{20};
inline constexpr std::chrono::seconds kRevokeWait{5};

// The guard for the URL, then a Cloud client with a 20 s limit.
CloudResult<net::HttpClient> account_http_client(std::string_view url);

// One network event {op "account", route, status, ms since start}.
void log_cloud_network_event(std::string_view route, int status, MonotonicTime started);

// The refresh proof text: label, timestamp, SHA-256 hex of the token.
std::string build_refresh_proof_text(std::uint64_t timestamp, std::string_view refresh_token);

// POST "/oauth/token" with the fields as a form; the new session.
asio::awaitable<CloudResult<Session>> exchange_oauth_token(CloudBase base, std::vector<std::pair<std::string, SecureString>> fields);

// POST "/oauth/revoke" with `token` and `client_id`.
asio::awaitable<CloudResult<void>> revoke_refresh_token(CloudBase base, SecureString token);

enum class RevokeOutcome : std::uint8_t { Revoked, Failed, TimedOut };
// revoke_refresh_token on an io_context of the calling thread, at most 5 s.
// Never on a thread of the async runtime.
RevokeOutcome revoke_blocking(const CloudBase& base, const SecureString& token,
                              std::chrono::milliseconds wait = kRevokeWait);

// A valid access token: the session's while more than 60 s are left (and
// `force` is off), else a refreshed one.
asio::awaitable<Result<SecureString>> obtain_access_token(CloudBase base, bool force);

// The local reaction to a blocked device (sign-out, log, wipe, notices).
void handle_device_blocked(bool wipe);

// The caches to the lock slots, the uninstall's account step and the
// start's signed-in mark.
void install_account_hooks();
// Start-up step 12: the signed-in mark from the stored state's `deviceId`.
void mark_signed_in_from_state();

}  // namespace dovar::account
