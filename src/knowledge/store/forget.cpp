/*
 * Takes a source out of the knowledge store: search entry, vector, ledger record, queued jobs,
 * duplicate links and contribution, with the similar-list entries that name it. The recording path
 * gathers its changes in a SourceChanges and applies them to the graph in a second step; the
 * conditional path works under the ingest, graph and vector locks at once, taken in that order.
 * The graph step also takes in new contributions and vectors and renews their similar lists. Sync
 * records and change signals follow once the locks are released.
 */
#include "dovar/knowledge/forget.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <system_error>

#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/duplicates.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/signals.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/storage/sync_hook.hpp"

namespace dovar::knowledge {
namespace {

using Code = std::vector<std::int8_t>;

// Higher score first, equal scores by ascending id: 0.9 "b" and 0.9 "a" come out as a, b. That
// also settles which of two equals survives the cut to kSimilarListLength.
bool better(const SimilarSource& a, const SimilarSource& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.sourceId < b.sourceId;
}

// A source that may stand in a similar list: it has a contribution and a
// vector of non-zero norm. Its root is √Σt², summed once per batch.
struct Target {
    std::string_view id;  // views the vector store's key
    std::span<const std::int8_t> code;
    // Never 0, as similar_targets leaves such sources out; the cosine divides by it.
    float root;
};

// The result views keys and codes inside `vectors`, so it must not outlive a change to that store.
std::vector<Target> similar_targets(const GraphStore& graph, const VectorStore& vectors) {
    std::vector<Target> out;
    out.reserve(std::min(graph.contributions.size(), vectors.sources.size()));
    // Both maps ascend in byte order: one walk instead of a lookup per source.
    auto c = graph.contributions.begin();
    const auto end = graph.contributions.end();
    for (const auto& [t, code] : vectors.sources) {
        while (c != end && c->first < t) ++c;
        if (c == end) break;
        // On a mismatch `c` stays put, as a later `t` may still match it. Vector ids a, c, d
        // against contributions b, d: a and c find nothing, d matches.
        if (c->first != t || code.empty()) continue;
        const std::int64_t tt = search::dot_i8(code, code);
        if (tt == 0) continue;
        out.push_back(Target{t, code, std::sqrt(static_cast<float>(tt))});
    }
    return out;
}

// The cosines are those of `unit_code_cosine`: exact integer sums, then the
// same float steps.
void recompute_similar(GraphStore& graph, const VectorStore& vectors, std::span<const Target> targets,
                       std::string_view s) {
    const auto own = vectors.sources.find(s);
    // Without a vector the lists stay as they are. An empty or all-zero code goes on instead,
    // finds no candidates and leaves the source with an empty list.
    if (own == vectors.sources.end()) return;
    const Code& code = own->second;
    const std::int64_t ss = code.empty() ? 0 : search::dot_i8(code, code);

    std::vector<SimilarSource> candidates;
    if (ss != 0) {
        const float root = std::sqrt(static_cast<float>(ss));
        for (const Target& t : targets) {
            // Target ids view the keys of this same map, so an equal data pointer means the source
            // itself.
            if (t.id.data() == own->first.data() || t.code.size() != code.size()) continue;
            const std::int64_t st = search::dot_i8(code, t.code);
            // For codes (3, 4) and (4, 3) the sums are 25, 25 and 24, both roots are 5, and the
            // cosine is 24 / 25 = 0.96.
            const float cosine = static_cast<float>(st) / (root * t.root);
            if (!(cosine >= kSimilarMinimum)) continue;
            candidates.push_back(SimilarSource{std::string(t.id), cosine});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), better);
    if (candidates.size() > kSimilarListLength) candidates.resize(kSimilarListLength);

    for (const SimilarSource& c : candidates) {
        // The find cannot miss: targets are built only from ids with a contribution, and none is
        // erased in between.
        auto& list = graph.contributions.find(c.sourceId)->second.similar;
        std::erase_if(list, [&](const SimilarSource& e) { return e.sourceId == s; });
        list.push_back(SimilarSource{std::string(s), c.score});
        // Sorted by score alone: the fresh entry stands last and, the sort being stable, lands
        // behind older ones of equal score. A new 0.8 joining 0.9 and 0.8 becomes third, and is
        // the one cut if the limit is two.
        std::stable_sort(list.begin(), list.end(),
                         [](const SimilarSource& a, const SimilarSource& b) { return a.score > b.score; });
        if (list.size() > kSimilarListLength) list.resize(kSimilarListLength);
    }
    // Done last, because the candidates are moved away here and the loop above still reads them.
    if (auto it = graph.contributions.find(s); it != graph.contributions.end()) {
        it->second.similar = std::move(candidates);
    }
}

// A source's contribution and every similar-list entry that names it.
void forget_contribution(GraphStore& store, std::string_view id) {
    if (auto it = store.contributions.find(id); it != store.contributions.end()) store.contributions.erase(it);
    // Every list is searched, as similarity need not be noted on both sides: one source may have
    // been cut from a full list and still hold the other in its own.
    for (auto& [other, c] : store.contributions) {
        std::erase_if(c.similar, [&](const SimilarSource& e) { return e.sourceId == id; });
    }
}

}  // namespace

// Ids in a batch may be similar to each other: the first enters itself in the second's list, then
// the second replaces that list and enters itself in the first's.
void recompute_similar_lists(GraphStore& graph, const VectorStore& vectors, std::span<const std::string_view> ids) {
    if (ids.empty() || vectors.sources.empty()) return;
    const std::vector<Target> targets = similar_targets(graph, vectors);
    for (const std::string_view s : ids) recompute_similar(graph, vectors, targets, s);
}

void forget_source_vectors(std::string_view id, SourceChanges& changes) {
    search::search_forget_recording(id);
    const auto path = knowledge_vectors_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        VectorAccess access = lock_knowledge_vectors();
        if (load_knowledge_vectors(access)) {
            if (auto it = access->sources.find(id); it != access->sources.end()) {
                access->sources.erase(it);
                (void)save_knowledge_vectors(path, access);
            }
        }
    }
    changes.removed.emplace_back(id);
}

// Changes the ledger and the duplicate index in the cache only; the caller saves them once the
// ingest lock is free.
void forget_ingested_source(std::string_view id, SourceChanges& changes) {
    forget_source_vectors(id, changes);

    std::vector<std::string> group;
    {
        IngestAccess access = lock_knowledge_ingest();
        if (load_knowledge_ingest(access) && access.loaded()) {
            // Taken before the links of the source go, so the members
            // reached only through it are queued too.
            group = collect_duplicate_group(access->duplicates, id, source_vector_similarity);
        }
    }

    IngestAccess access = lock_knowledge_ingest();
    if (!load_knowledge_ingest(access) || !access.loaded()) return;
    Ledger& ledger = access->ledger;
    if (auto it = ledger.records.find(id); it != ledger.records.end()) ledger.records.erase(it);
    std::erase_if(ledger.queue, [&](const Job& j) { return j.sourceId == id; });
    forget_duplicate_links(access->duplicates, id);
    for (const std::string& g : group) {
        if (g == id) continue;
        // The job takes its kind from the record, so a member without one is passed over. Of a
        // group a, b and the source, only a and b can be queued.
        if (auto it = ledger.records.find(g); it != ledger.records.end()) {
            enqueue_ingest_job(ledger, Job{g, it->second.kind, JobAction::Index});
        }
    }
}

void remove_sources_from_graph_and_vectors(SourceChanges changes, std::optional<std::string_view> model_id) {
    if (changes.contributions.empty() && changes.removed.empty()) return;

    if (model_id && !changes.vectors.empty()) {
        VectorAccess access = lock_knowledge_vectors();
        if (load_knowledge_vectors(access)) {
            reset_vectors_for_model(*access, *model_id);
            for (auto& [id, code] : changes.vectors) insert_source_vector_entry(*access, id, code);
            (void)save_knowledge_vectors(knowledge_vectors_path(), access);
        }
    }

    // Collected now, as the contributions are moved into the store further down.
    std::vector<std::string> touched = changes.removed;
    for (const Contribution& c : changes.contributions) touched.push_back(c.sourceId);

    {
        GraphAccess graph = lock_knowledge_graph_store();
        if (!load_knowledge_graph_store(graph)) return;
        // The built graph goes before the write: should the write fail, the
        // next reader builds from the changed cache.
        GraphStore& store = graph.change();
        // Removals come before insertions, so an id in both lists ends up with its new
        // contribution.
        for (const std::string& r : changes.removed) forget_contribution(store, r);
        for (Contribution& c : changes.contributions) {
            std::string id = c.sourceId;
            store.contributions.insert_or_assign(std::move(id), std::move(c));
        }
        if (model_id) {
            // Taken inside the graph lock, as in knowledge_forget_source_if; opposite orders in
            // the two could deadlock.
            VectorAccess vectors = lock_knowledge_vectors();
            if (load_knowledge_vectors(vectors)) {
                reset_vectors_for_model(*vectors, *model_id);
                std::vector<std::string_view> ids;
                ids.reserve(changes.vectors.size());
                for (const auto& [id, code] : changes.vectors) ids.push_back(id);
                // Run after the contributions are in, or new sources would be missing from the
                // targets.
                recompute_similar_lists(store, *vectors, ids);
            }
        }
        if (!save_knowledge_graph_store(knowledge_graph_path(), graph.store())) return;
    }

    for (const std::string& id : touched) storage::record_sync_change(storage::ObjectKind::KnowledgeSource, id);
    mark_knowledge_changed();
    emit_knowledge_changed();
}

void knowledge_forget_recording(std::string_view id) {
    search::search_forget_recording(id);

    bool known = false;
    {
        IngestAccess access = lock_knowledge_ingest();
        (void)load_knowledge_ingest(access);
        known = access.loaded() && check_ingest_has_source(access->ledger, id);
    }
    // A source may have a contribution and no trace in the ledger, so the graph is asked before
    // giving up.
    if (!known) {
        GraphAccess graph = lock_knowledge_graph_store();
        if (!load_knowledge_graph_store(graph) || !graph.store().contributions.contains(id)) return;
    }

    SourceChanges changes;
    forget_ingested_source(id, changes);
    remove_sources_from_graph_and_vectors(std::move(changes), std::nullopt);
    (void)save_knowledge_ingest();
    prune_orphan_dossiers();
    // Recorded here as well, because the graph step returns before its own record when the graph
    // cannot be loaded or written.
    storage::record_sync_change(storage::ObjectKind::KnowledgeSource, id);
}

}  // namespace dovar::knowledge

namespace dovar::knowledge {

// `unchanged` is asked with all three locks held, and they stay held until the removal is done, so
// what it saw is what goes. False means it refused and nothing was altered; true also covers a
// source that was not known.
Result<bool> knowledge_forget_source_if(std::string_view id, const SourceCheck& unchanged) {
    // Asked before the locks: the similarity of a duplicate group counts only with an embedder.
    const bool embedder = get_embedder() != nullptr;
    bool known = false;
    {
        IngestAccess ingest = lock_knowledge_ingest();
        (void)load_knowledge_ingest(ingest);
        GraphAccess graph = lock_knowledge_graph_store();
        if (auto loaded = load_knowledge_graph_store(graph); !loaded) return std::unexpected(std::move(loaded.error()));
        VectorAccess vectors = lock_knowledge_vectors();
        if (auto loaded = load_knowledge_vectors(vectors); !loaded) return std::unexpected(std::move(loaded.error()));
        // Null when the ingest data did not load; the forgetting then goes on with graph and
        // vectors alone.
        Ledger* ledger = ingest.loaded() ? &ingest->ledger : nullptr;
        const Record* record = nullptr;
        if (ledger != nullptr) {
            if (auto it = ledger->records.find(id); it != ledger->records.end()) record = &it->second;
        }
        const auto contribution = graph.store().contributions.find(id);
        const bool contributed = contribution != graph.store().contributions.end();
        if (!unchanged(record, contributed ? &contribution->second : nullptr, *vectors)) return false;
        known = contributed || (ledger != nullptr && check_ingest_has_source(*ledger, id));
        if (known && ledger != nullptr) {
            // The vector lock is held: the group's similarity reads the store in hand.
            const SourceSimilarity similarity = [&](std::string_view a, std::string_view b) -> std::optional<float> {
                if (!embedder) return std::nullopt;
                const auto va = vectors->sources.find(a);
                const auto vb = vectors->sources.find(b);
                if (va == vectors->sources.end() || vb == vectors->sources.end()) return std::nullopt;
                return search::unit_code_cosine(va->second, vb->second).value_or(0.0f);
            };
            // Collected before the links and the vector are erased, since both feed the grouping.
            const std::vector<std::string> group = collect_duplicate_group(ingest->duplicates, id, similarity);
            // `record` dangles from here on and is not read again.
            if (record != nullptr) ledger->records.erase(ledger->records.find(id));
            std::erase_if(ledger->queue, [&](const Job& j) { return j.sourceId == id; });
            forget_duplicate_links(ingest->duplicates, id);
            for (const std::string& g : group) {
                if (g == id) continue;
                if (auto it = ledger->records.find(g); it != ledger->records.end()) {
                    enqueue_ingest_job(*ledger, Job{g, it->second.kind, JobAction::Index});
                }
            }
        }
        if (auto it = vectors->sources.find(id); known && it != vectors->sources.end()) {
            vectors->sources.erase(it);
            (void)save_knowledge_vectors(knowledge_vectors_path(), vectors);
        }
        if (known) {
            forget_contribution(graph.change(), id);
            // This failure reaches the caller, unlike that of the vector write, and search and the
            // signals are then not touched.
            if (auto saved = save_knowledge_graph_store(knowledge_graph_path(), graph.store()); !saved) {
                return std::unexpected(std::move(saved.error()));
            }
        }
    }
    // A source the knowledge base never knew only leaves search.
    search::search_forget_recording(id);
    // The save below takes the ingest lock itself, so the block above had to end first.
    if (!known) return true;
    (void)save_knowledge_ingest();
    prune_orphan_dossiers();
    storage::record_sync_change(storage::ObjectKind::KnowledgeSource, id);
    mark_knowledge_changed();
    emit_knowledge_changed();
    return true;
}

}  // namespace dovar::knowledge
