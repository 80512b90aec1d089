#pragma once
// Taking a holder out of the vault (the key changes at once) and sharing a
// password-locked folder through a key derived from its password.

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/client/members.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/status.hpp"

namespace dovar::sync {

inline constexpr std::string_view kRemoveVaultMemberMutation =
    "mutation($kind: String!, $id: String!) { removeVaultMember(holderKind: $kind, holderId: $id) }";

// Removal under the sync lock, then a new epoch without the holder; the list
// read after the lock is released.
asio::awaitable<Result<std::vector<MemberView>>> remove_sync_member(std::string kind, std::string id);

// The 16-byte Argon2 salt of a shared folder: HKDF of the entity key.
Result<SecureBytes> folder_share_salt(const Key32& entity_key, std::string_view folder_id);
// The folder key for this password, its bytes exactly as given.
Result<Key32> derive_folder_share_key(const Key32& entity_key, std::string_view folder_id, std::string_view password);

// Blocking (Argon2): share or withdraw, then the status. A password the
// folder does not have here is still taken when its key opens entries kept
// for the folder (the password used on another device): that key is kept
// beside the folder's own.
Result<SyncStatus> share_sync_folder(std::string_view folder_id, const SecureString& password, bool share);

// Blocking (Argon2): after a shared folder's password changed, its key
// follows the new password, the old key is kept for what was sealed under
// it, and the folder's objects go out again under the new key. Nothing for
// a folder that is not shared.
Status reshare_folder_after_password_change(std::string_view folder_id, const SecureString& password);

}  // namespace dovar::sync
