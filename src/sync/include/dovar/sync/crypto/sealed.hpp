#pragma once
// Field maps of objects in shared locked folders travel sealed under the
// folder's key as DUR1 blobs: "DUR1", a 12-byte nonce, then the AES-256-GCM
// ciphertext of the compact field map with its tag. The associated data is
// "DUR1" followed by the folder id, so a blob moved to another folder does
// not open. A device without the folder's key keeps such payloads in the
// sync state's "pendingSealed" list until the key arrives.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/payload.hpp"

namespace dovar::sync {

using FolderKeys = std::map<std::string, Key32>;

inline constexpr std::string_view kSealedFieldsMagic = "DUR1";
inline constexpr std::size_t kSealedFieldsMinimum = 32;

// The blob's text for SealedFields "data" (URL-safe base64, no padding).
Result<std::string> seal_folder_fields(const VersionedFields& fields, std::string_view folder_id, const Key32& key);
// E-SYNC-02 for every fault of the text or the blob, E-APP-03 when the
// plaintext is no field map. The plaintext is zeroed on every path.
Result<VersionedFields> open_sealed_fields(const SealedFields& sealed, const Key32& key);

// Appends the payload, its sealed part still sealed, to "pendingSealed" and
// saves the state.
Status keep_pending_sealed(const Payload& payload);

// Applies every kept payload whose folder key is now in `keys`. An entry that
// cannot be read, or whose sealed part does not open, stays and is logged as
// "sync.entry_rejected"; any other error ends the run with the list as it
// was. Only the applied entries leave the list; entries kept meanwhile stay.
// The number of entries applied.
Result<std::size_t> apply_pending_sealed(const SyncKeys& keys);

// Errors that come from what another device sent rather than from this
// device's files: the entry is refused and the caller goes on.
bool is_remote_value_error(const AppError& error) noexcept;

}  // namespace dovar::sync
