// The related sources of one source: similar content and shared entities,
// their scores, the reasons' texts and what is never shown.

#include <gtest/gtest.h>

#include <cmath>

#include "commands/commands_support.h"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/related.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/storage/app_lock.hpp"
#include "graph_support.h"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

// Writes a small knowledge graph to the store and checks which sources come back as related, in
// which order and with which reason. The fixture's helpers build contributions, save them as the
// graph file and run find_related_sources, so a test mostly compares ids and texts. Where a file
// is overwritten directly after data has been read, some tests clear the knowledge caches before
// asking again. The last test sends the same question through the command dispatcher and the lock
// gate.
class knowledge_related : public KnowledgeTest {
protected:
    // ASSERT_TRUE in a helper leaves the helper only: a failed save is recorded, but the calling
    // test goes on.
    static void write_graph(std::vector<Contribution> contributions) {
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of(std::move(contributions))));
    }
    // The similar list belongs to this contribution alone: it points from id to the others and
    // sets no entry the other way round. The title is empty and no folder is set, so a test that
    // needs a folder assigns folderId afterwards.
    static Contribution with(std::string id, std::vector<Mention> mentions, std::vector<SimilarSource> similar = {}) {
        Contribution c = source(std::move(id), SourceKind::Recording, "", std::move(mentions));
        c.similar = std::move(similar);
        return c;
    }
    // An error becomes a recorded failure plus an empty list. An expected empty list therefore
    // also proves that the call succeeded, and a test that expects an error has to call
    // find_related_sources itself.
    static std::vector<RelatedSource> related(std::string_view id) {
        auto r = find_related_sources(id);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : std::vector<RelatedSource>{};
    }
    static std::vector<std::string> ids(const std::vector<RelatedSource>& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.node.id);
        return out;
    }
    // The id is passed on without a move because the label argument may read it too, and arguments
    // are evaluated in no fixed order.
    static Mention topic(std::string id, std::string label = "") {
        return mention(id, NodeKind::Topic, label.empty() ? "label " + id : label);
    }
};

TEST_F(knowledge_related, SimilarContentNamesItsPercentInBothLanguages) {
    // x needs a contribution of its own, even an empty one: a similar entry whose source is not in
    // the graph is dropped.
    write_graph({with("s", {}, {{"x", 0.87f}}), with("x", {})});
    const std::string saved = current_ui_language();
    set_ui_language("en");
    auto r = related("s");
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0].node.id, "x");
    EXPECT_EQ(r[0].reason, "Similar content (87 %)");
    // The reason is worded when the query runs, so the same saved graph gives German text after
    // the switch.
    set_ui_language("de");
    EXPECT_EQ(related("s")[0].reason, "Ähnlicher Inhalt (87 %)");
    // r was filled while English was set, so the record checked below carries the English reason
    // whatever language is restored here.
    set_ui_language(saved);
    // The record written is the graph node record of the view.
    std::string node;
    json::Writer<std::string> w(node);
    write_graph_node_record(w, r[0].node);
    // The second literal uses the delimiter x because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(write_related_sources_json(r), R"([{"node":)" + node + R"x(,"reason":"Similar content (87 %)"}])x");
    EXPECT_EQ(write_related_sources_json({}), "[]");
}

TEST_F(knowledge_related, ScoresAddUpAndTheFirstSharedEntityIsNamed) {
    set_ui_language("en");
    // y: similar (0.7) and a shared topic; z: two shared topics "b" and "c";
    // w: shared only through a decision and a task.
    write_graph({with("s", {topic("b", "Beta"), topic("c", "Gamma"), mention("d", NodeKind::Decision, "D"),
                            mention("k", NodeKind::Task, "K")},
                      {{"y", 0.7f}}),
                 with("y", {topic("c", "Gamma")}), with("z", {topic("b", "Beta"), topic("c", "Gamma")}),
                 with("w", {mention("d", NodeKind::Decision, "D"), mention("k", NodeKind::Task, "K")})});
    // w shares two entities with s and still stays off the list: a shared decision or task gives
    // no score, unlike a shared topic.
    auto r = related("s");
    // b has 2 sources (s, z): 1/ln 3; c has 3 (s, y, z): 1/ln 4. y: 1.4 +
    // 0.721 = 2.121 keeps its similar reason; z: 0.910 + 0.721 = 1.631.
    ASSERT_EQ(ids(r), (std::vector<std::string>{"y", "z"}));
    // The similar part, 2 × 0.7 = 1.4, outweighs the shared topic's 0.721, so it supplies the
    // reason.
    EXPECT_EQ(r[0].reason, "Similar content (70 %)");
    // z shares Beta and Gamma but only one is named. Beta comes first by id, by order of mention
    // and by weight (0.910 against 0.721).
    EXPECT_EQ(r[1].reason, "Also here: Beta");
    // Pure arithmetic that backs the figure in the comment above; it does not call the code under
    // test.
    EXPECT_NEAR(1.0f / std::log(3.0f), 0.910f, 0.001f);
}

TEST_F(knowledge_related, EntityWeightsFallWithTheirSources) {
    // 100 sources share "big": each other one gets 1/ln 101 ≈ 0.217; the one
    // also similar comes first.
    std::vector<Contribution> graph = {with("s", {topic("big")}, {{"x98", 0.11f}})};
    // The loop also creates x98, the target of the similar entry in s. With s itself, 100 sources
    // mention the topic.
    for (int i = 0; i < 99; ++i) graph.push_back(with("x" + std::to_string(i), {topic("big")}));
    write_graph(graph);
    auto r = related("s");
    // All 99 others qualify through the topic, so the list is cut at the limit.
    ASSERT_EQ(r.size(), kRelatedSourceLimit);
    EXPECT_EQ(r[0].node.id, "x98");  // 0.22 + 0.217
    EXPECT_NEAR(1.0f / std::log(101.0f), 0.217f, 0.001f);
    // Equal scores in node-id order.
    const auto order = ids(r);
    // Ids compare as text, so x10 to x14 come before x2, and the limit cuts the list before x2 is
    // reached.
    EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()),
              (std::vector<std::string>{"x0", "x1", "x10", "x11", "x12", "x13", "x14"}));
}

TEST_F(knowledge_related, NineCandidatesGiveTheEightBestAndHiddenOnesDoNotCount) {
    std::vector<Contribution> graph;
    std::vector<SimilarSource> similar;
    for (int i = 1; i <= 10; ++i) {
        const std::string id = "c" + std::to_string(i);
        graph.push_back(with(id, {}));
        // Similarities rise from 0.61 for c1 to 0.70 for c10, so the expected order is the numbers
        // counted down.
        similar.push_back({id, 0.6f + 0.01f * static_cast<float>(i)});
    }
    // back() is c10 only as long as s has not been appended, so this has to stay ahead of that
    // push.
    graph.back().folderId = "f";  // c10, the best: in a folder the file locks
    similar.push_back({"s", 0.99f});        // S itself
    similar.push_back({"gone", 0.98f});     // no longer in the graph
    graph.push_back(with("s", {}, similar));
    write_graph(graph);
    // An unreadable folder file closes every folder.
    put_file_bytes(folders_path(), "not sealed");
    // c10, s and "gone" would hold the top three places but are dropped before the cut. Nine
    // candidates remain and c1, with 0.61, falls off the end.
    EXPECT_EQ(ids(related("s")), (std::vector<std::string>{"c9", "c8", "c7", "c6", "c5", "c4", "c3", "c2"}));

    // A hidden source's node is skipped too, and the next one moves up.
    write_plain("zustand.bin", labels::kKnowledgeState,
                R"({"operations":[{"id":"o","updatedMs":1,"action":{"type":"hide","node":"c9"}}]})");
    // The state file was written directly and not through a commit, so the cached state has to go
    // before the next query can see the hidden node.
    clear_knowledge_caches();
    EXPECT_EQ(ids(related("s")), (std::vector<std::string>{"c8", "c7", "c6", "c5", "c4", "c3", "c2", "c1"}));
}

TEST_F(knowledge_related, ASourceInALockedFolderOrUnknownHasNone) {
    Contribution s = with("s", {topic("t")}, {{"x", 0.9f}});
    s.folderId = "f";
    write_graph({s, with("x", {topic("t")})});
    // The control case: with the folder open, s has its one result, so the empty list below comes
    // from the lock and not from the graph.
    EXPECT_EQ(related("s").size(), 1U);
    put_file_bytes(folders_path(), "not sealed");
    EXPECT_TRUE(related("s").empty());
    EXPECT_TRUE(related("nobody").empty());
    EXPECT_TRUE(related("t").empty());  // an entity is no source
}

TEST_F(knowledge_related, ADocumentRelatesLikeARecording) {
    set_ui_language("en");
    Contribution note = source("d", SourceKind::Document, "Notiz", {topic("t", "Thema")});
    note.similar = {{"gone", 0.95f}};  // a source the graph no longer has
    write_graph({note, with("x", {topic("t", "Thema")})});
    const auto from_note = related("d");
    ASSERT_EQ(ids(from_note), std::vector<std::string>{"x"});
    // The only similar entry points to a missing source, so it gives neither a score nor the
    // reason, and the shared topic is named.
    EXPECT_EQ(from_note[0].reason, "Also here: Thema");
    // x lists nothing similar; it finds the note because a shared topic works in both directions.
    const auto to_note = related("x");
    ASSERT_EQ(ids(to_note), std::vector<std::string>{"d"});
    EXPECT_EQ(to_note[0].node.kind, NodeKind::Document);
}

TEST_F(knowledge_related, AnUnreadableGraphIsTheAnswer) {
    put_file_bytes(knowledge_graph_path(), "not sealed");
    // Called directly, since related() would count the expected error as a failure.
    auto r = find_related_sources("s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error_code_text(ErrorCode::E_APP_03));
}

TEST_F(knowledge_related, ThroughTheDispatcher) {
    using commands::testing::answer_of;
    using commands::testing::rejected;
    using commands::testing::resolved;
    set_ui_language("en");
    write_graph({with("s", {}, {{"x", 0.87f}}), with("x", {})});
    commands::Dispatcher d;
    ASSERT_TRUE(commands::register_knowledge_commands(d));
    // A missing, a numeric and a null sourceId are turned away with the same argument message.
    for (const char* bad : {R"({})", R"({"sourceId":7})", R"({"sourceId":null})"}) {
        SCOPED_TRACE(bad);
        const auto a = answer_of(d, "knowledge_related", bad);
        EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected);
        EXPECT_NE(a.json.find("invalid args `sourceId` for command `knowledge_related`"), std::string::npos) << a.json;
    }
    EXPECT_EQ(answer_of(d, "knowledge_related", R"({"sourceId":"s"})"),
              resolved(write_related_sources_json(related("s"))));
    // An unknown source resolves to an empty list and is not rejected.
    EXPECT_EQ(answer_of(d, "knowledge_related", R"({"sourceId":"none"})"), resolved("[]"));
    put_file_bytes(knowledge_graph_path(), "not sealed");
    // Earlier calls have already read the graph, so the caches are cleared to make the next one
    // meet the broken file.
    clear_knowledge_caches();
    EXPECT_EQ(answer_of(d, "knowledge_related", R"({"sourceId":"s"})"),
              rejected(commands::testing::error_json(ErrorCode::E_APP_03)));

    storage::apply_lock_config({true, 15});
    storage::mark_app_locked();
    commands::testing::Answers answers;
    auto c = commands::testing::make_call("knowledge_related", "main", R"({"sourceId":"s"})", answers.resolver_for(0));
    // The graph file is still unreadable here, so a call that got through to the command would
    // answer E_APP_03. The E_LOCK_01 below shows that the gate answered before the dispatcher ran.
    EXPECT_TRUE(commands::lock_gate(c, [&](commands::CommandCall& inner) { return d.dispatch(inner); },
                                    [] { return storage::is_app_locked(); }));
    EXPECT_EQ(answers.wait(0), rejected(commands::testing::error_json(ErrorCode::E_LOCK_01)));
}

}  // namespace
}  // namespace dovar::knowledge::test
