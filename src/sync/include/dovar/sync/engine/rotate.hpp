#pragma once
// A new epoch key for the vault: wrapped for every member this device trusts
// and for itself, linked back to the previous key by a DAD1 chain link, and
// sent with the holders to remove. Only once the server took it is the key
// stored and the departed members dropped. The caller holds the sync lock.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/sync/keys.hpp"

namespace dovar::sync {

inline constexpr std::string_view kRotateVaultMutation =
    "mutation($input: RotateVaultInput!) { rotateVault(input: $input) { epoch } }";

// (holder kind, holder id)
using RemovedHolders = std::vector<std::pair<std::string, std::string>>;

// The new epoch; on success `keys` holds its key too.
asio::awaitable<Result<std::uint32_t>> rotate_vault_key(SyncKeys& keys, RemovedHolders removed);

}  // namespace dovar::sync
