/*
 * Runs the two flows around the recovery words: joining a vault with them and replacing them.
 * Joining opens the vault key that the server holds for the words, wraps it for this device,
 * registers the result and then finishes from freshly fetched keys. Renewing wraps the newest
 * local vault key for new material, replaces the server's entry and afterwards updates the local
 * keys and state. The steps depend on each other in that order, and a failed one ends the flow
 * with an error.
 */
#include "dovar/sync/recovery/join.hpp"

#include <optional>
#include <utility>

#include "dovar/common/json_value.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/recovery/material.hpp"
#include "dovar/sync/recovery/words.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/status.hpp"

namespace dovar::sync {
namespace {

// T appears only in the return type, so the call has to spell it out.
template <class T>
Result<T> refused(ErrorCode code) {
    return std::unexpected(app_error(code));
}

// Shared by both mutations; renewing adds the salt and the derivation settings to the returned
// object.
json::Value key_input(std::string_view kind, std::string_view id, std::string public_key, std::string wrapped) {
    json::Object input;
    input.emplace("holderKind", json::Value(std::string(kind)));
    input.emplace("holderId", json::Value(std::string(id)));
    input.emplace("publicKey", json::Value(std::move(public_key)));
    input.emplace("wrapped", json::Value(std::move(wrapped)));
    return json::Value(std::move(input));
}

json::Value variables_of(json::Value input) {
    json::Object variables;
    variables.emplace("input", std::move(input));
    return json::Value(std::move(variables));
}

// The vault key the newest recovery entry holds for these words.
asio::awaitable<Result<UnwrappedKey>> open_recovery_entry(const Key32& recovery_key, const KeysAnswer& answer) {
    // An entry that is missing or cannot be decoded or opened gives E_SYNC_03, while a failed
    // derivation gives E_SYNC_02.
    const RecoveryWrappedKey* entry = newest_recovery_entry(answer);
    if (entry == nullptr) co_return refused<UnwrappedKey>(ErrorCode::E_SYNC_03);
    auto salt = decode_sync_base64(entry->salt.value_or(""));
    if (!salt) co_return refused<UnwrappedKey>(ErrorCode::E_SYNC_03);
    auto params = read_argon2_params(entry->params.value_or(""));
    if (!params) co_return refused<UnwrappedKey>(ErrorCode::E_SYNC_03);
    auto blob = decode_sync_base64(entry->wrapped);
    // The derivation holds a blocking thread for its 64 MiB and three passes.
    auto deriving = run_blocking([&recovery_key, &salt, &params] {
        return derive_recovery_secret(recovery_key, *salt, *params);
    });
    // The lambda holds references to the recovery key, salt and settings. They stay alive because
    // this coroutine waits here for the work to end, and the caller, which owns the recovery key,
    // is waiting in turn.
    auto secret = co_await std::move(deriving);
    if (!secret) co_return refused<UnwrappedKey>(ErrorCode::E_SYNC_02);
    if (!blob) co_return refused<UnwrappedKey>(ErrorCode::E_SYNC_03);
    // The vault id must be the one given when the key was wrapped; renew_recovery_material passes
    // the stored vaultId for that.
    auto opened = unwrap_key_for_device(*blob, *secret, as_bytes(std::string_view(answer.vault.id)));
    // Done before the result is checked, so that a failed unwrap clears the derived secret too.
    zeroize_key32(*secret);
    if (!opened) co_return refused<UnwrappedKey>(ErrorCode::E_SYNC_03);
    co_return std::move(*opened);
}

}  // namespace

// Sign-in and the words are checked first, so words that do not parse cost no request. The body
// starts only when the result is awaited, so the text behind `words` must live at least that long.
asio::awaitable<Status> join_with_recovery_words(std::string_view words) {
    if (auto signed_in = require_device_id(); !signed_in) co_return signed_in;
    auto recovery_key = recovery_key_from_words(words);
    if (!recovery_key) co_return std::unexpected(std::move(recovery_key.error()));

    auto fetching = fetch_sync_keys();
    auto answer = co_await std::move(fetching);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto opening = open_recovery_entry(*recovery_key, *answer);
    auto vault_key = co_await std::move(opening);
    zeroize_key32(*recovery_key);
    if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));

    // Only the public half of the device key is needed for wrapping, so the secret is cleared
    // right after it is derived.
    auto secret = load_sync_device_key();
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    auto device_public = x25519_public_key(*secret);
    zeroize_key32(*secret);
    if (!device_public) co_return std::unexpected(std::move(device_public.error()));
    const std::string& vault_id = answer->vault.id;
    // The key is wrapped under the epoch that came with the recovery entry, which need not be the
    // vault's present one.
    auto wrapped = wrap_key_for_holder(vault_key->key, vault_key->epoch, as_bytes(std::string_view(vault_id)),
                                       *device_public);
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));

    auto joining = sync_graphql(std::string(kJoinVaultMutation),
                                variables_of(key_input("device", current_device_id(),
                                                       encode_sync_base64(*device_public),
                                                       encode_sync_base64(*wrapped))));
    if (auto joined = co_await std::move(joining); !joined) co_return std::unexpected(std::move(joined.error()));

    // The first answer was fetched before this device was registered, so the keys are fetched
    // again for the final step.
    auto refetching = fetch_sync_keys();
    auto with_own = co_await std::move(refetching);
    if (!with_own) co_return std::unexpected(std::move(with_own.error()));
    // The recovery holder may lag behind a rotation: then only the imported keys count.
    std::optional<Key32> current;
    // With the recovery entry at epoch 3 and the vault at 4, `current` stays empty; with both at 4
    // the key is passed on. The copy must be taken before the next line zeroes the original.
    if (vault_key->epoch == with_own->vault.epoch) current = vault_key->key;
    zeroize_key32(vault_key->key);
    co_return finish_vault_join(*with_own, current);
}

// The new words are returned only when the server and both local stores have taken the change.
asio::awaitable<Result<std::vector<std::string>>> renew_recovery_material() {
    using Words = std::vector<std::string>;
    std::string vault_id;
    std::uint32_t epoch = 0;
    std::optional<Key32> newest;
    {
        auto keys = load_sync_keys();
        if (!keys) co_return std::unexpected(std::move(keys.error()));
        if (!*keys || (*keys)->epochs.empty()) co_return refused<Words>(ErrorCode::E_SYNC_06);
        vault_id = (*keys)->vaultId;
        // The last entry of `epochs` counts as the newest: after epochs 1, 2 and 5 it is 5. Number
        // and key are copied out because the loaded set ends with this block.
        const auto& [e, key] = *(*keys)->epochs.rbegin();
        epoch = e;
        newest = key;
    }  // the loaded keys are zeroed here

    // Creating the material includes the costly derivation, so it runs on a blocking thread.
    // Nothing has been changed yet if it fails.
    auto making = run_blocking([] { return new_recovery_material(); });
    auto material = co_await std::move(making);
    if (!material) co_return std::unexpected(std::move(material.error()));
    auto wrapped = wrap_key_for_holder(*newest, epoch, as_bytes(std::string_view(vault_id)), material->publicKey);
    zeroize_key32(*newest);
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));

    const std::string public_text = encode_sync_base64(material->publicKey);
    // The fixed id "recovery" is also the key of the member entry below, so renewing replaces that
    // entry instead of adding another.
    json::Value input = key_input("recovery", "recovery", public_text, encode_sync_base64(*wrapped));
    input.as_object()->emplace("salt", json::Value(material->salt));
    input.as_object()->emplace("params", json::Value(material->params));
    auto replacing = sync_graphql(std::string(kReplaceRecoveryMutation), variables_of(std::move(input)));
    if (auto replaced = co_await std::move(replacing); !replaced) {
        co_return std::unexpected(std::move(replaced.error()));
    }

    // The server holds only the new material from here on; a failure below
    // is mended by renewing again.
    bool had_keys = true;
    // The stored keys may have gone while the requests ran, so they are looked at again. Keep is
    // not an error to modify_sync_keys, hence the flag that carries this case out of the callback.
    auto stored = modify_sync_keys([&](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
        if (!keys) {
            had_keys = false;
            return KeysChange::Keep;
        }
        keys->recovery = material->key;
        return KeysChange::Save;
    });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!had_keys) co_return refused<Words>(ErrorCode::E_SYNC_06);
    auto noted = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        // The public key, salt and settings come from the same material and are saved in one
        // change, so the state does not mix old and new.
        s.members.insert_or_assign("recovery", Member{"recovery", public_text, "", sync_wall_clock().now_ms()});
        s.recoverySalt = material->salt;
        s.recoveryParams = material->params;
        return StateChange::Save;
    });
    if (!noted) co_return std::unexpected(std::move(noted.error()));
    // Recorded and announced after both saves, so whoever reacts to the signal finds the new
    // member in the state.
    sync::record_sync_change(storage::ObjectKind::Member, "recovery");
    emit_sync_changed();
    co_return recovery_words_from_key(material->key);
}

}  // namespace dovar::sync
