#pragma once
// The vault's key answer: which vault, its current epoch and key id, whether
// a rotation is asked for, and the keys wrapped for this device, the chain
// links and the recovery holder's keys.

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/key_import.hpp"

namespace dovar::sync {

inline constexpr std::string_view kSyncKeysQuery =
    "{ syncKeys { vault { id epoch keyId headSeq floorSeq rotateRequested usedBytes quotaBytes } keys { holderId "
    "epoch wrapped publicKey salt params } chain { holderId epoch wrapped publicKey salt params } recovery { "
    "holderId epoch wrapped publicKey salt params } } }";

// The `data` of the answer ({"syncKeys": …}); none when any record does not read.
std::optional<KeysAnswer> read_keys_answer(json::Value data);

// E-SYNC-08 for an answer that does not read; the GraphQL client's errors.
asio::awaitable<Result<KeysAnswer>> fetch_sync_keys();

// The recovery entry of the highest epoch (the later one on a tie).
const RecoveryWrappedKey* newest_recovery_entry(const KeysAnswer& answer);

}  // namespace dovar::sync
