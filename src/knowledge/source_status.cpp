/*
 * Works out the state of a recording or document in the knowledge base, writes states and
 * documents as JSON, and carries out requests to include, exclude or delete sources. An id is
 * looked up among the documents first, then in the library index, and both give the same kind of
 * facts. The scope rules judge those facts first, then the ingest ledger and queue, then the
 * inclusion settings. Ingest data is read in short locked blocks, and what is needed later is
 * copied out.
 */
#include "dovar/knowledge/source_status.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/library/index.hpp"

namespace dovar::knowledge {
namespace {

using TextWriter = json::Writer<std::string>;

void optional_text(TextWriter& w, const std::optional<std::string>& v) {
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

void write_state(TextWriter& w, const SourceState& s) {
    w.begin_object();
    w.key("sourceId");
    w.string(s.sourceId);
    w.key("state");
    w.string(s.state);
    w.key("duplicateOf");
    optional_text(w, s.duplicateOf);
    w.key("reason");
    optional_text(w, s.reason);
    w.end_object();
}

// Covers the four exclusion codes whose state carries a reason; any other code gives an empty
// string.
std::string reason_text(const InclusionReason& r) {
    switch (r.code) {
    case InclusionCode::UserExcluded: return tr("knowledge.native.reason.user");
    case InclusionCode::Dictation: return tr("knowledge.native.reason.dictation");
    case InclusionCode::FolderExcluded: return tr("knowledge.native.reason.folder", {{"name", r.name}});
    case InclusionCode::LabelExcluded: return tr("knowledge.native.reason.label", {{"name", r.name}});
    default: return {};
    }
}

// The duplicate reason of a copy against its base.
std::string duplicate_text(std::string_view id, const std::string& base, const KnowledgeScope& scope) {
    std::pair<float, bool> compared{0.0F, false};
    {
        IngestAccess access = lock_knowledge_ingest();
        if (load_knowledge_ingest(access) && access.loaded()) {
            compared = compare_ingest_fingerprints(access->duplicates, id, base);
        }
    }
    std::string title;
    if (auto b = find_knowledge_source(base)) {
        // The title of a base in a closed folder is replaced by a fixed text, or the reason shown
        // on the copy would reveal it.
        title = b->folderId && scope.folder_closed(*b->folderId) ? tr("knowledge.native.locked_title")
                                                                          : b->title;
    }
    if (compared.second) return tr("knowledge.native.reason.duplicate_identical", {{"base", title}});
    // Rounded before the cast, which alone would cut the fraction off: 120 equal values of 128
    // give 93.75, shown as 94 and not 93.
    const float percent = std::round(compared.first * 100.0F);
    return tr("knowledge.native.reason.duplicate_similar",
              {{"base", title}, {"percent", std::to_string(static_cast<int>(percent))}});
}

}  // namespace

Result<KnowledgeSourceFacts> find_knowledge_source(std::string_view id) {
    // Any failed document lookup, not just an unknown id, falls through to the library index.
    if (auto doc = find_knowledge_document(id)) {
        KnowledgeSourceFacts f;
        f.ready = !doc->deleted && !doc->error;
        f.kind = SourceKind::Document;
        f.title = doc->title;
        return f;
    }
    auto rows = load_index();
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
        if (row.id != id) continue;
        const SourceScopeFacts facts = source_scope_facts(row);
        // Filled by position, so the order must follow the fields of KnowledgeSourceFacts; is_done
        // lands in ready, which a document fills from its deleted and error marks.
        return KnowledgeSourceFacts{facts.labels, facts.folder, facts.is_dictation, facts.is_done,
                                    SourceKind::Recording, row.title};
    }
    return std::unexpected(app_error(ErrorCode::E_DATA_01));
}

namespace {

// Tests run from strongest to weakest: a scope exclusion or lock wins over a ledger record, and a
// duplicate link over a waiting job. sourceId is left for knowledge_source_status to fill.
SourceState decide_source_state(std::string_view id, bool is_document, const KnowledgeSourceFacts& source,
                                const KnowledgeScope& scope) {
    std::optional<Record> record;
    bool queued = false;
    {
        // The block ends this access before duplicate_text asks for its own. If loading fails, the
        // source is judged as having no record and no job.
        IngestAccess access = lock_knowledge_ingest();
        if (load_knowledge_ingest(access) && access.loaded()) {
            record = find_ingest_record(access->ledger, id);
            queued = std::ranges::any_of(access->ledger.queue, [&](const Job& j) { return j.sourceId == id; });
        }
    }
    const SourceScopeFacts facts{source.labels, source.folderId, source.isDictation, source.ready};
    const InclusionReason reason = source_inclusion_reason(id, is_document, facts, scope);
    switch (reason.code) {
    case InclusionCode::UserExcluded:
    case InclusionCode::Dictation: return {"excluded-user", std::nullopt, reason_text(reason)};
    case InclusionCode::FolderExcluded:
    case InclusionCode::LabelExcluded: return {"excluded-folder", std::nullopt, reason_text(reason)};
    case InclusionCode::FolderLocked: return {"locked", std::nullopt, std::nullopt};
    default: break;
    }
    if (record) {
        if (record->duplicateOf) {
            return {"duplicate", record->duplicateOf, duplicate_text(id, *record->duplicateOf, scope)};
        }
        // A source that is queued again after indexing shows as pending while its job waits.
        return {queued ? "pending" : "indexed", std::nullopt, std::nullopt};
    }
    const std::string key(id);
    // Without a record, a document is pending at once, while a recording needs a waiting job,
    // automatic inclusion or its own entry in included.
    if (is_document || queued || scope.auto_include || scope.included.contains(key)) {
        return {"pending", std::nullopt, std::nullopt};
    }
    return {"excluded-user", std::nullopt, tr("knowledge.native.reason.auto_off")};
}

}  // namespace

SourceState knowledge_source_status(std::string_view id, bool is_document, const KnowledgeSourceFacts& source,
                                    const KnowledgeScope& scope) {
    SourceState state = decide_source_state(id, is_document, source, scope);
    state.sourceId = std::string(id);
    return state;
}

DocumentListItem build_document_list_item(const DocumentMeta& meta, const KnowledgeScope& scope) {
    DocumentListItem item;
    item.id = meta.id;
    item.title = meta.title;
    item.path = meta.path;
    item.linked = meta.linkedRoot.has_value();
    item.sizeBytes = meta.sizeBytes;
    item.updatedMs = meta.updatedMs;
    // Built from the metadata at hand with the same ready rule as find_knowledge_source, which
    // spares a second lookup by id.
    KnowledgeSourceFacts facts;
    facts.kind = SourceKind::Document;
    facts.title = meta.title;
    facts.ready = !meta.deleted && !meta.error;
    item.state = knowledge_source_status(meta.id, true, facts, scope);
    if (meta.error) item.error = tr("native.errors." + *meta.error);
    return item;
}

std::string write_knowledge_source_state(const SourceState& state) {
    std::string out;
    TextWriter w(out);
    write_state(w, state);
    return out;
}

std::string write_document_list_json(std::span<const DocumentListItem> items) {
    std::string out;
    out.reserve(128);
    TextWriter w(out);
    w.begin_array();
    for (const auto& item : items) {
        w.begin_object();
        w.key("id");
        w.string(item.id);
        w.key("title");
        w.string(item.title);
        w.key("path");
        optional_text(w, item.path);
        w.key("linked");
        w.boolean(item.linked);
        w.key("sizeBytes");
        w.u64(item.sizeBytes);
        w.key("updatedMs");
        w.u64(item.updatedMs);
        w.key("state");
        write_state(w, item.state);
        w.key("error");
        optional_text(w, item.error);
        w.end_object();
    }
    w.end_array();
    return out;
}

// The flag is true only for equal exact values; otherwise the share of equal signature positions
// counts, so 3 of 4 give {0.75, false}. An id missing from the index gives {0, false}.
std::pair<float, bool> compare_ingest_fingerprints(const DuplicateIndex& index, std::string_view a,
                                                   std::string_view b) {
    const auto fa = index.entries.find(a);
    const auto fb = index.entries.find(b);
    if (fa == index.entries.end() || fb == index.entries.end()) return {0.0F, false};
    if (fa->second.exact == fb->second.exact) return {1.0F, true};
    const auto& sa = fa->second.signature;
    const auto& sb = fb->second.signature;
    // Only signatures of one length can be compared by position, and two empty ones would divide
    // zero by zero below.
    if (sa.empty() || sa.size() != sb.size()) return {0.0F, false};
    std::size_t equal = 0;
    for (std::size_t i = 0; i < sa.size(); ++i) equal += sa[i] == sb[i] ? 1 : 0;
    return {static_cast<float>(equal) / static_cast<float>(sa.size()), false};
}

std::vector<std::pair<std::string, SourceKind>> collect_existing_sources(std::span<const std::string> ids) {
    std::vector<std::pair<std::string, SourceKind>> out;
    for (const auto& id : ids) {
        // Ids that cannot be resolved are dropped without an error, so the known ones in a mixed
        // request still go through.
        if (auto s = find_knowledge_source(id)) out.emplace_back(id, s->kind);
    }
    return out;
}

Status set_knowledge_sources_included(std::span<const std::string> ids, bool include) {
    const auto pairs = collect_existing_sources(ids);
    return commit_knowledge_state(
        [&](UserState& state, std::uint64_t now) -> Status {
            for (const auto& [id, kind] : pairs) {
                auto& side = include ? state.included : state.excluded;
                auto& other = include ? state.excluded : state.included;
                side.insert_or_assign(id, Mark{now, false});
                // An opposite entry is flagged with the same time instead of being erased, and
                // none is created. Excluding an included id at time 500 leaves {500, false} in
                // excluded and {500, true} in included.
                if (auto it = other.find(id); it != other.end()) it->second = Mark{now, true};
            }
            return {};
        },
        [&]() -> Status {
            if (include) {
                std::vector<Job> jobs;
                for (const auto& [id, kind] : pairs) jobs.push_back(Job{id, kind, JobAction::Index});
                return enqueue_knowledge_ingest(jobs);
            }
            // Called for documents as well as recordings, whatever its name says.
            for (const auto& [id, kind] : pairs) knowledge_forget_recording(id);
            return {};
        });
}

Status remove_knowledge_document(std::string_view id) {
    auto found = find_knowledge_document(id);
    if (!found) return std::unexpected(std::move(found.error()));
    // A linked document is only excluded; its entry and its file stay in place.
    if (found->linkedRoot) {
        const std::string ids[] = {std::string(id)};
        return set_knowledge_sources_included(ids, false);
    }
    auto again = find_knowledge_document(id);
    if (!again) return std::unexpected(std::move(again.error()));
    // Catches a document that became linked since the first lookup, before any file is touched.
    if (again->linkedRoot) return std::unexpected(app_error(ErrorCode::E_BRAIN_05));
    auto path = build_document_path(id);
    if (!path) return std::unexpected(std::move(path.error()));
    // The text goes with the mark under the writer lock: a sync write that
    // compares the document in between sees both or neither.
    auto saved = update_knowledge_documents([&](std::vector<DocumentMeta>& entries) -> Result<bool> {
        std::error_code ec;
        // With ec passed in, a failed removal is not thrown, so a text file that is already gone
        // does not keep the entry from being marked.
        std::filesystem::remove(*path, ec);
        for (auto& e : entries) {
            if (e.id == id) {
                // The entry stays in the list as a deleted mark with a new time, and
                // find_knowledge_source reports such an entry as not ready.
                e.deleted = true;
                e.updatedMs = system_clock().now_ms();
                break;
            }
        }
        return true;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Reached only once the update has succeeded, so a failed one neither forgets the source nor
    // announces a change.
    knowledge_forget_recording(id);
    emit_knowledge_changed();
    return {};
}

Result<DocumentContent> get_knowledge_document(std::string_view id) {
    auto found = find_knowledge_document(id);
    if (!found) return std::unexpected(std::move(found.error()));
    std::string title = found->title;
    auto text = read_knowledge_document(*found);
    if (!text) return std::unexpected(std::move(text.error()));
    return DocumentContent{std::move(title), std::move(*text)};
}

std::string write_document_content_json(const DocumentContent& content) {
    std::string out;
    TextWriter w(out);
    w.begin_object();
    w.key("title");
    w.string(content.title);
    w.key("markdown");
    w.string(content.markdown);
    w.end_object();
    return out;
}

}  // namespace dovar::knowledge
