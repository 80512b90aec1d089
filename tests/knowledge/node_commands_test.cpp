// The knowledge view's node commands through the dispatcher: label search,
// node profile and the five edits, seen afterwards through the profile and
// the graph; with their events, journal entries and logged actions.

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "commands/commands_support.h"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "dovar/knowledge/node_edits.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/text/unicode.hpp"
#include "dovar/library/index.hpp"
#include "dovar/search/hybrid.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "graph_support.h"
#include "support.h"
#include "support/call_log.h"
#include "support/diagnostics_events.h"

namespace dovar::knowledge::test {
namespace {

using commands::testing::answer_of;
using commands::testing::error_json;
using commands::testing::rejected;
using commands::testing::resolved;

Contribution recording(std::string id, std::uint64_t recorded, std::vector<Mention> mentions,
                       std::optional<std::string> folder = std::nullopt) {
    Contribution c = source(std::move(id), SourceKind::Recording, "", std::move(mentions));
    c.recordedMs = recorded;
    c.folderId = std::move(folder);
    return c;
}

class NodeCommands : public KnowledgeTest {
protected:
    void SetUp() override {
        KnowledgeTest::SetUp();
        std::filesystem::create_directories(folder_.root() / "diagnose");
        storage::testing::reset_diagnostics_writer();
        set_ui_language("en");
        platform::install_app_handle(events_);
        ASSERT_TRUE(commands::register_knowledge_commands(d_));
    }
    void TearDown() override {
        search::set_search_function({});
        storage::testing::reset_diagnostics_writer();
        folder_unlock_state().reset_for_testing();
        KnowledgeTest::TearDown();
    }

    // p: a person in r1..r3; q: a person in r1; o: an organization in r1;
    // t: a topic in r2, also reached as "alias" (an automatic merge in r3);
    // u: a topic in r1.
    void seed_graph() {
        GraphStore store = store_of({
            recording("r1", 100,
                      {mention("p", NodeKind::Person, "Anna"), mention("q", NodeKind::Person, "Bert"),
                       mention("o", NodeKind::Organization, "Firma"), mention("u", NodeKind::Topic, "Budget")}),
            recording("r2", 200, {mention("p", NodeKind::Person, "Anna"), mention("t", NodeKind::Topic, "Plan")}),
            recording("r3", 300,
                      {mention("p", NodeKind::Person, "Anna"), mention("alias", NodeKind::Topic, "Planung")}),
        });
        store.autoMerges["alias"] = "t";
        save_store(store);
    }
    void save_store(const GraphStore& store) {
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store));
        drop_knowledge_graph_cache();
    }
    commands::testing::CommandAnswer call(const std::string& name, const std::string& args) {
        return answer_of(d_, name, args);
    }
    std::size_t changed_events() {
        std::lock_guard lock(events_->mutex);
        return static_cast<std::size_t>(std::count_if(events_->events.begin(), events_->events.end(),
                                                       [](const auto& e) { return e.first == "knowledge-changed"; }));
    }
    std::vector<std::string> actions() { return test_support::ui_actions(folder_.root() / "diagnose"); }
    std::vector<std::string> shown_ids() {
        auto graph = get_knowledge_graph();
        std::vector<std::string> out;
        for (const auto& n : assemble_graph_view(**graph, {}, locked_folder_ids()).nodes) out.push_back(n.id);
        return out;
    }
    void lock_folder(const std::string& id) {
        std::filesystem::create_directories(index_path().parent_path());
        ASSERT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = id;
            f.name = "Privat";
            f.lockHash = "set";
            folders.push_back(f);
            return ListChange::Save;
        }));
        folder_unlock_state().reset_for_testing();
    }

    std::shared_ptr<test_support::RecordingAppHandle> events_ = std::make_shared<test_support::RecordingAppHandle>();
    commands::Dispatcher d_;
};

// ---- Search ------------------------------------------------------------------------------

TEST_F(NodeCommands, SearchOrdersPrefixMatchesFirstAndFoldsUmlauts) {
    save_store(store_of({recording("r1", 100,
                                   {mention("a", NodeKind::Topic, "Urlaubsplanung"),
                                    mention("b", NodeKind::Topic, "Bauplan"), mention("c", NodeKind::Topic, "Planung"),
                                    mention("g", NodeKind::Topic, "Gebühren")})}));
    auto labels = [&](std::string_view text) {
        auto r = knowledge_search(text);
        std::string out;
        for (const auto& n : r->nodes) out += n.label + " ";
        return out;
    };
    EXPECT_EQ(labels("plan"), "Planung Bauplan Urlaubsplanung ");
    EXPECT_EQ(labels("gebuehren"), "Gebühren ");
    EXPECT_EQ(labels("GEBUEHREN"), "Gebühren ");
    EXPECT_EQ(labels("gebuhren"), "");
    EXPECT_EQ(labels(""), "");
}

TEST_F(NodeCommands, SearchDropsHitsOfLockedRecordingsAndNeedsTheIndexOnlyThen) {
    save_store(store_of({recording("r1", 100, {mention("t", NodeKind::Topic, "Plan")})}));
    search::set_search_function([](std::string_view, std::size_t limit, const search::SearchFilters& f) {
        EXPECT_EQ(limit, 20u);
        EXPECT_EQ(f, search::SearchFilters{});
        search::SearchHit locked;
        locked.sourceId = "r-locked";
        search::SearchHit open;
        open.sourceId = "r-open";
        search::SearchHit doc;
        doc.sourceId = "d1";
        doc.sourceKind = dovar::SourceKind::Document;
        doc.part = search::HitPart::Title;
        return std::vector<search::SearchHit>{locked, open, doc};
    });
    // No folder locked: an unreadable index does not matter.
    put_file_bytes(index_path(), "not sealed");
    ASSERT_EQ(knowledge_search("x")->hits.size(), 3u);

    lock_folder("private");
    EXPECT_FALSE(knowledge_search("x"));
    IndexEntry a;
    a.id = "r-locked";
    a.folderId = "private";
    IndexEntry b;
    b.id = "r-open";
    ASSERT_TRUE(save_index(std::vector<IndexEntry>{a, b}));
    auto r = knowledge_search("plan");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->hits.size(), 2u);
    EXPECT_EQ(r->hits[0].sourceId, "r-open");
    EXPECT_EQ(r->hits[1].sourceId, "d1");
    const std::string json = write_knowledge_search_result(*r);
    EXPECT_TRUE(json.starts_with(R"({"nodes":[{"id":"t",)")) << json;
    EXPECT_NE(json.find(R"("start":null,"end":null)"), std::string::npos);
    EXPECT_NE(json.find(R"("part":"title")"), std::string::npos);
}

// ---- Profile -----------------------------------------------------------------------------

TEST_F(NodeCommands, ProfileKeepsTheNewestFortyQuotesAndCountsRedirectedMentions) {
    std::vector<Contribution> sources;
    for (int i = 0; i < 41; ++i) {
        std::string id = "r" + std::to_string(100 + i);
        // The last source names the person by an id the graph redirects.
        Contribution c = recording(id, 1000 + i, {mention(i == 40 ? "alias" : "p", NodeKind::Person, "Anna", {1, 1})});
        c.quotes[1] = QuoteRef{std::nullopt, std::nullopt, "quote " + std::to_string(i)};
        c.quotes[2] = QuoteRef{1.5, "H", "never mentioned"};
        sources.push_back(std::move(c));
    }
    GraphStore store = store_of(std::move(sources));
    store.autoMerges["alias"] = "p";
    save_store(store);

    auto profile = knowledge_node_profile("alias");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->node.id, "p");
    ASSERT_EQ(profile->quotes.size(), 40u);
    EXPECT_EQ(profile->quotes.front().text, "quote 40");  // the redirected mention, newest
    EXPECT_EQ(profile->quotes.back().text, "quote 1");
    EXPECT_EQ(profile->timeline.size(), 41u);
    EXPECT_EQ(profile->timeline.front().recordedMs, 1000u);
    EXPECT_EQ(profile->notes, "");
}

TEST_F(NodeCommands, ProfileDossierNeedsThreeSourcesAndAnUnreadableStateIsAnError) {
    GraphStore store = store_of({
        recording("r1", 1, {mention("p", NodeKind::Person, "Anna"), mention("q", NodeKind::Person, "Bert")}),
        recording("r2", 2, {mention("p", NodeKind::Person, "Anna"), mention("q", NodeKind::Person, "Bert")}),
        recording("r3", 3, {mention("p", NodeKind::Person, "Anna")}),
    });
    save_store(store);
    {
        DossierAccess access = lock_knowledge_dossiers();
        ASSERT_TRUE(load_dossier_cache(access));
        insert_dossier(access, "p", Dossier{"f", "Über Anna", 1, false});
        insert_dossier(access, "q", Dossier{"f", "Über Bert", 1, false});
        ASSERT_TRUE(save_knowledge_dossiers(knowledge_dossiers_path(), access));
    }
    EXPECT_EQ(knowledge_node_profile("p")->dossier, "Über Anna");
    EXPECT_EQ(knowledge_node_profile("q")->dossier, std::nullopt);

    ASSERT_TRUE(commit_knowledge_state([](UserState& s, std::uint64_t now) {
        save_note(s, "p", "meine Notiz", now);
        return Status{};
    }));
    EXPECT_EQ(knowledge_node_profile("p")->notes, "meine Notiz");
    drop_knowledge_state_cache();
    write_plain("zustand.bin", labels::kKnowledgeState, "[1,2");
    // Not a profile without its notes: the state's error.
    const auto profile = call("knowledge_profile", R"({"nodeId":"p"})");
    ASSERT_EQ(profile.kind, platform::CommandAnswer::Kind::Rejected) << profile.json;
    EXPECT_NE(profile.json.find("E-APP-03"), std::string::npos) << profile.json;
}

TEST(knowledge_profile_parts, RelatedWeightsAccumulateAndTiesGoToTheHeavierThenTheSmallerId) {
    KnowledgeGraph g;
    auto add = [&](const std::string& id, NodeKind kind, float weight, bool visible = true) {
        GraphNode n;
        n.id = id;
        n.kind = kind;
        n.weight = weight;
        n.sourceIds = {visible ? "s" : "missing"};
        g.nodes[id] = n;
    };
    g.sources["s"] = GraphSource{"T", std::nullopt, 5, SourceKind::Recording};
    add("me", NodeKind::Topic, 1);
    add("a", NodeKind::Person, 1);
    add("b", NodeKind::Person, 5);
    add("c", NodeKind::Recording, 5);
    add("d", NodeKind::Person, 9, false);  // no visible source
    add("e", NodeKind::Person, 1);
    const auto edge = [&](const std::string& other, float w) {
        GraphEdge e;
        e.from = g.nodes.find("me")->first;
        e.to = g.nodes.find(other)->first;
        e.weight = w;
        g.adjacency["me"].push_back(static_cast<std::uint32_t>(g.edges.size()));
        g.edges.push_back(e);
    };
    edge("a", 1.0f);
    edge("a", 1.0f);  // a: 2
    edge("b", 2.0f);  // b: 2, heavier node than a
    edge("c", 2.0f);  // c: 2, same node weight as b, larger id
    edge("d", 50.0f);
    edge("e", 3.0f);
    NodeProfile profile;
    profile.node = g.nodes.at("me");
    collect_profile_parts(g, {}, {}, profile);
    std::string order;
    for (const auto& n : profile.related) order += n.id;
    EXPECT_EQ(order, "ebca");
    EXPECT_TRUE(profile.quotes.empty());  // a topic without contributions
}

// ---- Edits -------------------------------------------------------------------------------

TEST_F(NodeCommands, HideAndMergeCheckTheNodesAndShowAfterwards) {
    seed_graph();
    JournalRecorder journal;
    const std::string refused = error_json(ErrorCode::E_BRAIN_05);
    EXPECT_EQ(call("knowledge_hide", R"({"nodeId":"r1"})"), rejected(refused));
    EXPECT_EQ(call("knowledge_merge", R"({"fromId":"alias","intoId":"t"})"), rejected(refused));
    EXPECT_EQ(call("knowledge_merge", R"({"fromId":"p","intoId":"o"})"), rejected(refused));
    EXPECT_EQ(call("knowledge_merge", R"({"fromId":"r1","intoId":"r2"})"), rejected(refused));
    EXPECT_EQ(call("knowledge_hide", R"({"nodeId":"nobody"})"), rejected(error_json(ErrorCode::E_DATA_01)));
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_TRUE(journal.entries().empty());

    EXPECT_EQ(call("knowledge_hide", R"({"nodeId":"p"})"), resolved("null"));
    EXPECT_EQ(call("knowledge_profile", R"({"nodeId":"p"})"), rejected(error_json(ErrorCode::E_DATA_01)));
    EXPECT_EQ(call("knowledge_merge", R"({"fromId":"q","intoId":"alias"})"), rejected(refused));
    EXPECT_EQ(call("knowledge_merge", R"({"fromId":"u","intoId":"alias"})"), resolved("null"));
    const auto shown = shown_ids();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "p"), 0);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "u"), 0);
    EXPECT_EQ(knowledge_node_profile("u")->node.id, "t");

    const auto ops = load_knowledge_state()->operations;
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].action, OperationAction(HideNode{"p"}));
    EXPECT_EQ(ops[1].action, OperationAction(MergeNodes{"u", "t"}));  // the redirected id
    EXPECT_EQ(ops[0].id.size(), 36u);
    EXPECT_EQ(changed_events(), 2u);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"knowledge-state", "knowledge-state"}));
}

TEST_F(NodeCommands, SplitNeedsAMergeIntoTheNode) {
    seed_graph();
    const std::string refused = error_json(ErrorCode::E_BRAIN_05);
    EXPECT_EQ(call("knowledge_split", R"({"nodeId":"p"})"), rejected(refused));
    EXPECT_EQ(call("knowledge_split", R"({"nodeId":"t"})"), resolved("null"));  // the automatic merge target
    EXPECT_EQ(call("knowledge_split", R"({"nodeId":"t"})"), rejected(refused));
    const auto shown = shown_ids();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "alias"), 1);  // the automatic merge is undone
    EXPECT_EQ(call("knowledge_merge", R"({"fromId":"u","intoId":"t"})"), resolved("null"));
    EXPECT_EQ(call("knowledge_split", R"({"nodeId":"t"})"), resolved("null"));
    EXPECT_EQ(changed_events(), 3u);
}

TEST_F(NodeCommands, RenameCleansTheLabelAndNotesAreCut) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string hundred(100, 'x');
    const std::vector<Case> cases = {
        {"  Anna \t  Berg  ", "Anna Berg"},
        {"A\x01n\x7fna/B\\C", "Anna/B\\C"},
        {"Zeile\neins", "Zeile eins"},
        {"Anna\tBerg", "Anna Berg"},
        {"\xc2\x85Mit\xc2\xa0NBSP", "Mit NBSP"},  // U+0085 is a control, U+00A0 white space
        {hundred, std::string(80, 'x')},
        {std::string(79, 'x') + "üü", std::string(79, 'x') + "ü"},
        {" \t\x02 ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_node_label(c.in), c.out) << c.in;

    seed_graph();
    EXPECT_EQ(call("knowledge_rename", R"({"nodeId":"r1","label":"  Neu \t Name "})"), resolved("null"));
    EXPECT_EQ(call("knowledge_rename", R"({"nodeId":"p","label":" \u0001 "})"),
              rejected(commands::serialize_app_error(app_error_with_detail(ErrorCode::E_APP_03, "name_empty"))));
    EXPECT_EQ(knowledge_node_profile("r1")->node.label, "Neu Name");

    std::string notes;
    for (int i = 0; i < 25'000; ++i) notes += (i % 2) ? "ü" : "a";
    EXPECT_EQ(call("knowledge_notes_save", R"({"nodeId":"p","notes":")" + notes + "\"}"), resolved("null"));
    EXPECT_EQ(text::count_chars(knowledge_node_profile("p")->notes), 20'000u);
    EXPECT_EQ(call("knowledge_notes_save", R"({"nodeId":"q","notes":""})"), resolved("null"));
    EXPECT_TRUE(load_knowledge_state()->notes.contains("q"));
    EXPECT_EQ(changed_events(), 3u);
    EXPECT_EQ(actions(), (std::vector<std::string>{"knowledge.rename", "knowledge.rename", "knowledge.notes",
                                                   "knowledge.notes"}));
}

TEST_F(NodeCommands, AnUnwritableStateFailsEveryEditWithoutEventOrJournal) {
    seed_graph();
    std::filesystem::create_directories(knowledge_state_path());
    JournalRecorder journal;
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"knowledge_hide", R"({"nodeId":"p"})"},
             {"knowledge_split", R"({"nodeId":"t"})"},
             {"knowledge_merge", R"({"fromId":"q","intoId":"p"})"},
             {"knowledge_rename", R"({"nodeId":"p","label":"X"})"},
             {"knowledge_notes_save", R"({"nodeId":"p","notes":"n"})"}}) {
        const auto a = call(name, args);
        EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected) << name;
        EXPECT_NE(a.json.find("E-APP-02"), std::string::npos) << name << ": " << a.json;
    }
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(actions(), (std::vector<std::string>{"knowledge.hide", "knowledge.split", "knowledge.merge",
                                                   "knowledge.rename", "knowledge.notes"}));
}

TEST_F(NodeCommands, ReadingCommandsLogAndEmitNothing) {
    seed_graph();
    search::set_search_function([](std::string_view, std::size_t, const search::SearchFilters&) {
        return std::vector<search::SearchHit>{};
    });
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, std::string>>{{"knowledge_graph", R"({"filter":{}})"},
                                                          {"knowledge_search", R"({"text":"an"})"},
                                                          {"knowledge_profile", R"({"nodeId":"p"})"}}) {
        EXPECT_EQ(call(name, args).kind, platform::CommandAnswer::Kind::Json) << name;
    }
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace dovar::knowledge::test
