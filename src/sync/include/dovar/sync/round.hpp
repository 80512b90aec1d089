#pragma once
// One sync round: the vault keys fetched and imported, a pull, the push of
// the journaled changes, a second pull, the rotation or snapshot the vault
// asks for, the kept sealed payloads retried; the outcome and the progress
// recorded. Rounds never overlap: each holds the asynchronous sync lock.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "dovar/common/error.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/status.hpp"

namespace dovar::sync {

// Held from acquisition until it goes; waits without blocking a thread.
class SyncLockHold {
public:
    SyncLockHold() = default;
    SyncLockHold(SyncLockHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    SyncLockHold& operator=(SyncLockHold&& other) noexcept;
    ~SyncLockHold();

private:
    friend asio::awaitable<SyncLockHold> acquire_sync_lock();
    bool held_ = false;
};
asio::awaitable<SyncLockHold> acquire_sync_lock();

asio::awaitable<Status> run_sync_round();
// The round's steps after the lock and the gate (member removal holds the lock itself).
asio::awaitable<Status> run_sync_round_locked();

asio::awaitable<Status> push_local_changes(const SyncKeys& keys);

// Replaces the progress record and sends "sync-progress".
void emit_sync_progress(SyncProgress progress);
// The vault's epoch and, when given, the newest recovery salt and parameters.
Status record_vault_facts(std::uint32_t epoch, std::optional<std::pair<std::string, std::string>> recovery);
// 0 when the state cannot be read.
std::uint64_t stored_snapshot_seq();

// The key rotation and the snapshot registration the round calls: unset,
// rotate_vault_key with no removed holder and register_snapshot; tests
// put their own in.
struct VaultSteps {
    std::function<asio::awaitable<Status>(SyncKeys&)> rotate;
    std::function<asio::awaitable<Status>(SyncKeys&, std::uint64_t head)> snapshot;
};
void set_vault_steps(VaultSteps steps);

}  // namespace dovar::sync
