#pragma once
// What the front-end shows of a source: its facts, its state in the
// knowledge base with the reason, the documents view's row; and the shared
// source operations behind inclusion, removal and the duplicate commands.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/duplicates.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/scope.hpp"

namespace dovar::knowledge {

struct KnowledgeSourceFacts {
    std::vector<std::string> labels;
    std::optional<std::string> folderId;
    bool isDictation = false;
    bool ready = false;
    SourceKind kind = SourceKind::Recording;
    std::string title;
};

// Documents first (live entries), then the recording index; "E-DATA-01"
// when neither knows the id, the index's error when it cannot be read.
Result<KnowledgeSourceFacts> find_knowledge_source(std::string_view id);

struct SourceState {
    std::string state;  // "indexed", "pending", "excluded-user", "excluded-folder", "locked", "duplicate"
    std::optional<std::string> duplicateOf;
    std::optional<std::string> reason;
    std::string sourceId;  // the id asked for; written first
};

SourceState knowledge_source_status(std::string_view id, bool is_document, const KnowledgeSourceFacts& source,
                                    const KnowledgeScope& scope);

struct DocumentListItem {
    std::string id;
    std::string title;
    std::optional<std::string> path;
    bool linked = false;
    std::uint64_t sizeBytes = 0;
    std::uint64_t updatedMs = 0;
    SourceState state;
    std::optional<std::string> error;  // the native text of the code
};

DocumentListItem build_document_list_item(const DocumentMeta& meta, const KnowledgeScope& scope);
std::string write_knowledge_source_state(const SourceState& state);
std::string write_document_list_json(std::span<const DocumentListItem> items);

// Equal exact fingerprints: (1, true); else the share of equal signature
// values when both have the same non-zero length; a missing one: (0, false).
std::pair<float, bool> compare_ingest_fingerprints(const DuplicateIndex& index, std::string_view a,
                                                   std::string_view b);

// The ids find_knowledge_source knows, with their kinds, in order.
std::vector<std::pair<std::string, SourceKind>> collect_existing_sources(std::span<const std::string> ids);

// Marks the known ids included (and queues them) or excluded (and forgets them).
Status set_knowledge_sources_included(std::span<const std::string> ids, bool include);

// An imported document is deleted (tombstone kept); one of a linked folder is
// excluded instead and its file stays.
Status remove_knowledge_document(std::string_view id);

// "title" and "markdown" of a live document, its text as read.
struct DocumentContent {
    std::string title;
    std::string markdown;
};
Result<DocumentContent> get_knowledge_document(std::string_view id);
std::string write_document_content_json(const DocumentContent& content);

}  // namespace dovar::knowledge
