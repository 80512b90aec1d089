#pragma once
// The fixed ASCII labels of the sync key derivations. Every device of a vault
// must use the same bytes: changing one makes every vault unreadable.

#include <string_view>

namespace dovar::sync::labels {

// The HKDF salt of the block, chain, key-id and entity derivations (and of
// the record keys and shared-folder salts).
inline constexpr std::string_view kSyncContext = "dovar-sync-v1";
// HKDF info strings.
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kChain = "chain";
inline constexpr std::string_view kKeyId = "key-id";
inline constexpr std::string_view kWrap = "wrap";
inline constexpr std::string_view kEntity = "entity-v1";
// HKDF info of the key that seals one pushed record.
inline constexpr std::string_view kRecordKey = "record";
// The first line of every push entry's signing text.
inline constexpr std::string_view kPushEntryLine = "dz-entry\n";
// What a block entry signs in place of its content: this, then the block id.
inline constexpr std::string_view kBlockMarker = "dzblk:";
// The first lines of the second signature a block entry carries over its
// content, and of a snapshot's signature over its position and content.
inline constexpr std::string_view kBlockBindingLine = "dz-bind\n";
inline constexpr std::string_view kSnapshotLine = "dz-snap\n";

// Pairing: the commitment to the new device's key and the comparison code.
inline constexpr std::string_view kPairCommit = "dovar-pair-commit-v1";
inline constexpr std::string_view kPairCode = "dovar-pair-code-v1";
// HKDF info prefix of a shared folder's password salt; the zero byte ends it.
inline constexpr std::string_view kShareFolder{"dovar-share\0", 12};

static_assert(kPairCommit.size() == 20 && kPairCode.size() == 18 && kShareFolder.size() == 12 &&
              kShareFolder.back() == '\0');
static_assert(kSyncContext.size() == 13 && kBlock.size() == 5 && kChain.size() == 5 && kKeyId.size() == 6 &&
              kWrap.size() == 4 && kEntity.size() == 9);
static_assert(kRecordKey.size() == 6 && kPushEntryLine.size() == 9 && kPushEntryLine.back() == '\n' &&
              kBlockMarker.size() == 6 && kBlockMarker.back() == ':');
static_assert(kBlockBindingLine.back() == '\n' && kSnapshotLine.back() == '\n');

}  // namespace dovar::sync::labels
