#pragma once
// Field maps of objects in shared locked folders travel sealed under the
// folder's key as DUR1 blobs: "DUR1", a 12-byte nonce, then the AES-256-GCM
// ciphertext of the compact field map with its tag. The associated data is
// "DUR1" followed by the folder id, so a blob moved to another folder does
// not open. A device without the folder's key keeps such payloads in the
// sync state's "pendingSealed" list until the key arrives.

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/payload.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {

using FolderKeys = std::map<std::string, Key32>;
using FormerFolderKeys = std::map<std::string, std::vector<Key32>>;

inline constexpr std::string_view kSealedFieldsMagic = "DUR1";
inline constexpr std::size_t kSealedFieldsMinimum = 32;

// The blob's text for SealedFields "data" (URL-safe base64, no padding).
Result<std::string> seal_folder_fields(const VersionedFields& fields, std::string_view folder_id, const Key32& key);
// Text handed on in pieces, in order.
using TextSink = std::function<Status(std::string_view)>;
// Hands its text to the sink piece by piece.
using TextSource = std::function<Status(const TextSink&)>;
// seal_folder_fields for a field map with one value too large to hold twice
// (an audio file): the text of the field at `large` (left as an empty text
// in `fields`) comes from `source`, and the blob's text goes to `out`, both
// piece by piece. The blob is the same: open_sealed_fields opens it.
Status seal_folder_fields_streamed(const VersionedFields& fields, std::string_view large, const TextSource& source,
                                   std::string_view folder_id, const Key32& key, const TextSink& out);
// E-SYNC-02 for every fault of the text or the blob, E-APP-03 when the
// plaintext is no field map. The plaintext is zeroed on every path.
Result<VersionedFields> open_sealed_fields(const SealedFields& sealed, const Key32& key);

// Whether the text is a DUR1 blob at all (base64, magic, length): one that
// is not opens under no key.
bool sealed_blob_well_formed(const SealedFields& sealed);
// The folder's key first, then its former keys: E-SYNC-02 when none opens
// the blob (or none is held), E-APP-03 when one opens it to no field map.
Result<VersionedFields> open_sealed_with_folder_keys(const SealedFields& sealed, const FolderKeys* folders,
                                                     const FormerFolderKeys* former);

// Appends the payload, its sealed part still sealed, to "pendingSealed" and
// saves the state. A kept payload of the same object by the same device
// with a clock not older stands for it: then nothing is added; the older
// ones it stands for leave the list.
Status keep_pending_sealed(const Payload& payload);
// The same for an entry as a snapshot body lists it.
Status keep_pending_entry(PendingSealed entry);

// The same for "setAside": a payload that did not apply here.
Status set_aside_remote(const Payload& payload);
// The same for a value that reads as no payload at all: it stays counted.
Status set_aside_value(json::Value value);
// Once a payload has applied, the kept ones it stands for leave both lists:
// those of the same object by the same device with a strictly older clock.
Status drop_superseded_remote(const Payload& applied);
// The payload's kind, id, clock and device alone.
Payload payload_head(const Payload& p);
// Tries the set-aside payloads again; those that apply leave the list. Any
// error but a refusal of the value ends the run. The number applied.
Result<std::size_t> retry_set_aside(const SyncKeys& keys);

// The folders whose kept entries this device holds a key for and still
// cannot open: sealed under a password used on another device.
std::set<std::string> unreadable_folders(const SyncState& state, const SyncKeys& keys);

// Applies every kept payload whose folder key (or a former one) is now in
// `keys`. An entry that cannot be read, or whose sealed part opens with none
// of them, stays and is logged as
// "sync.entry_rejected"; any other error ends the run with the list as it
// was. Only the applied entries leave the list; entries kept meanwhile stay.
// The number of entries applied.
Result<std::size_t> apply_pending_sealed(const SyncKeys& keys);

// Errors that come from what another device sent rather than from this
// device's files: the entry is refused and the caller goes on.
bool is_remote_value_error(const AppError& error) noexcept;

}  // namespace dovar::sync
