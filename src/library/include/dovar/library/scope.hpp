#pragma once
// The pure part of the library scope: the folder overview's rows, the
// knowledge scope snapshot and the rule that decides whether a source is in
// it. The stores that fill them assemble the views.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/library/index.hpp"

namespace dovar {

// A label as the overview lists it.
struct Label {
    std::string id;
    std::string name;
    std::string color = "slate";

    bool operator==(const Label&) const = default;
};

struct FolderView {
    std::string id;
    std::string name;
    std::optional<std::string> parentId;
    std::string color;
    bool locked = false;  // has a password lock
    bool sealed = false;  // locked now
    std::uint64_t count = 0;

    bool operator==(const FolderView&) const = default;
};

struct LibraryOverview {
    std::vector<FolderView> folders;
    std::vector<Label> labels;
};

// One folder as the excluded-folder walk needs it.
struct FolderLink {
    std::string id;
    std::optional<std::string> parentId;
    std::string name;
};

struct KnowledgeScope {
    std::unordered_set<std::string> locked_folders;
    std::unordered_map<std::string, std::string> excluded_folders;  // folder id → name of the listed folder
    std::unordered_map<std::string, std::string> excluded_labels;   // label id → name
    std::unordered_set<std::string> user_excluded;
    std::unordered_set<std::string> included;
    bool auto_include = true;
    // What an unreadable folder or label file hides: every folder (it may be
    // locked or excluded), and the listed label ids whose labels cannot be
    // checked. Such sources are held back as in a locked folder: neither
    // admitted nor forgotten.
    bool folders_unknown = false;
    std::unordered_set<std::string> labels_unknown;
    std::optional<AppError> unreadable;  // the first load error behind them

    bool folder_closed(const std::string& folder) const {
        return folders_unknown || locked_folders.contains(folder);
    }
};

struct SourceScopeFacts {
    std::vector<std::string> labels;
    std::optional<std::string> folder;
    bool is_dictation = false;
    bool is_done = true;
};

enum class InclusionCode : std::uint8_t {
    UserExcluded = 0,
    Dictation = 1,
    FolderExcluded = 3,
    LabelExcluded = 4,
    InScope = 5,
    FolderLocked = 7,
    NotDone = 8,
};

struct InclusionReason {
    InclusionCode code = InclusionCode::InScope;
    std::string name;  // the folder's or label's name for codes 3 and 4

    bool operator==(const InclusionReason&) const = default;
};

// The facts of a recording from its index row.
SourceScopeFacts source_scope_facts(const IndexEntry& row);
// A knowledge document: no labels, no folder, not a dictation, done.
SourceScopeFacts document_scope_facts();

// The first rule that applies: user excluded, folder locked, folder excluded,
// label excluded, a dictation not included; else in scope (done) or not done.
InclusionReason source_inclusion_reason(std::string_view id, bool is_document, const SourceScopeFacts& facts,
                                        const KnowledgeScope& scope);

// Every folder that is, or lies below, a listed folder → the name of the
// listed folder nearest above it (itself first). The walk takes at most as
// many parent steps as there are folders, so a loop ends it.
std::unordered_map<std::string, std::string> excluded_folder_map(std::span<const FolderLink> folders,
                                                                 std::span<const std::string> excluded_ids);
// Every label whose id is listed → its name.
std::unordered_map<std::string, std::string> excluded_label_map(std::span<const Label> labels,
                                                                std::span<const std::string> excluded_ids);
// Rows per "folderId"; rows without one are not counted.
std::unordered_map<std::string, std::uint64_t> folder_row_counts(std::span<const IndexEntry> rows);

// The sort key of a name: full Unicode lower-casing with the final-sigma rule.
std::string name_sort_key(std::string_view name);
// Stable, by the bytes of the lower-cased names.
void sort_folder_views_by_name(std::vector<FolderView>& folders);
void sort_labels_by_name(std::vector<Label>& labels);

}  // namespace dovar
