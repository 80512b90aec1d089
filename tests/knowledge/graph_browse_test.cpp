// The drawn part of the graph: visible nodes, focus walk, cluster, thinning
// to 1,500 nodes, edges between shown nodes and the cluster summaries; and
// the knowledge_graph command's argument.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/commands_support.h"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "graph_support.h"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

// A graph made by hand: each node has one source of its own (in `folder`).
struct HandGraph {
    KnowledgeGraph g;

    // Returns a reference to the stored node, so a check can adjust it. Calling it again with the
    // same id replaces the node and its source.
    GraphNode& node(const std::string& id, NodeKind kind = NodeKind::Topic, float weight = 1.0f,
                    std::optional<std::uint32_t> cluster = std::nullopt, std::optional<std::string> folder = {}) {
        GraphNode n;
        n.id = id;
        n.label = "L" + id;
        n.kind = kind;
        n.weight = weight;
        n.cluster = cluster;
        n.sourceIds = {"s-" + id};
        // The folder belongs to the source and not to the node: a node counts as locked through
        // the sources it came from.
        g.sources["s-" + id] = GraphSource{"T" + id, std::move(folder), 100, SourceKind::Recording};
        return g.nodes[id] = std::move(n);
    }
    // Both ends must be nodes already; `to` may be missing for a dangling edge.
    void edge(const std::string& from, const std::string& to, float weight = 1.0f) {
        GraphEdge e;
        e.id = from + ">" + to;
        // Edge ends are views of the key stored in the node map, not of the argument, which may be
        // a temporary. A node must therefore not be removed while an edge names it.
        e.from = g.nodes.find(from)->first;
        const auto t = g.nodes.find(to);
        // A dangling end has no map key to point at, so its text is put into `keep`. Each string
        // sits in its own heap object because a short string keeps its characters inside itself
        // and would move whenever the vector grows.
        e.to = t == g.nodes.end() ? std::string_view(*keep.emplace_back(std::make_unique<std::string>(to)))
                                  : std::string_view(t->first);
        e.weight = weight;
        // Read before the push, so it is the index the new edge will get: 0 for the first one.
        const auto at = static_cast<std::uint32_t>(g.edges.size());
        g.edges.push_back(e);
        g.adjacency[from].push_back(at);
        // A self edge is listed once, not twice, at its single node.
        if (to != from) g.adjacency[to].push_back(at);
    }
    // Adds only the entry with index and name. Membership is set on the nodes, so a node may carry
    // an index that has no entry here.
    void cluster(std::uint32_t index, std::string name) {
        GraphCluster c;
        c.index = index;
        c.name = std::move(name);
        g.clusters.push_back(std::move(c));
    }
    // Owns the texts of the dangling ends and must live as long as the graph `g` that views them.
    std::vector<std::unique_ptr<std::string>> keep;
};

// Keeps the order of the view, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<std::string> ids(const KnowledgeGraphView& v) {
    std::vector<std::string> out;
    for (const auto& n : v.nodes) out.push_back(n.id);
    return out;
}

std::vector<std::string> edge_ids(const KnowledgeGraphView& v) {
    std::vector<std::string> out;
    for (const auto& e : v.edges) out.push_back(e.id);
    return out;
}

// Zero padding makes text order equal number order: 9 gives n00009 and 10 gives n00010, while
// unpadded "n10" would sort before "n9".
std::string numbered(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "n%05d", i);
    return buf;
}

TEST(knowledge_graph_assembly, UpTo1500NodesAreShownInIdOrderAndMoreAreThinnedPerCluster) {
    {
        HandGraph h;
        // Added from the highest id down and with mixed weights, so neither insertion order nor
        // weight can pass for id order. At exactly 1,500 nodes nothing is thinned.
        for (int i = 1500; i-- > 0;) h.node(numbered(i), NodeKind::Topic, static_cast<float>(i % 7));
        const auto v = assemble_graph_view(h.g, {}, {});
        ASSERT_EQ(v.nodes.size(), 1500u);
        EXPECT_TRUE(std::is_sorted(v.nodes.begin(), v.nodes.end(),
                                   [](const auto& a, const auto& b) { return a.id < b.id; }));
    }
    {
        // 1,501 single-node clusters each keep their node: the cut by weight
        // drops the lightest, and the result is in weight order.
        HandGraph h;
        // The number serves as weight and as cluster index, so node 0 is the lightest. The
        // expected view runs from node 1500 down to node 1.
        for (int i = 0; i < 1501; ++i) h.node(numbered(i), NodeKind::Topic, static_cast<float>(i), i);
        const auto v = assemble_graph_view(h.g, {}, {});
        ASSERT_EQ(v.nodes.size(), 1500u);
        EXPECT_EQ(v.nodes.front().id, numbered(1500));
        EXPECT_EQ(v.nodes.back().id, numbered(1));
    }
    {
        // Cluster 0: 1,000 nodes keep 999; cluster 1: 501 keep 500. Entities
        // go before sources whatever their weight, so the heavy recording is
        // the one left out; the size counts every visible node.
        HandGraph h;
        // 1,501 nodes in all, one over the limit. The shares 1,000 * 1,500 / 1,501 = 999.3 and 501
        // * 1,500 / 1,501 = 500.7 give the expected 999 and 500 when rounded down.
        h.node("a-recording", NodeKind::Recording, 1000.0f, 0);
        for (int i = 0; i < 999; ++i) h.node("a" + numbered(i), NodeKind::Person, 1.0f, 0);
        for (int i = 0; i < 501; ++i) h.node("b" + numbered(i), NodeKind::Topic, static_cast<float>(i), 1);
        h.cluster(0, "Null");
        h.cluster(1, "Eins");
        const auto v = assemble_graph_view(h.g, {}, {});
        const auto shown = ids(v);
        // The shares add up to 999 + 500 = 1,499, which is within the limit. No second cut by
        // weight follows, and the result stays in id order, unlike in the block above.
        ASSERT_EQ(shown.size(), 1499u);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "a-recording"), 0);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "b" + numbered(0)), 0);  // the lightest of cluster 1
        ASSERT_EQ(v.clusters.size(), 2u);
        EXPECT_EQ(v.clusters[0].size, 1000u);
        EXPECT_EQ(v.clusters[1].size, 501u);
    }
}

TEST(knowledge_graph_assembly, FocusWalksItsDepthThroughVisibleNodesOnly) {
    HandGraph h;
    // A chain a-b-c-d-e with a side branch a-x-y, all in cluster 0. Hiding x leaves y visible but
    // out of reach of a walk from a, so y tells the focus rule and the cluster rule apart.
    for (const char* id : {"a", "b", "c", "d", "e", "x", "y"}) h.node(id, NodeKind::Topic, 1.0f, 0);
    h.edge("a", "b");
    h.edge("b", "c");
    h.edge("c", "d");
    h.edge("d", "e");
    h.edge("a", "x");
    h.edge("x", "y");
    h.g.hidden.insert("x");
    h.g.redirects["old"] = "a";
    h.cluster(0, "C");
    struct Case {
        const char* name;
        GraphFilter filter;
        std::vector<std::string> shown;
    };
    GraphFilter base;
    base.focusId = "a";
    // Copies the base filter, which focuses on a, and changes the copy, so the cases cannot affect
    // each other.
    auto with = [&](auto change) {
        GraphFilter f = base;
        change(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"depth absent walks two hops", base, {"a", "b", "c"}},
        {"depth 0 walks one", with([](GraphFilter& f) { f.depth = 0; }), {"a", "b"}},
        {"depth 9 walks three", with([](GraphFilter& f) { f.depth = 9; }), {"a", "b", "c", "d"}},
        {"a redirected focus", with([](GraphFilter& f) { f.focusId = "old"; }), {"a", "b", "c"}},
        {"a visible focus wins over the cluster", with([](GraphFilter& f) { f.clusterId = 7; }), {"a", "b", "c"}},
        {"an unknown focus leaves the cluster rule", with([](GraphFilter& f) {
             // With no usable focus the cluster filter decides. Everything visible in cluster 0 is
             // shown, including y, which no walk from a can reach.
             f.focusId = "nope";
             f.clusterId = 0;
         }),
         {"a", "b", "c", "d", "e", "y"}},
        {"a hidden focus is ignored", with([](GraphFilter& f) { f.focusId = "x"; }),
         {"a", "b", "c", "d", "e", "y"}},
        {"a cluster no node carries", with([](GraphFilter& f) {
             // The focus has to go first; a visible one would win over the cluster, as the case
             // with cluster 7 shows.
             f.focusId.reset();
             f.clusterId = 5;
         }),
         {}},
        {"an empty kinds list", with([](GraphFilter& f) { f.kinds = std::vector<NodeKind>{}; }), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = assemble_graph_view(h.g, c.filter, {});
        EXPECT_EQ(ids(v), c.shown);
        // With no node left, the entry for cluster 0 must not show up as a summary of size zero.
        // An empty kinds list belongs here too: it lets nothing through, while an absent list does
        // not restrict.
        if (c.shown.empty()) {
            EXPECT_TRUE(v.edges.empty());
            EXPECT_TRUE(v.clusters.empty());
        }
    }
}

TEST(knowledge_graph_assembly, EdgesNeedBothEndsShownAndLockedNodesGoWithTheirEdges) {
    HandGraph h;
    h.node("a", NodeKind::Person, 2.0f, 3);
    h.node("b", NodeKind::Person, std::numeric_limits<float>::quiet_NaN(), 3);
    h.node("l", NodeKind::Topic, 1.0f, 3, "locked");
    h.node("q", NodeKind::Topic, std::numeric_limits<float>::infinity(), 4);  // cluster 4 has no entry
    // Weights that are not finite have no JSON number. This edge and the nodes b and q must still
    // be shown, with null as their weight in the text below.
    h.edge("a", "b", std::numeric_limits<float>::infinity());
    h.edge("a", "a", 0.5f);
    h.edge("a", "l");
    // The end "gone" is no node, so the edge has to be dropped without a failed lookup.
    h.edge("b", "gone");
    h.cluster(3, "Drei");
    const LockedFolders locked{{"locked"}, false};
    const auto v = assemble_graph_view(h.g, {}, locked);
    EXPECT_EQ(ids(v), (std::vector<std::string>{"a", "b", "q"}));
    // Edges keep the order of the graph's own list; sorted by id, "a>a" would come before "a>b".
    EXPECT_EQ(edge_ids(v), (std::vector<std::string>{"a>b", "a>a"}));
    // Node q keeps its cluster number 4 in the answer, but without an entry there is no name, and
    // so no summary.
    ASSERT_EQ(v.clusters.size(), 1u);
    EXPECT_EQ(v.clusters[0].size, 2u);  // the locked node is not visible
    // Compared as whole text because member order, the names "source" and "target", explicit nulls
    // and the form 2.0 are all part of what the receiver gets.
    EXPECT_EQ(write_knowledge_graph_view(v),
              R"({"nodes":[{"id":"a","kind":"person","label":"La","weight":2.0,"cluster":3,"sourceIds":["s-a"],"updatedMs":0},)"
              R"({"id":"b","kind":"person","label":"Lb","weight":null,"cluster":3,"sourceIds":["s-b"],"updatedMs":0},)"
              R"({"id":"q","kind":"topic","label":"Lq","weight":null,"cluster":4,"sourceIds":["s-q"],"updatedMs":0}],)"
              R"("edges":[{"id":"a>b","source":"a","target":"b","kind":"mentions","label":null,"weight":null},)"
              R"({"id":"a>a","source":"a","target":"a","kind":"mentions","label":null,"weight":0.5}],)"
              R"("clusters":[{"id":3,"label":"Drei","size":2}]})");
}

// ---- The command ----------------------------------------------------------------------

class KnowledgeGraphCommand : public KnowledgeTest {
protected:
    void SetUp() override {
        KnowledgeTest::SetUp();
        ASSERT_TRUE(commands::register_knowledge_commands(d_));
        // Two separate pairs: r1 with person p at time 100, and r2 with topic t at time 200. Any
        // time bound between 100 and 200 splits the graph into these halves.
        Contribution r1 = source("r1", SourceKind::Recording, "Eins", {mention("p", NodeKind::Person, "Anna")});
        r1.recordedMs = 100;
        Contribution r2 = source("r2", SourceKind::Recording, "Zwei", {mention("t", NodeKind::Topic, "Plan")});
        r2.recordedMs = 200;
        // Written to the store's file, so the command has to load it as in the app.
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of({r1, r2})));
    }
    commands::Dispatcher d_;
};

TEST_F(KnowledgeGraphCommand, FilterIsAnObjectOrAnArrayOfAtMostSevenValues) {
    auto node_ids = [&](const std::string& filter) {
        const auto a = commands::testing::answer_of(d_, "knowledge_graph", R"({"filter":)" + filter + "}");
        // Returning the rejection as text makes a failed comparison show the reason instead of an
        // empty list.
        if (a.kind != platform::CommandAnswer::Kind::Json) return "rejected: " + a.json;
        // The node ids, read from the nodes' part of the answer.
        const std::string nodes = a.json.substr(0, a.json.find("\"edges\""));
        std::string out;
        for (std::size_t at = nodes.find(R"({"id":")"); at != std::string::npos;
             at = nodes.find(R"({"id":")", at + 1)) {
            // 7 is the length of the searched text {"id":" so `from` is the first character of the
            // id itself.
            const std::size_t from = at + 7;
            out += nodes.substr(from, nodes.find('"', from) - from) + " ";
        }
        return out;
    };
    EXPECT_EQ(node_ids("{}"), "p r1 r2 t ");
    // A kind may be given as plain text or as an object with a null value; the unknown member is
    // ignored, not rejected.
    EXPECT_EQ(node_ids(R"({"kinds":["person",{"topic":null}],"unknown":1})"), "p t ");
    // The array form goes by position, and missing values at the end are allowed. The second value
    // acts as the lower time bound and the third as the upper. An entity goes with its source, so
    // t stays with r2.
    EXPECT_EQ(node_ids(R"([null,150])"), "r2 t ");
    EXPECT_EQ(node_ids(R"([null,null,150,null,null,null,null])"), "p r1 ");
    // A range that ends before it starts is valid and simply matches nothing.
    EXPECT_EQ(node_ids(R"({"fromMs":200,"toMs":100})"), "");

    const std::string prefix = "\"invalid args `filter` for command `knowledge_graph`: ";
    // Every value fails in its own way: 4294967296 is one more than 32 bits can hold, and the last
    // array has eight values where seven are allowed. Only the start of the message is compared.
    for (const char* bad : {"null", "7", R"({"kinds":["people"]})", R"({"fromMs":-1})", R"({"toMs":1.5})",
                            R"({"depth":4294967296})", "[null,null,null,null,null,null,null,null]"}) {
        SCOPED_TRACE(bad);
        const auto a = commands::testing::answer_of(d_, "knowledge_graph", std::string(R"({"filter":)") + bad + "}");
        EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected);
        EXPECT_TRUE(a.json.starts_with(prefix)) << a.json;
    }
    // A missing key is told apart from a null one: the whole message is fixed here and names the
    // key.
    EXPECT_EQ(commands::testing::answer_of(d_, "knowledge_graph", "{}").json,
              "\"invalid args `filter` for command `knowledge_graph`: command knowledge_graph missing required key "
              "filter\"");
}

}  // namespace
}  // namespace dovar::knowledge::test
