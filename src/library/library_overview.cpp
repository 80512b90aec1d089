/*
 * Combines folders, labels and the recording index into two read-only views. library_overview is
 * strict and returns the first load error. knowledge_scope_snapshot still returns a scope when a
 * store cannot be read, and turns the failure into flags and closed folders. It also merges in
 * marks from a replaceable hook, which is the only shared state here and is guarded by
 * g_hook_mutex.
 */
#include "dovar/library/library_overview.hpp"

#include <mutex>
#include <utility>

#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar {
namespace {

std::mutex g_hook_mutex;
KnowledgeMarksHook g_marks_hook;

// The hook is copied under the mutex and called after its release, so a slow hook does not block
// set_knowledge_marks_hook, and a hook that calls it does not deadlock. No hook, or one that
// throws, gives empty marks.
KnowledgeMarks knowledge_marks() {
    KnowledgeMarksHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_marks_hook;
    }
    if (!hook) return {};
    try {
        return hook();
    } catch (...) {
        return {};
    }
}

void report_unreadable_scope(const AppError& error) {
    storage::StepFinishedEvent event;
    event.op = "knowledge";
    event.name = "library";
    event.step = "scope";
    event.ok = false;
    event.code = error.code;
    (void)storage::log_diagnostic_event(event);
}

}  // namespace

void set_knowledge_marks_hook(KnowledgeMarksHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_marks_hook = std::move(hook);
}

Result<LibraryOverview> library_overview() {
    auto folders = load_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    // Must be computed before the loop below, which moves the strings out of the folders.
    const auto locked = locked_folder_ids_for(*folders);
    auto rows = load_index();
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto counts = folder_row_counts(*rows);
    LibraryOverview out;
    out.folders.reserve(folders->size());
    for (auto& f : *folders) {
        FolderView view;
        // locked tells whether the folder itself carries a lock hash, sealed whether its id is in
        // the set computed above. Both lookups by f.id have to come before the id is moved into
        // the view. A folder without an entry in counts keeps the default count.
        view.locked = f.lockHash.has_value();
        view.sealed = locked.contains(f.id);
        if (const auto it = counts.find(f.id); it != counts.end()) view.count = it->second;
        view.id = std::move(f.id);
        view.name = std::move(f.name);
        view.parentId = std::move(f.parentId);
        view.color = std::move(f.color);
        out.folders.push_back(std::move(view));
    }
    sort_folder_views_by_name(out.folders);
    auto labels = load_labels();
    if (!labels) return std::unexpected(std::move(labels.error()));
    out.labels = std::move(*labels);
    sort_labels_by_name(out.labels);
    return out;
}

KnowledgeScope knowledge_scope_snapshot() {
    const storage::Settings settings = storage::get_current_settings();
    KnowledgeScope scope;
    scope.auto_include = settings.brainAutoInclude;
    // Folders and labels are read on their own: one store that cannot be read
    // must not take the other's exclusions with it, and what it hides is held
    // back rather than let in.
    LockedFolders locked;
    if (auto folders = load_folders()) {
        std::vector<FolderLink> links;
        links.reserve(folders->size());
        for (const auto& f : *folders) links.push_back({f.id, f.parentId, f.name});
        scope.excluded_folders = excluded_folder_map(links, settings.brainExcludedFolders);
        locked = locked_folder_ids_of(*folders);
    } else {
        scope.folders_unknown = true;
        scope.unreadable = std::move(folders.error());
        // Without the folder list there are no ids to close yet; this flag makes the index pass
        // below collect them from the recordings.
        locked.all = true;
    }
    if (auto labels = load_labels()) {
        scope.excluded_labels = excluded_label_map(*labels, settings.brainExcludedLabels);
    } else {
        // The label ids excluded in the settings are still known, so they are passed on as unknown
        // labels instead of being lost.
        scope.labels_unknown.insert(settings.brainExcludedLabels.begin(), settings.brainExcludedLabels.end());
        // The first error is kept, so if both stores fail the folder error is the one reported, in
        // a single event.
        if (!scope.unreadable) scope.unreadable = std::move(labels.error());
    }
    if (scope.unreadable) report_unreadable_scope(*scope.unreadable);
    KnowledgeMarks marks = knowledge_marks();
    scope.user_excluded = std::move(marks.excluded);
    scope.included = std::move(marks.included);
    if (locked.all || locked.known) {
        // Folders the folder file cannot vouch for (all of them, or those a
        // reset forgot) may be locked: every one a recording names is closed.
        if (auto rows = load_index()) {
            for (const auto& row : *rows) {
                if (row.folderId && locked.contains(*row.folderId)) locked.ids.insert(*row.folderId);
            }
        } else {
            scope.folders_unknown = true;  // which folders the recordings name is not known
        }
    }
    // Taken only after the index pass, which may have added ids to the set.
    scope.locked_folders = std::move(locked.ids);
    return scope;
}

}  // namespace dovar
