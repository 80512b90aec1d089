// The graph build: merges, labels, edges, clusters and their ids, and that
// the same inputs give the same graph byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "graph_support.h"
#include "support.h"
#include "support/temp_data_folder.h"

namespace dovar::knowledge::test {
namespace {

using Check = std::function<void(const KnowledgeGraph&)>;

// One build with its inputs and a check of the result. The check sees only the graph, so whatever
// it expects has to be spelled out beside the input that causes it.
struct Case {
    const char* name;
    GraphStore store;
    OperationIndex edits;
    PeopleNames people;
    Check check;
};

// Returns the first edge that fits, or null, so a check can also prove that an edge is absent. The
// label is not compared; where edges of one kind and pair differ only by label, a check has to
// walk the list itself. The pointer is valid as long as the graph.
const GraphEdge* edge(const KnowledgeGraph& g, EdgeKind kind, std::string_view from, std::string_view to) {
    for (const GraphEdge& e : g.edges) {
        if (e.kind == kind && e.from == from && e.to == to) return &e;
    }
    return nullptr;
}

std::vector<std::string> node_ids(const KnowledgeGraph& g) {
    std::vector<std::string> out;
    for (const auto& [id, n] : g.nodes) out.push_back(id);
    return out;
}

std::string label_of(const KnowledgeGraph& g, const std::string& id) {
    const auto it = g.nodes.find(id);
    return it == g.nodes.end() ? "<none>" : it->second.label;
}

Contribution similar_to(Contribution c, std::vector<SimilarSource> similar) {
    c.similar = std::move(similar);
    return c;
}

// A path r1 - r2 - r3 - r4 of Similar edges with weights 1, x, 1: at r3 the
// two labels' sums differ by less than ε for one x and by more for the next.
GraphStore similar_path(float x) {
    // Each Similar link is given by one side only; the build makes an undirected edge of it. The
    // two values of x used below are only about 0.0000005 apart, so shortening the literals would
    // remove the difference that the two cases compare.
    return store_of({similar_to(source("r1"), {{"r2", 1.0f}}), similar_to(source("r2"), {{"r3", x}}),
                     similar_to(source("r3"), {{"r4", 1.0f}}), source("r4")});
}

std::vector<Case> build_cases() {
    std::vector<Case> cases;
    const auto topic = [](std::string id, std::string label, std::vector<std::uint32_t> sections = {}) {
        return mention(std::move(id), NodeKind::Topic, std::move(label), std::move(sections));
    };
    // The title is left empty, so these sources cannot be the target of a link by title.
    const auto rec = [&](std::string id, std::vector<Mention> m) {
        return source(std::move(id), SourceKind::Recording, "", std::move(m));
    };

    cases.push_back({"empty store", {}, {}, {}, [](const KnowledgeGraph& g) {
                         EXPECT_TRUE(g.nodes.empty() && g.edges.empty() && g.clusters.empty() && g.sources.empty());
                     }});

    // At two votes each, the label that sorts first wins, although Beta was seen first. The four
    // mentions of weight 1 add up to 4 for e, while r1 has a single edge and weighs 1.
    cases.push_back({"votes Beta twice, Alpha twice",
                     store_of({rec("r1", {topic("e", "Beta")}), rec("r2", {topic("e", "Beta")}),
                               rec("r3", {topic("e", "Alpha")}), rec("r4", {topic("e", "Alpha")})}),
                     {}, {}, [](const KnowledgeGraph& g) {
                         const GraphNode& e = g.nodes.at("e");
                         EXPECT_EQ(e.label, "Alpha");
                         EXPECT_EQ(e.weight, 4.0f);
                         EXPECT_EQ(e.sourceIds, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
                         EXPECT_EQ(g.edges.size(), 4U);
                         EXPECT_EQ(g.nodes.at("r1").weight, 1.0f);
                     }});

    {
        Case c{"a rename over votes", store_of({rec("r1", {topic("e", "Beta")})}), {}, {}, {}};
        c.edits.renames["e"] = "Renamed";
        c.check = [](const KnowledgeGraph& g) { EXPECT_EQ(label_of(g, "e"), "Renamed"); };
        cases.push_back(std::move(c));
    }
    {
        // Three people, one for each rank of the label sources: p has a known reference and gets
        // that name, q has one too but a rename beats it, and u has a reference nobody knows, so
        // the voted label stays.
        Contribution r1 = rec("r1", {mention("p", NodeKind::Person, "Voted"), mention("q", NodeKind::Person, "Q"),
                                     mention("u", NodeKind::Person, "Unknown ref")});
        r1.mentions[0].personRef = "ada";
        r1.mentions[1].personRef = "ada";
        r1.mentions[2].personRef = "nobody";
        Case c{"a person name over votes, not over a rename", store_of({r1}), {}, {{"ada", "Ada L"}}, {}};
        c.edits.renames["q"] = "Renamed";
        c.check = [](const KnowledgeGraph& g) {
            EXPECT_EQ(label_of(g, "p"), "Ada L");
            EXPECT_EQ(label_of(g, "q"), "Renamed");
            EXPECT_EQ(label_of(g, "u"), "Unknown ref");
        };
        cases.push_back(std::move(c));
    }
    {
        // Following a leads to b and back to a. In such a cycle each id resolves to itself, so
        // both nodes survive; picking one end would depend on where the walk starts.
        GraphStore s = store_of({rec("r1", {topic("a", "A"), topic("b", "B")})});
        s.autoMerges["a"] = "b";
        Case c{"the cycle a → b (automatic), b → a (user)", s, {}, {}, {}};
        c.edits.merges["b"] = "a";
        c.check = [](const KnowledgeGraph& g) {
            EXPECT_EQ(g.redirects.at("a"), "a");
            EXPECT_EQ(g.redirects.at("b"), "b");
            EXPECT_EQ(label_of(g, "a"), "A");
            EXPECT_EQ(label_of(g, "b"), "B");
        };
        cases.push_back(std::move(c));
    }
    {
        // Both a and c are merged into b automatically, but b was split by the user, which
        // switches off automatic merges into it. Node a therefore stays on its own, while c still
        // goes into b through the user's merge added below, and so has no node.
        GraphStore s = store_of({rec("r1", {topic("a", "A"), topic("b", "B"), topic("c", "C")})});
        s.autoMerges["a"] = "b";
        s.autoMerges["c"] = "b";
        Case c{"an automatic merge into a split node", s, {}, {}, {}};
        c.edits.splits.insert("b");
        c.edits.merges["c"] = "b";  // the user's merge is still followed
        c.check = [](const KnowledgeGraph& g) {
            EXPECT_EQ(g.redirects.at("a"), "a");
            EXPECT_EQ(g.redirects.at("c"), "b");
            EXPECT_EQ(node_ids(g), (std::vector<std::string>{"a", "b", "r1"}));
        };
        cases.push_back(std::move(c));
    }
    {
        GraphStore s = store_of({rec("r1", {topic("m0", "Start")})});
        // Links m0 to m1 and so on up to m39 to m40, which makes 40 steps. From m0 the walk gives
        // up after 32 and takes m32, a node no source mentions, so its label comes from m0. The
        // merge table itself keeps all 40 entries.
        for (int i = 0; i < 40; ++i) s.autoMerges["m" + std::to_string(i)] = "m" + std::to_string(i + 1);
        cases.push_back({"a 40-step chain stops after 32", s, {}, {}, [](const KnowledgeGraph& g) {
                             EXPECT_EQ(g.redirects.at("m0"), "m32");
                             EXPECT_EQ(label_of(g, "m32"), "Start");
                             EXPECT_EQ(g.merges.size(), 40U);
                         }});
    }
    {
        // The merge target is mentioned nowhere: the node is made under it.
        GraphStore s = store_of({rec("r1", {topic("a", "A")})});
        s.autoMerges["a"] = "z";
        cases.push_back({"a merge into an id no contribution mentions", s, {}, {}, [](const KnowledgeGraph& g) {
                             // Node a is gone and z has taken over its mention together with the
                             // voted label.
                             EXPECT_EQ(node_ids(g), (std::vector<std::string>{"r1", "z"}));
                             EXPECT_EQ(label_of(g, "z"), "A");
                         }});
    }
    {
        Contribution r1 = rec("r1", {topic("a", "A"), topic("b", "B")});
        // The first alias turns the relation a2 to a into a self relation, which must vanish. The
        // second would move b to zz if the merge entry below did not take precedence.
        r1.aliases = {{"a2", "a", false}, {"b", "zz", false}};
        // Of the five relations two are dropped: the self relation and the one to "ghost", which
        // is no node. The two without a label become one edge of weight 2; the named one stays a
        // separate edge of weight 1.
        r1.relations = {{"a2", "a", "self after merges", 0}, {"a", "ghost", "unknown end", 0},
                        {"a", "b", "", 0}, {"a", "b", "", 1}, {"a", "b", "named", 2}};
        GraphStore s = store_of({r1});
        s.autoMerges["b"] = "b";  // wins over the alias; a self-merge resolves to itself
        cases.push_back({"relations: self, unknown end, summed, labelled", s, {}, {}, [](const KnowledgeGraph& g) {
                             std::vector<std::string> relates;
                             for (const GraphEdge& e : g.edges) {
                                 if (e.kind != EdgeKind::Relates) continue;
                                 relates.push_back(std::string(e.from) + ">" + std::string(e.to) + ":" + e.label.value_or("-") + "=" +
                                                   std::to_string(e.weight));
                             }
                             EXPECT_EQ(relates, (std::vector<std::string>{"a>b:-=2.000000", "a>b:named=1.000000"}));
                             EXPECT_EQ(g.merges.at("b"), "b");
                         }});
    }
    // Both sources name each other. The result is one edge that runs from the smaller id to the
    // larger and takes the larger weight, 0.9, not the sum of 1.6. The unknown "gone" and the
    // entry of sb for itself give no edge.
    cases.push_back({"Similar 0.7 and 0.9 from both sides",
                     store_of({similar_to(source("sb"), {{"sa", 0.7f}, {"gone", 0.99f}, {"sb", 1.0f}}),
                               similar_to(source("sa"), {{"sb", 0.9f}})}),
                     {}, {}, [](const KnowledgeGraph& g) {
                         ASSERT_EQ(g.edges.size(), 1U);
                         const GraphEdge& e = g.edges[0];
                         EXPECT_EQ(e.kind, EdgeKind::Similar);
                         EXPECT_EQ(e.from, "sa");
                         EXPECT_EQ(e.to, "sb");
                         EXPECT_EQ(e.weight, 0.9f);
                         EXPECT_FALSE(e.label);
                     }});
    {
        // A mention weighs as much as it has sections, but at least 1: {0, 4, 9} gives 3 and an
        // empty list gives 1.
        Contribution r1 = rec("r1", {topic("three", "T", {0, 4, 9}), topic("none", "N")});
        r1.mentions.push_back(mention("p", NodeKind::Person, "P"));
        // A speaking mention makes a Speaks edge and adds nothing to Mentions. The second mention
        // of p, with two sections, therefore gives a Mentions weight of exactly 2.
        r1.mentions.back().speaks = true;
        r1.mentions.push_back(mention("p", NodeKind::Person, "P", {1, 2}));  // the same pair again, not speaking
        cases.push_back({"3 sections and none; a speaker mentioned too", store_of({r1}), {}, {},
                         [](const KnowledgeGraph& g) {
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "three")->weight, 3.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "none")->weight, 1.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Speaks, "r1", "p")->weight, 1.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "p")->weight, 2.0f);
                             // Two edges between one pair: both in the adjacency of each end.
                             EXPECT_EQ(g.adjacency.at("p").size(), 2U);
                             // Four entries for three neighbours: one each for "three" and "none",
                             // and two for p.
                             EXPECT_EQ(g.adjacency.at("r1").size(), 4U);
                             ASSERT_EQ(g.clusters.size(), 1U);
                             EXPECT_EQ(g.clusters[0].nodeIds.size(), 4U);
                             // Edge ids: the first 16 digits of the hash over kind, ends and label.
                             EXPECT_EQ(edge(g, EdgeKind::Speaks, "r1", "p")->id,
                                       hash_id_parts({"Speaks", "r1", "p", ""}).substr(0, 16));
                         }});
    }
    {
        // Ids that share their first eight bytes, or are the start of another.
        Contribution r1 = rec("r1", {});
        // "abcdefgh" is exactly eight bytes long, so an order that compared only the first eight
        // would tie it with its three extensions. "abcdefg" covers a shorter id, and "Zeta" shows
        // that capitals sort before small letters.
        for (const char* id : {"abcdefgh-b", "zeta", "abcdefghi", "abcdefg", "Zeta", "abcdefgh", "abcdefgh-a"}) {
            r1.mentions.push_back(topic(id, id));
        }
        cases.push_back({"nodes and edges in byte order of the ids", store_of({r1}), {}, {},
                         [](const KnowledgeGraph& g) {
                             // The hyphen has a lower byte value than the letter i, which puts
                             // abcdefgh-a and abcdefgh-b before abcdefghi.
                             EXPECT_EQ(node_ids(g), (std::vector<std::string>{"Zeta", "abcdefg", "abcdefgh",
                                                                              "abcdefgh-a", "abcdefgh-b",
                                                                              "abcdefghi", "r1", "zeta"}));
                             std::vector<std::string> to;
                             for (const GraphEdge& e : g.edges) to.emplace_back(e.to);
                             EXPECT_EQ(to, (std::vector<std::string>{"Zeta", "abcdefg", "abcdefgh", "abcdefgh-a",
                                                                     "abcdefgh-b", "abcdefghi", "zeta"}));
                         }});
    }
    {
        // Over 32 mentions in one source: t0–t7 three times, t8–t15 twice,
        // t15 merged into t14, and a speaker mentioned three times.
        Contribution r1 = rec("r1", {});
        // 40 is twice 16 plus 8, so the remainders 0 to 7 occur three times and 8 to 15 twice.
        for (int i = 0; i < 40; ++i) r1.mentions.push_back(topic("t" + std::to_string(i % 16), "T"));
        for (int i = 0; i < 3; ++i) {
            r1.mentions.push_back(mention("p", NodeKind::Person, "P"));
            // Only the middle one of the three speaks: that gives Speaks a weight of 1 and leaves
            // two for Mentions.
            r1.mentions.back().speaks = i == 1;
        }
        r1.aliases = {{"t15", "t14", false}};
        cases.push_back({"a long source sums its repeated mentions", store_of({r1}), {}, {},
                         [](const KnowledgeGraph& g) {
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "t0")->weight, 3.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "t7")->weight, 3.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "t8")->weight, 2.0f);
                             // Two mentions of t14 and two of t15, which the alias sends to the
                             // same node.
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "t14")->weight, 4.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "t15"), nullptr);
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "r1", "p")->weight, 2.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Speaks, "r1", "p")->weight, 1.0f);
                             // Fifteen topics, t0 to t14, and two edges to p.
                             EXPECT_EQ(g.edges.size(), 17U);
                             EXPECT_EQ(g.adjacency.at("r1").size(), 17U);
                         }});
    }
    {
        Contribution note = source("d1", SourceKind::Document, "Mein Plan");
        // Each link holds the title in folded form, then the id and label of the topic to make if
        // no document has that title. The second finds the note itself and gives neither an edge
        // nor a topic.
        note.links = {{"unbekannt", "t-link", "Unbekannt"},
                      {"mein plan", "t-self", "Self"},
                      {"projekt x", "t-other", "Other"}};
        // Folds to "projekt x" as well: case, the doubled space and the exclamation mark do not
        // count.
        Contribution older = source("d0", SourceKind::Document, "Projekt  X!");
        Contribution later = source("d2", SourceKind::Document, "projekt x");
        cases.push_back({"links: unknown title, the note itself, another note", store_of({note, older, later}), {},
                         {}, [](const KnowledgeGraph& g) {
                             EXPECT_EQ(label_of(g, "t-link"), "Unbekannt");
                             EXPECT_EQ(edge(g, EdgeKind::Mentions, "d1", "t-link")->weight, 1.0f);
                             // A topic made from a link gets its entry among the redirects just
                             // like a mentioned one.
                             EXPECT_EQ(g.redirects.at("t-link"), "t-link");
                             EXPECT_FALSE(g.nodes.contains("t-self"));
                             EXPECT_FALSE(g.nodes.contains("t-other"));
                             // Two documents fold to one title: the later one is linked.
                             EXPECT_EQ(edge(g, EdgeKind::Relates, "d1", "d2")->weight, 1.0f);
                             EXPECT_EQ(edge(g, EdgeKind::Relates, "d1", "d0"), nullptr);
                             EXPECT_EQ(g.nodes.at("d1").kind, NodeKind::Document);
                         }});
    }
    cases.push_back({"the two-node cluster and a node without edges",
                     store_of({rec("r1", {topic("e", "Thema")}), source("r9")}), {}, {},
                     [](const KnowledgeGraph& g) {
                         ASSERT_EQ(g.clusters.size(), 1U);
                         const GraphCluster& c = g.clusters[0];
                         EXPECT_EQ(c.nodeIds, (std::vector<std::string>{"e", "r1"}));
                         // Only entities go into the cluster id; the recording r1 is a member but
                         // leaves no trace in it.
                         EXPECT_EQ(c.id, hash_id_parts({"e"}));
                         EXPECT_EQ(c.name, "Thema");
                         EXPECT_EQ(c.index, 0U);
                         EXPECT_EQ(g.nodes.at("e").cluster, 0U);
                         // A node without edges belongs to no cluster and has no adjacency list,
                         // so readers must look it up with find or contains and not with at().
                         EXPECT_FALSE(g.nodes.at("r9").cluster);
                         EXPECT_FALSE(g.adjacency.contains("r9"));
                     }});
    cases.push_back({"the recordings-only cluster", store_of({similar_to(source("r1", SourceKind::Recording, "Eins"),
                                                                          {{"r2", 0.8f}}),
                                                               source("r2", SourceKind::Recording, "Zwei")}),
                     {}, {}, [](const KnowledgeGraph& g) {
                         ASSERT_EQ(g.clusters.size(), 1U);
                         // Without any entity the id is the hash over no parts at all, so every
                         // cluster made of sources alone would share it.
                         EXPECT_EQ(g.clusters[0].id, hash_id_parts(std::initializer_list<std::string_view>{}));
                         EXPECT_EQ(g.clusters[0].name, "Eins");  // equal weights: the smaller id
                     }});
    {
        // Members by weight: the cluster id takes the 8 heaviest entities, sorted; the name the first topic.
        std::vector<Contribution> sources;
        for (int i = 0; i < 3; ++i) {
            std::vector<Mention> m = {mention("person-heavy", NodeKind::Person, "Heavy"), topic("t-light", "Light")};
            if (i > 0) m.push_back(topic("t-mid", "Mid"));
            for (int k = 0; k < 8; ++k) m.push_back(mention("org" + std::to_string(k), NodeKind::Organization, "O"));
            // Removes org7, the last one added, from the first source only. It thus weighs 2 while
            // org0 to org6 weigh 3.
            if (i == 0) m.pop_back();
            sources.push_back(rec("r" + std::to_string(i), m));
        }
        GraphStore s = store_of(sources);
        cases.push_back({"cluster id and name from the ranked members", s, {}, {}, [](const KnowledgeGraph& g) {
                             ASSERT_EQ(g.clusters.size(), 1U);
                             // Weights: person-heavy, t-mid (2), org0..org6 (3), org7 (2), t-light (3).
                             EXPECT_EQ(g.clusters[0].id, hash_id_parts({"org0", "org1", "org2", "org3", "org4",
                                                                        "org5", "org6", "person-heavy"}));
                             EXPECT_EQ(g.clusters[0].name, "Light");
                         }});
        GraphStore named = s;
        // Stored names are found by cluster id, so the key must be hashed from the same eight ids
        // in the same order as in the check above.
        named.clusterNames[hash_id_parts({"org0", "org1", "org2", "org3", "org4", "org5", "org6", "person-heavy"})] =
            "";
        cases.push_back({"a stored empty cluster name", named, {}, {}, [](const KnowledgeGraph& g) {
                             ASSERT_EQ(g.clusters.size(), 1U);
                             EXPECT_EQ(g.clusters[0].name, "");
                         }});
    }
    {
        Case c{"a hidden node is still clustered", store_of({rec("r1", {topic("e", "E")})}), {}, {}, {}};
        c.edits.hides.insert("e");
        // An id that is no node must not get into the hidden set, hence the size of 1 below.
        c.edits.hides.insert("not-a-node");
        c.check = [](const KnowledgeGraph& g) {
            EXPECT_TRUE(g.nodes.contains("e"));
            EXPECT_EQ(g.hidden.size(), 1U);
            EXPECT_TRUE(g.hidden.contains("e"));
            // Hiding is only a mark: the build keeps the node, its edge and its cluster, and it is
            // the view in graph_browse that leaves it out.
            EXPECT_EQ(g.edges.size(), 1U);
            ASSERT_EQ(g.clusters.size(), 1U);
            EXPECT_EQ(g.nodes.at("e").cluster, 0U);
        };
        cases.push_back(std::move(c));
    }
    // The tie at r3 goes to the smaller label, which draws r3 and then r4 into the cluster of r1
    // and r2.
    cases.push_back({"sums within ε tie to the smaller label", similar_path(1.61803365f), {}, {},
                     [](const KnowledgeGraph& g) {
                         ASSERT_EQ(g.clusters.size(), 1U);
                         EXPECT_EQ(g.clusters[0].nodeIds.size(), 4U);
                     }});
    // Here the difference counts, so r3 joins r4 and the path breaks in the middle although its
    // middle edge is the heaviest.
    cases.push_back({"sums beyond ε do not tie", similar_path(1.61803317f), {}, {}, [](const KnowledgeGraph& g) {
                         ASSERT_EQ(g.clusters.size(), 2U);
                         EXPECT_EQ(g.clusters[0].nodeIds, (std::vector<std::string>{"r1", "r2"}));
                         EXPECT_EQ(g.clusters[1].nodeIds, (std::vector<std::string>{"r3", "r4"}));
                         EXPECT_EQ(g.nodes.at("r3").cluster, 1U);
                     }});
    return cases;
}

class knowledge_graph_build : public KnowledgeTest {};

TEST_F(knowledge_graph_build, EdgeCases) {
    for (const Case& c : build_cases()) {
        SCOPED_TRACE(c.name);
        // Built anew for each case from that case's inputs alone; the general edge checks below
        // run even where the case's own check looks at something else.
        const KnowledgeGraph g = build_knowledge_graph(c.store, c.edits, c.people);
        c.check(g);
        // Every kept edge joins two nodes, and its index is listed at both ends.
        for (std::size_t i = 0; i < g.edges.size(); ++i) {
            const GraphEdge& e = g.edges[i];
            ASSERT_TRUE(g.nodes.contains(e.from) && g.nodes.contains(e.to)) << e.from << " " << e.to;
            for (const std::string_view end : {e.from, e.to}) {
                const auto& list = g.adjacency.at(std::string(end));
                EXPECT_NE(std::find(list.begin(), list.end(), i), list.end());
            }
        }
    }
}

// A store with most of what the build meets: merges of both kinds, people,
// links, relations, similar sources and a hidden node.
GraphStore mixed_store() {
    // Everything is computed from i and k, with no random values, so two calls give equal stores.
    std::vector<Contribution> list;
    for (int i = 0; i < 12; ++i) {
        const std::string id = "s" + std::to_string(i);
        Contribution c = source(id, i % 3 == 0 ? SourceKind::Document : SourceKind::Recording, "Titel " + id);
        c.updatedMs = 1000 + static_cast<std::uint64_t>(i);
        c.folderId = i % 2 ? std::optional<std::string>("f") : std::nullopt;
        for (int k = 0; k < 5; ++k) {
            // Steps through nine entities so that a source can mention one twice: for i = 0 the
            // values are 0, 3, 6, 0, 3.
            const int e = (i * 7 + k * 3) % 9;
            // The kind depends on e alone and stays within 2 to 6, the entity kinds, so the
            // sources agree on it. The label changes with k, so the votes compete. The last
            // argument is a list of k sections, all numbered 1.
            Mention m = mention("e" + std::to_string(e), static_cast<NodeKind>(2 + e % 5), "L" + std::to_string(e + k % 2),
                                std::vector<std::uint32_t>(static_cast<std::size_t>(k), 1U));
            // Entity 4 has kind 2 + 4 = 6 and not Person; the name from the people list is still
            // expected in the result.
            if (e == 4) m.personRef = "p4";
            m.speaks = k == 1;
            c.mentions.push_back(std::move(m));
        }
        // For i = 1 and i = 10 this points from e1 to itself, and for i = 8 it goes through the
        // alias to e7, so dropped and redirected relations both occur.
        c.relations = {{"e1", "e" + std::to_string(i % 9), "rel", 0}};
        c.aliases = {{"e8", "e7", false}};
        // Documents are the sources whose number divides by 3, and adding 3 modulo 12 lands on the
        // next of them: s0 links s3, and s9 links s0 again. Each link thus finds a document by its
        // folded title.
        if (c.kind == SourceKind::Document) c.links = {{"titel s" + std::to_string((i + 3) % 12), "tl", "Link"}};
        // A closed ring from s0 over s11 back to s0, with weights rising from 0.60 to 0.71.
        c.similar = {{"s" + std::to_string((i + 1) % 12), 0.6f + 0.01f * static_cast<float>(i)}};
        c.quotes[1] = {1.5, std::nullopt, "q"};
        list.push_back(std::move(c));
    }
    GraphStore s = store_of(list);
    s.autoMerges["e5"] = "e6";
    // Names no cluster of this graph. It is there so that the comparison after reloading shows
    // that such entries survive the file.
    s.clusterNames["unused"] = "x";
    return s;
}

TEST_F(knowledge_graph_build, SameInputsGiveTheSameGraphAlsoFromTheStoredFile) {
    const GraphStore store = mixed_store();
    OperationIndex edits;
    edits.hides.insert("e2");
    edits.merges["e3"] = "e0";
    // s1 is a source, not an entity: renames apply to both.
    edits.renames["s1"] = "Umbenannt";
    const PeopleNames people = {{"p4", "Vier"}};

    const std::string first = dump(build_knowledge_graph(store, edits, people));
    // Built twice from the very same objects, so a difference here would come from the build
    // itself, such as an order that depends on addresses.
    EXPECT_EQ(dump(build_knowledge_graph(store, edits, people)), first);

    ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store));
    GraphAccess access = lock_knowledge_graph_store();
    ASSERT_TRUE(load_knowledge_graph_store(access));
    // Compared before the second dump, so a loss in the file is not mistaken for a fault of the
    // build.
    EXPECT_EQ(access.store(), store);
    EXPECT_EQ(dump(build_knowledge_graph(access.store(), edits, people)), first);
    // The store is read in place through the access, so it may be let go only after the last use
    // of store().
    access.release();
    // Not trivially empty.
    EXPECT_NE(first.find("\"Vier\""), std::string::npos);
    EXPECT_NE(first.find("Umbenannt"), std::string::npos);
}

// Gets an independent hash from the b3sum command, which must be on the search path. It prints 64
// hex digits and a line break, well within the buffer. The path stands in single quotes and so
// must not contain one. If the command cannot run, the result is empty and the comparisons below
// fail.
std::string b3sum_file(const std::filesystem::path& path) {
    const std::string command = "b3sum --no-names '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
    // Closed only after the whole output has been read; this also waits for the command to end.
    pclose(pipe);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST_F(knowledge_graph_build, HashIdPartsMatchesB3sumOverLengthPrefixedParts) {
    const auto file = folder_.root() / "parts.bin";
    const auto write = [&](std::string_view bytes) {
        // Starts the file afresh on every call. The stream closes when the lambda returns, so the
        // bytes are on disk before b3sum opens the file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    write("");
    // No parts means no bytes, not even a length, so this equals the hash of an empty file. An id
    // keeps the first 32 of the 64 digits.
    EXPECT_EQ(hash_id_parts(std::initializer_list<std::string_view>{}), b3sum_file(file).substr(0, 32));

    std::string prefixed;
    for (std::string_view part : {std::string_view("Mentions"), std::string_view("Grüße, Welt")}) {
        // Each part is preceded by its length in bytes as eight bytes, lowest first: "Mentions"
        // starts with 08 and seven zero bytes. The second part has 11 characters but 13 bytes in
        // UTF-8, so counting characters would fail here.
        for (int i = 0; i < 8; ++i) prefixed.push_back(static_cast<char>((part.size() >> (8 * i)) & 0xFF));
        prefixed.append(part);
    }
    write(prefixed);
    EXPECT_EQ(hash_id_parts({"Mentions", "Grüße, Welt"}), b3sum_file(file).substr(0, 32));
    // Joined without lengths both lists would read "abc" and get the same id.
    EXPECT_NE(hash_id_parts({"ab", "c"}), hash_id_parts({"a", "bc"}));
}

}  // namespace
}  // namespace dovar::knowledge::test
