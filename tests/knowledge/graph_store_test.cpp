// The graph store file and its cache: one build per change, shared graphs
// that outlive the cache, and the folding of the manual edits.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "dovar/library/people.hpp"
#include "dovar/storage/app_lock.hpp"
#include "graph_support.h"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

// Each test goes through the real store file and the process-wide cache. The helpers keep the two
// apart: write_store touches the file, graph() asks the cache.
class knowledge_graph_store : public KnowledgeTest {
protected:
    // Saves straight to the file and leaves the cache alone, so a graph already built is still
    // served afterwards. A failed ASSERT only leaves this helper; the calling test runs on.
    static void write_store(const GraphStore& store) {
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store));
    }
    // Uses EXPECT because ASSERT can't return from a function with a result. A failed build marks
    // the test as failed, shows the error's message and gives null.
    static SharedGraph graph() {
        auto g = get_knowledge_graph();
        EXPECT_TRUE(g) << (g ? "" : g.error().message);
        return g ? *g : nullptr;
    }
    // Recording "r1" with the single node "e". Only the label varies, so reading the label of "e"
    // tells which saved store a graph was built from.
    static GraphStore one_topic(std::string label) {
        return store_of({source("r1", SourceKind::Recording, "", {mention("e", NodeKind::Topic, std::move(label))})});
    }
};

TEST_F(knowledge_graph_store, MissingFileBuildsOnceAndSharesTheGraph) {
    // Taken as a starting value and compared by difference, so builds made by earlier tests in the
    // same process don't count.
    const auto before = knowledge_graph_builds();
    const SharedGraph first = graph();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->nodes.empty());
    const SharedGraph second = graph();
    // Compares addresses, since two separately built empty graphs would also have equal contents.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(knowledge_graph_builds() - before, 1U);
    // Nothing was written.
    EXPECT_FALSE(std::filesystem::exists(knowledge_graph_path()));
}

TEST_F(knowledge_graph_store, AChangeGivesANewGraphAndTheOldOneStays) {
    write_store(one_topic("Alt"));
    const SharedGraph old = graph();
    ASSERT_TRUE(old);
    {
        // The block matters: this access holds the mutex that graph() waits on, so it has to end
        // before the next graph() call.
        GraphAccess access = lock_knowledge_graph_store();
        ASSERT_TRUE(load_knowledge_graph_store(access));
        // Loading alone keeps the cached graph; asking for change() is what drops it.
        EXPECT_TRUE(access.graph());
        // change() gives write access to the store and drops the cached graph in the same step, so
        // no reader can get a graph older than the edit, even before the save.
        access.change().contributions.at("r1").mentions[0].label = "Neu";
        EXPECT_FALSE(access.graph());
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), access.store()));
    }
    const SharedGraph fresh = graph();
    ASSERT_TRUE(fresh);
    // The old graph is still held here, so its address can't be reused and different pointers
    // prove a second object. The labels below show that the old one was not edited in place.
    EXPECT_NE(old.get(), fresh.get());
    EXPECT_EQ(old->nodes.at("e").label, "Alt");
    EXPECT_EQ(fresh->nodes.at("e").label, "Neu");

    // invalidate drops the graph, not the store.
    invalidate_knowledge_graph();
    const SharedGraph again = graph();
    EXPECT_NE(again.get(), fresh.get());
    EXPECT_EQ(again->nodes.at("e").label, "Neu");
}

TEST_F(knowledge_graph_store, UnreadableFilesAreAppErrors) {
    struct Case {
        const char* name;
        std::string text;
    };
    // All but the last are well-formed JSON that the store's own rules reject. A repeated
    // top-level member is an error, unlike a repeated key inside one of the maps, where the later
    // entry wins.
    const Case cases[] = {
        {"autoMerges with a null value", R"({"autoMerges":{"a":null}})"},
        {"clusterNames with a number", R"({"clusterNames":{"a":1}})"},
        {"a contribution without fingerprint",
         R"({"contributions":{"s":{"sourceId":"s","kind":"recording","title":"T","recordedMs":1,"updatedMs":1}}})"},
        {"a repeated member", R"({"autoMerges":{},"autoMerges":{}})"},
        {"not JSON", "{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with empty caches, so the answer comes from the file written next and
        // not from an earlier state.
        clear_knowledge_caches();
        write_plain("graph.bin", labels::kKnowledgeGraph, c.text);
        const auto g = get_knowledge_graph();
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().code, "E-APP-03");
        EXPECT_EQ(g.error(), app_error(ErrorCode::E_APP_03));
        // The failed build must have let go of the mutex, or this would wait forever. A failed
        // load leaves the access unloaded, so the bad file doesn't pass for an empty store.
        GraphAccess access = lock_knowledge_graph_store();
        EXPECT_FALSE(load_knowledge_graph_store(access));
        EXPECT_FALSE(access.loaded());
    }
}

TEST_F(knowledge_graph_store, FileReadsLaterDuplicatesAndWritesOrderedMaps) {
    // Contributions may also be arrays, with values in the order of the written fields: the
    // seventh is the fingerprint, the fifteenth updatedMs. Here "a" ends as "y" and the
    // fingerprint as "new", because later duplicates win, and the unknown member "x" is skipped.
    write_plain("graph.bin", labels::kKnowledgeGraph,
                R"({"x":{"y":[1]},"clusterNames":{"k":"n"},"autoMerges":{"b":"c","a":"x","a":"y"},)"
                R"("contributions":{"s":["s","recording","T",1,null,[],"old",null,[],[],[],[],{},[],2],)"
                R"("s":["s","recording","T",1,null,[],"new",null,[],[],[],[],{},[],2]}})");
    GraphAccess access = lock_knowledge_graph_store();
    ASSERT_TRUE(load_knowledge_graph_store(access));
    EXPECT_EQ(access.store().contributions.at("s").fingerprint, "new");
    ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), access.store()));
    // The writer uses named fields and one fixed order: "a" comes before "b" although the file had
    // "b" first, unset values are written as null, and "x" is gone.
    EXPECT_EQ(read_plain("graph.bin", labels::kKnowledgeGraph),
              R"({"contributions":{"s":{"sourceId":"s","kind":"recording","title":"T","recordedMs":1,)"
              R"("folderId":null,"labels":[],"fingerprint":"new","extractionFingerprint":null,"mentions":[],)"
              R"("relations":[],"aliases":[],"links":[],"quotes":{},"similar":[],"updatedMs":2}},)"
              R"("autoMerges":{"a":"y","b":"c"},"clusterNames":{"k":"n"}})");
}

TEST_F(knowledge_graph_store, LockingTheAppKeepsHeldGraphsAndReadsTheFileAgain) {
    write_store(one_topic("Alt"));
    const SharedGraph held = graph();
    ASSERT_TRUE(held);
    write_store(one_topic("Neu"));  // behind the cache's back
    // While a graph is cached the file is not looked at, so the change goes unnoticed.
    EXPECT_EQ(graph().get(), held.get());

    // Drops the cached store as well as the graph. Dropping only the graph, as invalidate does,
    // would build from the store in memory and give "Alt" again.
    storage::clear_caches_on_lock();
    EXPECT_EQ(held->nodes.at("e").label, "Alt");
    const SharedGraph after = graph();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->nodes.at("e").label, "Neu");
}

TEST_F(knowledge_graph_store, CallersDuringOneBuildShareItsResult) {
    write_store(one_topic("T"));
    const auto before = knowledge_graph_builds();
    // One slot per thread, so the writes need no lock. They are read only after the block below
    // has joined the threads.
    SharedGraph seen[4];
    {
        // The callers wait on the mutex held here, then one builds for all.
        GraphAccess access = lock_knowledge_graph_store();
        // Declared after access, so it is destroyed first and joins the threads while access still
        // exists. That makes the explicit release below necessary: without it the join would wait
        // for threads that wait for this mutex.
        std::vector<std::jthread> callers;
        for (auto& s : seen) callers.emplace_back([&s] { s = *get_knowledge_graph(); });
        // Gives the threads time to reach the mutex. A late one would find the cached graph, so
        // the counts below hold either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        access.release();
    }
    for (const auto& s : seen) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s.get(), seen[0].get());
    }
    EXPECT_EQ(knowledge_graph_builds() - before, 1U);
}

TEST_F(knowledge_graph_store, UnreadableStateFailsTheBuildAndIsNotCached) {
    // The store itself is readable, so only the state file can make the build fail.
    write_store(one_topic("T"));
    write_plain("zustand.bin", labels::kKnowledgeState, "not json");
    // A graph without the user's renames and hides would look whole.
    const auto plain = get_knowledge_graph();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code, "E-APP-03");
    EXPECT_FALSE(lock_knowledge_state());

    // A readable state is taken at the next build: the failed read left no empty state behind.
    write_plain("zustand.bin", labels::kKnowledgeState,
                R"({"operations":[{"id":"o","updatedMs":1,"action":{"type":"hide","node":"e"}},)"
                R"({"id":"p","updatedMs":1,"action":{"type":"rename","node":"e","label":"R"}}]})");
    invalidate_knowledge_graph();
    const SharedGraph edited = graph();
    ASSERT_TRUE(edited);
    // A hidden node is listed in hidden but stays in nodes, and the rename still applies to it.
    EXPECT_TRUE(edited->hidden.contains("e"));
    EXPECT_EQ(edited->nodes.at("e").label, "R");
}

TEST_F(knowledge_graph_store, PeopleNameTheirNodesAndAnUnreadableStoreNamesNone) {
    Contribution c = source("r1", SourceKind::Recording, "", {mention("e", NodeKind::Person, "Voted")});
    // Ties the mention to the person "p1", whose name then replaces the label "Voted".
    c.mentions[0].personRef = "p1";
    write_store(store_of({c}));
    Person p;
    p.id = "p1";
    p.firstName = "Ada";  // no last name: no trailing blank
    std::filesystem::create_directories(people_path().parent_path());
    const auto saved = save_people(std::vector<Person>{p});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(graph()->nodes.at("e").label, "Ada");

    // Unlike an unreadable state, an unreadable people file doesn't fail the build: the node falls
    // back to the label from its mention.
    put_file_bytes(people_path(), "not sealed");
    // Without this the cached graph would still answer "Ada".
    invalidate_knowledge_graph();
    EXPECT_EQ(graph()->nodes.at("e").label, "Voted");
}

TEST_F(knowledge_graph_store, ManualOperationsFoldInTimeOrder) {
    const auto op = [](std::string id, std::uint64_t at, OperationAction action, bool deleted = false) {
        return ManualOperation{std::move(id), at, deleted, std::move(action)};
    };
    struct Case {
        const char* name;
        std::vector<ManualOperation> ops;
        std::vector<std::pair<std::string, std::string>> merges;
        std::vector<std::pair<std::string, std::string>> renames;
        std::vector<std::string> splits;
        std::vector<std::string> hides;
    };
    // The operations are mostly listed out of order, so the index has to sort by time, then id. In
    // "merge then split" the order is "0" (c into d), "1" (a into b), "2" (split b): the split
    // removes the merge into b, leaves c into d, and b stays in splits. In "deleted, even the
    // newest" the entries at time 9 are skipped, so "kept" from time 1 stands.
    const std::vector<Case> cases = {
        {"from equals into", {op("1", 1, MergeNodes{"a", "a"})}, {}, {}, {}, {}},
        {"merge then split",
         {op("2", 2, SplitNode{"b"}), op("1", 1, MergeNodes{"a", "b"}), op("0", 1, MergeNodes{"c", "d"})},
         {{"c", "d"}}, {}, {"b"}, {}},
        {"merge, split, merge",
         {op("3", 3, MergeNodes{"a", "c"}), op("2", 2, SplitNode{"b"}), op("1", 1, MergeNodes{"a", "b"})},
         {{"a", "c"}}, {}, {"b"}, {}},
        {"a merge into the split node after it stays",
         {op("1", 1, SplitNode{"b"}), op("2", 2, MergeNodes{"a", "b"})}, {{"a", "b"}}, {}, {"b"}, {}},
        {"equal times by id",
         {op("b", 5, RenameNode{"n", "second"}), op("a", 5, RenameNode{"n", "first"})}, {}, {{"n", "second"}}, {}, {}},
        {"a later rename wins over a greater id",
         {op("z", 4, RenameNode{"n", "old"}), op("a", 5, RenameNode{"n", "new"})}, {}, {{"n", "new"}}, {}, {}},
        {"deleted, even the newest",
         {op("1", 1, RenameNode{"n", "kept"}), op("2", 9, RenameNode{"n", "gone"}, true),
          op("3", 9, HideNode{"n"}, true)},
         {}, {{"n", "kept"}}, {}, {}},
        {"hide", {op("1", 1, HideNode{"n"})}, {}, {}, {}, {"n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OperationIndex index = index_manual_operations(c.ops);
        // Sorted before comparing, so the cases don't depend on the order the index's containers
        // iterate in.
        EXPECT_EQ(sorted(index.merges), c.merges);
        EXPECT_EQ(sorted(index.renames), c.renames);
        std::vector<std::string> splits(index.splits.begin(), index.splits.end());
        std::vector<std::string> hides(index.hides.begin(), index.hides.end());
        std::sort(splits.begin(), splits.end());
        std::sort(hides.begin(), hides.end());
        EXPECT_EQ(splits, c.splits);
        EXPECT_EQ(hides, c.hides);
    }
}

}  // namespace
}  // namespace dovar::knowledge::test
