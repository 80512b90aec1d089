// Switching the knowledge worker off, deleting what it learned, and its
// status; starting it runs in brain_control_check (the thread stays).

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "admission_support.h"
#include "commands/commands_support.h"
#include "dovar/commands/dictation_commands.hpp"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/knowledge/brain_control.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "graph_support.h"
#include "support/call_log.h"
#include "support/diagnostics_events.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;
using commands::testing::answer_of;

// Fills the knowledge folder through its real stores and then checks what switching off, deleting,
// saving settings and asking for the status do to files, caches, queue, events and the diagnostics
// log. learn_everything supplies the common stock that the delete, late save and status tests
// count on. The worker is never started here: a KnowledgeCycleScope plays its cycle, and the
// switch is published directly as a setting. Stores keep caches in memory, so tests that change
// files behind their back have to drop those caches first.
class BrainControl : public AdmissionTest {
protected:
    void SetUp() override {
        AdmissionTest::SetUp();
        // The diagnostics log is read back from this folder, so it has to exist before a command
        // writes an action.
        fs::create_directories(folder_.root() / "diagnose");
        storage::testing::reset_diagnostics_writer();
        brain(true);
        platform::install_app_handle(events_);
        ASSERT_TRUE(commands::register_knowledge_commands(d_));
    }
    void TearDown() override {
        storage::testing::reset_diagnostics_writer();
        storage::testing::reset_settings_cell();
        AdmissionTest::TearDown();
    }
    static void brain(bool on) {
        // Begins again from the defaults, so nothing of an earlier test's settings remains. As no
        // command is involved, this raises no event and logs no action.
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.brainEnabled = on;
        s.brainAutoInclude = false;
        storage::publish_settings(s);
    }
    // Every learned file and every file that must stay, all written by their stores.
    void learn_everything() {
        {
            IngestAccess a = lock_knowledge_ingest();
            ASSERT_TRUE(load_knowledge_ingest(a));
            insert_ingest_record_entry(a->ledger, "r1", Record{SourceKind::Recording, "f", {}, 1, std::nullopt});
            // r2 names r1 as its original. It has a record but counts as a duplicate, which is why
            // the status later shows 1 source and not 2.
            insert_ingest_record_entry(a->ledger, "r2", Record{SourceKind::Recording, "f", {}, 1, "r1"});
            // r3 is only queued and has no record, so it counts as pending and not as a source.
            enqueue_ingest_job(a->ledger, index_job("r3", SourceKind::Recording));
        }
        // Writes both the ledger and the duplicate index. The access above has ended by then, as
        // saving needs the same data.
        ASSERT_TRUE(save_knowledge_ingest());
        // One source that mentions one person: the two nodes the status test expects.
        GraphStore store = store_of({source("r1", SourceKind::Recording, "", {mention("p", NodeKind::Person, "A")})});
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store));
        {
            VectorAccess a = lock_knowledge_vectors();
            ASSERT_TRUE(load_knowledge_vectors(a));
            // The vectors are saved as loaded, without an entry; the delete test only needs the
            // file to exist.
            ASSERT_TRUE(save_knowledge_vectors(knowledge_vectors_path(), a));
        }
        {
            DossierAccess a = lock_knowledge_dossiers();
            ASSERT_TRUE(load_dossier_cache(a));
            insert_dossier(a, "p", Dossier{"f", "text", 1, false});
            ASSERT_TRUE(save_knowledge_dossiers(knowledge_dossiers_path(), a));
        }
        add_document(doc_id(1), "doc");
        ASSERT_TRUE(commit_knowledge_state([](UserState& s, std::uint64_t now) {
            save_note(s, "p", "n", now);
            return Status{};
        }));
        // Plain bytes are enough for these two files, as only their presence is checked.
        put_file_bytes(knowledge_file_path("chats.bin"), "c");
        put_file_bytes(knowledge_file_path("export.bin"), "e");
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(knowledge_folder())) out.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted to be comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t changed_events() {
        std::lock_guard lock(events_->mutex);
        return static_cast<std::size_t>(std::count_if(events_->events.begin(), events_->events.end(),
                                                       [](const auto& e) { return e.first == "knowledge-changed"; }));
    }

    std::shared_ptr<test_support::RecordingAppHandle> events_ = std::make_shared<test_support::RecordingAppHandle>();
    commands::Dispatcher d_;
};

TEST_F(BrainControl, DisableDeletesExactlyTheLearnedFilesWhenAsked) {
    learn_everything();
    const std::size_t before = changed_events();
    const std::vector<std::string> all = {"chats.bin",  "doppelte.bin", "dossiers.bin", "eingang.bin", "export.bin",
                                          "dokumente", "graph.bin",    "vektoren.bin", "zustand.bin"};
    auto sorted_all = all;
    std::sort(sorted_all.begin(), sorted_all.end());
    EXPECT_EQ(files(), sorted_all);

    // Without the delete flag only the switch changes; the folder keeps every file.
    EXPECT_EQ(answer_of(d_, "brain_disable", R"({"deleteLearned":false})").json, "null");
    EXPECT_EQ(files(), sorted_all);
    EXPECT_FALSE(storage::get_current_settings().brainEnabled);

    EXPECT_EQ(answer_of(d_, "brain_disable", R"({"deleteLearned":true})").json, "null");
    // What stays is the user's own: chats, documents, the export and the state with the notes.
    // Records, duplicates, graph, vectors and dossiers go.
    EXPECT_EQ(files(), (std::vector<std::string>{"chats.bin", "dokumente", "export.bin", "zustand.bin"}));
    EXPECT_EQ(load_knowledge_documents()->size(), 1u);
    EXPECT_EQ(load_knowledge_state()->notes.size(), 1u);
    EXPECT_EQ(ledger().records.size(), 0u);  // the cache went with the file
    EXPECT_EQ(get_node_dossier_text("p"), std::nullopt);
    // Missing files are no error.
    EXPECT_EQ(answer_of(d_, "brain_disable", R"({"deleteLearned":true})").json, "null");
    // Three calls, three events, even for the last one, which found nothing left to delete.
    EXPECT_EQ(changed_events(), before + 3);
    // A call that deletes is logged as brain.delete_learned alone, without a brain.disable beside
    // it.
    EXPECT_EQ(test_support::ui_actions(folder_.root() / "diagnose"),
              (std::vector<std::string>{"brain.disable", "brain.delete_learned", "brain.delete_learned"}));
}

TEST_F(BrainControl, AWorkerSaveAfterTheDeleteWritesNothing) {
    learn_everything();
    // Has to begin before the delete: the saves below are dropped because they belong to a cycle
    // older than it. The object lives to the end of the test.
    const KnowledgeCycleScope cycle;  // as a worker cycle begun before the delete
    {
        // The cycle holds the caches it loaded.
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
    }
    // The argument asks for the learned files to be deleted as well, here while the cycle is still
    // open.
    ASSERT_TRUE(stop_brain_worker(true));
    {
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        // A record that arrives after the delete, so that the ledger has something new to write
        // and an absent file is not just a skipped unchanged save.
        insert_ingest_record_entry(a->ledger, "late", Record{SourceKind::Recording, "f", {}, 1, std::nullopt});
    }
    // The dropped saves report success, so a cycle overtaken by the delete does not end in an
    // error.
    EXPECT_TRUE(save_knowledge_ingest());
    EXPECT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of({source("late")})));
    {
        VectorAccess a = lock_knowledge_vectors();
        ASSERT_TRUE(load_knowledge_vectors(a));
        EXPECT_TRUE(save_knowledge_vectors(knowledge_vectors_path(), a));
    }
    {
        DossierAccess a = lock_knowledge_dossiers();
        ASSERT_TRUE(load_dossier_cache(a));
        EXPECT_TRUE(save_knowledge_dossiers(knowledge_dossiers_path(), a));
    }
    for (const char* name : {"eingang.bin", "doppelte.bin", "graph.bin", "vektoren.bin", "dossiers.bin"}) {
        EXPECT_FALSE(fs::exists(knowledge_file_path(name))) << name;
    }
    // A cycle begun afterwards writes again.
    const KnowledgeCycleScope next;
    EXPECT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of({source("later")})));
    EXPECT_TRUE(fs::exists(knowledge_graph_path()));
}

// Changed exclusions while the worker is on put the whole library back on
// the queue, so that the worker takes out or in what they touch.
TEST_F(BrainControl, SavedSettingsWithOtherExclusionsQueueTheLibraryAgain) {
    ASSERT_TRUE(commands::register_dictation_commands(d_));
    const std::string first = "0190a5b2-7c3d-7e4f-8a9b-0000000000a1";
    const std::string second = "0190a5b2-7c3d-7e4f-8a9b-0000000000a2";
    save_recording(first, "eins zwei");
    save_recording(second, "drei vier");
    // The whole library in the order in which the queue must hold it; the comparison below depends
    // on that order.
    const std::vector<Job> library = {index_job(first, SourceKind::Recording),
                                      index_job(second, SourceKind::Recording)};
    // The cases build on each other, as each starts from the settings the one before has saved. So
    // "the same lists again" still excludes f1 and f2, and the next case only swaps them. The swap
    // counts as a change, because the lists are compared with their order. In the last case a list
    // changes too, but the worker is off and nothing is queued.
    struct Case {
        const char* what;
        std::function<void(storage::Settings&)> change;
        bool queued;
    } cases[] = {
        {"a folder excluded", [](storage::Settings& s) { s.brainExcludedFolders = {"f1", "f2"}; }, true},
        {"the same lists again", [](storage::Settings&) {}, false},
        {"the folders in another order", [](storage::Settings& s) { s.brainExcludedFolders = {"f2", "f1"}; }, true},
        {"a label excluded", [](storage::Settings& s) { s.brainExcludedLabels = {"l1"}; }, true},
        {"another switch only", [](storage::Settings& s) { s.brainAutoInclude = true; }, false},
        {"switched off with other lists", [](storage::Settings& s) {
             s.brainEnabled = false;
             s.brainExcludedLabels.clear();
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            IngestAccess a = lock_knowledge_ingest();
            ASSERT_TRUE(load_knowledge_ingest(a));
            // Empties what the previous case queued; otherwise a case that expects no jobs would
            // find the old ones.
            a->ledger.queue.clear();
        }
        ASSERT_TRUE(save_knowledge_ingest());
        // Read anew in each round, so that a case carries over the lists already saved.
        storage::Settings next = storage::get_current_settings();
        c.change(next);
        const auto a = answer_of(d_, "settings_save", "{\"next\":" + storage::settings_to_json(next) + "}");
        ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Json) << a.json;
        EXPECT_EQ(queued(), c.queued ? library : std::vector<Job>{});
    }
}

TEST_F(BrainControl, StatusWhileOffStillCountsAndListsTheMissingModels) {
    learn_everything();
    // Switches off after the stores are filled: the records and nodes must still be counted, while
    // the queued r3 must show as 0 pending.
    brain(false);
    const std::size_t before = changed_events();
    const auto a = answer_of(d_, "brain_status", "{}");
    ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Json);
    const BrainStatus s = compute_brain_status().value();
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.sources, 1u);  // r2 is a duplicate
    EXPECT_EQ(s.nodes, 2u);    // r1 and p
    EXPECT_FALSE(s.autoInclude);
    // The command must answer with exactly what the writer makes of the computed status. The
    // checks below then fix the start and end of the text and leave the list of models open.
    EXPECT_EQ(a.json, write_brain_status_json(s));
    EXPECT_TRUE(a.json.starts_with(R"({"enabled":false,"ready":false,"missingModels":[)")) << a.json;
    EXPECT_TRUE(a.json.ends_with(R"("sources":1,"pending":0,"nodes":2,"autoInclude":false})")) << a.json;

    brain(true);
    EXPECT_EQ(compute_brain_status()->pending, 1u);  // r3 is queued
    queue_brain_source("r4");
    // r3 from the stock and r4 from the call above make 2.
    EXPECT_EQ(compute_brain_status()->pending, 2u);
    EXPECT_FALSE(compute_brain_status()->ready);

    // A store that does not load is no empty one: "sources 0" or "nodes 0"
    // would hide it. The answer is its error, and the files stay.
    struct Broken {
        const char* file;
        std::string_view label;
    };
    for (const Broken& b : {Broken{"eingang.bin", labels::kKnowledgeIngest}, Broken{"graph.bin", labels::kKnowledgeGraph},
                            Broken{"zustand.bin", labels::kKnowledgeState}}) {
        SCOPED_TRACE(b.file);
        const fs::path file = knowledge_folder() / b.file;
        const bool was_there = fs::exists(file);
        // Keeps the good bytes, so that each round damages one store only and a rejection can be
        // traced to it.
        const auto kept = file_bytes(file);
        // With the caches still filled the status could be answered from memory and would not meet
        // the damaged file.
        drop_knowledge_ingest_cache();
        drop_knowledge_graph_cache();
        drop_knowledge_state_cache();
        // A lone opening bracket is no complete JSON, so the file is there but its content cannot
        // be parsed.
        write_plain(b.file, b.label, "[");
        const std::string damaged = file_bytes(file);
        const auto broken = answer_of(d_, "brain_status", "{}");
        EXPECT_EQ(broken.kind, platform::CommandAnswer::Kind::Rejected) << broken.json;
        EXPECT_NE(broken.json.find("E-APP-03"), std::string::npos) << broken.json;
        // Asking for the status must not replace the damaged file with an empty store, which would
        // destroy what might still be recovered.
        EXPECT_EQ(file_bytes(file), damaged);
        if (was_there) put_file_bytes(file, kept);
        else fs::remove(file);
    }
    // The files are whole again; dropping the caches makes the next status read them instead of
    // anything left from the last round.
    drop_knowledge_ingest_cache();
    drop_knowledge_graph_cache();
    drop_knowledge_state_cache();
    EXPECT_EQ(compute_brain_status()->sources, 1u);
    // Asking for the status only reads: no event has been sent since the first query, and the log
    // check below finds no action.
    EXPECT_EQ(changed_events(), before);
    EXPECT_TRUE(test_support::ui_actions(folder_.root() / "diagnose").empty());
}

}  // namespace
}  // namespace dovar::knowledge::test
