#pragma once
// Turning one journal entry into the changes a push sends: every object it
// names is read, compared field by field with its shadow and, when it lies
// in a shared locked folder, sealed with that folder's key. Objects of
// locked folders that are not shared are withheld (a deletion when they had
// been sent before).

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/field_marks.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/payload.hpp"

namespace dovar::sync {

// Folder id -> the locked folder whose subtree holds it; the first locked
// folder in stored order wins where they nest.
using LockedScope = std::unordered_map<std::string, std::string>;
Result<LockedScope> locked_folder_scope();
// The locked folder that holds the object: a recording's folder; audio and
// conflicts follow their recording.
std::optional<std::string> locked_folder_of(storage::ObjectKind kind, std::string_view id, const json::Value& value,
                                            const LockedScope& scope);
// The folders the settings share and whose keys this device holds.
std::set<std::string> shared_folders_held(const FolderKeys& folders);
// Recordings, their audio and conflicts: the kinds that travel sealed.
inline constexpr storage::ObjectKind kSealableKinds[] = {storage::ObjectKind::Recording, storage::ObjectKind::Audio,
                                                         storage::ObjectKind::Conflict};
bool sealable_kind(storage::ObjectKind kind);

struct OutgoingChange {
    Payload payload;
    std::string key;  // the object's key in the shadow store
    Shadow shadow;    // its shadow once the server took the payload
};

// Appends to `changes`, and to `reservations` the ids this device should
// claim for knowledge analysis. An unreadable folder store fails the call:
// without it no locked folder could be told apart.
Status collect_local_changes(const JournalEntry& entry, const FolderKeys& folders, std::string_view device,
                             std::vector<OutgoingChange>& changes, std::vector<std::string>& reservations,
                             const std::map<std::string, std::string>* reseal = nullptr);

}  // namespace dovar::sync
