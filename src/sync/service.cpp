#include "dovar/sync/service.hpp"

#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {

void install_sync_services() {
    using storage::LockCacheSlot;
    storage::set_sync_change_hook(
        [](storage::ObjectKind kind, std::optional<std::string_view> id) { sync::record_sync_change(kind, id); });
    storage::set_lock_cache_drop(LockCacheSlot::sync_keys, drop_sync_key_cache);
    storage::set_lock_cache_drop(LockCacheSlot::sync_entity_key, drop_entity_key_cache);
    storage::set_lock_cache_drop(LockCacheSlot::sync_state, drop_sync_state);
    storage::set_lock_cache_drop(LockCacheSlot::shadow_map, [] { drop_shadow_cache(); });
    storage::set_lock_cache_drop(LockCacheSlot::sync_journal, drop_sync_journal);
    storage::set_lock_cache_drop(LockCacheSlot::sync_journal_restart, restart_sync_journal_after_drop);
    storage::set_entity_key_source([] { return load_entity_key(); });
    storage::set_reservation_probe([](std::string_view resource) {
        bool held = false;
        view_sync_state([&](const SyncState& state) { held = sync_reservation_held_elsewhere(state, resource); });
        return held;
    });
}

void uninstall_sync_services() {
    using storage::LockCacheSlot;
    storage::set_sync_change_hook(nullptr);
    for (auto slot : {LockCacheSlot::sync_keys, LockCacheSlot::sync_entity_key, LockCacheSlot::sync_state,
                      LockCacheSlot::shadow_map, LockCacheSlot::sync_journal, LockCacheSlot::sync_journal_restart})
        storage::set_lock_cache_drop(slot, nullptr);
    storage::set_entity_key_source(nullptr);
    storage::set_reservation_probe(nullptr);
}

}  // namespace dovar::sync
