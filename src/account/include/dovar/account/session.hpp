#pragma once
// The cloud session: tokens, device id and scope, kept in the secret store
// (service "Dovar Ziror", account "cloud-session") and in a process-wide
// cache. Token texts live in zeroing buffers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_secure.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::account {

inline constexpr std::string_view kSessionAccount = "cloud-session";
inline constexpr std::string_view kSessionLabel = "Dovar Ziror cloud session";
inline constexpr std::string_view kClientId = "dovar-voice-desktop";

struct Session {
    SecureString accessToken;
    std::uint64_t accessExpiresMs = 0;
    SecureString refreshToken;
    std::string deviceId;
    std::string scope;

    bool operator==(const Session&) const = default;
};

constexpr auto json_record(std::type_identity<Session>) {
    using namespace json;
    using S = Session;
    return record("Session", field("accessToken", &S::accessToken), field("accessExpiresMs", &S::accessExpiresMs),
                  field("refreshToken", &S::refreshToken), field("deviceId", &S::deviceId),
                  field("scope", &S::scope));
}

// The compact JSON the secret store keeps, keys in this order.
SecureString write_session(const Session& session);
std::optional<Session> parse_session(std::string_view text);

// The cached session, else the store's. None: not signed in. E-APP-04 when
// the store cannot be used, E-APP-03 when its text is no session.
Result<std::optional<Session>> load_cloud_session();
// Adds or replaces the item; the cache is left alone. E-APP-04.
Status save_cloud_session(const Session& session);

// The cache; a replaced or dropped session goes with its tokens zeroed.
void put_session_cache(const Session& session);
void drop_session_cache();

// Signs out on this machine: the item deleted (its error ends the call),
// the cache emptied, the signed-in mark cleared, and the account state
// signed out with only `lastDeviceId` kept and `blocked` as given.
Status clear_local_session(bool blocked);

}  // namespace dovar::account
