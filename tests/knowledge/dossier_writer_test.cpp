// Dossiers and cluster names: the choice of the node, the material and the
// rule-based text, the model's text with its sources, and the stored names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/llm/knowledge_prompts.hpp"
#include "dovar/knowledge/dossier_writer.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "graph_support.h"
#include "model_support.h"

namespace dovar::knowledge::test {
namespace {

// The weight is the number of sources, as the candidate tests expect for their order; tests that
// need another weight set it afterwards.
GraphNode node(std::string id, NodeKind kind, std::vector<std::string> sources, std::string label = "") {
    GraphNode n;
    n.id = id;
    n.label = label.empty() ? "label " + id : std::move(label);
    n.kind = kind;
    // Has to come before the next line, which moves the sources away and would leave a count of a
    // moved-from vector.
    n.weight = static_cast<float>(sources.size());
    n.sourceIds = std::move(sources);
    return n;
}

void add(KnowledgeGraph& g, GraphNode n) {
    // The key is copied first because the node is moved in the same call. A node already stored
    // under that id is replaced.
    std::string id = n.id;
    g.nodes.insert_or_assign(std::move(id), std::move(n));
}

// ---- Candidates --------------------------------------------------------------------------------

TEST(DossierCandidates, WhoQualifiesAndWhoComesFirst) {
    KnowledgeGraph g;
    add(g, node("t2", NodeKind::Topic, {"a", "b"}));
    add(g, node("t3", NodeKind::Topic, {"a", "b", "c"}));
    add(g, node("p3", NodeKind::Person, {"a", "b", "d"}));
    // With five sources this node would come first if hidden nodes were not skipped.
    add(g, node("hidden", NodeKind::Person, {"a", "b", "c", "d", "e"}));
    g.hidden.insert("hidden");
    for (const NodeKind k : {NodeKind::Organization, NodeKind::Decision, NodeKind::Task, NodeKind::Recording}) {
        // Six sources make these the heaviest nodes of the graph, so a choice that ignored the
        // kind would show at once.
        add(g, node("k" + std::to_string(static_cast<int>(k)), k, {"a", "b", "c", "d", "e", "f"}));
    }
    const ContributionMap none;  // sources without contributions still count
    DossierMap dossiers;

    auto c = find_dossier_candidate(g, none, dossiers);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->nodeId, "p3");  // equal weights: the smaller id
    EXPECT_EQ(c->fingerprint, dossier_fingerprint(g.nodes.at("p3"), none));

    // A stored dossier with the current fingerprint takes its node out of the choice, so the next
    // call moves on to t3.
    dossiers["p3"] = Dossier{c->fingerprint, "x", 1, false};
    c = find_dossier_candidate(g, none, dossiers);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->nodeId, "t3");
    dossiers["t3"] = Dossier{c->fingerprint, "x", 1, false};
    EXPECT_FALSE(find_dossier_candidate(g, none, dossiers));

    // A later contribution of one of its sources makes the dossier stale.
    ContributionMap later;
    // "c" is a source of t3 but not of p3, whose sources are a, b and d. So only the fingerprint
    // of t3 changes and p3 stays up to date.
    later["c"] = source("c");
    c = find_dossier_candidate(g, later, dossiers);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->nodeId, "t3");
    EXPECT_NE(c->fingerprint, dossiers["t3"].fingerprint);
}

TEST(DossierCandidates, FingerprintSortsTheSourceTexts) {
    ContributionMap m;
    m["a"] = source("a");
    m["a"].extractionFingerprint = "x";
    // "zz" has no contribution and gives an empty text, "a" gives "a:fp:x". Sorted and joined with
    // a comma they become ",a:fp:x", hashed together with the label.
    const GraphNode n = node("t", NodeKind::Topic, {"a", "zz"}, "Budget");
    // The missing source's empty text sorts first.
    EXPECT_EQ(dossier_fingerprint(n, m), hash_id_parts({"Budget", ",a:fp:x"}));
    // The label is part of the hash, so renaming a node makes its dossier stale even when no
    // source has changed.
    GraphNode renamed = n;
    renamed.label = "Etat";
    EXPECT_NE(dossier_fingerprint(renamed, m), dossier_fingerprint(n, m));
}

// ---- Material and the rule-based text -----------------------------------------------------------

constexpr std::uint64_t kDec31At2330 = 1'704'065'400'000ULL;  // 2023-12-31 23:30 UTC

// One person seen through two sources, with the cases the texts must handle: an alias, a
// redirected id, a mention without a node and a source without a contribution (s3).
struct DossierFixture {
    KnowledgeGraph graph;
    std::vector<Contribution> contributions;

    DossierFixture() {
        add(graph, node("anna", NodeKind::Person, {"s1", "s2", "s3"}, "Anna Müller"));
        add(graph, node("bert", NodeKind::Person, {"s1"}, "Bert Brandt"));
        // Mentions keep the ids they were extracted with; the redirects lead them to the nodes. So
        // "bert-1" is shown with the node's label "Bert Brandt", not with the mention's "Bert".
        graph.redirects["anna-alias"] = "anna";
        graph.redirects["bert-1"] = "bert";

        // The numbers are the sections of a mention. Anna is in 0 and 2, and in 9 through her
        // alias; the decision shares section 2 with her, while the task and Bert are in section 5,
        // where she is not.
        Contribution s2 = source("s2", SourceKind::Recording, "Planung",
                                 {mention("anna", NodeKind::Person, "Anna", {0, 2}),
                                  mention("d1", NodeKind::Decision, "Budget freigeben", {2}),
                                  mention("t1", NodeKind::Task, "Angebot schreiben", {5}),
                                  mention("bert-1", NodeKind::Person, "Bert", {5}),
                                  mention("anna-alias", NodeKind::Person, "A. Müller", {9})});
        s2.recordedMs = 2'000;
        s2.quotes[0] = QuoteRef{std::nullopt, std::nullopt, "Anna eröffnet."};
        s2.quotes[5] = QuoteRef{std::nullopt, std::nullopt, "Nicht von Anna."};
        s2.quotes[9] = QuoteRef{std::nullopt, std::nullopt, "Zitat über den Alias."};
        // s1 does not mention Anna at all, though her node lists it as a source. "gone" has no
        // node, so its own label "Carla Gast" has to serve.
        Contribution s1 = source("s1", SourceKind::Recording, "Start",
                                 {mention("gone", NodeKind::Person, "Carla Gast", {1}),
                                  mention("bert-1", NodeKind::Person, "Bert", {1})});
        s1.recordedMs = kDec31At2330;
        contributions = {s1, s2};  // any order: collected by time
        ContributionMap map;
        for (const auto& c : contributions) map[c.sourceId] = c;
        // s2 at 2000 ms comes before s1 at the end of 2023, so "Planung" gets the number [1] and
        // "Start" the number [2].
        contributions = collect_node_contributions(map, graph.nodes.at("anna").sourceIds);
    }
    const GraphNode& anna() const { return graph.nodes.at("anna"); }
};

class UiLanguage : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a test that stops in German does not pass that
    // language on.
    void TearDown() override { set_ui_language("en"); }
};

TEST_F(UiLanguage, CollectedByTimeThenId) {
    ContributionMap m;
    m["b"] = source("b");
    m["a"] = source("a");
    m["c"] = source("c");
    m["c"].recordedMs = 0;
    // "a" and "b" tie at 5 ms and are ordered by id; "c" at 0 ms comes before both. "missing" has
    // no contribution and is skipped.
    m["a"].recordedMs = m["b"].recordedMs = 5;
    std::vector<std::string> ids;
    for (const auto& c : collect_node_contributions(m, std::vector<std::string>{"a", "b", "c", "missing"})) {
        ids.push_back(c.sourceId);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(UiLanguage, MaterialLines) {
    set_ui_language("en");
    const DossierFixture f;
    const DossierMaterial m = build_dossier_material(f.contributions, f.graph, f.anna(), 0);
    EXPECT_EQ(m.sources, (std::vector<std::string>{"[1] Planung (01.01.1970)", "[2] Start (31.12.2023)"}));
    // Quotes of the node's own sections (the alias included), then the
    // decisions and tasks of those sections.
    EXPECT_EQ(m.evidence, (std::vector<std::string>{"[1] Anna eröffnet.", "[1] Zitat über den Alias.",
                                                    "[1] Decision: Budget freigeben"}));
}

TEST_F(UiLanguage, RuleBasedTextInBothLanguages) {
    const DossierFixture f;
    set_ui_language("en");
    // Unlike the material, this text takes in decisions and tasks from any section of a source:
    // the task of section 5 is listed. Bert is named once although both sources mention him, and
    // Anna and her alias are left out of the people.
    EXPECT_EQ(rule_based_dossier(f.contributions, f.graph, f.anna(), 0),
              "## History\n\n- [1] Planung (01.01.1970)\n- [2] Start (31.12.2023)\n\n"
              "## Decisions\n\n- Budget freigeben [1]\n\n"
              "## Tasks\n\n- Angebot schreiben [1]\n\n"
              "## People involved\n\n- Bert Brandt\n- Carla Gast");
    set_ui_language("de");
    EXPECT_EQ(rule_based_dossier(f.contributions, f.graph, f.anna(), 0),
              "## Verlauf\n\n- [1] Planung (01.01.1970)\n- [2] Start (31.12.2023)\n\n"
              "## Beschlüsse\n\n- Budget freigeben [1]\n\n"
              "## Aufgaben\n\n- Angebot schreiben [1]\n\n"
              "## Beteiligte\n\n- Bert Brandt\n- Carla Gast");

    // Only the history when there is nothing else.
    const std::vector<Contribution> bare{source("s9")};
    EXPECT_EQ(rule_based_dossier(bare, f.graph, f.anna(), 0), "## Verlauf\n\n- [1] title s9 (01.01.1970)");
}

// Restores the process's time zone.
class TimeZone : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
        // An unset variable leaves saved_ empty, so TearDown can tell it from one set to an empty
        // text.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Switches the zone of the whole process and leaves it switched; TearDown puts it back. The C
    // library takes up the new value with tzset. The offset is that of the present moment, not of
    // the date later shown.
    static std::int32_t offset_in(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        return local_utc_offset_seconds().value_or(0);
    }
    std::optional<std::string> saved_;
};

TEST_F(TimeZone, DatesUseTheOffsetOfNow) {
    Contribution late = source("s", SourceKind::Recording, "Silvester");
    late.recordedMs = kDec31At2330;
    Contribution far = source("t", SourceKind::Recording, "Fern");
    // For a time this far ahead the expected date is that of 0 ms, 01.01.1970.
    far.recordedMs = 253402300800000ULL;
    const std::vector<Contribution> list{late, far};
    const GraphNode n = node("x", NodeKind::Topic, {"s", "t"});
    const KnowledgeGraph g;
    EXPECT_EQ(build_dossier_material(list, g, n, offset_in("UTC")).sources,
              (std::vector<std::string>{"[1] Silvester (31.12.2023)", "[2] Fern (01.01.1970)"}));
    // Berlin is one or two hours ahead of UTC, depending on the season in which the test runs.
    // Either way 23:30 passes midnight, to 00:30 or 01:30, and the date becomes the first of
    // January.
    EXPECT_EQ(build_dossier_material(list, g, n, offset_in("Europe/Berlin")).sources[0], "[1] Silvester (01.01.2024)");
}

// ---- refresh_dossiers -------------------------------------------------------------------------

class RefreshDossiers : public ModelStepTest {
public:
    void SetUp() override {
        ModelStepTest::SetUp();
        set_ui_language("en");
    }
    void TearDown() override {
        set_ui_language("en");
        ModelStepTest::TearDown();
    }

    // "anna" in three sources, "bert" in two.
    static void write_graph(std::string quote = "Anna eröffnet.") {
        std::vector<Contribution> list;
        for (int i = 0; i < 3; ++i) {
            std::vector<Mention> ms{mention("anna", NodeKind::Person, "Anna", {0})};
            if (i < 2) ms.push_back(mention("bert", NodeKind::Person, "Bert", {0}));
            Contribution c = source("r" + std::to_string(i), SourceKind::Recording, "Treffen " + std::to_string(i),
                                    std::move(ms));
            c.recordedMs = 1000 * static_cast<std::uint64_t>(i);
            c.quotes[0] = QuoteRef{std::nullopt, std::nullopt, quote};
            list.push_back(std::move(c));
        }
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of(std::move(list))));
        // Makes the next user of the graph read the file just written rather than an older graph
        // in memory.
        drop_knowledge_graph_cache();
    }

    // An unreadable file and an unknown id both give nullopt, so a test that needs the dossier has
    // to be sure it was written.
    static std::optional<Dossier> stored(const std::string& id) {
        auto map = read_knowledge_dossiers(knowledge_dossiers_path());
        if (!map || !map->contains(id)) return std::nullopt;
        return map->at(id);
    }

    // The reply in the tests does not contain this part: it is added after the model's text, with
    // the same numbers the model was given.
    static constexpr std::string_view kSources =
        "\n\n## Sources\n[1] Treffen 0 (01.01.1970)\n[2] Treffen 1 (01.01.1970)\n[3] Treffen 2 (01.01.1970)";
};

TEST_F(RefreshDossiers, TheModelWritesAndTheSourcesFollow) {
    install("quality");
    write_graph();
    reply("Anna leitet die Treffen [1].");

    auto wrote = refresh_dossiers();
    // Two levels of result: an error means the refresh failed, while the bool inside says whether
    // a dossier was written.
    ASSERT_TRUE(wrote) << wrote.error().code;
    EXPECT_TRUE(*wrote);
    const auto d = stored("anna");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "Anna leitet die Treffen [1]." + std::string(kSources));
    EXPECT_TRUE(d->aiGenerated);

    ASSERT_EQ(requests().size(), 1U);
    const auto r = requests().at(0);
    EXPECT_EQ(r.max_new_tokens, 900U);
    EXPECT_FLOAT_EQ(r.temperature, 0.2f);
    EXPECT_FALSE(r.grammar);
    EXPECT_EQ(r.system_prompt, llm::kDossierSystemPromptEnglish);
    // Subject, numbered sources and evidence, parted by blank lines. The number before each quote
    // is that of its source, so the model can cite it.
    EXPECT_EQ(r.user_text,
              "Subject: Anna\n\n[1] Treffen 0 (01.01.1970)\n[2] Treffen 1 (01.01.1970)\n[3] Treffen 2 (01.01.1970)\n\n"
              "[1] Anna eröffnet.\n[2] Anna eröffnet.\n[3] Anna eröffnet.");
    EXPECT_EQ(journal_->entries(), std::vector<std::string>{"dossier"});
    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_EQ(steps[0].step, "dossier");
    EXPECT_EQ(steps[0].op, "anna");

    // Up to date now, also after the interface language changed.
    set_ui_language("de");
    wrote = refresh_dossiers();
    ASSERT_TRUE(wrote);
    // The language is not part of the fingerprint, so changing it does not make the dossier stale,
    // and the text stays as it was written.
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(requests().size(), 1U);
}

// Answers with a fenced block and notes the work label it sees.
class FencedReply final : public llm::Generator {
public:
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest&) override {
        // The label is set only while the work runs, so it has to be noted from inside the call;
        // afterwards it is back to the earlier value.
        labels.push_back(llm::llm_activity());
        return llm::ScriptedGenerator::reply("```markdown\nAnna leitet die Treffen [1].\n```");
    }
    std::vector<std::string> labels;
};

TEST_F(RefreshDossiers, ACodeFenceIsRemovedAndTheLabelSaysDossier) {
    install("quality");
    write_graph();
    auto fenced = std::make_shared<FencedReply>();
    llm::set_generator(fenced);
    // Sets a known label and keeps the old one. The check for "idle" after the refresh then shows
    // that the refresh put back what it found.
    const std::string before = llm::exchange_llm_activity("idle");
    ASSERT_TRUE(refresh_dossiers());
    EXPECT_EQ(fenced->labels, std::vector<std::string>{"knowledge.dossier"});
    EXPECT_EQ(llm::llm_activity(), "idle");
    llm::exchange_llm_activity(before);
    EXPECT_EQ(stored("anna")->text, "Anna leitet die Treffen [1]." + std::string(kSources));
}

TEST_F(RefreshDossiers, RuleBasedWhenTheModelGivesNothing) {
    write_graph();
    const std::string rule = "## History\n\n- [1] Treffen 0 (01.01.1970)\n- [2] Treffen 1 (01.01.1970)\n"
                             "- [3] Treffen 2 (01.01.1970)\n\n## People involved\n\n- Bert";
    // No model installed.
    ASSERT_TRUE(refresh_dossiers());
    EXPECT_EQ(stored("anna")->text, rule);
    EXPECT_FALSE(stored("anna")->aiGenerated);
    // Without a model the generator is not called at all, instead of being called and failing.
    EXPECT_TRUE(requests().empty());

    // A model that answers with white space only, or fails.
    for (auto answer : std::vector<Result<llm::GenerationOutput>>{llm::ScriptedGenerator::reply(" \n\t "),
                                                                  std::unexpected(app_error(ErrorCode::E_LLM_01))}) {
        install("quality");
        // The cached dossier and the one on disk both have to go. With either left, the
        // fingerprint would match, and the refresh would write nothing.
        clear_knowledge_caches();
        std::filesystem::remove(knowledge_dossiers_path());
        generator_->push(answer);
        auto wrote = refresh_dossiers();
        ASSERT_TRUE(wrote);
        // A failed or blank answer is not an error of the refresh: the rule-based text is written
        // and counts as a dossier.
        EXPECT_TRUE(*wrote);
        EXPECT_EQ(stored("anna")->text, rule);
        EXPECT_FALSE(stored("anna")->aiGenerated);
    }
}

TEST_F(RefreshDossiers, MaterialIsCutAtAWord) {
    install("quality");
    std::string quote;
    while (quote.size() < 9000) quote += "Wort ";
    // The quote alone has at least 9000 characters and is in all three sources, so the material
    // goes well past the limit of 8000.
    write_graph(quote);
    reply("Text.");
    ASSERT_TRUE(refresh_dossiers());
    const std::string sent = requests().at(0).user_text;
    EXPECT_LE(utf8_count_scalars(sent), 8000U);
    // The lower bound shows that the cut falls close to the limit and does not drop a whole quote,
    // which would leave far less.
    EXPECT_GT(utf8_count_scalars(sent), 7800U);
    // Ends on a whole word, with neither a part of one nor the space after it.
    EXPECT_TRUE(sent.ends_with("Wort")) << sent.substr(sent.size() - 10);
}

TEST_F(RefreshDossiers, NoCandidatePrunesAndAFailedWriteKeepsTheDossier) {
    write_graph();
    write_plain("dossiers.bin", labels::kKnowledgeDossiers,
                R"({"dossiers":{"removed":{"fingerprint":"f","text":"t","updatedMs":1}}})");
    clear_knowledge_caches();
    // A directory where the file goes: the write fails.
    std::filesystem::remove(knowledge_dossiers_path());
    // The child "x" keeps the directory from being empty, so it can't simply be removed or
    // replaced by the file.
    std::filesystem::create_directories(knowledge_dossiers_path() / "x");
    auto failed = refresh_dossiers();
    ASSERT_FALSE(failed);
    {
        DossierAccess access = lock_knowledge_dossiers();
        ASSERT_TRUE(access.loaded());
        // The new dossier stays in the cache although it did not reach the disk, and the journal
        // below gets no entry for it.
        EXPECT_TRUE(access->contains("anna"));
    }
    EXPECT_TRUE(journal_->entries().empty());

    std::filesystem::remove_all(knowledge_dossiers_path());
    write_plain("dossiers.bin", labels::kKnowledgeDossiers,
                R"({"dossiers":{"removed":{"fingerprint":"f","text":"t","updatedMs":1}}})");
    // Without this the cache would still hold "anna" from the failed write, and the file with
    // "removed" would not be read.
    clear_knowledge_caches();
    ASSERT_TRUE(refresh_dossiers());  // writes "anna"
    auto none = refresh_dossiers();
    ASSERT_TRUE(none);
    // False although this call pruned: the result tells of a dossier written, not of one removed.
    EXPECT_FALSE(*none);
    EXPECT_FALSE(stored("removed"));
    EXPECT_TRUE(stored("anna"));
}

// ---- Cluster names ----------------------------------------------------------------------------

class ClusterNames : public ModelStepTest {
public:
    void SetUp() override {
        ModelStepTest::SetUp();
        install("quality");
    }

    // One cluster of `terms` term nodes (weights from `weight`) and a recording.
    static KnowledgeGraph graph_of(int terms, const std::function<float(int)>& weight) {
        KnowledgeGraph g;
        GraphCluster c;
        c.id = "cluster-1";
        c.name = "Default name";
        for (int i = 0; i < terms; ++i) {
            char id[8];
            // Two digits keep the order of the ids equal to the order of the numbers, n02 before
            // n10, for up to a hundred terms.
            std::snprintf(id, sizeof id, "n%02d", i);
            GraphNode n = node(id, i % 2 ? NodeKind::Topic : NodeKind::Person, {"s"}, "Term " + std::to_string(i));
            // Replaces the weight of 1 that node() derives from the single source.
            n.weight = weight(i);
            c.nodeIds.push_back(id);
            add(g, std::move(n));
        }
        // The recording belongs to the cluster, but its label must not reach the model; the tests
        // check this by comparing the whole text sent.
        add(g, node("rec", NodeKind::Recording, {"rec"}, "A recording"));
        c.nodeIds.push_back("rec");
        g.clusters.push_back(std::move(c));
        return g;
    }

    // Names are looked up in the stored graph, not in the graph a test passes in. A failed load
    // and a cluster without a name both give nullopt.
    static std::optional<std::string> stored_name(const std::string& id) {
        GraphAccess access = lock_knowledge_graph_store();
        if (!load_knowledge_graph_store(access)) return std::nullopt;
        const auto& names = access.store().clusterNames;
        const auto it = names.find(id);
        if (it == names.end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(ClusterNames, TheFirstLineCleanedAndJournaledOnce) {
    const KnowledgeGraph g = graph_of(3, [](int i) { return static_cast<float>(i); });
    // The asterisks and everything from the line break on have to go, the carriage return
    // included.
    reply("*Projekt Alpha*\r\nmore lines");
    const std::string before = llm::exchange_llm_activity("idle");
    EXPECT_TRUE(name_next_cluster(g));
    EXPECT_EQ(llm::llm_activity(), "idle");
    llm::exchange_llm_activity(before);
    EXPECT_EQ(stored_name("cluster-1"), "Projekt Alpha");
    EXPECT_EQ(journal_->entries(), std::vector<std::string>{"knowledge-graph"});

    const auto r = requests().at(0);
    EXPECT_EQ(r.user_text, "Term 2\nTerm 1\nTerm 0");
    EXPECT_EQ(r.max_new_tokens, 16U);
    EXPECT_EQ(r.system_prompt, tr("knowledge.native.cluster_prompt"));
    EXPECT_EQ(finished_steps().at(0).step, "cluster");

    // Named clusters are not asked about again.
    EXPECT_FALSE(name_next_cluster(g));
    EXPECT_EQ(requests().size(), 1U);
}

TEST_F(ClusterNames, TwelveHeaviestTermsWithStableTies) {
    // Weights 0,1,2 repeating: the ten of weight 2 in member order, then the first two of weight 1.
    const KnowledgeGraph g = graph_of(30, [](int i) { return static_cast<float>(i % 3); });
    reply("Name");
    ASSERT_TRUE(name_next_cluster(g));
    std::string expected;
    // Thirty terms give ten for each weight: all ten of weight 2, then 1 and 4 to reach twelve. A
    // sort that is not stable could swap terms of equal weight.
    for (int i : {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 1, 4}) {
        if (!expected.empty()) expected += '\n';
        expected += "Term " + std::to_string(i);
    }
    EXPECT_EQ(requests().at(0).user_text, expected);
}

TEST_F(ClusterNames, UnusableRepliesGiveTheDefaultName) {
    for (auto answer : std::vector<Result<llm::GenerationOutput>>{
             llm::ScriptedGenerator::reply(std::string(41, 'x')), llm::ScriptedGenerator::reply(""),
             std::unexpected(app_error(ErrorCode::E_LLM_01))}) {
        // The name stored in the previous round has to go, or the cluster would count as named and
        // the next answer would not be used.
        std::filesystem::remove(knowledge_graph_path());
        clear_knowledge_caches();
        generator_->push(answer);
        // True for an unusable reply as well: the default name is stored like any other, so the
        // cluster counts as named.
        EXPECT_TRUE(name_next_cluster(graph_of(2, [](int) { return 1.0f; })));
        EXPECT_EQ(stored_name("cluster-1"), "Default name");
    }
}

}  // namespace
}  // namespace dovar::knowledge::test
