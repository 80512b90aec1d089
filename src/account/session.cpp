/*
 * Keeps the signed-in session as JSON in the platform's secret store, with one copy cached for the
 * process. Loading asks the cache first and fills it from the store; saving writes the store
 * alone, so a caller that saves a new session must follow with put_session_cache.
 * clear_local_session undoes all of it and resets the account state.
 */
#include "dovar/account/session.hpp"

#include <mutex>
#include <utility>

#include "dovar/account/account_state.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::account {

namespace {

// Held only to copy; never across a store call or an await.
std::mutex& session_mutex() {
    static std::mutex m;
    return m;
}

// The reference may be used only while session_mutex is held; cached_session hands out a copy for
// that reason.
std::optional<Session>& session_cache() {
    static std::optional<Session> cache;
    return cache;
}

std::optional<Session> cached_session() {
    const std::lock_guard lock(session_mutex());
    return session_cache();
}

// A zeroing buffer the writer can fill.
struct SecureText {
    SecureString text;
    void append(std::string_view part) { text.append(part); }
    void push_back(char c) { text.push_back(c); }
};

}  // namespace

SecureString write_session(const Session& session) {
    SecureText out;
    // Reserves the length of the four strings plus 128 bytes for the rest of the JSON, to spare
    // the buffer from growing while tokens are being written.
    out.text.reserve(session.accessToken.size() + session.refreshToken.size() + session.deviceId.size() +
                     session.scope.size() + 128);
    json::write_json(out, session);
    return std::move(out.text);
}

std::optional<Session> parse_session(std::string_view text) {
    auto session = json::from_text<Session>(text);
    if (!session) return std::nullopt;
    return std::move(*session);
}

// An error means the store failed (E_APP_04) or its entry did not parse (E_APP_03); an empty
// optional means nobody is signed in. That empty answer is not cached, so the next call asks the
// store again.
Result<std::optional<Session>> load_cloud_session() {
    if (auto cached = cached_session()) return cached;
    const auto store = platform::secret_store();
    if (!store) return fail(ErrorCode::E_APP_04);
    auto found = store->find(storage::kKeychainService, kSessionAccount);
    if (!found) return fail(ErrorCode::E_APP_04);
    if (!*found) return std::optional<Session>{};
    SecureString raw = std::move(**found);
    auto session = parse_session(raw.view());
    raw.clear();
    if (!session) return fail(ErrorCode::E_APP_03);
    put_session_cache(*session);
    return session;
}

Status save_cloud_session(const Session& session) {
    const auto store = platform::secret_store();
    if (!store) return fail(ErrorCode::E_APP_04);
    SecureString text = write_session(session);
    auto stored = store->store(storage::kKeychainService, kSessionAccount, kSessionLabel, text);
    // Cleared before the result is looked at, so success and failure both leave no serialized
    // tokens behind.
    text.clear();
    if (!stored) return fail(ErrorCode::E_APP_04);
    return {};
}

void put_session_cache(const Session& session) {
    // Declared outside the locked block so that the old session is destroyed after the mutex is
    // released.
    std::optional<Session> old;
    {
        const std::lock_guard lock(session_mutex());
        old = std::exchange(session_cache(), session);
    }
    // `old` goes here; its token buffers zero themselves.
}

void drop_session_cache() {
    std::optional<Session> old;
    {
        const std::lock_guard lock(session_mutex());
        old = std::exchange(session_cache(), std::nullopt);
    }
}

Status clear_local_session(bool blocked) {
    // The stored entry goes first. If that fails, the cache and the signed-in mark stay as they
    // were and still agree with the store.
    if (auto deleted = delete_cloud_session(); !deleted) return std::unexpected(std::move(deleted.error()));
    drop_session_cache();
    storage::cloud_signed_in.store(false);
    // Whoever signs in next may be another account: what this one did and was
    // not told yet goes to no one. A failed save keeps the change cached.
    (void)storage::release_unsent_account_entries();
    // Everything but lastDeviceId falls back to its default. The missing deviceId is what
    // mark_signed_in_from_state reads as signed out, and the kept id lets the next sign-in tell a
    // known device from a new one.
    return modify_account_state([blocked](AccountState& state) {
        AccountState out;
        out.lastDeviceId = std::move(state.lastDeviceId);
        out.blocked = blocked;
        state = std::move(out);
    });
}

}  // namespace dovar::account
