// The dossier store: its file forms, the pruning of dossiers whose node no
// longer qualifies, and the text shown for a node.

#include <gtest/gtest.h>

#include "dovar/common/texts.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "graph_support.h"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

constexpr std::string_view kFile = "dossiers.bin";

// The text is "t " plus the id, so a test can tell the expected text from the id alone. The id
// goes in unescaped and must hold no quote or backslash.
std::string dossier_json(std::string_view id) {
    return "\"" + std::string(id) + "\":{\"fingerprint\":\"f\",\"text\":\"t " + std::string(id) +
           "\",\"updatedMs\":5,\"aiGenerated\":false}";
}

class knowledge_dossier : public KnowledgeTest {
protected:
    // Every entity of `entities` named by as many sources as it says.
    static void write_graph(const std::vector<std::tuple<std::string, NodeKind, int>>& entities) {
        // Source i mentions an entity while i is below its count: a count of 3 puts it into r0, r1
        // and r2. With four sources in all, a higher count still gives 4.
        std::vector<Contribution> sources;
        for (int i = 0; i < 4; ++i) {
            std::vector<Mention> mentions;
            for (const auto& [id, kind, count] : entities) {
                if (i < count) mentions.push_back(mention(id, kind, "label " + id));
            }
            sources.push_back(source("r" + std::to_string(i), SourceKind::Recording, "", std::move(mentions)));
        }
        // ASSERT_TRUE leaves this helper only; after a failed save the calling test still runs on.
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of(std::move(sources))));
    }
    static void write_dossiers(const std::vector<std::string>& ids) {
        std::string text = "{\"dossiers\":{";
        for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + dossier_json(ids[i]);
        text += "}}";
        write_plain(kFile, labels::kKnowledgeDossiers, text);
    }
    // Reads by path instead of through the cache access, so it shows what a pruning left on disk.
    // An unreadable file counts as a test failure and gives an empty list.
    static std::vector<std::string> stored_ids() {
        auto map = read_knowledge_dossiers(knowledge_dossiers_path());
        EXPECT_TRUE(map);
        std::vector<std::string> ids;
        if (map) {
            for (const auto& [id, d] : *map) ids.push_back(id);
        }
        return ids;
    }
};

TEST_F(knowledge_dossier, FileFormsAndTheWriter) {
    // A repeated id keeps the later dossier; "aiGenerated" absent reads false
    // and is written back as false, members in fixed order.
    write_plain(kFile, labels::kKnowledgeDossiers,
                R"({"dossiers":{"b":{"text":"old","fingerprint":"f","updatedMs":1},)"
                R"("a":{"updatedMs":2,"text":"x","fingerprint":"g","aiGenerated":true},)"
                R"("b":{"fingerprint":"f2","text":"new","updatedMs":3}}})");
    auto map = read_knowledge_dossiers(knowledge_dossiers_path());
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 2U);
    EXPECT_EQ(map->at("b"), (Dossier{"f2", "new", 3, false}));
    EXPECT_TRUE(map->at("a").aiGenerated);

    DossierAccess access = lock_knowledge_dossiers();
    // The load has to come before the insert and the save: saving through an unloaded access is
    // refused, as the next test shows.
    ASSERT_TRUE(load_dossier_cache(access));
    insert_dossier(access, "c", Dossier{"h", "c text", 4, false});
    ASSERT_TRUE(save_knowledge_dossiers(knowledge_dossiers_path(), access));
    EXPECT_EQ(access->size(), 3U);  // the cache keeps its map after the write
    access.release();
    // The source file had "b" first and the members of "a" in another order; the written form puts
    // "a" first and starts each dossier with its fingerprint.
    EXPECT_EQ(read_plain(kFile, labels::kKnowledgeDossiers),
              R"({"dossiers":{"a":{"fingerprint":"g","text":"x","updatedMs":2,"aiGenerated":true},)"
              R"("b":{"fingerprint":"f2","text":"new","updatedMs":3,"aiGenerated":false},)"
              R"("c":{"fingerprint":"h","text":"c text","updatedMs":4,"aiGenerated":false}}})");
}

TEST_F(knowledge_dossier, UnreadableFilesAndAnUnloadedCacheAreRefused) {
    struct Case {
        const char* text;
        ErrorCode code;
    };
    const Case cases[] = {
        {R"({"dossiers":{"a":{"fingerprint":"f","text":"t"}}})", ErrorCode::E_APP_03},  // no "updatedMs"
        {R"({"dossiers":{"a":{"text":"t","updatedMs":1}}})", ErrorCode::E_APP_03},      // no "fingerprint"
        {R"({"dossiers":{"a":{"fingerprint":"f","updatedMs":1}}})", ErrorCode::E_APP_03},  // no "text"
        {R"({"dossiers":[]})", ErrorCode::E_APP_03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_plain(kFile, labels::kKnowledgeDossiers, c.text);
        auto map = read_knowledge_dossiers(knowledge_dossiers_path());
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error().code, error_code_text(c.code));
        // Taken inside the loop, so each case starts with an access of its own and gives it up
        // before the next one locks.
        DossierAccess access = lock_knowledge_dossiers();
        EXPECT_FALSE(load_dossier_cache(access));
        EXPECT_FALSE(access.loaded());
        // Never an empty map over the file.
        auto saved = save_knowledge_dossiers(knowledge_dossiers_path(), access);
        ASSERT_FALSE(saved);
        // Not the code of the failed read: the save is refused because the cache was not loaded,
        // whatever the file holds.
        EXPECT_EQ(saved.error().code, error_code_text(ErrorCode::E_APP_01));
    }
    // A missing file is an empty map.
    std::filesystem::remove(knowledge_dossiers_path());
    auto map = read_knowledge_dossiers(knowledge_dossiers_path());
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->empty());
}

TEST_F(knowledge_dossier, PruningKeepsPeopleAndTopicsOfThreeSources) {
    JournalRecorder journal;
    // p3 and t3 sit exactly at the limit and t2 one below it. The last three have four sources
    // each, so only their kind can rule them out.
    write_graph({{"p3", NodeKind::Person, 3},
                 {"t3", NodeKind::Topic, 3},
                 {"t2", NodeKind::Topic, 2},
                 {"o4", NodeKind::Organization, 4},
                 {"d4", NodeKind::Decision, 4},
                 {"k4", NodeKind::Task, 4}});
    // "gone" has no node in the graph, and "r0" is the id of one of the sources written above;
    // neither may keep a dossier.
    write_dossiers({"d4", "gone", "k4", "o4", "p3", "r0", "t2", "t3"});
    prune_orphan_dossiers();
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"p3", "t3"}));
    // Six of the eight dossiers go, yet the journal gets one entry: it counts the pass, not the
    // dossiers removed.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"dossier"}));

    // A second pass removes nothing: no write, no journal.
    const auto bytes = file_bytes(knowledge_dossiers_path());
    prune_orphan_dossiers();
    EXPECT_EQ(file_bytes(knowledge_dossiers_path()), bytes);
    EXPECT_EQ(journal.entries().size(), 1U);
}

TEST_F(knowledge_dossier, PruningLeavesMissingAndUnreadableFilesAlone) {
    JournalRecorder journal;
    // With two sources t2 does not qualify, so a pruning that went ahead would remove its dossier.
    // That it stays is due to the unreadable files alone.
    write_graph({{"t2", NodeKind::Topic, 2}});
    prune_orphan_dossiers();
    EXPECT_FALSE(std::filesystem::exists(knowledge_dossiers_path()));

    write_plain(kFile, labels::kKnowledgeDossiers, R"({"dossiers":{"t2":{"fingerprint":"f","text":"t"}}})");
    const auto bytes = file_bytes(knowledge_dossiers_path());
    prune_orphan_dossiers();
    EXPECT_EQ(file_bytes(knowledge_dossiers_path()), bytes);
    EXPECT_TRUE(journal.entries().empty());

    // An unreadable graph: nothing changes either.
    write_dossiers({"t2"});
    put_file_bytes(knowledge_graph_path(), "not sealed");
    // The graph may still be in memory from before its file was overwritten. Clearing the caches
    // makes the pruning meet the broken file.
    clear_knowledge_caches();
    prune_orphan_dossiers();
    // Taking the broken graph for an empty one would have removed t2 here.
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"t2"}));
    EXPECT_TRUE(journal.entries().empty());
}

TEST_F(knowledge_dossier, ANodeShowsItsTextWithTheAiNote) {
    write_plain(kFile, labels::kKnowledgeDossiers,
                R"({"dossiers":{"a":{"fingerprint":"f","text":"About A.","updatedMs":1,"aiGenerated":true},)"
                R"("b":{"fingerprint":"f","text":"About B.","updatedMs":1}}})");
    // The language is shared by the whole process, so it is kept here and put back for the tests
    // that follow.
    const std::string saved = current_ui_language();
    set_ui_language("en");
    EXPECT_EQ(get_node_dossier_text("a"), "About A.\n\n_Created by AI from your recordings._");
    set_ui_language("de");
    EXPECT_EQ(get_node_dossier_text("a"), "About A.\n\n_Von der KI aus Deinen Aufnahmen erstellt._");
    set_ui_language(saved);
    // "b" has no "aiGenerated" and reads as false, so its text comes without the note and the
    // language does not matter.
    EXPECT_EQ(get_node_dossier_text("b"), "About B.");
    EXPECT_EQ(get_node_dossier_text("c"), std::nullopt);
}

TEST_F(knowledge_dossier, AnUnreadableFileGivesNoTextAndIsReadAgain) {
    write_plain(kFile, labels::kKnowledgeDossiers, R"({"dossiers":{"a":{"text":"t","updatedMs":1}}})");
    EXPECT_EQ(get_node_dossier_text("a"), std::nullopt);
    // The failed lookup must not leave an empty map behind: the next one has to find the new file
    // although no cache was cleared in between.
    write_dossiers({"a"});
    EXPECT_EQ(get_node_dossier_text("a"), "t a");
    // The app lock drops the cache; the next lookup reads the file again.
    write_dossiers({"b"});
    // The cache was filled by the successful lookup of "a" and still answers, so the newly written
    // "b" goes unseen.
    EXPECT_EQ(get_node_dossier_text("b"), std::nullopt);
    clear_knowledge_caches();
    EXPECT_EQ(get_node_dossier_text("b"), "t b");
}

}  // namespace
}  // namespace dovar::knowledge::test
