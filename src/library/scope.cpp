/*
 * Decides whether a source belongs to a knowledge scope and names the first rule that keeps it
 * out. The facts come from an index row, or are the defaults for a document, and are checked
 * against sets held by the scope. The two map builders turn lists of excluded ids into id-to-name
 * maps, with exclusion passed down the folder tree. The rest counts rows per folder and sorts
 * folders and labels by lowercase name.
 */
#include "dovar/library/scope.hpp"

#include <algorithm>
#include <unordered_set>

#include "dovar/common/utf8.hpp"

namespace dovar {

SourceScopeFacts source_scope_facts(const IndexEntry& row) {
    SourceScopeFacts facts;
    facts.labels = row.labels;
    facts.folder = row.folderId;
    facts.is_dictation = row.category == RecordingCategory::Dictation;
    facts.is_done = row.status == VorgangStatus::Done;
    return facts;
}

SourceScopeFacts document_scope_facts() { return SourceScopeFacts{}; }

// The order of the tests is the order of precedence. A dictation in an excluded folder reports
// FolderExcluded even when its id is in included, because included lifts only the dictation rule.
InclusionReason source_inclusion_reason(std::string_view id, bool is_document, const SourceScopeFacts& facts,
                                        const KnowledgeScope& scope) {
    const std::string key(id);
    if (scope.user_excluded.contains(key)) return {InclusionCode::UserExcluded, {}};
    if (facts.folder) {
        // Tested before the exclusion so that a closed folder is reported without a name.
        if (scope.folder_closed(*facts.folder)) return {InclusionCode::FolderLocked, {}};
        if (const auto it = scope.excluded_folders.find(*facts.folder); it != scope.excluded_folders.end()) {
            return {InclusionCode::FolderExcluded, it->second};
        }
    }
    // Labels are taken in the order of the row, and the first one that hits decides: an unknown
    // label ahead of an excluded one gives FolderLocked.
    for (const auto& label : facts.labels) {
        if (const auto it = scope.excluded_labels.find(label); it != scope.excluded_labels.end()) {
            return {InclusionCode::LabelExcluded, it->second};
        }
        if (scope.labels_unknown.contains(label)) return {InclusionCode::FolderLocked, {}};
    }
    if (!is_document && facts.is_dictation && !scope.included.contains(key)) return {InclusionCode::Dictation, {}};
    return {facts.is_done ? InclusionCode::InScope : InclusionCode::NotDone, {}};
}

// Maps each folder that is excluded, itself or through a parent, to the name of the nearest
// excluded folder. With A > B > C and only A excluded, the walk from C passes B, reaches A and
// stores C with the name of A.
std::unordered_map<std::string, std::string> excluded_folder_map(std::span<const FolderLink> folders,
                                                                 std::span<const std::string> excluded_ids) {
    std::unordered_map<std::string, std::string> out;
    if (excluded_ids.empty()) return out;
    const std::unordered_set<std::string> excluded(excluded_ids.begin(), excluded_ids.end());
    // The keys are views into folders, so the span must outlive this map. Of folders with the same
    // id the first is kept.
    std::unordered_map<std::string_view, const FolderLink*> by_id;
    for (const auto& f : folders) by_id.emplace(f.id, &f);
    for (const auto& f : folders) {
        const FolderLink* current = &f;
        for (std::size_t steps = 0;; ++steps) {
            if (excluded.contains(current->id)) {
                out.emplace(f.id, current->name);
                break;
            }
            // The step limit ends a walk through parents that form a circle; two folders naming
            // each other stop at step 2. A parent id that is not in the list ends the walk like a
            // root.
            if (!current->parentId || steps >= folders.size()) break;
            const auto parent = by_id.find(*current->parentId);
            if (parent == by_id.end()) break;
            current = parent->second;
        }
    }
    return out;
}

// Excluded ids without a matching label do not appear in the result.
std::unordered_map<std::string, std::string> excluded_label_map(std::span<const Label> labels,
                                                                std::span<const std::string> excluded_ids) {
    std::unordered_map<std::string, std::string> out;
    const std::unordered_set<std::string> excluded(excluded_ids.begin(), excluded_ids.end());
    for (const auto& l : labels) {
        if (excluded.contains(l.id)) out.emplace(l.id, l.name);
    }
    return out;
}

// Counts only rows directly in a folder, not those in its subfolders. A folder without rows has no
// entry rather than a zero.
std::unordered_map<std::string, std::uint64_t> folder_row_counts(std::span<const IndexEntry> rows) {
    std::unordered_map<std::string, std::uint64_t> out;
    for (const auto& r : rows) {
        if (r.folderId) ++out[*r.folderId];
    }
    return out;
}

std::string name_sort_key(std::string_view name) { return utf8_lowercase(name); }

namespace {

template <class T>
void sort_by_name(std::vector<T>& items) {
    // Each key is made once, before its item is moved away. Items with equal keys keep their
    // order.
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) keyed.emplace_back(name_sort_key(item.name), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

}  // namespace

void sort_folder_views_by_name(std::vector<FolderView>& folders) { sort_by_name(folders); }
void sort_labels_by_name(std::vector<Label>& labels) { sort_by_name(labels); }

}  // namespace dovar
