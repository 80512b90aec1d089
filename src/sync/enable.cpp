/*
 * Turns sync on for this device, by creating a vault or by finishing a join to an existing one.
 * enable_sync restarts sync from saved keys, reports that pairing is needed, or makes the keys,
 * wraps and recovery material of a new vault and sends them to the server. finish_vault_join takes
 * its keys from a server answer instead. Creating and joining both save the sync keys, move
 * knowledge ids to the new entity key and end in activate_sync_membership. That order matters:
 * activation reads the vault id back from the saved keys, and without them it would write an empty
 * one.
 */
#include "dovar/sync/enable.hpp"

#include <mutex>

#include "dovar/account/account_state.hpp"
#include "dovar/account/device_code.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/random.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/recovery/material.hpp"
#include "dovar/sync/recovery/words.hpp"
#include "dovar/sync/rekey.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/status.hpp"
#include "dovar/sync/wipe.hpp"

namespace dovar::sync {
namespace {

RecoveryWords built_in_recovery_words() {
    return {[] { return new_recovery_material(); }, [](const Key32& key) { return recovery_words_from_key(key); }};
}

// The mutex guards words, since set_recovery_words can replace the pair while another thread is
// copying it.
struct WordsCell {
    std::mutex mutex;
    RecoveryWords words = built_in_recovery_words();
};

// The cell is created on first use and never deleted, so code that still runs during static
// destruction finds it intact.
WordsCell& words_cell() {
    static auto* cell = new WordsCell();
    return *cell;
}

// Returns a copy, so the lock is not held while the functions run. An enable_sync already under
// way keeps the pair it copied, even if set_recovery_words swaps it meanwhile, and so takes its
// material and its words from the same pair.
RecoveryWords recovery_words() {
    auto& c = words_cell();
    std::lock_guard lock(c.mutex);
    return c.words;
}

bool is(const AppError& e, ErrorCode code) { return e.code == error_code_text(code); }

json::Value holder(std::string_view kind, std::string_view id, std::string_view public_key, std::string_view wrapped) {
    json::Object o;
    o.emplace("holderKind", json::Value(std::string(kind)));
    o.emplace("holderId", json::Value(std::string(id)));
    o.emplace("publicKey", json::Value(std::string(public_key)));
    o.emplace("wrapped", json::Value(std::string(wrapped)));
    return json::Value(std::move(o));
}

// The 1 is the epoch of a new vault's first key, so this helper fits only vault creation. It has
// to agree with the epoch enable_sync stores the key under and passes to activate_sync_membership.
Result<std::string> wrap_text(const Key32& key, std::string_view vault_id, const PublicKey32& holder_key) {
    auto blob = wrap_key_for_holder(key, 1, as_bytes(vault_id), holder_key);
    if (!blob) return std::unexpected(std::move(blob.error()));
    return encode_sync_base64(*blob);
}

// The error is dropped on purpose of the return type: no value means there is no earlier key, and
// refresh_entity_key then rekeys nothing.
std::optional<Key32> current_entity_id_key() {
    auto key = knowledge::derive_entity_id_key();
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace

Status require_device_id() {
    if (!account::load_account_state().deviceId) return fail(ErrorCode::E_ACCOUNT_04);
    return {};
}

// Gives an empty string when the account state has no device id; enable_sync rules that out first
// through require_device_id.
std::string current_device_id() { return account::load_account_state().deviceId.value_or(""); }

void set_recovery_words(RecoveryWords words) {
    auto& c = words_cell();
    std::lock_guard lock(c.mutex);
    c.words = std::move(words);
}

void reset_recovery_words() { set_recovery_words(built_in_recovery_words()); }

// The words key is written in both cases, as an array or as null. A result that needs pairing and
// has no words gives {"needsPairing":true,"words":null}.
std::string write_enable_result(const EnableResult& result) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("needsPairing");
    w.boolean(result.needsPairing);
    w.key("words");
    if (result.words) {
        w.begin_array();
        for (const auto& word : *result.words) w.string(word);
        w.end_array();
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

// Pairs the device id with its member record, the shape activate_sync_membership expects. Only the
// public key text can fail here.
Result<std::pair<std::string, Member>> build_own_member() {
    auto text = device_public_key_text();
    if (!text) return std::unexpected(std::move(text.error()));
    Member m;
    m.holderKind = "device";
    m.publicKey = std::move(*text);
    m.name = account::build_account_status().device.name;
    m.addedMs = sync_wall_clock().now_ms();
    return std::pair{current_device_id(), std::move(m)};
}

// The caller must derive previous before it saves new sync keys, because afterwards the old key
// can no longer be derived for comparison. The held key is forgotten first so that the second
// derivation does not return it again.
Status refresh_entity_key(const std::optional<Key32>& previous) {
    knowledge::forget_entity_id_key();
    auto next = knowledge::derive_entity_id_key();
    if (!next) return std::unexpected(std::move(next.error()));
    // Ids are rewritten only when there was an earlier key and it differs. With no previous key,
    // or an equal one, the stored ids are left alone.
    if (previous && !(*previous == *next)) {
        if (auto rekeyed = rekey_knowledge_ids(*previous, *next); !rekeyed) {
            return std::unexpected(std::move(rekeyed.error()));
        }
    }
    return {};
}

namespace {

// The single-object kinds whose store holds nothing the user made. Their
// values at a join are no edit: marked as a local change with the join's
// clock, they would replace the vault's profile, folders or knowledge state
// everywhere.
std::vector<std::string> empty_singleton_kinds() {
    // A store that cannot be read is not listed, so a read failure is never taken for an empty
    // store.
    std::vector<std::string> out;
    if (text::load_profile() == text::Profile{}) out.emplace_back(storage::object_kind_name(ObjectKind::Profile));
    auto folders = load_folders();
    auto labels = load_labels();
    // Folders and labels count together for the one Folders kind: no folders but a single label is
    // enough to keep it off the list.
    if (folders && folders->empty() && labels && labels->empty()) {
        out.emplace_back(storage::object_kind_name(ObjectKind::Folders));
    }
    if (auto state = knowledge::lock_knowledge_state(); state && **state == knowledge::UserState{}) {
        out.emplace_back(storage::object_kind_name(ObjectKind::KnowledgeState));
    }
    std::ranges::sort(out);
    return out;
}

}  // namespace

// Expects the sync keys to be saved already. The steps run from state to setting to journal to
// service, and an error in the first two returns before the journal or the service is started.
Status activate_sync_membership(std::uint32_t epoch, const std::vector<std::pair<std::string, Member>>& members,
                                std::optional<std::pair<std::string, std::string>> recovery, bool joining) {
    // The fallback code is a clock node only: entries carrying it are refused.
    auto signing = storage::load_installation_signing_key();
    if (!signing) return fail(ErrorCode::E_APP_04);
    const std::string code = account::device_code(signing->public_key());
    auto keys = load_sync_keys();
    if (!keys) return std::unexpected(std::move(keys.error()));
    const std::string vault_id = *keys ? (*keys)->vaultId : std::string();
    // Only the vault id is needed from here on, so the loaded keys are dropped before the longer
    // work starts.
    keys->reset();

    // The old state goes first, so that no cursor, member or conflict of an earlier vault is
    // carried into the one written below.
    reset_sync_state_files();
    const std::vector<std::string> empty_kinds = joining ? empty_singleton_kinds() : std::vector<std::string>{};
    // Tells two failures apart: if the callback never ran, the state could not be opened and
    // E_APP_01 is returned; if it ran, the error of modify_sync_state itself is passed on.
    bool loaded = false;
    auto written = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        loaded = true;
        s.vaultId = vault_id;
        // The state is new: the pull starts at the vault's beginning.
        s.resetKinds = empty_kinds;
        s.device = code;
        s.epoch = epoch;
        for (const auto& [id, m] : members) s.members.insert_or_assign(id, m);
        if (recovery) {
            s.recoverySalt = recovery->first;
            s.recoveryParams = recovery->second;
        }
        return StateChange::Save;
    });
    if (!written) return loaded ? written : fail(ErrorCode::E_APP_01);
    if (auto saved = storage::update_settings([](storage::Settings& s) { s.sync.enabled = true; }); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    // The journal is on before anything is marked in it, and the service starts only once the
    // marks and the member records are in place.
    set_sync_journal_enabled(true, code);
    mark_all_kinds_for_sync();
    for (const auto& [id, m] : members) sync::record_sync_change(ObjectKind::Member, id);
    storage::record_activity(storage::ActivityKind::sync_enabled, true);
    start_sync_service();
    emit_sync_changed();
    return {};
}

// The entity key is read before save_sync_keys changes what it is derived from, and refreshed
// right after, so existing knowledge ids can be moved from the old key to the vault's.
Status finish_vault_join(const KeysAnswer& answer, const std::optional<Key32>& current_key) {
    const std::optional<Key32> previous = current_entity_id_key();
    SyncKeys keys;
    keys.vaultId = answer.vault.id;
    // A current key handed in by the caller is filed under the answer's epoch before the import,
    // which then works on a key set that already holds it.
    if (current_key) keys.epochs.insert_or_assign(answer.vault.epoch, *current_key);
    if (auto imported = import_vault_keys(keys, answer); !imported) return imported;
    if (auto saved = save_sync_keys(keys); !saved) return saved;
    if (auto refreshed = refresh_entity_key(previous); !refreshed) return refreshed;
    std::optional<std::pair<std::string, std::string>> recovery;
    // Salt and params are of use only together. If either is missing, the state is written without
    // recovery data and the join still goes on.
    if (const RecoveryWrappedKey* r = newest_recovery_entry(answer); r != nullptr && r->salt && r->params) {
        recovery = std::pair{*r->salt, *r->params};
    }
    auto own = build_own_member();
    if (!own) return std::unexpected(std::move(own.error()));
    return activate_sync_membership(answer.vault.epoch, {std::move(*own)}, std::move(recovery), true);
}

// A successful result has three forms: no pairing and no words when saved keys were found,
// needsPairing when the server already has a vault, and the recovery words when a vault was
// created here.
asio::awaitable<Result<EnableResult>> enable_sync() {
    if (auto signed_in = require_device_id(); !signed_in) co_return std::unexpected(std::move(signed_in.error()));
    auto held = load_sync_keys();
    if (!held) co_return std::unexpected(std::move(held.error()));
    // Saved keys mean this device already belongs to a vault. Only the setting and the service are
    // switched back on; the server is not asked and the sync state is not reset.
    if (*held) {
        held->reset();
        if (auto saved = storage::update_settings([](storage::Settings& s) { s.sync.enabled = true; }); !saved) {
            co_return std::unexpected(std::move(saved.error()));
        }
        resume_sync_service();
        co_return EnableResult{};
    }
    auto fetching = fetch_sync_keys();
    auto existing = co_await std::move(fetching);
    // An answer proves that a vault exists, but this call does not join it: nothing is saved, and
    // the caller has to go through pairing.
    if (existing) co_return EnableResult{true, std::nullopt};
    // Only E_SYNC_06 leads on to creation. Any other error ends here, so that a failed request is
    // not mistaken for an account without a vault.
    if (!is(existing.error(), ErrorCode::E_SYNC_06)) co_return std::unexpected(std::move(existing.error()));

    // No vault yet: a new one.
    const RecoveryWords words = recovery_words();
    // Both functions are checked before any key is made; the second is not called until the very
    // end, when the vault already exists.
    if (!words.new_material || !words.words_from_key) co_return fail(ErrorCode::E_APP_01);
    const std::string vault_id = new_uuid_v4_text();
    const Key32 epoch_key = random_key32();
    auto secret = load_sync_device_key();
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    auto device_public = x25519_public_key(*secret);
    *secret = Key32{};
    if (!device_public) co_return std::unexpected(std::move(device_public.error()));
    // The one Argon2id run of a new vault holds a blocking thread, not the runtime.
    auto making = run_blocking([make = words.new_material] { return make(); });
    auto material = co_await std::move(making);
    if (!material) co_return std::unexpected(std::move(material.error()));
    auto key_id = derive_key_id(epoch_key);
    if (!key_id) co_return std::unexpected(std::move(key_id.error()));
    auto device_wrap = wrap_text(epoch_key, vault_id, *device_public);
    // The same epoch key is wrapped twice, for the device and for the recovery key, so either
    // holder can open it alone.
    auto recovery_wrap = wrap_text(epoch_key, vault_id, material->publicKey);
    if (!device_wrap || !recovery_wrap) co_return fail(ErrorCode::E_SYNC_02);

    json::Object input;
    input.emplace("vaultId", json::Value(vault_id));
    input.emplace("keyId", json::Value(*key_id));
    input.emplace("device", holder("device", current_device_id(), encode_sync_base64(*device_public), *device_wrap));
    json::Value recovery_holder =
        holder("recovery", "recovery", encode_sync_base64(material->publicKey), *recovery_wrap);
    // Only the recovery holder carries salt and params. They are the same two values that go into
    // the local sync state below.
    recovery_holder.as_object()->emplace("salt", json::Value(material->salt));
    recovery_holder.as_object()->emplace("params", json::Value(material->params));
    input.emplace("recovery", std::move(recovery_holder));
    json::Object variables;
    variables.emplace("input", json::Value(std::move(input)));
    auto creating = sync_graphql(std::string(kCreateVaultMutation), json::Value(std::move(variables)));
    // No sync keys or sync state are saved until the server has accepted the vault, so a refused
    // request leaves this device without a half-made membership.
    if (auto created = co_await std::move(creating); !created) co_return std::unexpected(std::move(created.error()));

    // From here on the vault exists on the server; a failure leaves it there.
    const std::optional<Key32> previous = current_entity_id_key();
    SyncKeys keys;
    keys.vaultId = vault_id;
    // Epoch 1 here, in wrap_text and in the activation call below must stay the same number, or
    // the stored key would not match its wraps.
    keys.epochs.emplace(1, epoch_key);
    keys.recovery = material->key;
    if (auto saved = save_sync_keys(keys); !saved) co_return std::unexpected(std::move(saved.error()));
    if (auto refreshed = refresh_entity_key(previous); !refreshed) co_return std::unexpected(std::move(refreshed.error()));
    auto own = build_own_member();
    if (!own) co_return std::unexpected(std::move(own.error()));
    // The recovery key is listed as a member beside the device, under the fixed id "recovery" and
    // with an empty name.
    Member recovery_member{"recovery", encode_sync_base64(material->publicKey), "", sync_wall_clock().now_ms()};
    std::vector<std::pair<std::string, Member>> members = {std::move(*own), {"recovery", std::move(recovery_member)}};
    if (auto active = activate_sync_membership(1, members, std::pair{material->salt, material->params}); !active) {
        co_return std::unexpected(std::move(active.error()));
    }
    // The words come from the same key that was saved as keys.recovery, and are returned only once
    // activation has succeeded.
    co_return EnableResult{false, words.words_from_key(material->key)};
}

}  // namespace dovar::sync
