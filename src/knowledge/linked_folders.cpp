/*
 * Keeps the document index in step with the Markdown folders the user links. A refresh walks one
 * root, compares it with the live index entries of that root, rereads what changed and reports
 * which ids to index and which to remove. Folder watchers only note a root as changed; the refresh
 * itself runs as a step of the knowledge worker, or directly when a folder is linked. Knowledge
 * state, index entries and watchers are joined by the same path text, so a root must be spelled
 * alike in all three.
 */
#include "dovar/knowledge/linked_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "absl/container/flat_hash_map.h"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/folder_walk.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/folder_watcher.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::knowledge {
namespace {

std::uint64_t now_ms() { return system_clock().now_ms(); }

// Eight bytes at a time: almost every path is ASCII, which is valid UTF-8.
bool is_ascii(std::string_view text) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        // memcpy reads the word without asking for an aligned address. In a 13 byte path one word
        // covers bytes 0 to 7; 8 + 8 is past the end, so the loop below checks bytes 8 to 12 one
        // by one.
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // Tests the top bit of all eight bytes at once; each byte of a multi-byte UTF-8 character
        // has it set.
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

// Returns a copy, so the state lock is gone before the caller goes on to the index. No target and
// a state that cannot be loaded look the same here: the refresh then leaves no file out.
std::optional<std::string> export_target_path() {
    auto access = lock_knowledge_state();
    if (!access || !(*access)->exportTarget) return std::nullopt;
    return (*access)->exportTarget->path;
}

struct Watchers {
    std::mutex mutex;
    // Keyed by the root's text. `mutex` guards this map only; watchers are moved out of it and
    // destroyed after it is unlocked.
    std::map<std::string, std::unique_ptr<platform::RecursiveFolderWatcher>> map;
};

Watchers& watchers() {
    static auto* w = new Watchers;  // outlives the process exit, like the worker's maps
    return *w;
}

}  // namespace

std::string folder_key(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Compares whole components, not characters: "/a/bc" is not within "/a/b", while "/a/b" is within
// itself. Nothing is resolved, so links and ".." count as they are written.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

namespace {

// An absolute folder outside the data folder; the walk and the watcher take no other.
bool usable_linked_root(const std::filesystem::path& path) {
    if (!path.is_absolute()) return false;
    struct stat st {};
    // stat follows links, so a link to a folder passes here. The canonical path is what the data
    // folder check needs: a link that leads into the data folder is refused by its real place.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    return !ec && !is_inside_data_folder(canonical);
}

}  // namespace

// ---- Refresh ------------------------------------------------------------------------

Result<FolderRefresh> refresh_linked_folder_documents(std::string_view root) {
    const std::filesystem::path root_path{std::string(root)};
    std::vector<std::string> walked;
    std::vector<std::optional<FileMetadata>> metadata;
    // A folder that is gone, or not one to read, has no notes any more.
    if (usable_linked_root(root_path)) walk_linked_folder(root_path, 0, walked, metadata);
    if (const auto target = export_target_path()) {
        const std::filesystem::path target_path{*target};
        std::size_t kept = 0;
        for (std::size_t i = 0; i < walked.size(); ++i) {
            if (path_within(std::filesystem::path(walked[i]), target_path)) continue;
            walked[kept] = std::move(walked[i]);
            metadata[kept] = metadata[i];
            ++kept;
        }
        walked.resize(kept);
        metadata.resize(kept);
    }

    // The cached list itself: the known entries are only read.
    auto loaded = share_knowledge_documents();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const std::vector<DocumentMeta>& list = **loaded;
    // Marks an index entry that is deleted or belongs to another root; the search for vanished
    // notes passes over it.
    constexpr std::uint32_t kNotKnown = ~std::uint32_t{0};
    // Keyed by views of the entries' paths: the first entry of a path is the
    // known one. `first_of` gives each entry of this root its path's known
    // entry, so that the vanished ones need no second lookup.
    absl::flat_hash_map<std::string_view, std::uint32_t> known;
    known.reserve(list.size());
    std::vector<std::uint32_t> first_of(list.size(), kNotKnown);
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        // Deleted entries are not known, so a file that comes back after its entry was withdrawn
        // is treated as a new one.
        if (!e.deleted && e.path && e.linkedRoot && *e.linkedRoot == root) {
            // With live entries 3 and 7 for one path, `known` keeps 3 and both first_of[3] and
            // first_of[7] become 3. Finding the file sets seen[3] and keeps both; not finding it
            // reports both as removed.
            first_of[i] = known.try_emplace(*e.path, i).first->second;
        }
    }
    std::vector<char> seen(list.size(), 0);

    std::vector<DocumentMeta> writes;
    FolderRefresh out;
    std::string lossy;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const std::string& raw = walked[i];
        // The path as text; only a name that is not UTF-8 needs a new one.
        std::string_view key = raw;
        // The index is searched by valid UTF-8 text, while `raw` keeps the bytes needed to open
        // the file. `lossy` lives outside the loop body because `key` may be a view of it.
        if (!is_ascii(raw) && !utf8_valid(raw)) {
            lossy = utf8_lossy(raw);
            key = lossy;
        }
        const auto it = known.find(key);
        // Set before the metadata is looked at: a file that was walked but has no metadata is left
        // alone instead of counting as vanished.
        if (it != known.end()) seen[it->second] = 1;
        const auto& meta = metadata[i];
        if (!meta) continue;
        const std::uint64_t modified = file_time_ms(meta->modified);
        const DocumentMeta* old = it == known.end() ? nullptr : &list[it->second];
        // Equal size and time spare reading the file. This holds for an entry with an error too:
        // it is tried again once the size or the time differs.
        if (old && old->sizeBytes == meta->size && old->modifiedMs == modified) continue;
        const std::filesystem::path path{raw};
        auto text = load_document_source_text(path);
        if (text) {
            DocumentMeta fresh = collect_folder_document(path, *text, *meta, std::string(root));
            if (!old) {
                out.indexed.push_back(fresh.id);
                writes.push_back(std::move(fresh));
                continue;
            }
            // The entry keeps its id across edits, since marks, duplicate decisions and vectors
            // are stored under the source's id.
            fresh.id = old->id;
            fresh.createdMs = old->createdMs;
            // The file was touched but its content is the same: only the new time is stored and no
            // indexing is asked for. An entry with an error is not indexed at this point, so it
            // takes the other branch even when the hash is equal.
            if (fresh.contentHash == old->contentHash && !old->error) {
                DocumentMeta copy = *old;
                copy.modifiedMs = modified;
                writes.push_back(std::move(copy));
            } else {
                out.indexed.push_back(fresh.id);
                writes.push_back(std::move(fresh));
            }
            continue;
        }
        // An unreadable file still gets an entry, which carries the error code. A known one keeps
        // its id and its earlier fields; a new one is built from an empty text.
        DocumentMeta entry = old ? *old : collect_folder_document(path, "", *meta, std::string(root));
        entry.title = utf8_lossy(path.stem().native());
        entry.sizeBytes = meta->size;
        entry.modifiedMs = modified;
        entry.error = std::string(text.error().code);
        entry.updatedMs = now_ms();
        // Reported only when the note turns unreadable. Later failures find `error` set and do not
        // report the id again.
        if (old && !old->deleted && !old->error) out.removed.push_back(old->id);
        writes.push_back(std::move(entry));
    }
    // Vanished notes in index order, after the unreadable ones.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (first_of[i] != kNotKnown && !seen[first_of[i]]) out.removed.push_back(list[i].id);
    }
    // Lets go of the shared list before the index is changed. `list` and the views in `known` must
    // not be used from here on.
    loaded->reset();

    // Nothing new, changed or gone: the index is saved as it stands.
    if (writes.empty() && out.removed.empty()) {
        if (auto saved = save_knowledge_documents_unchanged(); !saved) return std::unexpected(std::move(saved.error()));
        return out;
    }

    std::unordered_set<std::string> dropped;  // new entries another refresh made first
    auto saved = update_knowledge_documents([&](std::vector<DocumentMeta>& entries) -> Result<bool> {
        // The index may have changed since it was compared, so ids and paths are looked up afresh
        // in the entries given here, not by the positions found above.
        std::unordered_map<std::string, std::size_t> by_id;
        std::unordered_map<std::string, std::size_t> live_path;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            by_id.emplace(entries[i].id, i);
            const auto& e = entries[i];
            if (!e.deleted && e.path && e.linkedRoot && *e.linkedRoot == root) live_path.emplace(*e.path, i);
        }
        for (auto& w : writes) {
            if (const auto at = by_id.find(w.id); at != by_id.end()) {
                entries[at->second] = w;
                continue;
            }
            if (w.path && live_path.contains(*w.path)) {
                dropped.insert(w.id);
                continue;
            }
            // Both maps grow with the list, so that a later write with the same id or path meets
            // this entry and no second one is appended.
            by_id.emplace(w.id, entries.size());
            if (w.path) live_path.emplace(*w.path, entries.size());
            entries.push_back(w);
        }
        const std::unordered_set<std::string> forget(out.removed.begin(), out.removed.end());
        const std::uint64_t now = now_ms();
        for (auto& e : entries) {
            // Notes that just turned unreadable are in `removed` as well, but the writes above
            // gave their entries an error, and that keeps them live.
            if (forget.contains(e.id) && !e.error) {
                e.deleted = true;
                e.updatedMs = now;
            }
        }
        return true;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    // An id whose entry was not stored must not reach the ingest queue; the callers build their
    // jobs from `indexed`.
    std::erase_if(out.indexed, [&](const std::string& id) { return dropped.contains(id); });
    return out;
}

void install_linked_folder_step() {
    // set_brain_steps replaces the whole table, so the current one is copied and one member
    // changed; otherwise the steps installed by others would fall back to their defaults.
    BrainSteps steps = brain_steps();
    steps.refresh_linked_folder_documents = [](std::string_view root) { return refresh_linked_folder_documents(root); };
    set_brain_steps(std::move(steps));
}

// ---- Watchers -----------------------------------------------------------------------

void on_linked_folder_event(std::string_view root, const platform::FolderEvent& event) {
    // A folder event may concern many notes below it, and after an overflow single events may be
    // lost, so both pass without a look at the file name. A changed "a.txt" is ignored.
    if (!event.is_directory && !event.overflow && !is_markdown_path(event.path)) return;
    note_changed_linked_folder(root);
}

void start_linked_folder_watcher(std::string_view root) {
    auto& w = watchers();
    // Held until the watcher is in the map, so that two calls for one root cannot both start one.
    const std::lock_guard lock(w.mutex);
    if (w.map.contains(std::string(root))) return;
    auto watcher = platform::RecursiveFolderWatcher::start(
        std::filesystem::path(std::string(root)),
        [key = std::string(root)](const platform::FolderEvent& event) { on_linked_folder_event(key, event); });
    // Without an entry in the map, a later call for the same root tries again.
    if (!watcher) return;
    w.map.emplace(std::string(root), std::move(*watcher));
}

void remove_linked_folder_watchers(std::string_view key, std::string_view other) {
    // Declared outside the locked block, so that the watchers are destroyed after the mutex is
    // released.
    std::vector<std::unique_ptr<platform::RecursiveFolderWatcher>> gone;
    {
        auto& w = watchers();
        const std::lock_guard lock(w.mutex);
        for (auto it = w.map.begin(); it != w.map.end();) {
            if (it->first == key || it->first == other) {
                gone.push_back(std::move(it->second));
                it = w.map.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a handler may be running right now.
}

void stop_linked_folder_watchers() {
    std::map<std::string, std::unique_ptr<platform::RecursiveFolderWatcher>> gone;
    {
        auto& w = watchers();
        const std::lock_guard lock(w.mutex);
        gone.swap(w.map);
    }
    // The handlers must have ended before the noted roots are emptied; a late one could otherwise
    // add its root again.
    gone.clear();
    clear_changed_linked_folders();
}

std::vector<std::string> watched_linked_folders() {
    auto& w = watchers();
    const std::lock_guard lock(w.mutex);
    std::vector<std::string> out;
    for (const auto& [key, _] : w.map) out.push_back(key);
    return out;
}

void watch_linked_folders() {
    std::vector<LinkedFolder> folders;
    {
        auto access = lock_knowledge_state();
        if (!access) return;
        // Copied so that the state lock is not held while roots are noted and watchers started.
        folders = (*access)->linkedFolders;
    }
    for (const auto& folder : folders) {
        // Every folder is rescanned, also one that went while the program was
        // closed: its notes then leave the index as when it goes meanwhile.
        backdate_changed_linked_folder(folder.path);
        if (usable_linked_root(folder.path)) start_linked_folder_watcher(folder.path);
    }
}

// ---- Commands -----------------------------------------------------------------------

Result<std::vector<DocumentListItem>> link_knowledge_folder(std::string_view path) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    if (ec) return std::unexpected(app_error(ErrorCode::E_BRAIN_04));
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(app_error(ErrorCode::E_BRAIN_04));
    }
    if (is_inside_data_folder(canonical)) return std::unexpected(app_error(ErrorCode::E_BRAIN_04));
    const std::string key = folder_key(canonical);

    bool added = false;
    if (auto s = commit_knowledge_state([&](UserState& state, std::uint64_t now) -> Status {
            // A change can only return a Status, so whether the folder was new leaves through
            // `added`. An already linked folder is refused after the commit.
            added = link_folder(state, key, now);
            return {};
        });
        !s) {
        return std::unexpected(std::move(s.error()));
    }
    if (!added) return std::unexpected(app_error(ErrorCode::E_BRAIN_04));

    auto refreshed = refresh_linked_folder_documents(key);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    start_linked_folder_watcher(key);
    // The notes are in the index either way; the switch only decides whether jobs are queued for
    // them.
    if (storage::get_current_settings().brainEnabled && !refreshed->indexed.empty()) {
        std::vector<Job> jobs;
        for (const auto& id : refreshed->indexed) jobs.push_back(Job{id, SourceKind::Document, JobAction::Index});
        if (auto s = enqueue_knowledge_ingest(jobs); !s) return std::unexpected(std::move(s.error()));
    }
    const auto again = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    const std::string selector = ec ? std::string() : folder_key(again);
    const KnowledgeScope scope = knowledge_scope_snapshot();
    // The commit sent its event before the notes were in the index, so the views are told again.
    emit_knowledge_changed();
    auto docs = load_knowledge_documents();
    if (!docs) return std::unexpected(std::move(docs.error()));
    std::vector<DocumentListItem> items;
    for (const auto& d : *docs) {
        if (!d.deleted && d.linkedRoot && *d.linkedRoot == selector) items.push_back(build_document_list_item(d, scope));
    }
    return items;
}

Status unlink_knowledge_folder(std::string_view path) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    // A folder that is gone has no canonical path; the text as given is used, so that it can still
    // be unlinked.
    const std::string key = ec ? std::string(path) : folder_key(canonical);
    const std::string arg(path);
    // The documents list names folders by their files: a linked folder whose files all lie in
    // subfolders shows those. Unlinking one of them ends the link of the folder holding it.
    const auto inside = [](std::string_view p, std::string_view folder) {
        // Strictly below: "/n/sub/x" lies inside "/n/sub", "/n/subway" does not, since its
        // character 6 is no slash, and a folder is not inside itself. A folder ending in a slash,
        // such as "/", needs no further separator.
        return !folder.empty() && p.size() > folder.size() && p.starts_with(folder) &&
               (folder.back() == '/' || p[folder.size()] == '/');
    };
    // Positions 0 and 1 stay the canonical and the given text; the folders holding them follow
    // from 2, where the watcher loop below begins.
    std::vector<std::string> roots{key, arg};
    // The state change emits the event: that comes again at the end.
    if (auto s = commit_knowledge_state([&](UserState& state, std::uint64_t) -> Status {
            // Collected first and unlinked afterwards, because unlink_folder changes the list
            // being walked here.
            for (const LinkedFolder& f : state.linkedFolders) {
                if (inside(key, f.path) || inside(arg, f.path)) roots.push_back(f.path);
            }
            for (const std::string& root : roots) unlink_folder(state, root);
            return {};
        });
        !s) {
        return s;
    }
    // The watchers go before the entries are withdrawn, so that they note no further change of a
    // folder that is no longer linked.
    remove_linked_folder_watchers(key, arg);
    for (std::size_t i = 2; i < roots.size(); ++i) remove_linked_folder_watchers(roots[i], roots[i]);
    std::vector<std::string> forgotten;
    auto saved = update_knowledge_documents([&](std::vector<DocumentMeta>& entries) -> Result<bool> {
        const std::uint64_t now = now_ms();
        for (auto& e : entries) {
            if (!e.deleted && e.linkedRoot && std::ranges::find(roots, *e.linkedRoot) != roots.end()) {
                e.deleted = true;
                e.updatedMs = now;
                forgotten.push_back(e.id);
            }
        }
        return true;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Runs only once the withdrawn entries are saved; when the update fails, nothing is forgotten.
    for (const auto& id : forgotten) knowledge_forget_recording(id);
    emit_knowledge_changed();
    return {};
}

}  // namespace dovar::knowledge
