#pragma once
// Joining the vault with the recovery words alone, and replacing the
// recovery holder with new material on a member device.

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar::sync {

inline constexpr std::string_view kJoinVaultMutation =
    "mutation($input: SyncKeyInput!) { joinVault(input: $input) { id } }";
inline constexpr std::string_view kReplaceRecoveryMutation =
    "mutation($input: SyncKeyInput!) { replaceRecovery(input: $input) }";

// The words decoded before any server request; the vault key opened with
// the secret derived from them and wrapped again for this device, which then
// joins and activates the membership. Nothing local is written before the
// join is accepted.
asio::awaitable<Status> join_with_recovery_words(std::string_view words);

// New material for the vault's recovery holder, stored in the sync keys and
// the sync state once the server took it; its 24 words.
asio::awaitable<Result<std::vector<std::string>>> renew_recovery_material();

}  // namespace dovar::sync
