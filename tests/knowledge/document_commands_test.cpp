// Importing Markdown files, the documents list, the state of one source and
// inclusion marks, through the dispatcher where the answer's shape matters.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "admission_support.h"
#include "commands/commands_support.h"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/commands/search_commands.hpp"
#include "dovar/common/blake3.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/knowledge/document_commands.hpp"
#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/search/index.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "support/call_log.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;
using commands::testing::answer_of;

// Runs the import, listing, state and inclusion commands on files in a temporary folder, and
// checks the answers together with the index, the job queue, the journal and the change events.
// Tests call the functions directly or go through the dispatcher d_ with answer_of. The settings,
// the unlock state, the marks hook and the worker's environment live outside the fixtures, so
// SetUp puts them in a known state and TearDown puts them back, with the base class last.
// LinkedFolderRestart builds on this with the search index and worker cycles on a clock moved by
// hand.
class DocumentCommands : public AdmissionTest {
protected:
    // English is set because rejection reasons are compared as text. The knowledge feature starts
    // switched off, so an import queues no job until a test calls brain(true).
    void SetUp() override {
        AdmissionTest::SetUp();
        set_ui_language("en");
        brain(false);
        platform::install_app_handle(events_);
        // mkdtemp writes the final name over the X characters, so it needs a writable string, and
        // outside_ may take the path only after the call.
        std::string tmpl = (fs::temp_directory_path() / "import-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        outside_ = tmpl;
        ASSERT_TRUE(commands::register_knowledge_commands(d_));
    }
    void TearDown() override {
        // One test installs this hook. An empty function takes it out again, so that later tests
        // do not see its marks.
        set_knowledge_marks_hook({});
        storage::testing::reset_settings_cell();
        folder_unlock_state().reset_for_testing();
        // With an error code remove_all does not throw, so a failed cleanup cannot end the test
        // run.
        std::error_code ec;
        fs::remove_all(outside_, ec);
        AdmissionTest::TearDown();
    }
    // Starts from the default settings, so a call also discards what a test changed before, such
    // as excluded folders. The cell is reset before each publish.
    static void brain(bool on) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.brainEnabled = on;
        storage::publish_settings(s);
    }
    // Writes under outside_ and returns the full path in the form the import takes. rel may name
    // subfolders, as in tree/sub/y.md.
    std::string file(const std::string& rel, std::string_view text) const {
        put_file_bytes(outside_ / rel, text);
        return (outside_ / rel).string();
    }
    // Counts since SetUp and is not reset in between: a test that imports twice expects 2 at its
    // end. The handle's own mutex guards its list of events.
    std::size_t changed_events() {
        std::lock_guard lock(events_->mutex);
        return static_cast<std::size_t>(std::count_if(events_->events.begin(), events_->events.end(),
                                                       [](const auto& e) { return e.first == "knowledge-changed"; }));
    }
    // The sealed document files beside the index.
    std::size_t document_files() const {
        std::size_t n = 0;
        std::error_code ec;
        // With an error code a folder that does not exist gives an empty iteration, hence 0. The
        // comparison adds 1 for each name other than the index.
        for (const auto& e : fs::directory_iterator(documents_folder(), ec)) n += e.path().filename() != "index.bin";
        return n;
    }
    // Asks the b3sum command line tool, so that the stored hash is checked against a second
    // implementation and not just against our own. Without the tool on the machine the result is
    // empty and the comparison fails. The line break at the end of the output is cut off.
    static std::string b3sum(const std::string& path) {
        std::string out;
        if (FILE* p = ::popen(("b3sum --no-names '" + path + "'").c_str(), "r")) {
            char buf[128];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    fs::path outside_;
    std::shared_ptr<test_support::RecordingAppHandle> events_ = std::make_shared<test_support::RecordingAppHandle>();
    commands::Dispatcher d_;
};

// Fifteen paths go in: six files are imported directly, the folder adds two, and eight paths are
// rejected. The order of the paths is the order of the results, which the index checks below rely
// on.
TEST_F(DocumentCommands, ImportTakesMarkdownFilesAndNamesWhyOthersAreRejected) {
    const std::string notes = file("Notes.MD", "# Titel\nText");
    for (const char* rel : {"tree/z.md", "tree/.hidden.md", "tree/sub/y.md", "tree/.hid/x.md", "tree/pic.png"}) {
        // Gives the two importable files of the tree different contents, "z" for tree/z.md and "s"
        // for tree/sub/y.md (rel[5] is the first character after "tree/"). With equal contents
        // they would collapse into one document and the counts below would be off.
        file(rel, std::string(1, fs::path(rel).filename().string()[0] == '.' ? 'h' : rel[5]));
    }
    const std::vector<std::string> paths = {
        notes,
        file("a.markdown", "a"),
        file("b.Mdown", "b"),
        file("c.mkd", "c"),
        file("notes.txt", "t"),
        file("notes", "n"),
        file("notes.", "n."),
        file(".md", "dot"),
        (outside_ / "missing.md").string(),
        (outside_ / "missing.txt").string(),
        file("exact.md", std::string(kMaxDocumentBytes, 'x')),
        file("big.md", std::string(kMaxDocumentBytes + 1, 'x')),
        file("latin1.md", "Gr\xfc\xdf"),
        file("copy.md", "# Titel\nText"),
        (outside_ / "tree").string(),
    };
    // The counter is not reset for a test, so only the difference across the import means
    // anything.
    const auto opens = testing::markdown_file_opens();
    auto result = import_knowledge_files(paths);
    ASSERT_TRUE(result);
    std::vector<std::string> titles;
    for (const auto& item : result->imported) titles.push_back(item.title);
    // Notes.MD takes its title from the heading, exact.md from the file name. From the folder come
    // y and z alone: its hidden entries and the picture are passed over without a rejection,
    // whereas notes.txt, named directly, is rejected.
    EXPECT_EQ(titles, (std::vector<std::string>{"Titel", "a", "b", "c", "exact", "Titel", "y", "z"}));
    // Notes.MD and copy.md hold the same bytes, so both results name one document. That is why
    // eight results leave seven sealed files.
    EXPECT_EQ(result->imported[0].id, result->imported[5].id);
    EXPECT_EQ(document_files(), 7u);
    // Nine files were opened: the eight read in full and the one that is not UTF-8.
    EXPECT_EQ(testing::markdown_file_opens() - opens, 9u);

    const std::string markdown_only = "Only Markdown files (.md) can go into your Vuzodo Davad.";
    std::vector<std::pair<std::string, std::string>> rejected;
    for (const auto& r : result->rejected) rejected.emplace_back(r.name, r.reason);
    ASSERT_EQ(rejected.size(), 8u);
    EXPECT_EQ(rejected[0], (std::pair<std::string, std::string>{"notes.txt", markdown_only}));
    EXPECT_EQ(rejected[1].first, "notes");
    EXPECT_EQ(rejected[2].first, "notes.");
    EXPECT_EQ(rejected[3], (std::pair<std::string, std::string>{".md", markdown_only}));
    EXPECT_EQ(rejected[4].first, "missing.md");
    // Only the beginning is compared; what stands in the brackets is left open.
    EXPECT_TRUE(rejected[4].second.starts_with("A file could not be read or written (")) << rejected[4].second;
    // missing.txt is as absent as missing.md but gets the Markdown reason: the ending is looked at
    // before the file is.
    EXPECT_EQ(rejected[5], (std::pair<std::string, std::string>{"missing.txt", markdown_only}));
    EXPECT_EQ(rejected[6], (std::pair<std::string, std::string>{"big.md", "The file is larger than 5 MB."}));
    EXPECT_EQ(rejected[7], (std::pair<std::string, std::string>{"latin1.md", "The file cannot be read (not UTF-8)."}));
    // One event covers the whole batch, not one per file.
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_TRUE(queued().empty());  // the knowledge worker is off

    // The reasons are worded when the call runs, so the same files now give German texts.
    set_ui_language("de");
    const std::vector<std::string> again = {(outside_ / "notes.txt").string(), (outside_ / "big.md").string(),
                                            (outside_ / "latin1.md").string()};
    const auto de = import_knowledge_files(again);
    ASSERT_EQ(de->rejected.size(), 3u);
    EXPECT_EQ(de->rejected[0].reason, "Nur Markdown-Dateien (.md) können ins Vuzodo Davad.");
    EXPECT_EQ(de->rejected[1].reason, "Die Datei ist größer als 5 MB.");
    EXPECT_EQ(de->rejected[2].reason, "Die Datei ist nicht lesbar (kein UTF-8).");
}

// The title comes from the front matter, yet the sealed copy must keep the front matter and the
// umlaut byte for byte, since the hash is taken over the source bytes.
TEST_F(DocumentCommands, TheSealedFileHoldsTheSourceBytesUnderTheirHash) {
    const std::string path = file("Plan.md", "---\ntitle: Der Plan\n---\nÄnderungen\n");
    const auto a = answer_of(d_, "knowledge_import", R"({"paths":[)" + commands::testing::json_string(path) + "]}");
    ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Json);
    const auto docs = load_knowledge_documents();
    ASSERT_EQ(docs->size(), 1u);
    const DocumentMeta& d = (*docs)[0];
    EXPECT_EQ(d.contentHash, b3sum(path));
    EXPECT_EQ(d.contentHash, blake3_hex(file_bytes(path)));
    auto sealed = storage::read_sealed_file(*build_document_path(d.id), labels::kKnowledgeDocumentFile);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(plain_text(*sealed), file_bytes(path));
    EXPECT_FALSE(d.linkedRoot);
    // The whole answer is compared, which fixes the key names and their order. The state is
    // pending because the document has not been ingested.
    EXPECT_EQ(a.json, R"({"imported":[{"id":")" + d.id +
                          R"(","title":"Der Plan","path":)" + commands::testing::json_string(path) +
                          R"(,"linked":false,"sizeBytes":)" + std::to_string(d.sizeBytes) +
                          R"(,"updatedMs":)" + std::to_string(d.updatedMs) +
                          R"(,"state":{"sourceId":")" + d.id +
                          R"(","state":"pending","duplicateOf":null,"reason":null},"error":null}],"rejected":[]})");
    // An empty list of paths is a success and still announces a change, which makes the second
    // event counted below.
    EXPECT_EQ(answer_of(d_, "knowledge_import", R"({"paths":[]})").json, R"({"imported":[],"rejected":[]})");
    EXPECT_EQ(changed_events(), 2u);
}

TEST_F(DocumentCommands, LinkedOrDeletedTwinsDoNotBlockAnImportAndAnOnWorkerQueuesEveryResult) {
    const std::string text = "gleicher Inhalt";
    // Puts two entries with the hash of the text into the index, one linked and one deleted.
    // Neither may serve as the twin of an import, so the first file has to get a new id.
    ASSERT_TRUE(update_knowledge_documents([&](std::vector<DocumentMeta>& l) -> Result<bool> {
        DocumentMeta linked;
        linked.id = doc_id(1);
        linked.linkedRoot = "/elsewhere";
        linked.contentHash = blake3_hex(text);
        // The copy keeps the hash. Its linked root is cleared so that the deletion mark alone is
        // what rules it out.
        DocumentMeta deleted = linked;
        deleted.id = doc_id(2);
        deleted.linkedRoot.reset();
        deleted.deleted = true;
        l = {linked, deleted};
        return true;
    }));
    brain(true);
    const std::vector<std::string> paths = {file("one.md", text), file("two.md", text)};
    auto result = import_knowledge_files(paths);
    ASSERT_EQ(result->imported.size(), 2u);
    const std::string id = result->imported[0].id;
    EXPECT_NE(id, doc_id(1));
    EXPECT_NE(id, doc_id(2));
    // The second file finds the document the first one just created, so both results carry one id.
    EXPECT_EQ(result->imported[1].id, id);
    EXPECT_EQ(queued(), (std::vector<Job>{index_job(id)}));  // the second job replaced the first
}

TEST_F(DocumentCommands, DocumentsAreListedNewestFirstWithoutDeletedOnes) {
    ASSERT_TRUE(update_knowledge_documents([&](std::vector<DocumentMeta>& l) -> Result<bool> {
        for (int i = 1; i <= 4; ++i) {
            DocumentMeta m;
            m.id = doc_id(i);
            m.title = "D" + std::to_string(i);
            // Gives D1 and D3 the time 20, D2 the time 10 and D4 the time 50. D4 would come first
            // but is deleted, and D1 and D3 keep their order in the index because their times are
            // equal.
            m.updatedMs = i == 4 ? 50 : 10 * static_cast<std::uint64_t>(i % 2 + 1);
            m.deleted = i == 4;
            l.push_back(m);
        }
        return true;
    }));
    auto items = list_knowledge_documents();
    std::string order;
    for (const auto& i : *items) order += i.title + " ";
    EXPECT_EQ(order, "D1 D3 D2 ");
}

TEST_F(DocumentCommands, SourceStatesInBothLanguages) {
    // indexed: a record; pending: a document never ingested; excluded-user:
    // excluded by the user; excluded-folder: a recording in an excluded
    // folder; locked: a recording in a locked folder; duplicate: a record
    // pointing at the indexed one.
    add_document(doc_id(1), "eins");
    add_document(doc_id(2), "zwei");
    add_document(doc_id(3), "drei");
    add_document(doc_id(4), "vier");
    fs::create_directories(knowledge_folder().parent_path() / "vorgaenge");
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder ex;
        ex.id = "ex";
        ex.name = "Extern";
        StoredFolder lock;
        lock.id = "lk";
        lock.name = "Privat";
        // Any value makes the folder a locked one. Together with the reset of the unlock state
        // below, its recording counts as locked.
        lock.lockHash = "set";
        folders.push_back(ex);
        folders.push_back(lock);
        return ListChange::Save;
    }));
    folder_unlock_state().reset_for_testing();
    save_recording("0190a5b2-7c3d-7e4f-8a9b-000000000101", "text", VorgangStatus::Done, "ex");
    save_recording("0190a5b2-7c3d-7e4f-8a9b-000000000102", "text", VorgangStatus::Done, "lk");
    {
        // The current settings are copied before the cell is reset, so the rest of them survives
        // and only the excluded folders change.
        storage::Settings s = storage::get_current_settings();
        s.brainExcludedFolders = {"ex"};
        storage::testing::reset_settings_cell();
        storage::publish_settings(s);
    }
    {
        // The block ends the hold on the ingest data before save_knowledge_ingest is called after
        // it.
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        insert_ingest_record_entry(a->ledger, doc_id(1), Record{SourceKind::Document, "f1", {}, 1, std::nullopt});
        // The last value names doc_id(1) as the base. That alone sets this record apart from the
        // one above and makes it a duplicate.
        insert_ingest_record_entry(a->ledger, doc_id(4), Record{SourceKind::Document, "f1", {}, 1, doc_id(1)});
    }
    ASSERT_TRUE(save_knowledge_ingest());
    ASSERT_TRUE(set_knowledge_sources_included(std::vector<std::string>{doc_id(3)}, false));
    set_knowledge_marks_hook([] { return knowledge_marks(); });  // as the program's start-up does

    const std::vector<std::pair<std::string, std::string>> ids = {
        {doc_id(1), "indexed"},
        {doc_id(2), "pending"},
        {doc_id(3), "excluded-user"},
        {"0190a5b2-7c3d-7e4f-8a9b-000000000101", "excluded-folder"},
        {"0190a5b2-7c3d-7e4f-8a9b-000000000102", "locked"},
        {doc_id(4), "duplicate"},
    };
    // The state names stay the same in both languages; only the reasons change. Each round
    // therefore looks for the same states but for other sentences.
    for (const char* language : {"en", "de"}) {
        set_ui_language(language);
        std::string got;
        for (const auto& [id, state] : ids) {
            const auto a = answer_of(d_, "knowledge_source_state", R"({"sourceId":")" + id + "\"}");
            got += a.json + "\n";
            EXPECT_NE(a.json.find("\"state\":\"" + state + "\""), std::string::npos) << a.json;
        }
        const bool de = std::string_view(language) == "de";
        EXPECT_NE(got.find(de ? "Von Dir ausgeschlossen" : "Excluded by you"), std::string::npos) << got;
        EXPECT_NE(got.find(de ? "Ordner »Extern« ist ausgeschlossen" : "Folder “Extern” is excluded"),
                  std::string::npos)
            << got;
        EXPECT_NE(got.find(de ? "Doppelt – Basis: »Notiz 01«" : "Duplicate – original: “Notiz 01”"),
                  std::string::npos)
            << got;
        const auto listed = answer_of(d_, "knowledge_documents", "{}");
        // The list holds documents and no recordings, so the two folder states are not looked for
        // here.
        for (const char* state : {"indexed", "pending", "excluded-user", "duplicate"}) {
            EXPECT_NE(listed.json.find(std::string("\"state\":\"") + state + "\""), std::string::npos) << state;
        }
    }
    EXPECT_EQ(answer_of(d_, "knowledge_source_state", R"({"sourceId":"unknown"})").json,
              commands::testing::error_json(ErrorCode::E_DATA_01));
}

// An id that matches no source is not an error: the state file is written, one journal entry is
// made and one event goes out.
TEST_F(DocumentCommands, SourceSetWithOnlyUnknownIdsStillSavesAndEmits) {
    JournalRecorder journal;
    const auto a = answer_of(d_, "knowledge_source_set", R"({"sourceIds":["nobody"],"include":true})");
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(std::filesystem::exists(knowledge_state_path()));
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"knowledge-state"});
    EXPECT_EQ(changed_events(), 1u);
}

TEST_F(DocumentCommands, AFailedQueueingFailsTheSourceSetWithoutAnEvent) {
    add_document(doc_id(1), "one");
    JournalRecorder journal;
    // An ingest ledger that does not open: the marks are saved, the jobs cannot be queued.
    put_file_bytes(ingest_ledger_path(), "not a sealed file");
    // Without this the ledger could be taken from memory, and the broken file would go unnoticed.
    drop_knowledge_ingest_cache();
    const auto a = answer_of(d_, "knowledge_source_set", R"({"sourceIds":[")" + doc_id(1) + R"("],"include":true})");
    EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected) << a.json;
    // The mark was saved before the queueing failed and is not taken back, so a rejected command
    // can still have changed the state. The event is left out because it comes after the queueing.
    EXPECT_TRUE(live_mark_ids(load_knowledge_state()->included).contains(doc_id(1)));
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"knowledge-state"});
    EXPECT_EQ(changed_events(), 0u);
}

// A linked folder that went while the program was stopped: the next start
// rescans it, so its notes leave the list and the search; when it is back at
// a later start, they return.
class LinkedFolderRestart : public DocumentCommands {
protected:
    // The base switches the feature off, so it is switched on again at the end. The callbacks
    // given to the environment return at once and time comes from clock_, so a cycle needs no real
    // waiting. notes_ is only a path here; the test creates the folder.
    void SetUp() override {
        DocumentCommands::SetUp();
        ASSERT_TRUE(commands::register_search_commands(d_));
        set_admission_search({});  // the real search index
        search::testing::reset_search_index_slot();
        install_linked_folder_step();
        set_brain_environment(BrainEnvironment{&clock_, [](auto) {}, [](auto) { return false; }, [] { return false; },
                                               [] { return false; }, [] { return false; }, [] { return false; }, {}});
        brain(true);
        notes_ = outside_ / "notes";
    }
    // The watchers stop before the base removes the folder they watch. The environment is emptied
    // while clock_ still exists, because it holds a pointer to it.
    void TearDown() override {
        stop_linked_folder_watchers();
        set_brain_environment({});
        set_brain_steps({});
        search::testing::reset_search_index_slot();
        DocumentCommands::TearDown();
    }
    // Worker cycles until the queue is empty, with the clock past every settle time.
    void run_worker() {
        // Eight rounds of three seconds move the clock by 24 seconds. Each advance comes before
        // its cycle, so that work waiting for files to settle is due when the cycle looks.
        for (int i = 0; i < 8; ++i) {
            clock_.advance(std::chrono::seconds(3));
            run_brain_cycle_guarded();
        }
    }
    // As a stop and a start of the program: the watchers, requests and caches go,
    // then the start-up marks the linked folders.
    void restart() {
        // The order matters: the watchers end before the requests are reset, so that none is added
        // afterwards, and the caches go before watching starts again, so that the linked folders
        // are read from disk.
        stop_linked_folder_watchers();
        testing::reset_brain_requests();
        clear_knowledge_caches();
        watch_linked_folders();
        run_worker();
    }
    bool listed() {
        return answer_of(d_, "knowledge_documents", "{}").json.find("lighthouse.md") != std::string::npos;
    }
    // Any hit counts, which is enough because the test has a single note.
    bool found() {
        const auto a = answer_of(d_, "search_query", R"({"text":"lighthouse keeper"})");
        return a.json.find("\"sourceId\"") != std::string::npos;
    }
    fs::path notes_;
};

TEST_F(LinkedFolderRestart, NotesOfAFolderGoneWhileStoppedLeaveAndReturnWithIt) {
    put_file_bytes(notes_ / "lighthouse.md", "# Lighthouse\n\nThe lighthouse keeper writes the log every night.\n");
    const auto linked =
        answer_of(d_, "knowledge_link_folder", R"({"path":)" + commands::testing::json_string(notes_.string()) + "}");
    ASSERT_EQ(linked.kind, platform::CommandAnswer::Kind::Json) << linked.json;
    // The scan and the indexing happen in these cycles, not in the command. The two assertions
    // that follow make sure that the note was there, or its absence later would prove nothing.
    run_worker();
    ASSERT_TRUE(listed());
    ASSERT_TRUE(found());

    // The folder is moved and not deleted, so the very same file can come back below. The move
    // happens while the old watchers still run; restart() then plays the stop and the start.
    fs::rename(notes_, outside_ / "away");
    restart();
    EXPECT_FALSE(listed());
    EXPECT_FALSE(found());

    fs::rename(outside_ / "away", notes_);
    restart();
    EXPECT_TRUE(listed());
    EXPECT_TRUE(found());
}

}  // namespace
}  // namespace dovar::knowledge::test
