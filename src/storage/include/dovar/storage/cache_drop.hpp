#pragma once
// The decrypted in-memory caches that locking the app and wiping the data
// drop. Each owning area fills its named slot at start-up with the one
// operation that empties its cache; an empty slot does nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dovar::storage {

// In the order the lock drops them.
enum class LockCacheSlot : std::uint8_t {
    activity_log = 1,      // the cached activity log (filled here)
    cloud_session,         // both token buffers zeroed, then the session forgotten
    account_state,         // the cached account state
    unlocked_folders,      // relock_all_folders
    search_index,          // unload_search_index (saves unsaved changes first)
    recording_types,       // clear_recording_type_caches
    templates,             // clear_templates_cache
    knowledge,             // clear_knowledge_caches
    chats,                 // clear_chats_cache (raises every running answer's cancel flag first)
    sync_keys,             // zeroed, then forgotten
    sync_entity_key,       // zeroed in place, then forgotten
    sync_state,            // the cached sync state
    shadow_map,            // the cached shadow map
    sync_journal,          // the in-memory sync journal
    sync_journal_restart,  // while sync is active: journaling on again with the clock's node
};

inline constexpr std::size_t kLockCacheSlotCount = 15;

using CacheDrop = std::function<void()>;

// Fills a slot; an empty function empties it. Slot 1 starts filled with
// drop_activity_log_cache.
void set_lock_cache_drop(LockCacheSlot slot, CacheDrop drop);
bool lock_cache_drop_filled(LockCacheSlot slot);

// Runs one slot, or the slots from `first` to `last` in order. No lock of
// the registry is held while a drop runs, so a drop may take its cache's
// lock; a drop must not be called with another cache's lock held.
void run_lock_cache_drop(LockCacheSlot slot);
void run_lock_cache_drops(LockCacheSlot first, LockCacheSlot last);

// ---- The wipe's list ------------------------------------------------------------

// A drop that only the wipe runs, for a store whose decrypted cache no lock
// slot covers. Replaces a drop of the same name.
void add_wipe_cache_drop(std::string name, CacheDrop drop);
void remove_wipe_cache_drop(std::string_view name);

// Every filled lock slot from 1 to 14, then the wipe's own drops in the
// order they were first added: built in are the activity log's waiting
// entries and the diagnostics chain position. Slot 15 is left out: it would
// load the journal file again.
void run_wipe_cache_drops();

}  // namespace dovar::storage
