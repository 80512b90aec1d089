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

namespace dovar::sync {
namespace {

// Steps of the removal while the sync lock is held; stops at the first error.
asio::awaitable<Status> removal_steps(const std::string& kind, const std::string& id) {
    // Without keys no rotation could follow the removal, so nothing is sent.
    auto loaded = load_sync_keys();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return fail(ErrorCode::E_SYNC_06);
    SyncKeys& keys = **loaded;

    json::Object v;
    v.emplace("kind", json::Value(kind));
    v.emplace("id", json::Value(id));
    auto removing = sync_graphql(std::string(kRemoveVaultMemberMutation), json::Value(std::move(v)));
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed.error()));

    auto fetching = fetch_sync_keys();
    auto answer = co_await std::move(fetching);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto imported = import_vault_keys(keys, *answer); !imported) co_return imported;

    auto pulling = pull_and_apply(keys);
    if (auto pulled = co_await std::move(pulling); !pulled) co_return std::unexpected(std::move(pulled.error()));
    auto rotating = rotate_vault_key(keys, RemovedHolders{{kind, id}});
    if (auto rotated = co_await std::move(rotating); !rotated) co_return std::unexpected(std::move(rotated.error()));
    auto pushing = push_local_changes(keys);
    if (auto pushed = co_await std::move(pushing); !pushed) co_return pushed;
    auto second = pull_and_apply(keys);
    auto head = co_await std::move(second);
    if (!head) co_return std::unexpected(std::move(head.error()));
    auto registering = register_snapshot(keys, *head);
    if (auto registered = co_await std::move(registering); !registered) co_return registered;

    storage::record_activity(storage::ActivityKind::device_blocked, true, "sync_removed");
    emit_sync_changed();
    co_return Status{};
}

Status finish_share() {
    sync::record_sync_change(ObjectKind::Recording);
    emit_sync_changed();
    return {};
}

}  // namespace

asio::awaitable<Result<std::vector<MemberView>>> remove_sync_member(std::string kind, std::string id) {
    if (id == current_device_id()) co_return std::unexpected(app_error(ErrorCode::E_SYNC_04));
    Status done;
    {
        auto acquiring = acquire_sync_lock();
        const SyncLockHold hold = co_await std::move(acquiring);
        auto steps = removal_steps(kind, id);
        done = co_await std::move(steps);
    }  // the lock goes here, on every path
    if (!done) co_return std::unexpected(std::move(done.error()));
    auto listing = list_sync_members();
    co_return co_await std::move(listing);
}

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
    auto key = derive_password_key(as_bytes(password), *salt, kSyncArgon2Params);
    // SecureBytes zeroes the salt as it goes.
    if (!key) return fail(ErrorCode::E_SYNC_02);
    return key;
}

Result<SyncStatus> share_sync_folder(std::string_view folder_id, const SecureString& password, bool share) {
    const std::string folder(folder_id);
    if (share) {
        if (auto checked = folder_lock_key(folder_id, password.view()); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        std::optional<Key32> entity = load_entity_key();
        if (!entity) return fail(ErrorCode::E_SYNC_06);
        auto key = derive_folder_share_key(*entity, folder_id, password.view());
        zeroize_key32(*entity);
        if (!key) return std::unexpected(std::move(key.error()));
        auto stored = modify_sync_keys([&](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
            if (!keys) return fail(ErrorCode::E_SYNC_06);
            insert_folder_key(keys->folders, folder, *key);
            return KeysChange::Save;
        });
        zeroize_key32(*key);
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto listed = storage::update_settings([&](storage::Settings& s) {
            auto& list = s.sync.sharedFolders;
            if (std::ranges::find(list, folder) == list.end()) list.push_back(folder);
        });
        if (!listed) return std::unexpected(std::move(listed.error()));
        auto again = load_sync_keys();
        if (!again) return std::unexpected(std::move(again.error()));
        if (*again) {
            if (auto applied = apply_pending_sealed(**again); !applied) return std::unexpected(std::move(applied.error()));
        }
    } else {
        auto unlisted = storage::update_settings([&](storage::Settings& s) { std::erase(s.sync.sharedFolders, folder); });
        if (!unlisted) return std::unexpected(std::move(unlisted.error()));
        auto dropped = modify_sync_keys([&](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
            if (!keys) return fail(ErrorCode::E_SYNC_06);
            (void)remove_folder_key_entry(keys->folders, folder);
            return KeysChange::Save;
        });
        if (!dropped) return std::unexpected(std::move(dropped.error()));
    }
    if (auto finished = finish_share(); !finished) return std::unexpected(std::move(finished.error()));
    return build_sync_status();
}

}  // namespace dovar::sync
