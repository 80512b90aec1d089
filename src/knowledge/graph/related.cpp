/*
 * Finds the sources related to a given one and writes them as JSON. Stored similarities and shared
 * person, organization or topic nodes add up to a score per source. The scored ids then pass the
 * same view rules as other graph nodes, are sorted and cut to the limit, and carry one reason each
 * as text.
 */
#include "dovar/knowledge/related.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/graph_view.hpp"
#include "dovar/library/folder_lock.hpp"

namespace dovar::knowledge {
namespace {

struct Similar {
    float similarity;
};
struct Shared {
    std::string name;
};

struct ScoreEntry {
    float score = 0.0f;
    std::variant<Similar, Shared> reason;
};

struct Candidate {
    GraphNode view;
    float score;
    std::variant<Similar, Shared> reason;
};

bool relates_sources(NodeKind kind) {
    return kind == NodeKind::Person || kind == NodeKind::Organization || kind == NodeKind::Topic;
}

std::string reason_text(const std::variant<Similar, Shared>& reason) {
    if (const auto* s = std::get_if<Similar>(&reason)) {
        // Rounds to a whole percent, so 0.874 reads as 87.
        const float percent = std::nearbyint(s->similarity * 100.0f);
        const std::string text = std::to_string(static_cast<long long>(percent));
        return tr("knowledge.native.related.similar", {{"percent", text}});
    }
    return tr("knowledge.native.related.shared", {{"name", std::get<Shared>(reason).name}});
}

}  // namespace

Result<std::vector<RelatedSource>> find_related_sources(std::string_view s) {
    const LockedFolders locked = locked_folder_ids();
    auto shared = get_knowledge_graph();
    if (!shared) return std::unexpected(std::move(shared.error()));
    const KnowledgeGraph& graph = **shared;

    // What a source in a locked folder relates to tells what it holds.
    if (auto it = graph.sources.find(s); it != graph.sources.end() && it->second.folderId &&
                                         locked.contains(*it->second.folderId)) {
        return std::vector<RelatedSource>{};
    }

    std::vector<Candidate> candidates;
    {
        // Held while contributions and views are read; the block releases it before the reason
        // texts are made.
        GraphAccess access = lock_knowledge_graph_store();
        if (auto loaded = load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));

        IdMap<ScoreEntry> scores;
        if (auto it = access.store().contributions.find(s); it != access.store().contributions.end()) {
            for (const SimilarSource& e : it->second.similar) {
                // Similarity counts double: 0.8 gives a score of 1.6.
                scores.insert_or_assign(e.sourceId, ScoreEntry{2.0f * e.score, Similar{e.score}});
            }
        }
        for (const auto& [id, node] : graph.nodes) {
            if (!relates_sources(node.kind)) continue;
            // Needs sourceIds to be sorted; in an unsorted list the source could be missed.
            if (!std::binary_search(node.sourceIds.begin(), node.sourceIds.end(), s)) continue;
            const float n = static_cast<float>(node.sourceIds.size());
            // The more sources a node has, the less it says about two of them: a node with 2
            // sources weighs 1 / ln 3, about 0.91, one with 20 only 1 / ln 21, about 0.33.
            const float w = 1.0f / std::max(std::log(n + 1.0f), 0.5f);
            for (const std::string& other : node.sourceIds) {
                if (other == s) continue;
                // An existing entry gains score but keeps its reason, so similarity goes before a
                // shared node, and among shared nodes the first one visited gives the name.
                // Similarity 0.8 and one shared node with 2 sources make about 2.51, still with
                // the reason "similar".
                auto [entry, fresh] = scores.try_emplace(other, ScoreEntry{w, Shared{node.label}});
                if (!fresh) entry->second.score += w;
            }
        }

        const GraphFilter filter;
        const ViewContext context{graph, filter, locked};
        for (auto& [id, entry] : scores) {
            // The similar list is not filtered above, so the source itself is kept out here.
            if (id == s) continue;
            const auto node = graph.nodes.find(id);
            // A stored contribution can name a source that the graph has no node for.
            if (node == graph.nodes.end()) continue;
            // The filter is empty, so only hidden nodes and locked folders take a candidate away.
            auto view = build_graph_node_view(context, node->second);
            if (!view) continue;
            candidates.push_back(Candidate{std::move(*view), entry.score, std::move(entry.reason)});
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            // A total order over floats, NaN included, which the sort needs to be well defined.
            // Equal scores go by id, so the result does not depend on the order of the map.
            if (const auto o = std::strong_order(a.score, b.score); o != 0) return o > 0;
            return a.view.id < b.view.id;
        });
        // Cut only after the visibility check and the sort, so that unseen sources take no places.
        if (candidates.size() > kRelatedSourceLimit) candidates.resize(kRelatedSourceLimit);
    }

    std::vector<RelatedSource> out;
    out.reserve(candidates.size());
    for (Candidate& c : candidates) out.push_back(RelatedSource{std::move(c.view), reason_text(c.reason)});
    return out;
}

// No related sources give an empty array.
std::string write_related_sources_json(const std::vector<RelatedSource>& related) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_array();
    for (const RelatedSource& r : related) {
        w.begin_object();
        w.key("node");
        write_graph_node_record(w, r.node);
        w.key("reason");
        w.string(r.reason);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace dovar::knowledge
