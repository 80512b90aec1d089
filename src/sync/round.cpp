/*
 * Carries out one sync round at a time: fetch the keys, pull, push, pull again, rotate or snapshot
 * if needed, then retry what was left over. run_sync_round waits for the lock and hands over to
 * run_sync_round_locked, which loads the keys, awaits round_steps and turns its result into stored
 * state, a local wipe or a stored error message. push_local_changes is the sending half: it turns
 * the journal into entries and removes the journal's entries only once the push has succeeded. The
 * lock is a one-slot channel, owned through SyncLockHold, so waiting suspends a coroutine and
 * blocks no thread.
 */
#include "dovar/sync/round.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "dovar/account/device_code.hpp"
#include "dovar/account/slots.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/shell.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/engine/collect.hpp"
#include "dovar/sync/engine/pull.hpp"
#include "dovar/sync/engine/push.hpp"
#include "dovar/sync/engine/rotate.hpp"
#include "dovar/sync/engine/snapshot.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/key_import.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/wipe.hpp"

namespace dovar::sync {
namespace {

using LockChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// A full slot means locked: sending takes the lock, receiving frees it. The channel is created
// once and never deleted, so holds released late during shutdown still find it.
LockChannel& lock_channel() {
    static auto* channel = new LockChannel(async_runtime().get_executor(), 1);
    return *channel;
}

struct StepsCell {
    std::mutex mutex;
    VaultSteps steps;
};

StepsCell& steps_cell() {
    static auto* cell = new StepsCell();
    return *cell;
}

// Returns a copy with the gaps filled by the default steps. The defaults are not written to the
// cell, so installing an empty step brings its default back.
VaultSteps vault_steps() {
    auto& c = steps_cell();
    std::lock_guard lock(c.mutex);
    VaultSteps steps = c.steps;
    if (!steps.rotate) {
        steps.rotate = [](SyncKeys& keys) -> asio::awaitable<Status> {
            // Only success or failure is passed on; the value that the rotation returns is not
            // used by a round.
            auto rotating = rotate_vault_key(keys, {});
            if (auto rotated = co_await std::move(rotating); !rotated) co_return std::unexpected(std::move(rotated.error()));
            co_return Status{};
        };
    }
    if (!steps.snapshot) {
        steps.snapshot = [](SyncKeys& keys, std::uint64_t head) -> asio::awaitable<Status> {
            auto registering = register_snapshot(keys, head);
            co_return co_await std::move(registering);
        };
    }
    return steps;
}

bool is(const AppError& e, ErrorCode code) { return e.code == error_code_text(code); }

// The keys answer fetched and merged into `keys`.
asio::awaitable<Result<KeysAnswer>> refresh_keys(SyncKeys& keys) {
    auto fetching = fetch_sync_keys();
    auto answer = co_await std::move(fetching);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto imported = import_vault_keys(keys, *answer); !imported) co_return std::unexpected(std::move(imported.error()));
    co_return std::move(*answer);
}

void show_removed_notification() {
    // A round can run without an app window or a shell; then there is nobody to notify and the
    // call does nothing.
    if (platform::app_handle() == nullptr) return;
    platform::Shell* shell = account::account_shell();
    if (shell == nullptr) return;
    (void)shell->show_notification(tr("native.vault.removed_title"), tr("native.vault.removed_body"));
}

// The steps build on each other, and the first failure ends the round with its error. What earlier
// steps stored stays stored, and the next round starts again from the top.
asio::awaitable<Status> round_steps(SyncKeys& keys) {
    // Entries are signed with the installation key and named by its code:
    // a key made anew since activation would have every peer refuse them.
    auto signing = storage::load_installation_signing_key();
    if (!signing) co_return fail(ErrorCode::E_APP_04);
    std::string device;
    view_sync_state([&](const SyncState& s) { device = s.device; });
    if (device != account::device_code(signing->public_key())) {
        co_return std::unexpected(app_error_with_detail(ErrorCode::E_SYNC_08, tr("native.device_key_changed")));
    }
    auto first = refresh_keys(keys);
    auto answer = co_await std::move(first);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Filled only when the newest recovery entry has both salt and parameters; otherwise
    // record_vault_facts leaves the stored pair alone.
    std::optional<std::pair<std::string, std::string>> recovery;
    if (const RecoveryWrappedKey* r = newest_recovery_entry(*answer); r != nullptr && r->salt && r->params) {
        recovery = std::pair{*r->salt, *r->params};
    }
    if (auto facts = record_vault_facts(answer->vault.epoch, recovery); !facts) co_return facts;

    // Pulls before pushing, so local changes are collected against what the vault already holds.
    auto pulling = pull_and_apply(keys);
    if (auto pulled = co_await std::move(pulling); !pulled) co_return std::unexpected(std::move(pulled.error()));

    auto pushing = push_local_changes(keys);
    auto pushed = co_await std::move(pushing);
    // E_SYNC_09 is answered with fresh keys and one more push. The journal still holds the entries
    // of the failed push, so the retry collects them anew; a second failure ends the round.
    if (!pushed && is(pushed.error(), ErrorCode::E_SYNC_09)) {
        auto again = refresh_keys(keys);
        if (auto refreshed = co_await std::move(again); !refreshed) co_return std::unexpected(std::move(refreshed.error()));
        auto retry = push_local_changes(keys);
        pushed = co_await std::move(retry);
    }
    if (!pushed) co_return pushed;

    // Picks up what arrived since the first pull. The head it returns is the position that a
    // snapshot below refers to.
    auto second_pull = pull_and_apply(keys);
    auto head = co_await std::move(second_pull);
    if (!head) co_return std::unexpected(std::move(head.error()));

    const VaultSteps steps = vault_steps();
    // The request comes from the keys answer at the start of the round. After rotating, changes
    // are pushed and pulled once more, so the snapshot is taken at a head that includes them,
    // whether or not one was due.
    if (answer->vault.rotateRequested) {
        auto rotating = steps.rotate(keys);
        if (auto rotated = co_await std::move(rotating); !rotated) co_return rotated;
        auto push_after = push_local_changes(keys);
        if (auto p = co_await std::move(push_after); !p) co_return p;
        auto pull_after = pull_and_apply(keys);
        head = co_await std::move(pull_after);
        if (!head) co_return std::unexpected(std::move(head.error()));
        auto snapshotting = steps.snapshot(keys, *head);
        if (auto s = co_await std::move(snapshotting); !s) co_return s;
    } else {
        const std::uint64_t since = stored_snapshot_seq();
        // The guard keeps the unsigned subtraction from wrapping: head 120 and stored 100 give 20,
        // while head 90 and stored 100 give 0 and not a huge number.
        const std::uint64_t gap = *head > since ? *head - since : 0;
        bool due = false;
        view_sync_state([&](const SyncState& s) { due = s.snapshotDue; });
        if (due || gap >= sync_timing().snapshot_every) {
            auto snapshotting = steps.snapshot(keys, *head);
            if (auto s = co_await std::move(snapshotting); !s) co_return s;
        }
    }

    bool pending = false;
    view_sync_state([&](const SyncState& s) { pending = !s.pendingSealed.empty(); });
    // Sealed items are waiting for folder keys, so without any such key there is no point in
    // trying.
    if (!keys.folders.empty() && pending) {
        if (auto applied = apply_pending_sealed(keys); !applied) co_return std::unexpected(std::move(applied.error()));
    }
    if (auto retried = retry_set_aside(keys); !retried) co_return std::unexpected(std::move(retried.error()));
    co_return Status{};
}

}  // namespace

// Frees a lock already held before taking over the other one. Without that the slot would stay
// full with no owner, and the next acquire would wait forever.
SyncLockHold& SyncLockHold::operator=(SyncLockHold&& other) noexcept {
    if (this != &other) {
        if (held_) lock_channel().try_receive([](asio::error_code, bool) {});
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

// A moved-from hold has held_ false, so only the last owner empties the slot.
SyncLockHold::~SyncLockHold() {
    if (held_) lock_channel().try_receive([](asio::error_code, bool) {});
}

// Not reentrant: a caller that already holds the lock would wait for itself, and must use
// run_sync_round_locked instead.
asio::awaitable<SyncLockHold> acquire_sync_lock() {
    co_await lock_channel().async_send(asio::error_code{}, true, asio::use_awaitable);
    SyncLockHold hold;
    hold.held_ = true;
    co_return hold;
}

void emit_sync_progress(SyncProgress progress) {
    // Stored before the check for the app, so the progress is up to date even when no window hears
    // of it.
    set_sync_progress(progress);
    if (platform::app_handle() == nullptr) return;
    platform::emit_to_all_webviews("sync-progress", write_sync_progress(progress));
}

Status record_vault_facts(std::uint32_t epoch, std::optional<std::pair<std::string, std::string>> recovery) {
    // Tells two failures apart: if the callback never ran, the state could not be loaded and
    // E_APP_01 is returned; if it ran, the save failed and its own error is passed on.
    bool loaded = false;
    auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        loaded = true;
        s.epoch = epoch;
        if (recovery) {
            s.recoverySalt = recovery->first;
            s.recoveryParams = recovery->second;
        }
        return StateChange::Save;
    });
    if (!saved && !loaded) return fail(ErrorCode::E_APP_01);
    return saved;
}

std::uint64_t stored_snapshot_seq() {
    std::uint64_t seq = 0;
    view_sync_state([&](const SyncState& s) { seq = s.snapshotSeq; });
    return seq;
}

// Takes effect at the next vault_steps call; a round that has already fetched its steps keeps its
// copy.
void set_vault_steps(VaultSteps steps) {
    auto& c = steps_cell();
    std::lock_guard lock(c.mutex);
    c.steps = std::move(steps);
}

// Sends the journal's changes and returns an error before any entry is removed if a stage fails,
// so nothing recorded is lost and the next push tries again.
asio::awaitable<Status> push_local_changes(const SyncKeys& keys) {
    std::string device;
    std::map<std::string, std::string> reseal;
    view_sync_state([&](const SyncState& s) {
        device = s.device;
        reseal = s.reseal;
    });
    // Folders to seal anew: every object of theirs goes out again, so the
    // journal names them all before it is read.
    if (!reseal.empty()) {
        for (const ObjectKind kind : kSealableKinds) sync::record_sync_change(kind);
    }
    std::vector<JournalEntry> journal = snapshot_sync_journal();
    // A kind reset after damage is sent once the pull has brought the vault's
    // values back; its entries wait until then.
    std::vector<std::string> reset;
    view_sync_state([&](const SyncState& s) { reset = s.resetKinds; });
    // Removes them from this copy only. They stay in the journal, because the cleanup at the end
    // goes through the same copy.
    std::erase_if(journal, [&](const JournalEntry& e) {
        return std::ranges::find(reset, storage::object_kind_name(e.kind)) != reset.end();
    });
    // Collects in clock order; entries with equal stamps keep the order of the journal.
    std::ranges::stable_sort(journal, {}, &JournalEntry::hlc);
    // Read after the journal: a share recorded there is in the keys, so its
    // folder's objects go out rather than being taken for closed ones and
    // their entries dropped.
    SyncKeys current = keys;
    if (auto taken = take_stored_folder_keys(current); !taken) co_return taken;
    std::vector<OutgoingChange> changes;
    std::vector<std::string> reservations;
    for (const JournalEntry& e : journal) {
        if (auto c = collect_local_changes(e, current.folders, device, changes, reservations, &reseal); !c) {
            co_return c;
        }
    }
    if (!reservations.empty()) {
        // The own reservations are stored before their entries are built, with an end time in
        // wall-clock milliseconds: at 1,000,000 with a span of 60,000 they last until 1,060,000.
        const std::uint64_t until = sync_wall_clock().now_ms() + sync_timing().reservation_ms;
        bool loaded = false;
        auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
            loaded = true;
            for (const std::string& id : reservations) s.reservations.insert_or_assign(id, Reservation{device, until});
            return StateChange::Save;
        });
        if (!saved) co_return loaded ? saved : fail(ErrorCode::E_APP_01);
        const std::string stamp = next_sync_clock();
        // A separate list for this call, because adding to the reservations while the loop walks
        // them would invalidate its iterators.
        std::vector<std::string> discarded;
        for (const std::string& id : reservations) {
            const JournalEntry entry{new_uuid_v4_text(), ObjectKind::Reservation, id, stamp};
            if (auto c = collect_local_changes(entry, current.folders, device, changes, discarded); !c) co_return c;
        }
    }
    // Entries can yield no change at all; then nothing is sent, but they are still removed as
    // done.
    if (!changes.empty()) {
        auto pushing = push_entries(std::move(changes), current);
        if (auto pushed = co_await std::move(pushing); !pushed) co_return pushed;
    }
    for (const JournalEntry& e : journal) remove_pushed_journal_entry(e);
    if (!reseal.empty()) {
        // Only the changes this push carried: a key changed meanwhile stays due.
        auto done = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
            for (const auto& [folder, token] : reseal) {
                // A folder read with token A that now carries token B keeps its mark and is sealed
                // again by a later push.
                if (auto it = s.reseal.find(folder); it != s.reseal.end() && it->second == token) s.reseal.erase(it);
            }
            return StateChange::Save;
        });
        if (!done) co_return done;
    }
    co_return Status{};
}

asio::awaitable<Status> run_sync_round() {
    auto acquiring = acquire_sync_lock();
    SyncLockHold hold = co_await std::move(acquiring);
    auto running = run_sync_round_locked();
    co_return co_await std::move(running);
}

// The caller must hold the sync lock. When the app is locked or sync is inactive it returns
// success at once, without touching the stored state or the time of the last sync.
asio::awaitable<Status> run_sync_round_locked() {
    if (storage::is_app_locked() || !storage::sync_active()) co_return Status{};
    set_sync_round_running(true);
    emit_sync_changed();

    // Collected here and not returned early, so that the running flag and the progress are reset
    // after failures too.
    Status result;
    {
        auto keys = load_sync_keys();
        if (!keys) {
            result = std::unexpected(std::move(keys.error()));
        } else if (!*keys) {
            // Missing keys end like a removal from the vault: E_SYNC_06 leads to the local wipe
            // below.
            result = fail(ErrorCode::E_SYNC_06);
        } else {
            auto steps = round_steps(**keys);
            result = co_await std::move(steps);
        }
    }  // the keys are zeroed here

    set_sync_round_running(false);
    emit_sync_progress({"idle", 0, 0});
    // One of three endings follows: success clears the error and stamps the time, E_SYNC_10 and
    // E_SYNC_06 wipe the local sync state, and other errors are kept as a message for display or a
    // later success to clear.
    if (result) {
        (void)modify_sync_state([](SyncState& s) -> Result<StateChange> {
            s.lastError.reset();
            s.lastSyncMs = sync_wall_clock().now_ms();
            s.initialDone = true;
            return StateChange::Save;
        });
    } else if (is(result.error(), ErrorCode::E_SYNC_10) || is(result.error(), ErrorCode::E_SYNC_06)) {
        (void)wipe_local_sync_state();
        show_removed_notification();
    } else {
        const std::string message = result.error().message;
        (void)modify_sync_state([&](SyncState& s) -> Result<StateChange> {
            s.lastError = message;
            return StateChange::Save;
        });
    }
    // The second signal comes after the outcome was stored, so listeners that read the state now
    // see the finished round.
    emit_sync_changed();
    co_return result;
}

}  // namespace dovar::sync
