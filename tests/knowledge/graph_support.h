/*
 * Builds small stores in memory and turns a finished graph into text. Mentions go into source(),
 * and store_of() gathers the contributions into the GraphStore a build reads; dump() works at the
 * other end, on the built graph, and uses sorted() for its keyed tables. The helpers share no
 * state, and a test can set further fields on a contribution before storing it.
 */
#pragma once
// Small contributions for the graph tests, and a dump of a whole graph in
// one fixed order (its hash tables sorted), so two graphs compare as text.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/knowledge/graph_view.hpp"

namespace dovar::knowledge::test {

inline Mention mention(std::string id, NodeKind kind, std::string label, std::vector<std::uint32_t> sections = {}) {
    Mention m;
    m.id = std::move(id);
    m.kind = kind;
    m.label = std::move(label);
    m.sections = std::move(sections);
    return m;
}

// An empty title becomes "title " plus the id, so "r3" gives "title r3". The fixed updatedMs of
// 100 shows up in the records the tests expect.
inline Contribution source(std::string id, SourceKind kind = SourceKind::Recording, std::string title = "",
                           std::vector<Mention> mentions = {}) {
    Contribution c;
    // Copied, not moved, because the title below may still need the id.
    c.sourceId = id;
    c.kind = kind;
    c.title = title.empty() ? "title " + id : std::move(title);
    c.fingerprint = "fp";
    c.mentions = std::move(mentions);
    c.updatedMs = 100;
    return c;
}

inline GraphStore store_of(std::vector<Contribution> contributions) {
    GraphStore s;
    for (auto& c : contributions) {
        // The key is copied out first, since c itself is moved in the same call. A repeated
        // sourceId replaces the earlier contribution.
        std::string id = c.sourceId;
        s.contributions.insert_or_assign(std::move(id), std::move(c));
    }
    return s;
}

template <class Map>
std::vector<std::pair<std::string, typename Map::mapped_type>> sorted(const Map& m) {
    // Copies into pairs with a non-const key, because a map's own entries can't be reordered by
    // sort. Keys are unique, so comparing them alone fixes the order.
    std::vector<std::pair<std::string, typename Map::mapped_type>> out(m.begin(), m.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Nodes, edges and clusters keep the order the graph holds them in, so two graphs that differ only
// in that order give different text.
inline std::string dump(const KnowledgeGraph& g) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("nodes");
    w.begin_array();
    for (const auto& [id, n] : g.nodes) write_graph_node_record(w, n);
    w.end_array();
    w.key("edges");
    w.begin_array();
    for (const GraphEdge& e : g.edges) {
        w.begin_array();
        w.string(e.id);
        w.string(edge_kind_name(e.kind));
        w.string(e.from);
        w.string(e.to);
        // Null keeps a missing label apart from an empty one.
        if (e.label) {
            w.string(*e.label);
        } else {
            w.null();
        }
        w.f32(e.weight);
        w.end_array();
    }
    w.end_array();
    w.key("clusters");
    w.begin_array();
    for (const GraphCluster& c : g.clusters) {
        w.begin_array();
        w.string(c.id);
        w.string(c.name);
        w.u64(c.index);
        for (const auto& id : c.nodeIds) w.string(id);
        w.end_array();
    }
    w.end_array();
    w.key("hidden");
    w.begin_array();
    std::vector<std::string> hidden(g.hidden.begin(), g.hidden.end());
    std::sort(hidden.begin(), hidden.end());
    for (const auto& id : hidden) w.string(id);
    w.end_array();
    w.key("redirects");
    w.begin_object();
    for (const auto& [from, to] : sorted(g.redirects)) {
        w.key(from);
        w.string(to);
    }
    w.end_object();
    w.key("adjacency");
    w.begin_object();
    for (const auto& [id, list] : sorted(g.adjacency)) {
        w.key(id);
        w.begin_array();
        // Only the keys are sorted; each list keeps its own order, which therefore counts in a
        // comparison.
        for (const auto i : list) w.u64(i);
        w.end_array();
    }
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace dovar::knowledge::test
