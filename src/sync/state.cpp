/*
 * Holds this process's one copy of the sync state, which is read from its sealed file at the first
 * access. Readers go through view_sync_state and changes through modify_sync_state, and both work
 * under the single mutex of the cell. A change is made on a copy, then put in the cache and
 * written to the file. Reading uses the field table below, while writing uses the list of keys in
 * write_sync_state, so the two have to agree. drop_sync_state empties only the cache, and the next
 * access loads the file again.
 */
#include "dovar/sync/state.hpp"
#include "dovar/sync/state_loads.hpp"

#include <mutex>
#include <system_error>

#include "dovar/account/device_code.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "store_labels.h"

namespace dovar::sync {

constexpr auto json_record(std::type_identity<PendingSealed>) {
    using namespace json;
    return record("PendingSealed", field("folderId", &PendingSealed::folderId),
                  field("payload", &PendingSealed::payload));
}

// This table serves reading. write_sync_state lists its keys on its own, so a field added only
// here is missing from the next saved file.
constexpr auto json_record(std::type_identity<SyncState>) {
    using namespace json;
    using S = SyncState;
    return record("SyncState", field("vaultId", &S::vaultId, defaulted), field("cursor", &S::cursor, defaulted),
                  field("head", &S::head, defaulted), field("epoch", &S::epoch, defaulted),
                  field("snapshotSeq", &S::snapshotSeq, defaulted), field("members", &S::members, defaulted),
                  field("conflicts", &S::conflicts, defaulted), field("reservations", &S::reservations, defaulted),
                  field("pendingSealed", &S::pendingSealed, defaulted), field("device", &S::device, defaulted),
                  field("lastSyncMs", &S::lastSyncMs, defaulted), field("lastError", &S::lastError, defaulted),
                  field("initialDone", &S::initialDone, defaulted),
                  field("reencryptEpoch", &S::reencryptEpoch, defaulted),
                  field("recoverySalt", &S::recoverySalt, defaulted),
                  field("recoveryParams", &S::recoveryParams, defaulted),
                  field("setAside", &S::setAside, defaulted), field("reseal", &S::reseal, defaulted),
                  field("snapshotTooLarge", &S::snapshotTooLarge, defaulted),
                  field("resetKinds", &S::resetKinds, defaulted),
                  field("snapshotDue", &S::snapshotDue, defaulted));
}

namespace {

// An empty `cached` means not loaded yet, which differs from a loaded state that holds only
// defaults. The mutex guards it.
struct StateCell {
    std::mutex mutex;
    std::optional<SyncState> cached;
};

// The static is built at the first call, which the language makes safe between threads.
StateCell& cell() {
    static StateCell c;
    return c;
}

// T is deduced from the value, so the type of the member picks the codec.
template <class W, class T>
void put(W& w, std::string_view key, const T& v) {
    w.key(key);
    json::Codec<T>::write(w, v);
}

// With the lock held: the cache, loaded first when empty.
Result<SyncState*> loaded(StateCell& c) {
    if (!c.cached) {
        // A failed load leaves the cache empty, so the next caller tries the file again.
        auto state = decode_sync_state(sync_state_path());
        if (!state) return std::unexpected(std::move(state.error()));
        c.cached = std::move(*state);
    }
    // Points into the cache and may be used only while the caller holds the lock.
    return &*c.cached;
}

// The folder comes first, because the file is written inside it. The label is the same one
// decode_sync_state reads with.
Status save_file(const SyncState& state) {
    if (auto made = ensure_sync_folder(); !made) return made;
    const std::string text = write_sync_state(state);
    return storage::write_sealed_file(sync_state_path(), as_bytes(text), storage::labels::kSyncState);
}

}  // namespace

std::filesystem::path sync_state_path() { return data_path("sync/zustand.bin"); }

Result<SyncState> decode_sync_state(const std::filesystem::path& path) {
    std::error_code ec;
    // No file is the normal case before the first save, so it gives the defaults and not an error.
    if (!std::filesystem::is_regular_file(path, ec) || ec) return SyncState{};
    auto plain = storage::read_sealed_file(path, storage::labels::kSyncState);
    // The error is passed on unchanged, because modify_sync_state asks is_damage_error about it.
    if (!plain) return std::unexpected(std::move(plain.error()));
    return read_sync_state_json(as_text(*plain));
}

Result<SyncState> read_sync_state_json(std::string_view text) {
    auto state = json::from_text<SyncState>(text);
    // The reader's own error is dropped here; callers see one code for text that does not parse.
    if (!state) return fail(ErrorCode::E_APP_03);
    return std::move(*state);
}

std::string write_sync_state(const SyncState& s) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    put(w, "vaultId", s.vaultId);
    put(w, "cursor", s.cursor);
    put(w, "head", s.head);
    put(w, "epoch", s.epoch);
    put(w, "snapshotSeq", s.snapshotSeq);
    put(w, "members", s.members);
    put(w, "conflicts", s.conflicts);
    write_sync_state_json_field(w, s.reservations);
    write_pending_sealed(w, "pendingSealed", s.pendingSealed);
    put(w, "device", s.device);
    put(w, "lastSyncMs", s.lastSyncMs);
    put(w, "lastError", s.lastError);
    put(w, "initialDone", s.initialDone);
    put(w, "reencryptEpoch", s.reencryptEpoch);
    put(w, "recoverySalt", s.recoverySalt);
    put(w, "recoveryParams", s.recoveryParams);
    // From here on a key is written only when it holds something. The table marks these fields as
    // defaulted, so they may be absent when the file is read.
    if (!s.setAside.empty()) put(w, "setAside", s.setAside);
    if (!s.reseal.empty()) put(w, "reseal", s.reseal);
    if (s.snapshotTooLarge) put(w, "snapshotTooLarge", s.snapshotTooLarge);
    if (!s.resetKinds.empty()) put(w, "resetKinds", s.resetKinds);
    if (s.snapshotDue) put(w, "snapshotDue", s.snapshotDue);
    w.end_object();
    return out;
}

namespace {

// The state a damaged file is replaced by: the defaults, with what this
// device still knows of its place without the file: the vault and newest
// epoch of its keys and its own code. The cursor starts at 0, so the next
// pull reads the vault again; the shadows make what was applied already
// apply as nothing. Called with no lock held.
SyncState state_after_damage() {
    SyncState s;
    // Two checks: the load has to succeed, and there have to be keys at all.
    if (auto keys = load_sync_keys(); keys && *keys) {
        if (!(*keys)->vaultId.empty()) s.vaultId = (*keys)->vaultId;
        // The last entry is the newest: with epochs 1, 2 and 5 this gives 5.
        if (!(*keys)->epochs.empty()) s.epoch = (*keys)->epochs.rbegin()->first;
    }
    if (auto signing = storage::load_installation_signing_key()) s.device = account::device_code(signing->public_key());
    return s;
}

}  // namespace

// `change` runs with the state lock held, and the mutex is not recursive. It must therefore not
// call view_sync_state, modify_sync_state or another function here that takes the lock.
Status modify_sync_state(const SyncStateChange& change) {
    auto& c = cell();
    std::unique_lock lock(c.mutex);
    auto state = loaded(c);
    if (!state && storage::is_damage_error(state.error())) {
        // The keys and the keychain are read without the state lock.
        lock.unlock();
        SyncState fresh = state_after_damage();
        lock.lock();
        // Another thread may have loaded or replaced the state while the lock was open. Its state
        // is then used and `fresh` is discarded.
        state = loaded(c);
        if (!state && storage::is_damage_error(state.error())) {
            // Kept aside before the first write after it; a copy that cannot
            // be kept leaves the file as it is and writes nothing.
            if (auto kept = storage::set_aside_damaged_file(sync_state_path(), "sync_state"); !kept) return kept;
            c.cached = std::move(fresh);
            state = &*c.cached;
        }
    }
    if (!state) return std::unexpected(std::move(state.error()));
    // The change gets a copy, so an error or Keep leaves the cached state as it was, even when
    // `next` was already edited.
    SyncState next = **state;
    auto asked = change(next);
    if (!asked) return std::unexpected(std::move(asked.error()));
    if (*asked == StateChange::Keep) return {};
    **state = std::move(next);
    return save_file(**state);
}

// Loads the state into the cache and reports why it cannot be loaded. Damage is only reported
// here; the file is set aside in modify_sync_state.
Status sync_state_loads() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    auto state = loaded(c);
    if (!state) return std::unexpected(std::move(state.error()));
    return {};
}

// The reference is valid only during the call, so a reader copies out what it needs. It runs under
// the state lock and must not come back into this cell.
void view_sync_state(const std::function<void(const SyncState&)>& read) {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    auto state = loaded(c);
    if (!state) {
        // The reader is called once in this case too, with the defaults. A caller that must tell a
        // fresh state from an unreadable one asks sync_state_loads.
        read(SyncState{});
        return;
    }
    read(**state);
}

// Takes no lock of the cell, so it can be used on the state inside a view or a change.
bool sync_reservation_held_elsewhere(const SyncState& state, std::string_view resource) {
    const auto it = state.reservations.find(std::string(resource));
    if (it == state.reservations.end()) return false;
    if (it->second.device == state.device) return false;
    // A reservation ends at its time: with untilMs 5000 it is held at 4999 and free at 5000.
    return it->second.untilMs > sync_wall_clock().now_ms();
}

std::optional<std::pair<std::string, std::string>> recovery_salt_and_params() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    auto state = loaded(c);
    // Salt and parameters are useful only as a pair, so one without the other counts as none. The
    // caller gets copies that outlive the lock.
    if (!state || !(*state)->recoverySalt || !(*state)->recoveryParams) return std::nullopt;
    return std::pair{*(*state)->recoverySalt, *(*state)->recoveryParams};
}

void drop_sync_state() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    c.cached.reset();
}

}  // namespace dovar::sync
