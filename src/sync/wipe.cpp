/*
 * Removes the keys, the state and the shadows of sync from this device and turns sync off. Each
 * cache is dropped together with its file, or it would go on serving what was deleted.
 */
#include "dovar/sync/wipe.hpp"

#include <filesystem>
#include <system_error>

#include "dovar/storage/settings.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {

void reset_sync_state_files() {
    drop_sync_state();
    drop_shadow_cache();
    // Not checked: a file that is already gone is fine.
    std::error_code ec;
    std::filesystem::remove(sync_state_path(), ec);
    std::filesystem::remove(shadow_store_path(), ec);
}

Status wipe_local_sync_state() {
    drop_sync_key_cache();
    std::error_code ec;
    std::filesystem::remove(sync_keys_path(), ec);
    reset_sync_state_files();
    set_sync_journal_enabled(false, "");
    auto saved = storage::update_settings([](storage::Settings& s) { s.sync.enabled = false; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
}

}  // namespace dovar::sync
