/*
 * Gathers one knowledge source from the ingest ledger, the graph store, the vector store and the
 * search index into a single JSON object for sync, and spreads such an object back over them. The
 * read and the checked write build that object with the same function, so a change since the merge
 * shows up as plain inequality of values. A write compares and changes the ledger, graph and
 * vectors under their locks held together; search is asked before those locks and updated after
 * them.
 */
#include <set>
#include <utility>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/search/build.hpp"
#include "dovar/search/index.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/sync/hlc.hpp"
#include "objects_internal.h"

namespace dovar::sync {
namespace {

namespace kn = knowledge;

// None means there is no embedder here to disagree with, and the write then accepts vectors
// whatever model they name.
std::optional<std::string> embedder_model_id() {
    auto embedder = get_embedder();
    if (!embedder) return std::nullopt;
    return embedder->model_id();
}

// Chunk vectors go out with the model id and dimensions of the whole index, which the receiver
// needs to judge whether they fit. None when the index does not load or has no entry for the
// source.
std::optional<search::VectorPack> search_vectors_of(std::string_view id) {
    if (!search::load_search_index()) return std::nullopt;
    auto read = search::read_search_index();
    if (read.index == nullptr) return std::nullopt;
    const auto it = read.index->sources.find(std::string(id));
    if (it == read.index->sources.end()) return std::nullopt;
    search::VectorPack pack;
    pack.modelId = read.index->modelId.value_or("");
    pack.dimensions = read.index->dimensions;
    pack.chunks = encode_vector_pack_value(it->second.keys, *read.index);
    return pack;
}

// The object of source `id` from its parts as the stores hold them; none
// when it has neither a record nor a contribution.
Result<std::optional<json::Value>> source_object(std::string_view id, const kn::Record* record,
                                                 const kn::Contribution* contribution, const kn::VectorStore& vectors,
                                                 const std::optional<search::VectorPack>& search_vectors) {
    // Vectors alone do not make a source: ones still stored under an id with no record and no
    // contribution read as absent.
    if (record == nullptr && contribution == nullptr) return std::optional<json::Value>();
    std::vector<std::string> mention_ids;
    if (contribution != nullptr) {
        // Keeps each mention id once, in order of first appearance: mentions a, b, a give a, b.
        // The views point into the contribution, which outlives the set.
        std::set<std::string_view> seen;
        for (const kn::Mention& m : contribution->mentions) {
            if (seen.insert(m.id).second) mention_ids.push_back(m.id);
        }
    }
    std::optional<std::vector<std::int8_t>> source_vector;
    if (auto it = vectors.sources.find(id); it != vectors.sources.end()) source_vector = it->second;

    json::Object o;
    // The record decides kind and fingerprint when both parts exist; the contribution is asked
    // only without one. The check at the top guarantees that one of the two pointers is set.
    o.emplace("sourceKind", json::to_value(record != nullptr ? record->kind : contribution->kind));
    o.emplace("sourceVersion", json::Value(record != nullptr ? record->fingerprint : contribution->fingerprint));
    // A missing part is written as null, not left out, and the comparison in source_still sees
    // that null like any other value.
    o.emplace("record", record != nullptr ? json::to_value(*record) : json::Value());
    o.emplace("contribution", contribution != nullptr ? write_contribution_value(*contribution) : json::Value());
    o.emplace("modelId", vectors.modelId.empty() ? json::Value() : json::Value(vectors.modelId));
    if (auto w = write_source_vector_member(o, source_vector); !w) return std::unexpected(std::move(w.error()));
    if (auto w = write_label_vectors_value(o, "labelVectors", collect_sync_value_list(mention_ids, vectors)); !w) {
        return std::unexpected(std::move(w.error()));
    }
    if (auto w = write_search_vectors_member(o, search_vectors); !w) return std::unexpected(std::move(w.error()));
    return std::optional<json::Value>(json::Value(std::move(o)));
}

// The source as the stores hold it is still `seen`; a part that cannot be
// written out counts as a change.
bool source_still(const LocalObject& seen, std::string_view id, const kn::Record* record,
                  const kn::Contribution* contribution, const kn::VectorStore& vectors,
                  const std::optional<search::VectorPack>& search_vectors) {
    auto now = source_object(id, record, contribution, vectors, search_vectors);
    if (!now) return false;
    // A source gone from the stores matches only a `seen` that was absent too; one that is there
    // must have been there and be equal in every member.
    if (!*now) return seen.state == LocalObject::State::Absent;
    return seen.state != LocalObject::State::Absent && seen.value == **now;
}

// The pointer reaches into the store, so it is good only while the graph lock is held and the
// entry stays. A caller that needs it longer copies the contribution.
const kn::Contribution* contribution_in(const kn::GraphStore& store, std::string_view id) {
    const auto it = store.contributions.find(id);
    return it == store.contributions.end() ? nullptr : &it->second;
}

}  // namespace

Result<LocalObject> read_knowledge_source_object(std::string_view id) {
    // One store lock at a time; an unreadable ledger counts as no record.
    std::optional<kn::Record> record = kn::find_ingest_record(id);
    std::optional<kn::Contribution> contribution;
    {
        auto graph = kn::lock_knowledge_graph_store();
        if (auto loaded = kn::load_knowledge_graph_store(graph); !loaded) return std::unexpected(std::move(loaded.error()));
        // Copied, because the graph lock ends with this block and the object is built later.
        if (const kn::Contribution* c = contribution_in(graph.store(), id)) contribution = *c;
    }
    if (!record && !contribution) return LocalObject::absent();
    // Fetched before the vector lock, so that no knowledge lock is held while the search index
    // loads.
    const std::optional<search::VectorPack> search_vectors = search_vectors_of(id);
    auto vectors = kn::lock_knowledge_vectors();
    if (auto loaded = kn::load_knowledge_vectors(vectors); !loaded) return std::unexpected(std::move(loaded.error()));
    auto object = source_object(id, record ? &*record : nullptr, contribution ? &*contribution : nullptr, *vectors,
                                search_vectors);
    if (!object) return std::unexpected(std::move(object.error()));
    // The inner optional has a value here: it is none only when record and contribution are both
    // missing, which returned absent above.
    return LocalObject::present(std::move(**object));
}

// No value means removal. Otherwise the pack is decoded, the stores are changed under their locks,
// and search, the saved ledger and the change event follow. An error from a later step does not
// undo what earlier steps wrote.
Result<bool> write_knowledge_source(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    // Asked before the knowledge locks, which are not held while search or a model is.
    std::optional<search::VectorPack> search_now;
    if (seen != nullptr) search_now = search_vectors_of(id);
    if (!value) {
        if (seen == nullptr) {
            kn::knowledge_forget_recording(id);
            kn::emit_knowledge_changed();
            return true;
        }
        // The comparison is handed over as a callback that gets the stored parts, so the check and
        // the removal belong to one call.
        return kn::knowledge_forget_source_if(
            id, [&](const kn::Record* record, const kn::Contribution* contribution, const kn::VectorStore& vectors) {
                return source_still(*seen, id, record, contribution, vectors, search_now);
            });
    }
    // Decoded before any lock is taken: a pack that cannot be read leaves all the stores as they
    // were.
    auto pack = read_source_pack_value(std::move(*value));
    if (!pack) return fail(ErrorCode::E_APP_03);
    const std::uint64_t now = sync_wall_clock().now_ms();
    const std::optional<std::string> embedder = embedder_model_id();

    // The ingest, graph and vector locks together, in their order, from the
    // check to the last of these writes: a source removed or analysed again
    // here meanwhile is neither brought back nor overwritten.
    Status ledger = {};
    {
        auto ingest = kn::lock_knowledge_ingest();
        // A failed load is kept, not returned at once: contribution and vectors can still be
        // stored, and the error comes back further down if the pack has a record. With neither
        // `seen` nor a record the ledger is not needed and the status stays good.
        if (seen != nullptr || pack->record) ledger = kn::load_knowledge_ingest(ingest);
        auto graph = kn::lock_knowledge_graph_store();
        if (auto loaded = kn::load_knowledge_graph_store(graph); !loaded) return std::unexpected(std::move(loaded.error()));
        auto vectors = kn::lock_knowledge_vectors();
        if (auto loaded = kn::load_knowledge_vectors(vectors); !loaded) return std::unexpected(std::move(loaded.error()));
        if (seen != nullptr) {
            std::optional<kn::Record> record;
            // A ledger that did not load gives no record, the same reading as in
            // read_knowledge_source_object, so both sides of the comparison treat it alike.
            if (ledger && ingest.loaded()) record = kn::find_ingest_record(ingest->ledger, id);
            if (!source_still(*seen, id, record ? &*record : nullptr, contribution_in(graph.store(), id), *vectors,
                              search_now)) {
                return false;
            }
        }

        // A pack without a contribution leaves the stored one in place. The graph is saved before
        // vectors and ledger are touched, so a failed save leaves those two unchanged.
        if (pack->contribution) {
            kn::Contribution c = std::move(*pack->contribution);
            c.updatedMs = now;
            graph.change().contributions.insert_or_assign(std::string(id), std::move(c));
            if (auto saved = kn::save_knowledge_graph_store(kn::knowledge_graph_path(), graph.store()); !saved) {
                return std::unexpected(std::move(saved.error()));
            }
        }

        if (pack->modelId) {
            // Vectors of different models cannot be compared, so they are taken only when they
            // match both the store and the local embedder. With a store of "m1", no embedder and a
            // pack of "m2", the vectors are skipped and the rest of the pack is still written.
            const bool same_store = vectors->modelId.empty() || vectors->modelId == *pack->modelId;
            const bool same_embedder = !embedder || *embedder == *pack->modelId;
            if (same_store && same_embedder) {
                // The id goes along only with a source vector; without one, the empty vector in
                // the call below comes with no id to belong to.
                std::optional<std::string_view> source;
                if (pack->sourceVector) source = id;
                auto stored = store_source_vectors(vectors, *pack->modelId, source,
                                                   std::move(pack->sourceVector).value_or(std::vector<std::int8_t>{}),
                                                   std::move(pack->labelVectors));
                if (!stored) return std::unexpected(std::move(stored.error()));
            }
        }

        // Changes the ledger in memory only; it is saved at the end, after this block has released
        // the three locks.
        if (pack->record && ledger) {
            kn::Record r = std::move(*pack->record);
            r.indexedMs = now;
            kn::insert_ingest_record_entry(ingest->ledger, id, std::move(r));
        }
    }

    if (pack->sourceKind) {
        // The text for search comes from local data; its failures are ignored.
        const auto people = load_people();
        const kn::Job job{std::string(id), *pack->sourceKind, kn::JobAction::Index};
        // People that do not load become an empty list, so the source can still be indexed.
        if (auto item = kn::read_brain_source(job, people ? std::span<const Person>(*people) : std::span<const Person>())) {
            kn::index_source_for_search(*item);
        }
    }

    if (pack->searchVectors) {
        if (!embedder || *embedder == pack->searchVectors->modelId) {
            // Handed over as pending before the index is tried, so this happens even when the
            // index does not load.
            search::put_pending_search_vectors(id, std::move(*pack->searchVectors));
            if (search::load_search_index()) {
                auto write = search::write_search_index();
                if (write.index() != nullptr) search::insert_source_into_search_index(*write.index(), id);
            }
        }
    }

    if (pack->record) {
        // The ledger error held back above surfaces here, after the contribution, vectors and
        // search have had their turn.
        if (!ledger) return std::unexpected(std::move(ledger.error()));
        // The worker need not analyse what sync delivered.
        kn::drop_deferred_brain_job(id);
        if (auto saved = kn::save_knowledge_ingest(); !saved) return std::unexpected(std::move(saved.error()));
    }

    kn::emit_knowledge_changed();
    return true;
}

}  // namespace dovar::sync
