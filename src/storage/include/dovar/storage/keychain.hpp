#pragma once
// The installation's 32-byte secrets, kept in the user's secret store and
// cached for the life of the process.

#include <cstdint>
#include <optional>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::storage {

// The service every item is stored under: the product's name.
inline constexpr std::string_view kKeychainService = "Dovar Ziror";

enum class KeychainItem : std::uint8_t {
    DataKey,                 // "data-key": seals every store file and blob chunk
    InstallationSigningKey,  // "installation-signing-key": Ed25519 seed of the installation
    SyncDeviceKey,           // "sync-device-key": X25519 secret of this device
    CloudSession,            // "cloud-session": the account's session, text kept by the account area
};

std::string_view keychain_item_name(KeychainItem item) noexcept;
std::optional<KeychainItem> keychain_item_from_name(std::string_view name) noexcept;

// The item's secret, created on first use. Every failure is E-APP-04 and
// leaves nothing cached; a stored value that does not decode to 32 bytes is
// never replaced. "cloud-session" is no 32-byte secret: E-APP-01.
Result<Key32> keychain_secret_32(KeychainItem item);

// Zeros every cached secret and empties the cache.
void clear_key_cache() noexcept;

// Zeros the cached secret of `item`, then deletes the item from the store
// (a missing item is no error). E-APP-04 when the store cannot be used.
Status delete_keychain_secret(KeychainItem item);

enum class KeychainDeletion : std::uint8_t { deleted, missing };

// The same, telling a deleted item from one that was not there.
Result<KeychainDeletion> delete_keychain_item(KeychainItem item);

// The switch that stops every further use of the 32-byte secrets in this
// process; nothing turns it off again. "cloud-session" stays deletable, so
// that the uninstall can still remove the session after the switch.
void disable_keychain() noexcept;
bool keychain_disabled() noexcept;

}  // namespace dovar::storage
