/*
 * Keeps vectors for organization and topic labels and records automatic merges between labels that
 * lie close together. Labels without a vector are embedded in one call, then each is compared with
 * the stored ones, merged into its best match if there is one, and stored itself. The graph store
 * is locked first and for the whole update, the vectors only inside it.
 */
#include "dovar/knowledge/label_vectors.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/search/vector.hpp"

namespace dovar::knowledge {
namespace {

bool takes_label_vector(NodeKind kind) { return kind == NodeKind::Organization || kind == NodeKind::Topic; }

// The best stored label of the same kind at or above the threshold; the later
// key among equals.
const std::string* best_match(const VectorStore& store, const LabelItem& item, const std::vector<std::int8_t>& codes) {
    if (codes.empty()) return nullptr;
    // A vector of zeros has no direction, and its length would be a divisor of zero below.
    const std::int64_t nn = search::dot_i8(codes, codes);
    if (nn == 0) return nullptr;
    const float root_n = std::sqrt(static_cast<float>(nn));
    const std::string* best = nullptr;
    float best_score = 0.0f;
    for (const auto& [key, entry] : store.labels) {
        // The item's own id can be stored already when the batch lists it twice. Vectors of
        // different length have no common dot product.
        if (key == item.id || entry.kind != item.kind || entry.vector.size() != codes.size()) continue;
        const std::int64_t ee = search::dot_i8(entry.vector, entry.vector);
        if (ee == 0) continue;
        const std::int64_t ne = search::dot_i8(codes, entry.vector);
        // Cosine similarity, in which the scale of the codes cancels out: a dot product of 9600
        // between two vectors of squared length 10000 gives 9600 / (100 * 100) = 0.96.
        const float score = static_cast<float>(ne) / (root_n * std::sqrt(static_cast<float>(ee)));
        // Written as a negation so that a NaN score is dropped too.
        if (!(score >= kLabelMergeThreshold)) continue;
        if (!best || score >= best_score) {
            best = &key;
            best_score = score;
        }
    }
    return best;
}

}  // namespace

Status update_label_vectors(std::string_view model_id, TextEmbedder& embedder, std::span<const LabelItem> items) {
    GraphAccess graph = lock_knowledge_graph_store();
    if (auto loaded = load_knowledge_graph_store(graph); !loaded) return loaded;

    Status vector_result;
    {
        VectorAccess vectors = lock_knowledge_vectors();
        if (auto loaded = load_knowledge_vectors(vectors); !loaded) {
            vector_result = std::move(loaded);
        } else {
            // Has to come before the search for labels without a vector, so that labels it drops
            // are embedded again.
            reset_vectors_for_model(*vectors, model_id);
            std::vector<const LabelItem*> selected;
            std::vector<std::string> texts;
            for (const LabelItem& item : items) {
                if (!takes_label_vector(item.kind) || vectors->labels.contains(item.id)) continue;
                selected.push_back(&item);
                texts.push_back(item.label);
            }
            if (!selected.empty()) {
                auto embedded = embedder.embed_documents(texts);
                if (embedded) {
                    // If the embedder returns fewer vectors than texts, the remaining labels stay
                    // without an entry and are selected again when next passed in.
                    const std::size_t n = std::min(selected.size(), embedded->size());
                    for (std::size_t i = 0; i < n; ++i) {
                        const LabelItem& item = *selected[i];
                        auto codes = search::quantize_unit_vector((*embedded)[i]);
                        if (const std::string* best = best_match(*vectors, item, codes)) {
                            // A match that was itself merged away is no target, so the new merge
                            // does not lengthen a chain; the next best label is not tried.
                            if (!graph.store().autoMerges.contains(*best)) {
                                graph.change().autoMerges.insert_or_assign(item.id, *best);
                            }
                        }
                        // Stored within the loop, after its own comparison, so a later label of
                        // the same batch can merge into this one. `best` points to a key in the
                        // store and is no longer used at this point.
                        insert_label_vector_entry(*vectors, item.id, LabelVector{item.kind, std::move(codes)});
                    }
                }
            }
            vector_result = save_knowledge_vectors(knowledge_vectors_path(), vectors);
        }
    }

    // The built graph goes before the write, whatever changed.
    GraphStore& store = graph.change();
    // An error in saving the graph store is answered before one from the vectors, which does not
    // keep this save from running.
    if (auto written = save_knowledge_graph_store(knowledge_graph_path(), store); !written) return written;
    return vector_result;
}

}  // namespace dovar::knowledge
