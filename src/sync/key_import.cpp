/*
 * Takes the server's answer about vault keys into the key set stored on this device. The merge
 * works on a copy inside modify_sync_keys, so an answer refused at any step leaves both the stored
 * and the caller's keys untouched. Keys wrapped for this device are opened first, then the chain
 * links fill in older epochs below them, and last the current epoch's key has to match the key id
 * in the answer.
 */
#include "dovar/sync/key_import.hpp"

#include <algorithm>
#include <numeric>

#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"

namespace dovar::sync {
namespace {

std::unexpected<AppError> refuse() { return std::unexpected(sync_crypto_error()); }

// The chain entries newest first; equal epochs keep their answer order.
std::vector<const WrappedKey*> ordered_chain(const KeysAnswer& answer) {
    std::vector<const WrappedKey*> out;
    out.reserve(answer.chain.size());
    for (const auto& c : answer.chain) out.push_back(&c);
    // Descending order lets one pass in merge_answer suffice: with epoch 5 held, links 5, 4 and 3
    // yield keys 4, 3 and 2 in turn. The pointers lead into the answer, which must outlive the
    // list.
    std::stable_sort(out.begin(), out.end(), [](const WrappedKey* a, const WrappedKey* b) { return a->epoch > b->epoch; });
    return out;
}

// A link of epoch E must carry E and E - 1 in its header.
Result<Key32> open_link_of(const WrappedKey& entry, const Key32& newer_key, std::string_view vault_id) {
    auto blob = decode_sync_base64(entry.wrapped);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto opened = open_chain_link(*blob, newer_key, vault_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The entry's own epoch is only a claim, so the header inside the opened link has to agree:
    // entry 4 must hold 4 and 3. The test for 0 stands before the subtraction.
    if (opened->newer_epoch != entry.epoch || entry.epoch == 0 || opened->older_epoch != entry.epoch - 1)
        return refuse();
    return std::move(opened->key);
}

// Whether the links from `epoch` downwards, opened with `key`, reach an epoch
// already held and give exactly its key.
bool tied_to_held(const std::map<std::uint32_t, Key32>& held, std::uint32_t epoch, const Key32& key,
                  const std::vector<const WrappedKey*>& chain, std::string_view vault_id) {
    Key32 current = key;
    // With epochs 1 to 3 held and 5 offered, link 5 gives key 4, link 4 gives key 3, and that is
    // compared with the held one. A missing link, or reaching 0 without a held epoch, counts as
    // not tied.
    while (epoch > 0) {
        const auto link = std::find_if(chain.begin(), chain.end(), [&](const WrappedKey* c) { return c->epoch == epoch; });
        if (link == chain.end()) return false;
        auto older = open_link_of(**link, current, vault_id);
        if (!older) return false;
        --epoch;
        if (const auto it = held.find(epoch); it != held.end()) return it->second == *older;  // constant time
        current = std::move(*older);
    }
    return false;
}

// The merge itself; true when a key was added.
Result<bool> merge_answer(SyncKeys& work, const KeysAnswer& answer) {
    if (answer.vault.id != work.vaultId) return fail(ErrorCode::E_SYNC_06);
    // An older answer played back must not pass for the current one.
    if (!work.epochs.empty() && answer.vault.epoch < work.epochs.rbegin()->first) return refuse();
    auto secret = load_sync_device_key();
    if (!secret) return std::unexpected(std::move(secret.error()));
    const ByteSpan context = as_bytes(work.vaultId);
    const auto chain = ordered_chain(answer);
    // A device without keys has nothing to tie to. The value is fixed before the loop, because the
    // first key added would otherwise change the rule for the next one.
    const bool trust_wrapped = work.epochs.empty();
    bool added = false;

    for (const auto& entry : answer.keys) {
        // A held epoch is never replaced by an answer.
        if (work.epochs.contains(entry.epoch)) continue;
        auto blob = decode_sync_base64(entry.wrapped);
        if (!blob) return std::unexpected(std::move(blob.error()));
        auto unwrapped = unwrap_key_for_device(*blob, *secret, context);
        if (!unwrapped) return std::unexpected(std::move(unwrapped.error()));
        if (unwrapped->epoch != entry.epoch) return refuse();
        if (!trust_wrapped && !tied_to_held(work.epochs, unwrapped->epoch, unwrapped->key, chain, work.vaultId))
            return refuse();
        work.epochs.emplace(unwrapped->epoch, std::move(unwrapped->key));
        added = true;
    }

    for (const WrappedKey* entry : chain) {
        const std::uint32_t e = entry->epoch;
        if (e == 0) continue;
        const auto newer = work.epochs.find(e);
        // The link needs its newer key to open, and an older key already held stays.
        if (newer == work.epochs.end() || work.epochs.contains(e - 1)) continue;
        auto older = open_link_of(*entry, newer->second, work.vaultId);
        if (!older) return std::unexpected(std::move(older.error()));
        work.epochs.emplace(e - 1, std::move(*older));
        added = true;
    }

    // Looked up after both loops, since either may have brought this key.
    const auto current = work.epochs.find(answer.vault.epoch);
    if (current == work.epochs.end()) return fail(ErrorCode::E_SYNC_10);
    auto key_id = derive_key_id(current->second);
    if (!key_id) return std::unexpected(std::move(key_id.error()));
    if (*key_id != answer.vault.keyId) return refuse();
    return added;
}

}  // namespace

Status import_vault_keys(SyncKeys& keys, const KeysAnswer& answer) {
    std::optional<SyncKeys> merged;
    auto status = modify_sync_keys([&](std::optional<SyncKeys>& stored) -> Result<KeysChange> {
        // The stored set wins over the caller's copy, which may be behind; the caller's counts
        // only when nothing is stored yet.
        SyncKeys work = stored ? *stored : keys;
        auto added = merge_answer(work, answer);
        if (!added) return std::unexpected(std::move(added.error()));
        merged = work;
        stored = std::move(work);
        // With nothing new no file is written, yet the caller still receives the merged set below.
        return *added ? KeysChange::Save : KeysChange::Keep;
    });
    if (!status) return status;
    keys = std::move(*merged);
    return {};
}

}  // namespace dovar::sync
