/*
 * Turns the knowledge graph into what can be shown: a view of limited size, a search over labels
 * and text, and the profile of one node, each with a writer that puts it out as JSON. Nodes pass
 * through build_graph_node_view with the locked folders, and one without a view stays out. The
 * graph is only read, and the edges of a view point into its keys, so it must outlive the view.
 * Search and profile fetch the locked folders before the graph, and the profile holds the graph
 * store only while collecting its parts.
 */
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/library/index.hpp"
#include "dovar/text/folding.hpp"

namespace dovar::knowledge {
namespace {

using TextWriter = json::Writer<std::string>;

// Relies on the order of the enumerators: each kind from Person on counts as an entity, so the
// place of a new kind decides how it is treated.
bool is_entity(NodeKind kind) noexcept { return kind >= NodeKind::Person; }

// The visible nodes in id order, each with the graph's own key, which the
// edges view.
struct Visible {
    // Runs parallel to keys, so one position serves both. find is a binary search and needs the id
    // order to be kept.
    std::vector<GraphNode> views;
    std::vector<const std::string*> keys;

    // The position of the view of `id`, or none.
    std::optional<std::size_t> find(std::string_view id) const {
        const auto it = std::lower_bound(views.begin(), views.end(), id,
                                         [](const GraphNode& n, std::string_view v) { return n.id < v; });
        if (it == views.end() || it->id != id) return std::nullopt;
        return static_cast<std::size_t>(it - views.begin());
    }
};

// The group order of the thinning: entities before sources, then heavier,
// then by id (the input comes in id order and the sort is stable).
void sort_group(const Visible& visible, std::vector<std::size_t>& group) {
    std::stable_sort(group.begin(), group.end(), [&](std::size_t x, std::size_t y) {
        const GraphNode& a = visible.views[x];
        const GraphNode& b = visible.views[y];
        const bool ea = is_entity(a.kind);
        const bool eb = is_entity(b.kind);
        if (ea != eb) return ea;
        return heavier(a.weight, b.weight);
    });
}

// No depth means 2; other values are forced into 1 to 3, so 0 becomes 1 and 9 becomes 3.
std::uint32_t clamp_depth(const std::optional<std::uint32_t>& depth) {
    if (!depth) return 2;
    return std::clamp<std::uint32_t>(*depth, 1, 3);
}

// Breadth-first over edges of every kind, through visible nodes only; the
// positions reached, in id order.
std::vector<std::size_t> walk_focus(const KnowledgeGraph& graph, const Visible& visible, std::size_t focus,
                                    std::uint32_t depth) {
    // The ordered set does two jobs: it stops a node from being queued twice, which ends the walk
    // on cycles, and it yields the positions in id order.
    std::set<std::size_t> seen{focus};
    std::deque<std::pair<std::size_t, std::uint32_t>> queue{{focus, 0}};
    while (!queue.empty()) {
        const auto [at, distance] = queue.front();
        queue.pop_front();
        // A node at the limit is kept but not expanded, so depth 1 gives the focus and its direct
        // neighbours.
        if (distance >= depth) continue;
        const std::string_view id = visible.views[at].id;
        const auto adj = graph.adjacency.find(hash_key(id));
        if (adj == graph.adjacency.end()) continue;
        for (const std::uint32_t position : adj->second) {
            if (position >= graph.edges.size()) continue;
            const GraphEdge& e = graph.edges[position];
            // A neighbour without a view is not found and so not queued, which keeps the walk from
            // passing through a hidden node to those behind it.
            const auto other = visible.find(e.from == id ? e.to : e.from);
            if (other && seen.insert(*other).second) queue.emplace_back(*other, distance + 1);
        }
    }
    return {seen.begin(), seen.end()};
}

void write_edge(TextWriter& w, const GraphEdge& e) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("source");
    w.string(e.from);
    w.key("target");
    w.string(e.to);
    w.key("kind");
    w.string(edge_kind_label(e.kind));
    w.key("label");
    // The key is written even without a label, as null, so each edge has the same set of keys.
    if (e.label) {
        w.string(*e.label);
    } else {
        w.null();
    }
    w.key("weight");
    w.f32(e.weight);
    w.end_object();
}

void write_optional_text(TextWriter& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

}  // namespace

std::string_view edge_kind_label(EdgeKind kind) noexcept {
    switch (kind) {
    case EdgeKind::Mentions: return "mentions";
    case EdgeKind::Speaks: return "speaks";
    case EdgeKind::Relates: return "relates";
    case EdgeKind::Similar: return "similar";
    }
    // A value outside the cases above ends here, so a new kind without its own case would be
    // written as "mentions".
    return "mentions";
}

KnowledgeGraphView assemble_graph_view(const KnowledgeGraph& graph, const GraphFilter& filter,
                                       const LockedFolders& locked) {
    const ViewContext context{graph, filter, locked};
    Visible visible;
    visible.views.reserve(graph.nodes.size());
    visible.keys.reserve(graph.nodes.size());
    for (const auto& [id, node] : graph.nodes) {
        if (auto view = build_graph_node_view(context, node)) {
            visible.views.push_back(std::move(*view));
            visible.keys.push_back(&id);
        }
    }
    // Counts the visible nodes only, so hidden ones neither trigger the thinning nor change the
    // shares.
    const std::size_t total = visible.views.size();

    // The keep set, as positions in id order.
    std::vector<std::size_t> keep;
    std::optional<std::size_t> focus;
    // An id that is unknown or not visible leaves focus empty, and the choice falls through to the
    // cluster or to the whole graph instead of giving an empty view.
    if (filter.focusId) focus = visible.find(canonical_node_id(graph, *filter.focusId));
    if (focus) {
        keep = walk_focus(graph, visible, *focus, clamp_depth(filter.depth));
    } else if (filter.clusterId) {
        for (std::size_t i = 0; i < total; ++i) {
            // clusterId is set in this branch, so nodes without a cluster cannot match.
            if (visible.views[i].cluster == filter.clusterId) keep.push_back(i);
        }
    } else if (total <= kMaxShownNodes) {
        keep.resize(total);
        for (std::size_t i = 0; i < total; ++i) keep[i] = i;
    } else {
        // Nodes without a cluster share the group under the empty key and are thinned like a
        // cluster of their own.
        std::map<std::optional<std::uint32_t>, std::vector<std::size_t>> groups;
        for (std::size_t i = 0; i < total; ++i) groups[visible.views[i].cluster].push_back(i);
        for (auto& [cluster, group] : groups) {
            sort_group(visible, group);
            const std::size_t n = group.size();
            // Each group keeps its share of the limit, but at least one node. With a limit of 100
            // and 400 visible nodes, a group of 40 keeps 40 * 100 / 400 = 10, and a group of 3
            // keeps 1 although its share rounds down to 0. Multiplying first matters, since n /
            // total would be 0 for a smaller group.
            const std::size_t q = std::min(n, std::max<std::size_t>(1, n * kMaxShownNodes / total));
            keep.insert(keep.end(), group.begin(), group.begin() + static_cast<std::ptrdiff_t>(q));
        }
        // The groups were appended one after another, so id order has to be restored.
        std::sort(keep.begin(), keep.end());
    }
    // A focus walk or a cluster can exceed the limit, and so can the thinning when many small
    // groups keep their one node. The heaviest stay, with equal weights in id order; after this
    // cut the nodes come out by weight and no longer by id.
    if (keep.size() > kMaxShownNodes) {
        std::stable_sort(keep.begin(), keep.end(), [&](std::size_t a, std::size_t b) {
            return heavier(visible.views[a].weight, visible.views[b].weight);
        });
        keep.resize(kMaxShownNodes);
    }

    // Edges view the graph's keys, so the shown ends are known by address.
    KnowledgeGraphView out;
    out.nodes.reserve(keep.size());
    absl::flat_hash_set<const char*> shown;
    shown.reserve(keep.size());
    std::set<std::uint32_t> shown_clusters;
    for (const std::size_t i : keep) {
        shown.insert(visible.keys[i]->data());
        if (visible.views[i].cluster) shown_clusters.insert(*visible.views[i].cluster);
    }
    // An edge needs both ends among the shown nodes, so none points to a node that is absent from
    // the view.
    for (const GraphEdge& e : graph.edges) {
        if (shown.contains(e.from.data()) && shown.contains(e.to.data())) out.edges.push_back(e);
    }
    if (!shown_clusters.empty()) {
        // The size counts the visible members of a cluster, not just the kept ones, so it can be
        // larger than the number of its nodes in the view.
        absl::flat_hash_map<std::uint32_t, std::uint64_t> counts;
        for (const GraphNode& view : visible.views) {
            if (view.cluster) ++counts[*view.cluster];
        }
        for (const GraphCluster& c : graph.clusters) {
            if (!shown_clusters.contains(c.index)) continue;
            out.clusters.push_back(ClusterSummary{c.index, c.name, counts[c.index]});
        }
    }
    // The views are moved out last, because the cluster counts above still read all of them.
    for (const std::size_t i : keep) out.nodes.push_back(std::move(visible.views[i]));
    return out;
}

std::string write_knowledge_graph_view(const KnowledgeGraphView& view) {
    std::string out;
    // A rough guess per record to save regrowing the string; longer output still fits.
    out.reserve(view.nodes.size() * 160 + view.edges.size() * 120 + 64);
    TextWriter w(out);
    w.begin_object();
    w.key("nodes");
    w.begin_array();
    for (const GraphNode& n : view.nodes) write_graph_node_record(w, n);
    w.end_array();
    w.key("edges");
    w.begin_array();
    for (const GraphEdge& e : view.edges) write_edge(w, e);
    w.end_array();
    w.key("clusters");
    w.begin_array();
    for (const ClusterSummary& c : view.clusters) {
        w.begin_object();
        w.key("id");
        w.u64(c.id);
        w.key("label");
        w.string(c.label);
        w.key("size");
        w.u64(c.size);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::vector<GraphNode> match_node_labels(const KnowledgeGraph& graph, std::string_view text,
                                         const LockedFolders& locked, std::size_t limit) {
    const std::string folded = text::fold_german_for_matching(text);
    // An empty search text would be found at position 0 of each label and match the whole graph,
    // so it answers nothing.
    if (folded.empty()) return {};
    const GraphFilter empty;
    const ViewContext context{graph, empty, locked};
    struct Match {
        GraphNode view;
        bool prefix;
    };
    std::vector<Match> matches;
    for (const auto& [id, node] : graph.nodes) {
        const std::string label = text::fold_german_for_matching(node.label);
        const std::size_t at = label.find(folded);
        if (at == std::string::npos) continue;
        // The view is built only after the label has matched, which saves that work for the other
        // nodes. A node hidden by the locked folders drops out here.
        auto view = build_graph_node_view(context, node);
        if (!view) continue;
        matches.push_back(Match{std::move(*view), at == 0});
    }
    // A label that starts with the text goes before one that merely contains it, whatever their
    // weights: for "an", "anna" precedes "jana". Then the heavier node wins, then the label.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.prefix != b.prefix) return a.prefix;
        // strong_order gives a total order even for NaN, which a plain comparison would not, and
        // the sort depends on a consistent order.
        if (const auto o = std::strong_order(a.view.weight, b.view.weight); o != 0) return o > 0;
        return a.view.label < b.view.label;
    });
    // Cut after sorting, so the best matches remain and not the first ones by id.
    if (matches.size() > limit) matches.resize(limit);
    std::vector<GraphNode> out;
    out.reserve(matches.size());
    for (Match& m : matches) out.push_back(std::move(m.view));
    return out;
}

Result<KnowledgeSearchResult> knowledge_search(std::string_view text) {
    const LockedFolders locked = locked_folder_ids();
    auto graph = get_knowledge_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    KnowledgeSearchResult out;
    out.nodes = match_node_labels(**graph, text, locked);
    // Up to 20 hits are taken here, and the ones from locked folders are removed below, so fewer
    // may be left.
    out.hits = search::search(text, 20, search::SearchFilters{});
    if (!locked.none()) {
        auto index = load_index();
        // Without the index the hits in locked folders cannot be told apart, so the whole search
        // fails instead of returning them unfiltered.
        if (!index) return std::unexpected(std::move(index.error()));
        // Holds views of the ids in index, which therefore has to live until the hits are
        // filtered.
        std::unordered_set<std::string_view> hidden;
        for (const IndexEntry& e : *index) {
            if (e.folderId && locked.contains(*e.folderId)) hidden.insert(e.id);
        }
        std::erase_if(out.hits, [&](const search::SearchHit& h) {
            // The kind is tested along with the id, so a hit from another kind of source with an
            // equal id is not removed.
            return h.sourceKind == dovar::SourceKind::Recording && hidden.contains(h.sourceId);
        });
    }
    return out;
}

std::string write_knowledge_search_result(const KnowledgeSearchResult& result) {
    std::string out;
    TextWriter w(out);
    w.begin_object();
    w.key("nodes");
    w.begin_array();
    for (const GraphNode& n : result.nodes) write_graph_node_record(w, n);
    w.end_array();
    w.key("hits");
    // The hits arrive as finished JSON; writing them as a string would quote and escape them.
    w.raw(search::write_search_hits_json(result.hits));
    w.end_object();
    return out;
}

// ---- The node profile ---------------------------------------------------------------

void collect_profile_parts(const KnowledgeGraph& graph, const ContributionMap& contributions,
                           const LockedFolders& locked, NodeProfile& profile) {
    // The caller must have set profile.node. The reference stays good because only the other
    // members of profile are filled below.
    const GraphNode& node = profile.node;

    if (is_entity(node.kind)) {
        struct Keyed {
            ProfileQuote quote;
            // Kept beside the quote purely as the sort key and dropped once the quotes are in
            // order.
            std::uint64_t recordedMs;
        };
        std::vector<Keyed> quotes;
        for (const std::string& source : node.sourceIds) {
            const auto c = contributions.find(source);
            if (c == contributions.end()) continue;
            const Contribution& contribution = c->second;
            // Several mentions can name the same section; the set turns them into one quote and
            // puts the sections in ascending order.
            std::set<std::uint32_t> sections;
            for (const Mention& m : contribution.mentions) {
                // Mentions are compared by canonical id, so one recorded under another id that
                // leads to this node counts as well.
                if (canonical_node_id(graph, m.id) != node.id) continue;
                sections.insert(m.sections.begin(), m.sections.end());
            }
            for (const std::uint32_t section : sections) {
                const auto q = contribution.quotes.find(section);
                if (q == contribution.quotes.end()) continue;
                quotes.push_back(Keyed{ProfileQuote{source, contribution.kind, contribution.title, q->second.start,
                                                    q->second.heading, q->second.text},
                                       contribution.recordedMs});
            }
        }
        // Newest source first, and the cut below then drops the oldest quotes. Quotes with equal
        // times keep the order of sources and sections.
        std::stable_sort(quotes.begin(), quotes.end(),
                         [](const Keyed& a, const Keyed& b) { return a.recordedMs > b.recordedMs; });
        if (quotes.size() > kMaxProfileQuotes) quotes.resize(kMaxProfileQuotes);
        for (Keyed& k : quotes) profile.quotes.push_back(std::move(k.quote));
    }

    if (const auto adj = graph.adjacency.find(hash_key(node.id)); adj != graph.adjacency.end()) {
        std::map<std::string_view, float> weights;
        for (const std::uint32_t position : adj->second) {
            if (position >= graph.edges.size()) continue;
            const GraphEdge& e = graph.edges[position];
            const std::string_view other = e.from == node.id ? e.to : e.from;
            // Two nodes can be joined by several edges, whose weights add up: 0.5 and 0.25 rank
            // the neighbour at 0.75.
            weights[other] += e.weight;
        }
        const GraphFilter empty;
        const ViewContext context{graph, empty, locked};
        std::vector<std::pair<float, GraphNode>> related;
        for (const auto& [id, weight] : weights) {
            const auto n = graph.nodes.find(id);
            if (n == graph.nodes.end()) continue;
            // A neighbour hidden by the locked folders gets no view and is left out, before the
            // cut, so it takes no place from a visible one.
            if (auto view = build_graph_node_view(context, n->second)) related.emplace_back(weight, std::move(*view));
        }
        // The summed edge weight decides first, then the neighbour's own weight, then the id,
        // which makes the order the same on each run.
        std::stable_sort(related.begin(), related.end(), [](const auto& a, const auto& b) {
            if (const auto o = std::strong_order(a.first, b.first); o != 0) return o > 0;
            if (const auto o = std::strong_order(a.second.weight, b.second.weight); o != 0) return o > 0;
            return a.second.id < b.second.id;
        });
        if (related.size() > kMaxRelatedNodes) related.resize(kMaxRelatedNodes);
        for (auto& [weight, view] : related) profile.related.push_back(std::move(view));
    }

    // The timeline is built for each kind of node, not just for entities, and has no limit on its
    // length. Sources that the graph does not know are skipped.
    for (const std::string& source : node.sourceIds) {
        const auto s = graph.sources.find(source);
        if (s == graph.sources.end()) continue;
        profile.timeline.push_back(TimelineEntry{source, s->second.title, s->second.recordedMs});
    }
    // Oldest first, the reverse of the quotes.
    std::stable_sort(profile.timeline.begin(), profile.timeline.end(),
                     [](const TimelineEntry& a, const TimelineEntry& b) { return a.recordedMs < b.recordedMs; });
}

Result<NodeProfile> knowledge_node_profile(std::string_view node_id) {
    const LockedFolders locked = locked_folder_ids();
    auto graph = get_knowledge_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    const KnowledgeGraph& g = **graph;
    auto found = find_graph_node(g, node_id, locked);
    if (!found) return std::unexpected(std::move(found.error()));

    NodeProfile profile;
    profile.node = std::move(*found);
    {
        // The inner block releases the graph store before the dossier and the knowledge state are
        // fetched, so this function does not hold the store and the state together.
        GraphAccess access = lock_knowledge_graph_store();
        if (auto loaded = load_knowledge_graph_store(access); !loaded) {
            return std::unexpected(std::move(loaded.error()));
        }
        collect_profile_parts(g, access.store().contributions, locked, profile);
    }
    const NodeKind kind = profile.node.kind;
    // A dossier is asked for only when a person or topic has at least three sources. Otherwise the
    // field stays empty and is written as null.
    if ((kind == NodeKind::Person || kind == NodeKind::Topic) && profile.node.sourceIds.size() >= 3) {
        profile.dossier = get_node_dossier_text(profile.node.id);
    }
    // A state that does not load answers its error, not a profile without its notes.
    auto state = lock_knowledge_state();
    if (!state) return std::unexpected(std::move(state.error()));
    const auto& notes = (**state).notes;
    // notes refers into the locked state, so the text is copied out while state still holds it. A
    // node without an entry keeps the default notes.
    if (const auto it = notes.find(profile.node.id); it != notes.end()) profile.notes = it->second.text;
    return profile;
}

// Each key is written even without a value: a missing dossier, start or heading becomes null, so a
// reader finds the same keys in each profile.
std::string write_node_profile(const NodeProfile& profile) {
    std::string out;
    TextWriter w(out);
    w.begin_object();
    w.key("node");
    write_graph_node_record(w, profile.node);
    w.key("dossier");
    write_optional_text(w, profile.dossier);
    w.key("notes");
    w.string(profile.notes);
    w.key("quotes");
    w.begin_array();
    for (const ProfileQuote& q : profile.quotes) {
        w.begin_object();
        w.key("sourceId");
        w.string(q.sourceId);
        w.key("sourceKind");
        w.string(source_kind_name(q.sourceKind));
        w.key("title");
        w.string(q.title);
        w.key("start");
        if (q.start) {
            w.f64(*q.start);
        } else {
            w.null();
        }
        w.key("heading");
        write_optional_text(w, q.heading);
        w.key("text");
        w.string(q.text);
        w.end_object();
    }
    w.end_array();
    w.key("related");
    w.begin_array();
    for (const GraphNode& n : profile.related) write_graph_node_record(w, n);
    w.end_array();
    w.key("timeline");
    w.begin_array();
    for (const TimelineEntry& t : profile.timeline) {
        w.begin_object();
        w.key("sourceId");
        w.string(t.sourceId);
        w.key("title");
        w.string(t.title);
        w.key("recordedMs");
        w.u64(t.recordedMs);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace dovar::knowledge
