#pragma once
// The knowledge graph, built from the graph store, the user's manual edits
// and the people's names; never stored. The same inputs give the same graph
// byte for byte: node, edge and cluster order and their ids.

#include <cstdint>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/hash_id.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

enum class EdgeKind : std::uint8_t { Mentions, Speaks, Relates, Similar };

// "Mentions", "Speaks", "Relates", "Similar": the kind's part of an edge id.
std::string_view edge_kind_name(EdgeKind kind) noexcept;

struct GraphNode {
    std::string id;
    std::string label;
    std::vector<std::string> sourceIds;  // ascending, no duplicates
    std::optional<std::uint32_t> cluster;
    std::uint64_t updatedMs = 0;
    float weight = 0.0f;  // 1 for sources, the number of sources for entities
    NodeKind kind = NodeKind::Topic;

    bool operator==(const GraphNode&) const = default;
};

// `from` and `to` view the keys of the graph's `nodes`: an edge is valid
// while its graph is.
struct GraphEdge {
    std::string id;  // 16 hex digits
    std::string_view from;
    std::string_view to;
    std::optional<std::string> label;
    float weight = 0.0f;
    EdgeKind kind = EdgeKind::Mentions;

    bool operator==(const GraphEdge&) const = default;
};

struct GraphCluster {
    std::string name;
    std::string id;  // 32 hex digits, the key of the stored cluster names
    std::vector<std::string> nodeIds;  // ascending
    std::uint32_t index = 0;

    bool operator==(const GraphCluster&) const = default;
};

struct GraphSource {
    std::string title;
    std::optional<std::string> folderId;
    std::uint64_t recordedMs = 0;
    SourceKind kind = SourceKind::Recording;

    bool operator==(const GraphSource&) const = default;
};

// Built once and then only read; moved, never copied (its edges view its nodes).
struct KnowledgeGraph {
    KnowledgeGraph() = default;
    KnowledgeGraph(KnowledgeGraph&&) noexcept = default;
    KnowledgeGraph& operator=(KnowledgeGraph&&) noexcept = default;
    KnowledgeGraph(const KnowledgeGraph&) = delete;
    KnowledgeGraph& operator=(const KnowledgeGraph&) = delete;

    std::vector<GraphEdge> edges;        // in edge-key order
    std::vector<GraphCluster> clusters;  // largest first
    HashSet hidden;                      // hidden nodes stay in `nodes`
    HashMap<std::vector<std::uint32_t>> adjacency;  // node id → its edges, ascending; nodes with edges only
    HashMap<std::string> redirects;                 // every mentioned entity id → the node it ended in
    IdMap<GraphNode> nodes;
    IdMap<GraphSource> sources;
    HashMap<std::string> merges;  // the automatic merges used: autoMerges, then the aliases
};

// Reads its inputs only; cannot fail.
KnowledgeGraph build_knowledge_graph(const GraphStore& store, const OperationIndex& edits,
                                     const PeopleNames& people);

// The id that `id` denotes after the merges: the user's first at every step,
// an automatic one never into a split node; a cycle gives `id` back, and the
// walk stops after 32 steps. The result views `id` or a value of the maps.
std::string_view follow_merges(const OperationIndex& edits, std::string_view id, const HashMap<std::string>& merges);

// The edges while they are summed up. Keys view the build's inputs; the
// graph orders its edges by kind, from, to, then label (none first).
struct EdgeKey {
    EdgeKind kind;
    std::string_view from;
    std::string_view to;
    std::optional<std::string_view> label;

    bool operator==(const EdgeKey&) const = default;

    template <class H>
    friend H AbslHashValue(H h, const EdgeKey& k) {
        return H::combine(std::move(h), k.kind, hash_key(k.from), hash_key(k.to), k.label.has_value(),
                          hash_key(k.label.value_or(std::string_view())));
    }
};
using EdgeAccumulator = absl::flat_hash_map<EdgeKey, float>;

// Adds `weight` to the edge of this key; an edge from a node to itself is ignored.
void add_graph_edge(EdgeAccumulator& edges, EdgeKind kind, std::string_view from, std::string_view to,
                    std::optional<std::string_view> label, float weight);

}  // namespace dovar::knowledge
