/*
 * Decides what of the graph may be seen. A node is shown through its sources: each is checked
 * against locked folders and the filter, and the node's view carries only those that pass. Lookups
 * by id follow redirects first and then go through the same view.
 */
#include <algorithm>

#include "dovar/knowledge/graph_view.hpp"

namespace dovar::knowledge {
namespace {

// A source the graph does not know is not visible. Both time bounds are inclusive: with a range of
// 100 to 200, a source recorded at 200 passes.
bool visible(const ViewContext& context, std::string_view id) {
    const auto it = context.graph.sources.find(id);
    if (it == context.graph.sources.end()) return false;
    const GraphSource& s = it->second;
    if (s.folderId && context.locked.contains(*s.folderId)) return false;
    const GraphFilter& f = context.filter;
    if (f.fromMs && s.recordedMs < *f.fromMs) return false;
    if (f.toMs && s.recordedMs > *f.toMs) return false;
    // Compares the optionals, so a source without a folder fails any folder filter.
    if (f.folderId && s.folderId != f.folderId) return false;
    return true;
}

}  // namespace

// Follows a single redirect. The result points into the graph or into the argument, so it must not
// outlive either.
std::string_view canonical_node_id(const KnowledgeGraph& graph, std::string_view id) {
    const auto it = graph.redirects.find(hash_key(id));
    return it == graph.redirects.end() ? id : std::string_view(it->second);
}

std::optional<std::string_view> next_visible_source(const ViewContext& context, std::span<const std::string> ids,
                                                    std::size_t& position) {
    while (position < ids.size()) {
        // The position moves on before the check, so the next call resumes behind the returned id.
        const std::string_view id = ids[position++];
        if (visible(context, id)) return id;
    }
    return std::nullopt;
}

std::optional<GraphNode> build_graph_node_view(const ViewContext& context, const GraphNode& node) {
    if (context.graph.hidden.contains(hash_key(node.id))) return std::nullopt;
    if (const auto& kinds = context.filter.kinds) {
        if (std::find(kinds->begin(), kinds->end(), node.kind) == kinds->end()) return std::nullopt;
    }
    std::vector<std::string> shown;
    std::size_t position = 0;
    while (const auto id = next_visible_source(context, node.sourceIds, position)) shown.emplace_back(*id);
    // A node without a visible source is gone altogether, so its label gives nothing away.
    if (shown.empty()) return std::nullopt;
    GraphNode view;
    view.id = node.id;
    view.label = node.label;
    view.sourceIds = std::move(shown);
    view.cluster = node.cluster;
    view.updatedMs = node.updatedMs;
    // Copied from the whole graph, not worked out again for the sources shown.
    view.weight = node.weight;
    view.kind = node.kind;
    return view;
}

Result<GraphNode> find_graph_node(const KnowledgeGraph& graph, std::string_view id, const LockedFolders& locked) {
    const auto it = graph.nodes.find(canonical_node_id(graph, id));
    if (it == graph.nodes.end()) return fail(ErrorCode::E_DATA_01);
    const GraphFilter empty;
    auto view = build_graph_node_view(ViewContext{graph, empty, locked}, it->second);
    // Same error as for an unknown id, so the answer does not reveal that a hidden or locked node
    // exists.
    if (!view) return fail(ErrorCode::E_DATA_01);
    return std::move(*view);
}

}  // namespace dovar::knowledge
