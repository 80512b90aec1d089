#include "dovar/knowledge/duplicate_review.hpp"

#include <unordered_set>

#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/source.hpp"
#include "dovar/knowledge/source_status.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/prompt.hpp"

namespace dovar::knowledge {
namespace {

using TextWriter = json::Writer<std::string>;

bool is_source_reachable(std::string_view id, const KnowledgeScope& scope) {
    auto s = find_knowledge_source(id);
    return s && !(s->folderId && scope.folder_closed(*s->folderId));
}

bool live_make_base(std::string_view id) {
    auto access = lock_knowledge_state();
    if (!access) return false;
    const auto it = (*access)->duplicateDecisions.find(id);
    return it != (*access)->duplicateDecisions.end() && !it->second.deleted &&
           it->second.action == DuplicateAction::MakeBase;
}

Result<std::string> side_text(std::string_view id, const KnowledgeScope& scope, std::span<const Person> people) {
    auto source = find_knowledge_source(id);
    if (!source) return std::unexpected(std::move(source.error()));
    if (source->folderId && scope.folder_closed(*source->folderId)) {
        return std::unexpected(app_error_with_detail(ErrorCode::E_LOCK_01, "folder"));
    }
    auto loaded = load_knowledge_source(id, source->kind == SourceKind::Document, people);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return llm::truncate_text_at_word((*loaded)->source_text(), kDuplicateTextChars).first;
}

}  // namespace

Result<std::vector<DuplicateGroup>> list_knowledge_duplicates() {
    const KnowledgeScope scope = knowledge_scope_snapshot();
    std::vector<DuplicateGroup> groups;
    {
        IngestAccess access = lock_knowledge_ingest();
        if (auto s = load_knowledge_ingest(access); !s) return std::unexpected(std::move(s.error()));
        if (!access.loaded()) return std::unexpected(app_error(ErrorCode::E_APP_01));
        const DuplicateIndex& index = access->duplicates;
        const SourceSimilarity score = get_embedder() ? SourceSimilarity(source_vector_similarity)
                                                      : SourceSimilarity([](std::string_view, std::string_view) {
                                                            return std::optional<float>{};
                                                        });
        std::unordered_set<std::string> seen;
        for (const auto& [id, fingerprint] : index.entries) {
            if (seen.contains(id)) continue;
            const auto group = collect_duplicate_group(index, id, score);
            seen.insert(group.begin(), group.end());
            if (group.size() < 2) continue;
            std::optional<std::string> base;
            for (const auto& m : group) {
                if (live_make_base(m)) {
                    base = m;
                    break;
                }
            }
            if (!base) {
                const Fingerprint* best = nullptr;
                for (const auto& m : group) {
                    const auto it = index.entries.find(m);
                    if (it == index.entries.end()) continue;
                    const Fingerprint& f = it->second;
                    // Group members come in ascending id order: ties keep the smaller id.
                    if (!best || f.recordedMs < best->recordedMs ||
                        (f.recordedMs == best->recordedMs && f.size > best->size)) {
                        best = &f;
                        base = m;
                    }
                }
            }
            if (!base) continue;
            DuplicateGroup g{*base, {}};
            for (const auto& m : group) {
                if (m == *base) continue;
                const auto [similarity, identical] = compare_ingest_fingerprints(index, m, *base);
                g.copies.push_back(DuplicateCopy{m, similarity, identical});
            }
            groups.push_back(std::move(g));
        }
    }
    std::vector<DuplicateGroup> out;
    for (auto& g : groups) {
        if (!is_source_reachable(g.baseId, scope)) continue;
        std::erase_if(g.copies, [&](const DuplicateCopy& c) { return !is_source_reachable(c.id, scope); });
        if (!g.copies.empty()) out.push_back(std::move(g));
    }
    return out;
}

std::string write_duplicate_groups_json(const std::vector<DuplicateGroup>& groups) {
    std::string out;
    TextWriter w(out);
    w.begin_array();
    for (const auto& g : groups) {
        w.begin_object();
        w.key("baseId");
        w.string(g.baseId);
        w.key("copies");
        w.begin_array();
        for (const auto& c : g.copies) {
            w.begin_object();
            w.key("id");
            w.string(c.id);
            w.key("similarity");
            w.f32(c.similarity);
            w.key("identical");
            w.boolean(c.identical);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return out;
}

Result<DuplicateTexts> knowledge_duplicate_texts(std::string_view a, std::string_view b) {
    const KnowledgeScope scope = knowledge_scope_snapshot();
    std::vector<Person> people;
    if (auto loaded = load_people()) people = std::move(*loaded);
    auto ta = side_text(a, scope, people);
    if (!ta) return std::unexpected(std::move(ta.error()));
    auto tb = side_text(b, scope, people);
    if (!tb) return std::unexpected(std::move(tb.error()));
    return DuplicateTexts{std::move(*ta), std::move(*tb)};
}

std::string write_duplicate_texts_json(const DuplicateTexts& texts) {
    std::string out;
    TextWriter w(out);
    w.begin_object();
    w.key("a");
    w.string(texts.a);
    w.key("b");
    w.string(texts.b);
    w.end_object();
    return out;
}

Status resolve_knowledge_duplicate(std::string_view id, DuplicateAction action) {
    auto source = find_knowledge_source(id);
    if (!source) return std::unexpected(std::move(source.error()));
    const SourceKind kind = source->kind;
    switch (action) {
    case DuplicateAction::Include:
        return commit_knowledge_state(
            [&](UserState& state, std::uint64_t now) -> Status {
                record_duplicate_decision(state, id, DuplicateAction::Include, {}, now);
                return {};
            },
            [&]() -> Status {
                const Job jobs[] = {Job{std::string(id), kind, JobAction::Index}};
                return enqueue_knowledge_ingest(jobs);
            });
    case DuplicateAction::MakeBase: {
        std::vector<std::string> group;
        {
            IngestAccess access = lock_knowledge_ingest();
            if (auto s = load_knowledge_ingest(access); !s) return s;
            if (!access.loaded()) return std::unexpected(app_error(ErrorCode::E_APP_01));
            group = collect_duplicate_group(access->duplicates, id,
                                            [](std::string_view, std::string_view) { return std::optional<float>{}; });
        }
        return commit_knowledge_state(
            [&](UserState& state, std::uint64_t now) -> Status {
                record_duplicate_decision(state, id, DuplicateAction::MakeBase, group, now);
                return {};
            },
            [&]() -> Status {
                std::vector<Job> jobs;
                for (const auto& [member, member_kind] : collect_existing_sources(group)) {
                    jobs.push_back(Job{member, member_kind, JobAction::Index});
                }
                return enqueue_knowledge_ingest(jobs);
            });
    }
    case DuplicateAction::Delete: {
        const Status removed =
            kind == SourceKind::Recording ? delete_recording_data(id) : remove_knowledge_document(id);
        if (!removed) return removed;
        emit_knowledge_changed();
        return {};
    }
    }
    return {};
}

}  // namespace dovar::knowledge
