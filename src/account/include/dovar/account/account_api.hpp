#pragma once
// The account's GraphQL calls: the signed request with one forced token
// refresh, the answer records, the device list with its new-device notices,
// the profile refresh with the cloud avatar, and the device mutations.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/account/account_state.hpp"
#include "dovar/account/avatar.hpp"
#include "dovar/account/cloud_base.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"

namespace dovar::account {

// ---- Answer records -------------------------------------------------------------------

struct RemoteDevice {
    std::string id;
    std::string kind;
    std::string name;
    std::optional<std::string> platform;
    std::optional<std::string> appVersion;
    std::optional<std::string> model;
    std::optional<std::string> osVersion;
    std::optional<std::string> fingerprint;
    std::string createdAt;
    std::string lastSeenAt;
    std::optional<std::string> lastLocation;
    bool blocked = false;
    std::optional<std::string> blockedReason;
    std::optional<std::string> wipeRequestedAt;
    bool current = false;
};

constexpr auto json_record(std::type_identity<RemoteDevice>) {
    using namespace json;
    using D = RemoteDevice;
    return record("RemoteDevice", field("id", &D::id), field("kind", &D::kind), field("name", &D::name),
                  field("platform", &D::platform, defaulted), field("appVersion", &D::appVersion, defaulted),
                  field("model", &D::model, defaulted), field("osVersion", &D::osVersion, defaulted),
                  field("fingerprint", &D::fingerprint, defaulted), field("createdAt", &D::createdAt),
                  field("lastSeenAt", &D::lastSeenAt), field("lastLocation", &D::lastLocation, defaulted),
                  field("blocked", &D::blocked), field("blockedReason", &D::blockedReason, defaulted),
                  field("wipeRequestedAt", &D::wipeRequestedAt, defaulted), field("current", &D::current));
}

struct Me {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> avatarUrl;
    bool hasCustomAvatar = false;
    std::optional<std::string> locale;
    bool twoFactorEnabled = false;
};

constexpr auto json_record(std::type_identity<Me>) {
    using namespace json;
    return record("Me", field("id", &Me::id), field("email", &Me::email), field("name", &Me::name),
                  field("avatarUrl", &Me::avatarUrl, defaulted), field("hasCustomAvatar", &Me::hasCustomAvatar),
                  field("locale", &Me::locale, defaulted), field("twoFactorEnabled", &Me::twoFactorEnabled));
}

inline constexpr std::string_view kDeviceFieldList =
    "id kind name platform appVersion model osVersion fingerprint createdAt lastSeenAt lastLocation blocked "
    "blockedReason wipeRequestedAt current";
inline constexpr std::string_view kMeQuery =
    "query { me { id email name avatarUrl hasCustomAvatar locale twoFactorEnabled } }";
inline constexpr std::string_view kDevicesQuery =
    "query { devices { id kind name platform appVersion model osVersion fingerprint createdAt lastSeenAt "
    "lastLocation blocked blockedReason wipeRequestedAt current } }";

// Epoch milliseconds of an RFC 3339 date-time; 0 when it does not parse or
// lies before 1970.
std::uint64_t rfc3339_to_epoch_ms(std::string_view text) noexcept;

DeviceView device_view_from_remote(const RemoteDevice& device);

// Current devices first, then the most recently seen; stable.
void sort_devices_for_display(std::vector<DeviceView>& devices);

// ---- The GraphQL request ------------------------------------------------------------------

// The first 200 characters of a declined call's message.
inline constexpr std::size_t kDeclinedMessageChars = 200;

// One attempt with the given token: the answer's "data" (null when absent).
// `variables` is a compact JSON object text.
asio::awaitable<CloudResult<json::Value>> post_account_graphql(CloudBase base, SecureString token,
                                                               std::string document, std::string variables);

// Cloud base, token, one attempt, and after an Unauthorized one forced
// refresh and a single retry.
asio::awaitable<Result<json::Value>> account_graphql(std::string document, std::string variables = "{}");

// ---- Devices ----------------------------------------------------------------------------

asio::awaitable<Result<std::vector<DeviceView>>> fetch_device_list();

// Records every unseen device id and announces desktop devices that joined
// after this installation signed in; the announced ones.
asio::awaitable<Result<std::vector<DeviceView>>> refresh_devices();

// `data.<operation>` of the mutation as a device; none when it is null.
asio::awaitable<Result<std::optional<DeviceView>>> run_device_mutation(std::string operation,
                                                                       std::string declarations,
                                                                       std::string arguments,
                                                                       std::string variables);

// The device commands' bodies (the command layer reads the arguments and
// logs the diagnostics action).
asio::awaitable<Result<DeviceView>> block_device(std::string id, bool wipe, bool not_me);
asio::awaitable<Result<std::optional<DeviceView>>> unblock_device(std::string id);
asio::awaitable<Result<DeviceView>> rename_device(std::string id, std::string name);

// ---- Profile --------------------------------------------------------------------------

inline constexpr std::size_t kAvatarDownloadLimit = 2 * 1024 * 1024;

// "bild.bin" exists and is a regular file; false on any error.
bool avatar_file_exists();

// The address lies under one of the cloud's bases (the base itself or a
// path below it).
bool is_cloud_address(std::string_view address, const CloudBase& base);

// The largest centred square of the picture.
RgbaImage centre_square(const RgbaImage& image);

// The cloud user into the account state, the cloud avatar once, an empty
// profile name from the account's.
asio::awaitable<Result<Me>> refresh_profile();

// ---- Sign-out -------------------------------------------------------------------------

// Revokes the refresh token when it can, then signs out locally.
asio::awaitable<Result<AccountStatus>> sign_out();

}  // namespace dovar::account
