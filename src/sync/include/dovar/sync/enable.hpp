#pragma once
// Switching sync on: back on with the keys already held, a device that must
// join an existing vault, or a new vault with this device and the recovery
// holder as its members. The activation of a membership is shared with
// joining (pairing and recovery end in finish_vault_join).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/key_import.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {

// E-ACCOUNT-04 unless the account state holds this device's id.
Status require_device_id();
// That id, or "" when signed out.
std::string current_device_id();

struct RecoveryMaterial {
    Key32 key;
    std::string salt;
    std::string params;
    PublicKey32 publicKey{};
};
// How recovery material and its words are made: the built-in ones unless a
// test installs others (Argon2id at full cost is slow). An installed pair
// with an empty member makes vault creation fail with E-APP-01.
struct RecoveryWords {
    std::function<Result<RecoveryMaterial>()> new_material;
    std::function<std::vector<std::string>(const Key32&)> words_from_key;
};
void set_recovery_words(RecoveryWords words);
// Back to the built-in material and words.
void reset_recovery_words();

struct EnableResult {
    bool needsPairing = false;
    std::optional<std::vector<std::string>> words;  // the 24, once, after a new vault
    bool operator==(const EnableResult&) const = default;
};
// {"needsPairing":…,"words":[…] or null}
std::string write_enable_result(const EnableResult& result);

inline constexpr std::string_view kCreateVaultMutation =
    "mutation($input: CreateVaultInput!) { createVault(input: $input) { id } }";

asio::awaitable<Result<EnableResult>> enable_sync();

// This device as a vault member: its id, its wrapping key, its name.
Result<std::pair<std::string, Member>> build_own_member();
// The entity-id key derived again from the key material; the knowledge
// files re-keyed when it changed.
Status refresh_entity_key(const std::optional<Key32>& previous);
// A fresh sync state for the vault, the switch on, journaling on, every kind
// and every member marked, the service started. E-APP-04 when the
// installation signing key cannot be had: no state names a device code
// other devices would refuse. `joining` for a vault that already holds
// values: the kinds whose store is empty here wait for the pull as after a
// reset, so that the vault's values win over the empty ones.
Status activate_sync_membership(std::uint32_t epoch, const std::vector<std::pair<std::string, Member>>& members,
                                std::optional<std::pair<std::string, std::string>> recovery, bool joining = false);
// Key material from the answer (and the vault's current key when known),
// imported, saved and activated.
Status finish_vault_join(const KeysAnswer& answer, const std::optional<Key32>& current_key);

}  // namespace dovar::sync
