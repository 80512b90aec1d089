/*
 * Removes a holder from the vault, and shares locked folders through sync or ends their sharing. A
 * removal is one chain of server calls and key changes under the sync lock, ending with rotated
 * keys and a fresh snapshot. Sharing derives the folder's key from the entity key and the
 * password, so devices with the same entity key reach the same key without sending it. Folder key
 * changes are stored through modify_sync_keys; then entries kept because they could not be opened
 * are tried again, and the recordings are recorded as changed.
 */
#include "dovar/sync/membership.hpp"

#include <algorithm>
#include <utility>

#include "dovar/library/folder_lock.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "crypto/labels.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/engine/pull.hpp"
#include "dovar/sync/engine/rotate.hpp"
#include "dovar/sync/engine/snapshot.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/key_import.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/common/uuid.hpp"

namespace dovar::sync {
namespace {

// Steps of the removal while the sync lock is held; stops at the first error.
asio::awaitable<Status> removal_steps(const std::string& kind, const std::string& id) {
    // Without keys no rotation could follow the removal, so nothing is sent.
    auto loaded = load_sync_keys();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return fail(ErrorCode::E_SYNC_06);
    // Refers into `loaded`, which lives in the coroutine frame and so stays valid across each
    // co_await below.
    SyncKeys& keys = **loaded;

    json::Object v;
    v.emplace("kind", json::Value(kind));
    v.emplace("id", json::Value(id));
    auto removing = sync_graphql(std::string(kRemoveVaultMemberMutation), json::Value(std::move(v)));
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed.error()));

    auto fetching = fetch_sync_keys();
    auto answer = co_await std::move(fetching);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Updates `keys` in place to the server's current epoch, or fails when that epoch cannot be
    // reached; the pull, rotation and push below work with this set.
    if (auto imported = import_vault_keys(keys, *answer); !imported) co_return imported;

    auto pulling = pull_and_apply(keys);
    if (auto pulled = co_await std::move(pulling); !pulled) co_return std::unexpected(std::move(pulled.error()));
    // Comes after the pull, so the rotation starts from the other devices' latest changes, and
    // before the push, so local changes go out after the rotation.
    auto rotating = rotate_vault_key(keys, RemovedHolders{{kind, id}});
    if (auto rotated = co_await std::move(rotating); !rotated) co_return std::unexpected(std::move(rotated.error()));
    auto pushing = push_local_changes(keys);
    if (auto pushed = co_await std::move(pushing); !pushed) co_return pushed;
    auto second = pull_and_apply(keys);
    // The snapshot is registered at this head, not at the first pull's, because the rotation and
    // the push came after that one.
    auto head = co_await std::move(second);
    if (!head) co_return std::unexpected(std::move(head.error()));
    auto registering = register_snapshot(keys, *head);
    if (auto registered = co_await std::move(registering); !registered) co_return registered;

    storage::record_activity(storage::ActivityKind::device_blocked, true, "sync_removed");
    emit_sync_changed();
    co_return Status{};
}

// Without an id the change stands for every object of the kind; if sync is active, recording it
// also wakes the worker.
Status finish_share() {
    sync::record_sync_change(ObjectKind::Recording);
    emit_sync_changed();
    return {};
}

}  // namespace

asio::awaitable<Result<std::vector<MemberView>>> remove_sync_member(std::string kind, std::string id) {
    // Refused before the lock is taken or anything is sent: this device cannot remove itself this
    // way.
    if (id == current_device_id()) co_return std::unexpected(app_error(ErrorCode::E_SYNC_04));
    Status done;
    {
        auto acquiring = acquire_sync_lock();
        const SyncLockHold hold = co_await std::move(acquiring);
        // removal_steps keeps references to kind and id. They are this coroutine's own by-value
        // parameters, so they outlive the wait.
        auto steps = removal_steps(kind, id);
        done = co_await std::move(steps);
    }  // the lock goes here, on every path
    if (!done) co_return std::unexpected(std::move(done.error()));
    auto listing = list_sync_members();
    co_return co_await std::move(listing);
}

// The salt is computed, not random, so that another device can arrive at the same one. The folder
// id is part of the input, which gives two folders with the same password different keys.
Result<SecureBytes> folder_share_salt(const Key32& entity_key, std::string_view folder_id) {
    auto prk = hkdf_sha256_extract(as_bytes(labels::kSyncContext), entity_key.bytes());
    if (!prk) return std::unexpected(std::move(prk.error()));
    SecureBytes info(labels::kShareFolder.begin(), labels::kShareFolder.end());
    info.insert(info.end(), folder_id.begin(), folder_id.end());
    return hkdf_sha256_expand(*prk, info, 16);
}

Result<Key32> derive_folder_share_key(const Key32& entity_key, std::string_view folder_id, std::string_view password) {
    auto salt = folder_share_salt(entity_key, folder_id);
    if (!salt) return std::unexpected(std::move(salt.error()));
    auto key = derive_password_key(as_bytes(password), *salt, sync_argon2_params());
    // SecureBytes zeroes the salt as it goes.
    if (!key) return fail(ErrorCode::E_SYNC_02);
    return key;
}

namespace {

// A refusal whose message carries "wait:" is not counted as a wrong password, so share_sync_folder
// returns it at once and does not try the password on the kept entries.
bool wrong_password(const AppError& e) {
    return e.code == error_code_text(ErrorCode::E_LOCK_02) && e.message.find("wait:") == std::string::npos;
}

// Whether the key opens one of the entries kept for the folder: proof that
// the password is the one used where they were sealed.
bool opens_kept_entry(std::string_view folder_id, const Key32& key) {
    // Copied out first, so that the decryption runs after view_sync_state has returned.
    std::vector<PendingSealed> kept;
    view_sync_state([&](const SyncState& s) {
        for (const PendingSealed& e : s.pendingSealed) {
            if (e.folderId == folder_id) kept.push_back(e);
        }
    });
    for (const PendingSealed& e : kept) {
        // Entries that do not read or are not sealed are passed over. With no entry kept for the
        // folder there is no proof, and the answer is false.
        auto payload = read_payload_value(e.payload);
        if (payload && payload->sealed && open_sealed_fields(*payload->sealed, key)) return true;
    }
    return false;
}

Result<Key32> folder_key_for(std::string_view folder_id, std::string_view password) {
    std::optional<Key32> entity = load_entity_key();
    if (!entity) return fail(ErrorCode::E_SYNC_06);
    auto key = derive_folder_share_key(*entity, folder_id, password);
    // Cleared before the result is looked at, so the copy goes on failure too.
    zeroize_key32(*entity);
    return key;
}

// The folder's key becomes `key`; when it replaces another, everything of
// the folder is sealed anew under it.
Status make_folder_key_current(const std::string& folder, const Key32& key) {
    bool reseal = false;
    auto stored = modify_sync_keys([&](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
        if (!keys) return fail(ErrorCode::E_SYNC_06);
        // Asked before replace_folder_key, which puts the key in and would make this true each
        // time. A folder's first key gives false and needs no resealing; going from key A to key B
        // gives true.
        const bool had = keys->folders.contains(folder);
        if (!replace_folder_key(*keys, folder, key)) return KeysChange::Keep;
        reseal = had;
        return KeysChange::Save;
    });
    if (!stored || !reseal) return stored;
    return modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        // A folder already marked gets a new id in place of the old one, so the later request can
        // be told from the earlier.
        s.reseal.insert_or_assign(folder, new_uuid_v4_text());
        return StateChange::Save;
    });
}

Status retry_kept_entries() {
    // Loaded anew because the key set was changed just before. Without keys there is nothing to
    // try, which counts as success.
    auto again = load_sync_keys();
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again) {
        if (auto applied = apply_pending_sealed(**again); !applied) return std::unexpected(std::move(applied.error()));
    }
    return {};
}

}  // namespace

Result<SyncStatus> share_sync_folder(std::string_view folder_id, const SecureString& password, bool share) {
    const std::string folder(folder_id);
    if (share) {
        // A password this folder does not have here may still be the one
        // used on another device: it counts when it opens what came from there.
        std::optional<AppError> refused;
        // A wrong password is only remembered here; it becomes the answer below unless the derived
        // key opens a kept entry.
        if (auto checked = folder_lock_key(folder_id, password.view()); !checked) {
            if (!wrong_password(checked.error())) return std::unexpected(std::move(checked.error()));
            refused = std::move(checked.error());
        }
        auto key = folder_key_for(folder_id, password.view());
        if (!key) return std::unexpected(std::move(key.error()));
        if (refused) {
            const bool opens = opens_kept_entry(folder_id, *key);
            Status stored;
            if (opens) {
                stored = modify_sync_keys([&](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
                    if (!keys) return fail(ErrorCode::E_SYNC_06);
                    // The proven key joins the former keys only. The folder's current key and the
                    // settings' list stay as they are, since the password is not the one in force
                    // here.
                    return add_former_folder_key(*keys, folder, *key) ? KeysChange::Save : KeysChange::Keep;
                });
            }
            zeroize_key32(*key);
            if (!opens) return std::unexpected(std::move(*refused));
            if (!stored) return std::unexpected(std::move(stored.error()));
        } else {
            // Key first, list second: a folder entered in the settings already has its key. Ending
            // the share goes the other way round and takes the folder off the list before dropping
            // its keys.
            auto stored = make_folder_key_current(folder, *key);
            zeroize_key32(*key);
            if (!stored) return std::unexpected(std::move(stored.error()));
            auto listed = storage::update_settings([&](storage::Settings& s) {
                auto& list = s.sync.sharedFolders;
                if (std::ranges::find(list, folder) == list.end()) list.push_back(folder);
            });
            if (!listed) return std::unexpected(std::move(listed.error()));
        }
        if (auto retried = retry_kept_entries(); !retried) return std::unexpected(std::move(retried.error()));
    } else {
        auto unlisted = storage::update_settings([&](storage::Settings& s) { std::erase(s.sync.sharedFolders, folder); });
        if (!unlisted) return std::unexpected(std::move(unlisted.error()));
        auto dropped = modify_sync_keys([&](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
            if (!keys) return fail(ErrorCode::E_SYNC_06);
            (void)drop_folder_key(*keys, folder);
            return KeysChange::Save;
        });
        if (!dropped) return std::unexpected(std::move(dropped.error()));
    }
    if (auto finished = finish_share(); !finished) return std::unexpected(std::move(finished.error()));
    return build_sync_status();
}

Status reshare_folder_after_password_change(std::string_view folder_id, const SecureString& password) {
    const std::string folder(folder_id);
    const auto shared = storage::get_current_settings().sync.sharedFolders;
    // A folder that is not shared needs no new key, so this is success without any work.
    if (std::ranges::find(shared, folder) == shared.end()) return {};
    auto keys = load_sync_keys();
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (!*keys) return {};
    // The password is not checked here; the caller has to pass the one now in force for the
    // folder.
    auto key = folder_key_for(folder_id, password.view());
    if (!key) return std::unexpected(std::move(key.error()));
    // The key from the old password moves to the former keys, and the folder is marked for
    // resealing under the new one.
    auto stored = make_folder_key_current(folder, *key);
    zeroize_key32(*key);
    if (!stored) return stored;
    if (auto retried = retry_kept_entries(); !retried) return retried;
    return finish_share();
}

}  // namespace dovar::sync
