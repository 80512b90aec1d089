#pragma once
// The read side of the knowledge graph: one node as a caller may show it.
// Hidden nodes, merged-away ids, locked folders and the graph view's filter
// are treated the same by every feature that shows or uses a node.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/library/folder_lock.hpp"

namespace dovar::knowledge {

// What the graph view filters by. The node view applies the first four
// members; the assembly of the whole view the other three.
struct GraphFilter {
    std::optional<std::vector<NodeKind>> kinds;  // an empty list admits no node
    std::optional<std::uint64_t> fromMs;         // inclusive, on a source's recordedMs
    std::optional<std::uint64_t> toMs;           // inclusive
    std::optional<std::string> folderId;
    std::optional<std::uint32_t> clusterId;
    std::optional<std::string> focusId;
    std::optional<std::uint32_t> depth;  // hops around the focus, 1..3 (0 counts as 1); 2 when absent
};

// An object (unknown keys ignored) or an array of at most seven values in
// member order; null members and missing trailing values are absent.
constexpr auto json_record(std::type_identity<GraphFilter>) {
    using namespace json;
    using F = GraphFilter;
    return record("GraphFilter", field("kinds", &F::kinds, defaulted), field("fromMs", &F::fromMs, defaulted),
                  field("toMs", &F::toMs, defaulted), field("folderId", &F::folderId, defaulted),
                  field("clusterId", &F::clusterId, defaulted), field("focusId", &F::focusId, defaulted),
                  field("depth", &F::depth, defaulted));
}

struct ViewContext {
    const KnowledgeGraph& graph;
    const GraphFilter& filter;
    const LockedFolders& locked;
};

// The node that now carries `id`: its redirect, else `id` itself. Views the
// graph or `id`.
std::string_view canonical_node_id(const KnowledgeGraph& graph, std::string_view id);

// From `position` on, the next source of `ids` that may be shown: known to
// the graph, in no locked folder, inside the filter's time and folder.
// `position` ends just past it; none when no further source is visible.
std::optional<std::string_view> next_visible_source(const ViewContext& context, std::span<const std::string> ids,
                                                    std::size_t& position);

// The node with only its visible sources, its other members unchanged (the
// weight too); none when it is hidden, of a kind the filter leaves out, or
// has no visible source.
std::optional<GraphNode> build_graph_node_view(const ViewContext& context, const GraphNode& node);

// The view under the empty filter of the node that carries `id`; every miss
// is E-DATA-01.
Result<GraphNode> find_graph_node(const KnowledgeGraph& graph, std::string_view id, const LockedFolders& locked);

// {"id","kind","label","weight","cluster","sourceIds","updatedMs"}: a weight
// that is not finite and a missing cluster as null.
template <class W>
void write_graph_node_record(W& w, const GraphNode& node) {
    w.begin_object();
    w.key("id");
    w.string(node.id);
    w.key("kind");
    w.string(node_kind_name(node.kind));
    w.key("label");
    w.string(node.label);
    w.key("weight");
    w.f32(node.weight);
    w.key("cluster");
    if (node.cluster) {
        w.u64(*node.cluster);
    } else {
        w.null();
    }
    w.key("sourceIds");
    w.begin_array();
    for (const std::string& id : node.sourceIds) w.string(id);
    w.end_array();
    w.key("updatedMs");
    w.u64(node.updatedMs);
    w.end_object();
}

}  // namespace dovar::knowledge
