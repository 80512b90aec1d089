/*
 * Replaces the vault key with a fresh random one under the next epoch number. The new key is
 * wrapped for this device and for each trusted holder that stays, then sent in one mutation
 * together with the chain link and the removals. Nothing is stored locally before the server
 * accepts it; after that come the stored keys, the caller's keys and the sync state, in that
 * order. An error before the mutation therefore leaves the vault on its old epoch.
 */
#include "dovar/sync/engine/rotate.hpp"

#include <limits>
#include <set>
#include <utility>

#include "dovar/common/json_number.hpp"
#include "dovar/common/random.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/client/members.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/rekey.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

// An absent text is sent as an explicit JSON null, so the member is present in each entry.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// Keys is a reference used after several suspensions, so the caller must keep it alive until the
// coroutine ends. On success it holds the new epoch too, and the new number is returned.
asio::awaitable<Result<std::uint32_t>> rotate_vault_key(SyncKeys& keys, RemovedHolders removed) {
    emit_sync_progress({"rotate", 0, 1});
    if (keys.epochs.empty()) co_return fail(ErrorCode::E_SYNC_06);
    const std::uint32_t previous_epoch = keys.epochs.rbegin()->first;
    // Epoch numbers are 32 bits on the wire; the last one has no successor.
    if (previous_epoch == std::numeric_limits<std::uint32_t>::max()) co_return fail(ErrorCode::E_SYNC_08, "epoch");
    const Key32 previous_key = keys.epochs.rbegin()->second;
    const std::string vault_id = keys.vaultId;

    std::map<std::string, Member> local;
    // A copy, so that the state is not held while the server is awaited.
    view_sync_state([&](const SyncState& s) { local = s.members; });

    auto fetching = fetch_sync_members();
    auto server = co_await std::move(fetching);
    if (!server) co_return std::unexpected(std::move(server.error()));

    std::set<std::string> removed_ids;
    // Matching goes by id alone; the kind is used only in the removals sent to the server.
    for (const auto& [kind, id] : removed) removed_ids.insert(id);

    Key32 new_key = random_key32();
    // With epochs 1, 2 and 3 held, the previous epoch is 3 and the new one 4. The check for the
    // maximum above keeps this from wrapping to 0.
    const std::uint32_t new_epoch = previous_epoch + 1;
    const std::string own_id = current_device_id();
    // This device wraps for the key it computes itself: a key the server
    // lists under its id could be the server's own.
    auto own_key = device_public_key_text();
    if (!own_key) co_return std::unexpected(std::move(own_key.error()));

    json::Array entries;
    for (const ServerMember& m : *server) {
        if (removed_ids.contains(m.holderId)) continue;
        std::string public_key;
        // With no device id known, even this device's own row has to pass the trust test below.
        if (!own_id.empty() && m.holderId == own_id) {
            public_key = *own_key;
        } else if (member_trusted(m, local)) {
            // Relies on member_trusted being true only for a member that has a public key.
            public_key = *m.publicKey;
        } else {
            // A holder that is not trusted gets no wrapped copy of the new key, though it is not
            // listed as a removal either.
            continue;
        }
        auto decoded = decode_sync_base64(public_key);
        // A key of the wrong form leaves out just that holder, whereas a failed wrap below ends
        // the whole rotation.
        if (!decoded || decoded->size() != 32) continue;
        PublicKey32 recipient{};
        std::copy_n(decoded->begin(), 32, recipient.begin());
        auto wrapped = wrap_key_for_holder(new_key, new_epoch, as_bytes(vault_id), recipient);
        if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));

        std::optional<std::string> salt;
        std::optional<std::string> params;
        if (m.holderKind == "recovery") {
            // Without a stored salt and parameters the recovery entry still goes out, with null
            // for both.
            if (auto stored = recovery_salt_and_params()) {
                salt = std::move(stored->first);
                params = std::move(stored->second);
            }
        }
        json::Object entry;
        entry.emplace("holderKind", json::Value(m.holderKind));
        entry.emplace("holderId", json::Value(m.holderId));
        entry.emplace("publicKey", json::Value(public_key));
        entry.emplace("wrapped", json::Value(encode_sync_base64(*wrapped)));
        entry.emplace("name", text_or_null(m.name));
        entry.emplace("salt", text_or_null(salt));
        entry.emplace("params", text_or_null(params));
        entries.emplace_back(std::move(entry));
    }

    auto link = write_chain_link(new_key, new_epoch, previous_epoch, previous_key, vault_id);
    if (!link) co_return std::unexpected(std::move(link.error()));
    auto key_id = derive_key_id(new_key);
    if (!key_id) co_return std::unexpected(std::move(key_id.error()));

    json::Array removals;
    for (const auto& [kind, id] : removed) {
        json::Object r;
        r.emplace("holderKind", json::Value(kind));
        r.emplace("holderId", json::Value(id));
        removals.emplace_back(std::move(r));
    }
    json::Object input;
    // The input names the epoch being replaced, not the new one.
    input.emplace("fromEpoch", json::unsigned_number(previous_epoch));
    input.emplace("keyId", json::Value(std::move(*key_id)));
    input.emplace("keys", json::Value(std::move(entries)));
    input.emplace("chain", json::Value(encode_sync_base64(*link)));
    input.emplace("remove", json::Value(std::move(removals)));
    json::Object variables;
    variables.emplace("input", json::Value(std::move(input)));
    auto sending = sync_graphql(std::string(kRotateVaultMutation), json::Value(std::move(variables)));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));

    // The server uses the new epoch from here on; a failure below is
    // mended by the next key import, which unwraps this device's entry.
    // Through the key lock, so that a folder key stored meanwhile stays.
    auto saved = modify_sync_keys([&](std::optional<SyncKeys>& current) -> Result<KeysChange> {
        // The new epoch is added to whatever is stored now; the caller's set is used only when
        // nothing is stored.
        if (!current) current = keys;
        current->epochs.insert_or_assign(new_epoch, new_key);
        return KeysChange::Save;
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (auto old = keys.epochs.find(new_epoch); old != keys.epochs.end()) zeroize_key32(old->second);
    keys.epochs.insert_or_assign(new_epoch, std::move(new_key));

    std::set<std::string> listed;
    for (const ServerMember& m : *server) listed.insert(m.holderId);
    std::vector<std::string> dropped;
    for (const auto& [id, member] : local) {
        // The server list was fetched before the mutation, so it can still name removed holders
        // and both tests are needed. With A, B and C known locally, A and B listed and B removed,
        // B and C are dropped.
        if (removed_ids.contains(id) || !listed.contains(id)) dropped.push_back(id);
    }
    // Tells two failures apart: if the callback never ran, the state was not available and
    // E_APP_01 is returned; if it ran, the error from modify_sync_state is passed on.
    bool loaded = false;
    auto stored = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        loaded = true;
        for (const std::string& id : dropped) s.members.erase(id);
        s.epoch = new_epoch;
        // No snapshot has been registered under the new epoch yet; register_snapshot sets this
        // field again once one has.
        s.reencryptEpoch.reset();
        return StateChange::Save;
    });
    if (!stored) co_return loaded ? std::unexpected(std::move(stored.error())) : fail(ErrorCode::E_APP_01);
    // Journaled only after the state without these members has been stored.
    for (const std::string& id : dropped) sync::record_sync_change(storage::ObjectKind::Member, id);
    storage::record_activity(storage::ActivityKind::sync_enabled, true, "key_rotated");
    emit_sync_progress({"idle", 1, 1});
    co_return new_epoch;
}

}  // namespace dovar::sync
