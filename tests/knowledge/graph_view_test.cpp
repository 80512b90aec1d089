// Node views and look-ups over a built graph, and the node record the
// commands hand to the front-end.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_support.h"

namespace dovar::knowledge::test {
namespace {

// e: a topic in three recordings (r1 in folder "a", r2 in "b", r3 in none);
// p: a person only in r1; x: merged into e; h: hidden.
KnowledgeGraph view_graph(OperationIndex edits = {}) {
    Contribution r1 = source("r1", SourceKind::Recording, "", {mention("e", NodeKind::Topic, "E"),
                                                                mention("p", NodeKind::Person, "P"),
                                                                mention("x", NodeKind::Topic, "X")});
    r1.folderId = "a";
    r1.recordedMs = 100;
    Contribution r2 = source("r2", SourceKind::Recording, "", {mention("e", NodeKind::Topic, "E"),
                                                                mention("h", NodeKind::Topic, "H")});
    r2.folderId = "b";
    r2.recordedMs = 200;
    Contribution r3 = source("r3", SourceKind::Recording, "", {mention("e", NodeKind::Topic, "E")});
    r3.recordedMs = 300;
    GraphStore store = store_of({r1, r2, r3});
    // x is mentioned only in r1, which also mentions e, so the merge adds no new source: e still
    // has r1, r2 and r3.
    store.autoMerges["x"] = "e";
    // Added to the caller's edits, so "h" is hidden in every graph built here, also when a test
    // passes merges of its own.
    edits.hides.insert("h");
    return build_knowledge_graph(store, edits, {});
}

std::vector<std::string> shown(const std::optional<GraphNode>& view) {
    // The marker keeps a missing view apart from a view with an empty source list.
    return view ? view->sourceIds : std::vector<std::string>{"<no view>"};
}

TEST(knowledge_graph_view, FiltersAndLockedFolders) {
    const KnowledgeGraph g = view_graph();
    const LockedFolders none;
    const LockedFolders locked_a{{"a"}, false};
    // The flag locks every folder although the list is empty. Only r3, which has no folder, stays
    // visible.
    const LockedFolders all{{}, true};
    const auto topic = std::vector<NodeKind>{NodeKind::Topic};
    struct Case {
        const char* name;
        std::string node;
        GraphFilter filter;
        const LockedFolders* locked;
        std::vector<std::string> expected;
    };
    // Filter values are kinds, from, to and folder. With 200 to 200 only r2 passes, recorded at
    // exactly 200, so both ends are inclusive. An absent kinds value means no limit, while an
    // empty list lets nothing through. A node whose sources are all filtered out or locked has no
    // view, as with p, which is only in r1.
    const std::vector<Case> cases = {
        {"empty filter", "e", {}, &none, {"r1", "r2", "r3"}},
        {"one of three locked", "e", {}, &locked_a, {"r2", "r3"}},
        {"fail-closed folders keep sources without one", "e", {}, &all, {"r3"}},
        {"only source locked", "p", {}, &locked_a, {"<no view>"}},
        {"fromMs = toMs", "e", {std::nullopt, 200, 200, std::nullopt}, &none, {"r2"}},
        {"a folder filter hides sources without a folder", "e", {std::nullopt, std::nullopt, std::nullopt, "b"},
         &none, {"r2"}},
        {"kinds [topic] on a topic", "e", {topic, std::nullopt, std::nullopt, std::nullopt}, &none,
         {"r1", "r2", "r3"}},
        {"kinds [topic] on a person", "p", {topic, std::nullopt, std::nullopt, std::nullopt}, &none, {"<no view>"}},
        {"kinds empty", "e", {std::vector<NodeKind>{}, std::nullopt, std::nullopt, std::nullopt}, &none,
         {"<no view>"}},
        {"a recording node shows itself", "r2", {}, &none, {"r2"}},
        {"hidden, empty filter", "h", {}, &none, {"<no view>"}},
        {"hidden, topic filter", "h", {topic, std::nullopt, std::nullopt, std::nullopt}, &none, {"<no view>"}},
        {"hidden, time filter", "h", {std::nullopt, 0, 1000, std::nullopt}, &none, {"<no view>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GraphNode& node = g.nodes.at(c.node);
        const auto view = build_graph_node_view(ViewContext{g, c.filter, *c.locked}, node);
        EXPECT_EQ(shown(view), c.expected);
        if (view) {
            // Filters and locks narrow sourceIds only. Weight, label and cluster still come from
            // the whole graph, so e with one source locked lists two sources but keeps its weight
            // of 3.
            EXPECT_EQ(view->weight, node.weight);
            EXPECT_EQ(view->label, node.label);
            EXPECT_EQ(view->cluster, node.cluster);
        }
    }
}

TEST(knowledge_graph_view, FindFollowsMergesAndAnswersEveryMissTheSame) {
    OperationIndex edits;
    // p is merged by an edit and x by the store's autoMerges; both must lead to e in the same way.
    edits.merges["p"] = "e";  // a user merge
    const KnowledgeGraph g = view_graph(edits);
    const LockedFolders none;
    for (const char* id : {"x", "p", "e"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(canonical_node_id(g, id), "e");
        const auto found = find_graph_node(g, id, none);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, "e");
    }
    // An unknown id comes back unchanged, so the miss is reported only by the look-up itself.
    EXPECT_EQ(canonical_node_id(g, "unknown"), "unknown");

    const KnowledgeGraph plain = view_graph();
    const LockedFolders locked_a{{"a"}, false};
    // An id that doesn't exist, a hidden node and one whose only source is locked give equal
    // errors, so the answer doesn't reveal that a hidden or locked node exists.
    for (const auto& [id, locked] : std::vector<std::pair<std::string, LockedFolders>>{
             {"unknown", none}, {"h", none}, {"p", locked_a}}) {
        SCOPED_TRACE(id);
        const auto found = find_graph_node(plain, id, locked);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), app_error(ErrorCode::E_DATA_01));
    }
    // Unlocked again, the same look-up finds it.
    EXPECT_TRUE(find_graph_node(plain, "p", none));
}

TEST(knowledge_graph_view, NextVisibleSourceSkipsUnknownAndLockedIds) {
    const KnowledgeGraph g = view_graph();
    const GraphFilter filter;
    const LockedFolders locked_a{{"a"}, false};
    const std::vector<std::string> ids = {"ghost", "r1", "r2", "ghost2", "r3"};
    // Carried from call to call: each search starts here and moves it on.
    std::size_t position = 0;
    std::vector<std::string> seen;
    // The first call passes "ghost", which the graph doesn't know, and r1 in the locked folder,
    // and returns r2. The second passes "ghost2" and returns r3. The third finds nothing and ends
    // the loop with position at 5, the size of the list.
    while (const auto id = next_visible_source(ViewContext{g, filter, locked_a}, ids, position)) {
        seen.emplace_back(*id);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"r2", "r3"}));
    EXPECT_EQ(position, ids.size());
}

std::string record(const GraphNode& n) {
    std::string out;
    json::Writer<std::string> w(out);
    write_graph_node_record(w, n);
    return out;
}

TEST(knowledge_node_record, KeysInOrderWithNullsForNoClusterAndNonFiniteWeights) {
    const KnowledgeGraph g = view_graph();
    // The cluster number is taken from the graph, so the test checks how it is written and not
    // which cluster r3 falls into.
    EXPECT_EQ(record(g.nodes.at("r3")),
              R"({"id":"r3","kind":"recording","label":"title r3","weight":1.0,"cluster":)" +
                  std::to_string(*g.nodes.at("r3").cluster) + R"(,"sourceIds":["r3"],"updatedMs":100})");

    // A view without its locked source keeps the graph's weight.
    const GraphFilter filter;
    const LockedFolders locked_a{{"a"}, false};
    const auto view = build_graph_node_view(ViewContext{g, filter, locked_a}, g.nodes.at("e"));
    ASSERT_TRUE(view);
    EXPECT_EQ(record(*view), R"({"id":"e","kind":"topic","label":"E","weight":3.0,"cluster":0,)"
                             R"("sourceIds":["r2","r3"],"updatedMs":100})");

    // JSON has no form for NaN or the infinities, so each is written as null and the record stays
    // valid JSON.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        // The cluster is left unset, which gives null, and without sources the list is written as
        // an empty array.
        GraphNode n;
        n.id = "n";
        n.kind = NodeKind::Task;
        n.label = "Do \"it\"";
        n.weight = bad;
        // The largest unsigned 64-bit value. It must come out digit for digit, which a detour
        // through a double would not give.
        n.updatedMs = 18446744073709551615ULL;
        EXPECT_EQ(record(n), R"({"id":"n","kind":"task","label":"Do \"it\"","weight":null,"cluster":null,)"
                             R"("sourceIds":[],"updatedMs":18446744073709551615})");
    }
}

}  // namespace
}  // namespace dovar::knowledge::test
