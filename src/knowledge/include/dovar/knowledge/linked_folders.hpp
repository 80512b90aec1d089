#pragma once
// Linked folders of Markdown notes: their refresh into the documents index,
// their watchers, the link and unlink bodies, and the documents view's row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/source_status.hpp"
#include "dovar/knowledge/worker.hpp"

namespace dovar::platform {
struct FolderEvent;
}

namespace dovar::knowledge {

// ---- Refresh ------------------------------------------------------------------------

// Brings the index in line with the folder `root` (a stored folder key):
// new, changed and unreadable notes are written, vanished ones tombstoned.
// Files under the export target are left out, so an export into a linked
// folder does not feed itself. The merge runs inside
// update_knowledge_documents, so concurrent refreshes keep one live entry per
// path. Result: the ids to index, then those to forget.
Result<FolderRefresh> refresh_linked_folder_documents(std::string_view root);

// Installs the refresh as the worker's folder step, keeping the other steps.
void install_linked_folder_step();

// ---- Watchers -----------------------------------------------------------------------

// Starts a watcher under exactly this key unless one runs; failures are silent.
void start_linked_folder_watcher(std::string_view root);
// The handler of every watcher: a Markdown file or a folder marks the root.
void on_linked_folder_event(std::string_view root, const platform::FolderEvent& event);
// Drops every watcher and empties the changed-folder map.
void stop_linked_folder_watchers();
// Drops the watchers under these keys.
void remove_linked_folder_watchers(std::string_view key, std::string_view other);
// Watches every linked folder of the state that is an absolute, existing
// folder outside the data folder and makes it due at once. Others (linked on
// another device, say) are skipped: refreshing a missing folder here would
// tombstone its notes everywhere.
void watch_linked_folders();
// The keys watched now, sorted.
std::vector<std::string> watched_linked_folders();

// ---- Paths --------------------------------------------------------------------------

// The text of a path, invalid UTF-8 replaced by U+FFFD.
std::string folder_key(const std::filesystem::path& path);
// True when `path` is `folder` or lies below it, by whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// ---- Commands -----------------------------------------------------------------------

Result<std::vector<DocumentListItem>> link_knowledge_folder(std::string_view path);
Status unlink_knowledge_folder(std::string_view path);

}  // namespace dovar::knowledge
