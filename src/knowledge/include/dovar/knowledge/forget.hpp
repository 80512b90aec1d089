#pragma once
// Forgetting a source everywhere, and the one road by which batches of
// contributions and source vectors reach the graph and vector stores.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/knowledge/contribution.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/vectors.hpp"

namespace dovar::knowledge {

// One batch of changes to the graph and vector stores.
struct SourceChanges {
    std::vector<Contribution> contributions;  // inserted under their sourceId
    std::vector<std::string> removed;         // contributions to remove, first
    std::vector<std::pair<std::string, std::vector<std::int8_t>>> vectors;  // new source vectors
};

// Removes the source from search and every knowledge store, queues its
// duplicates again, prunes the dossiers and journals it. A source the
// knowledge base never knew only leaves search. Never fails.
void knowledge_forget_recording(std::string_view id);

// Whether a source, as the ingest, graph and vector stores hold it under
// their locks, is still the one a change was made from. The record is none
// when the ledger does not load. Takes no lock.
using SourceCheck =
    std::function<bool(const Record* record, const Contribution* contribution, const VectorStore& vectors)>;

// knowledge_forget_recording, made only while `unchanged` holds: the ingest,
// graph and vector locks are held together, in that order, across the check
// and the removal. False when it does not hold: nothing changed. The graph's
// or the vector store's load error, nothing changed.
Result<bool> knowledge_forget_source_if(std::string_view id, const SourceCheck& unchanged);

// Removes the source's vector, search entries, ingest record, queued jobs and
// duplicate links; queues the other members of its duplicate group again and
// appends it to `removed`. The caller saves the ingest files.
void forget_ingested_source(std::string_view id, SourceChanges& changes);

// Removes the source from search and its vector from the vector store (saved
// when one went); appends it to `removed`.
void forget_source_vectors(std::string_view id, SourceChanges& changes);

// Applies the batch: vectors of `model_id`, removals, then contributions; the
// similar lists of the sources with new vectors are computed again. Saves
// both stores, journals every touched source, marks the change and announces
// it. A batch without contributions and removals changes nothing.
void remove_sources_from_graph_and_vectors(SourceChanges changes, std::optional<std::string_view> model_id);

// The similar lists of the sources `ids`, computed again one after another
// from their vectors: each list becomes its five best, and each of those
// gains the source in its own list. The callers of the stores hold the graph
// and vector locks; nothing is saved.
void recompute_similar_lists(GraphStore& graph, const VectorStore& vectors, std::span<const std::string_view> ids);

// The minimum cosine of a similar entry, and the longest list.
inline constexpr float kSimilarMinimum = 0.6f;
inline constexpr std::size_t kSimilarListLength = 5;

}  // namespace dovar::knowledge
