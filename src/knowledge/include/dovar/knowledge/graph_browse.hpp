#pragma once
// What the knowledge view reads of the shared graph: the drawable part of it
// for a filter, the nodes whose label holds a text, and one node's profile.
// All of it is read-only and hides what lies in folders locked now.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/knowledge/graph_view.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/search/hybrid.hpp"

namespace dovar::knowledge {

// At most this many nodes are drawn.
inline constexpr std::size_t kMaxShownNodes = 1500;

// Highest weight first by the IEEE total order (NaN of either sign sorts
// at its end of the order, not at random).
inline bool heavier(float a, float b) noexcept { return std::strong_order(a, b) == std::strong_ordering::greater; }

struct ClusterSummary {
    std::uint32_t id = 0;
    std::string label;
    std::uint64_t size = 0;  // visible nodes of the whole graph in the cluster
};

// The edges view the node ids of the graph they came from: the view is
// valid while that graph is.
struct KnowledgeGraphView {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    std::vector<ClusterSummary> clusters;
};

// Visible nodes, then the focus walk, the cluster, or the whole graph
// thinned per cluster, cut to 1500 by weight; the edges between the shown
// nodes and the clusters they carry. Cannot fail.
KnowledgeGraphView assemble_graph_view(const KnowledgeGraph& graph, const GraphFilter& filter,
                                       const LockedFolders& locked);

// {"nodes","edges","clusters"}; non-finite weights as null.
std::string write_knowledge_graph_view(const KnowledgeGraphView& view);

// "mentions", "speaks", "relates", "similar".
std::string_view edge_kind_label(EdgeKind kind) noexcept;

// Nodes whose folded label holds the folded text: prefix matches first,
// then by weight, then by label; at most `limit`.
std::vector<GraphNode> match_node_labels(const KnowledgeGraph& graph, std::string_view text,
                                         const LockedFolders& locked, std::size_t limit = 20);

struct KnowledgeSearchResult {
    std::vector<GraphNode> nodes;
    std::vector<search::SearchHit> hits;
};

// Label matches and up to 20 passages of the installed search; hits of
// recordings in locked folders are removed (the recording index is read only
// then, and its error fails the call).
Result<KnowledgeSearchResult> knowledge_search(std::string_view text);

// {"nodes","hits"}, the hits with the search command's writer.
std::string write_knowledge_search_result(const KnowledgeSearchResult& result);

// ---- The node profile ---------------------------------------------------------------

struct ProfileQuote {
    std::string sourceId;
    SourceKind sourceKind = SourceKind::Recording;
    std::string title;
    std::optional<double> start;
    std::optional<std::string> heading;
    std::string text;
};

struct TimelineEntry {
    std::string sourceId;
    std::string title;
    std::uint64_t recordedMs = 0;
};

struct NodeProfile {
    GraphNode node;
    std::optional<std::string> dossier;
    std::string notes;
    std::vector<ProfileQuote> quotes;  // at most 40, newest source first
    std::vector<GraphNode> related;    // at most 12
    std::vector<TimelineEntry> timeline;
};

inline constexpr std::size_t kMaxProfileQuotes = 40;
inline constexpr std::size_t kMaxRelatedNodes = 12;

// Quotes, related nodes and time line of the node `view` (found in `graph`)
// from the contributions of the graph store. Reads nothing else.
void collect_profile_parts(const KnowledgeGraph& graph, const ContributionMap& contributions,
                           const LockedFolders& locked, NodeProfile& profile);

// The whole profile of the node `node_id` carries now: E-DATA-01 when it is
// unknown, hidden or without a visible source; the graph store's error.
Result<NodeProfile> knowledge_node_profile(std::string_view node_id);

std::string write_node_profile(const NodeProfile& profile);

}  // namespace dovar::knowledge
