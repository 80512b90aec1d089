#pragma once
// Reading the vault's log from this device's cursor: every entry is checked
// against the key it names and the device code it claims, opened with the
// key of its epoch and applied; the cursor is saved after each entry. A
// cursor below the log's floor first restores the latest snapshot.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/keys.hpp"

namespace dovar::sync {

struct PulledEntry {
    std::uint64_t seq = 0;
    std::string id;
    std::uint32_t epoch = 0;
    std::optional<std::string> ciphertext;
    std::optional<std::string> blockId;
    std::string signature;
    std::optional<std::string> devicePublicKey;
    // The second signature of a block entry over its content (bound blocks).
    std::optional<std::string> blockSignature;
};

struct PullPage {
    std::vector<PulledEntry> entries;
    std::uint64_t head = 0;
    std::uint64_t floor = 0;
    std::optional<json::Value> snapshot;
};

// None when the answer is no page.
std::optional<PullPage> read_pull_page(json::Value answer);

// The vault's head once the log is read to its end.
asio::awaitable<Result<std::uint64_t>> pull_and_apply(SyncKeys keys);

}  // namespace dovar::sync
