#pragma once
// What the program remembers about the cloud account: the sealed file
// "profil/konto.bin", read through a process-wide cache, and the account
// view the front-end receives.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"

namespace dovar::account {

struct CloudUser {
    std::string id;
    std::string email;
    std::string name;
    bool hasCustomAvatar = false;
    std::optional<std::string> locale;
    bool twoFactorEnabled = false;

    bool operator==(const CloudUser&) const = default;
};

constexpr auto json_record(std::type_identity<CloudUser>) {
    using namespace json;
    using U = CloudUser;
    return record("CloudUser", field("id", &U::id, defaulted), field("email", &U::email, defaulted),
                  field("name", &U::name, defaulted), field("hasCustomAvatar", &U::hasCustomAvatar, defaulted),
                  field("locale", &U::locale, defaulted), field("twoFactorEnabled", &U::twoFactorEnabled, defaulted));
}

// One device of the account.
struct DeviceView {
    std::string id;
    std::string kind;
    std::string name;
    std::optional<std::string> platform;
    std::optional<std::string> appVersion;
    std::optional<std::string> model;
    std::optional<std::string> osVersion;
    std::optional<std::string> fingerprint;
    std::uint64_t createdMs = 0;
    std::uint64_t lastSeenMs = 0;
    std::optional<std::string> lastLocation;
    bool blocked = false;
    std::optional<std::string> blockedReason;
    bool wipeRequested = false;
    bool current = false;

    bool operator==(const DeviceView&) const = default;
};

constexpr auto json_record(std::type_identity<DeviceView>) {
    using namespace json;
    using D = DeviceView;
    return record("DeviceView", field("id", &D::id, defaulted), field("kind", &D::kind, defaulted),
                  field("name", &D::name, defaulted), field("platform", &D::platform, defaulted),
                  field("appVersion", &D::appVersion, defaulted), field("model", &D::model, defaulted),
                  field("osVersion", &D::osVersion, defaulted), field("fingerprint", &D::fingerprint, defaulted),
                  field("createdMs", &D::createdMs, defaulted), field("lastSeenMs", &D::lastSeenMs, defaulted),
                  field("lastLocation", &D::lastLocation, defaulted), field("blocked", &D::blocked, defaulted),
                  field("blockedReason", &D::blockedReason, defaulted),
                  field("wipeRequested", &D::wipeRequested, defaulted), field("current", &D::current, defaulted));
}

struct AccountState {
    std::optional<CloudUser> user;
    std::optional<std::string> deviceId;  // present exactly while signed in
    std::optional<std::string> lastDeviceId;
    std::optional<std::uint64_t> signedInMs;
    std::optional<std::string> cloudApp;  // the web app of the cloud the sign-in used
    std::vector<std::string> knownDevices;
    std::vector<DeviceView> newDevices;
    bool blocked = false;
    bool wiped = false;

    bool operator==(const AccountState&) const = default;
};

constexpr auto json_record(std::type_identity<AccountState>) {
    using namespace json;
    using A = AccountState;
    return record("AccountState", field("user", &A::user, defaulted), field("deviceId", &A::deviceId, defaulted),
                  field("lastDeviceId", &A::lastDeviceId, defaulted), field("signedInMs", &A::signedInMs, defaulted),
                  field("cloudApp", &A::cloudApp, defaulted), field("knownDevices", &A::knownDevices, defaulted),
                  field("newDevices", &A::newDevices, defaulted), field("blocked", &A::blocked, defaulted),
                  field("wiped", &A::wiped, defaulted));
}

struct AccountDevice {
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> osVersion;
    std::optional<std::string> fingerprint;

    bool operator==(const AccountDevice&) const = default;
};

constexpr auto json_record(std::type_identity<AccountDevice>) {
    using namespace json;
    using D = AccountDevice;
    return record("AccountDevice", field("name", &D::name), field("model", &D::model),
                  field("osVersion", &D::osVersion), field("fingerprint", &D::fingerprint));
}

// The account view.
struct AccountStatus {
    bool signedIn = false;
    bool pending = false;
    std::optional<CloudUser> user;
    AccountDevice device;
    std::string cloud;  // "" when the cloud base cannot be resolved
    bool customCloud = false;
    bool blocked = false;
    bool wiped = false;
    std::vector<DeviceView> newDevices;

    bool operator==(const AccountStatus&) const = default;
};

constexpr auto json_record(std::type_identity<AccountStatus>) {
    using namespace json;
    using S = AccountStatus;
    return record("AccountStatus", field("signedIn", &S::signedIn), field("pending", &S::pending),
                  field("user", &S::user), field("device", &S::device), field("cloud", &S::cloud),
                  field("customCloud", &S::customCloud), field("blocked", &S::blocked), field("wiped", &S::wiped),
                  field("newDevices", &S::newDevices));
}

// The compact JSON of the file's plaintext and of the view.
std::string write_account_state(const AccountState& state);
std::string write_account_status(const AccountStatus& status);
// The file's plaintext: the object or the array form; none when it breaks a rule.
std::optional<AccountState> parse_account_state(std::string_view text);

// A copy of the cached state, read from the file on first use. Never fails:
// a missing or unreadable file gives the default state.
AccountState load_account_state();
// Writes the file and makes the state the cached one; on failure both keep
// the old state.
Status save_account_state(const AccountState& state);
// Load, change and save under one lock, so that concurrent writers of
// different fields lose nothing. The change runs with the account lock held:
// it must not load or save the state itself.
Status modify_account_state(const std::function<void(AccountState&)>& change);
// Empties the cache; the next load reads the file again.
void drop_account_state_cache();

AccountStatus build_account_status();
// "account-changed" with the view; nothing before the app handle exists.
void emit_account_changed();

// Removes the session item from the secret store; true when there was one.
// E-APP-04 when the store cannot be used.
Result<bool> delete_cloud_session();

}  // namespace dovar::account
