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

static_assert(kSyncContext.size() == 13 && kBlock.size() == 5 && kChain.size() == 5 && kKeyId.size() == 6 &&
              kWrap.size() == 4 && kEntity.size() == 9);

}  // namespace dovar::sync::labels
