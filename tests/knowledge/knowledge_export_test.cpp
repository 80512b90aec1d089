// The Markdown export: the notes of a fixture graph against committed files,
// what it keeps of the user's files, what it deletes and never deletes, and
// the command and the worker's export into the stored target.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "admission_support.h"
#include "commands/commands_support.h"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/common/blake3.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/knowledge_export.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/people.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "graph_support.h"
#include "support/call_log.h"
#include "support/diagnostics_events.h"
#include "support/test_paths.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;

// Runs the Markdown export against a fixture graph and inspects the resulting folder, the export
// record and the stored state. KnowledgeExport builds the data and calls the export directly;
// ExportCommand adds the dispatcher, folder dialog grants and an app handle that records events.
// The record is what links one run to the next: it names the target and holds a hash for each
// note, by which a later run tells its own unchanged notes from files the user made or edited.
// Tests therefore often run the export twice and change the target, the record or the store in
// between.
const std::string kRec = doc_id(1);
const std::string kDoc = doc_id(2);
const std::string kOther = doc_id(3);

// Each segment lasts one second, so a test gives just the start. Person and speaker are set
// separately, as a line can have a speaker number without a known person.
Segment segment(double start, std::string text, std::optional<std::string> person, std::optional<std::uint32_t> speaker) {
    Segment s;
    s.start = start;
    s.end = start + 1;
    s.text = std::move(text);
    s.personId = std::move(person);
    s.speaker = speaker;
    return s;
}

Mention named(std::string id, NodeKind kind, std::string label) { return mention(std::move(id), kind, std::move(label), {1}); }

// Every file below `root` (links not followed) as relative path → bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // is_regular_file follows a link to its target, so links need the second check to be left
        // out. The map sorts by relative path, and tests rely on that order.
        if (it->is_regular_file() && !it->is_symlink()) out[it->path().lexically_relative(root).string()] = file_bytes(it->path());
    }
    return out;
}

class KnowledgeExport : public AdmissionTest {
protected:
    void SetUp() override {
        AdmissionTest::SetUp();
        set_ui_language("en");
        std::string tmpl = (fs::temp_directory_path() / "knowledge-export-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The path is made canonical because the temporary folder may itself be reached through a
        // link, and later tests compare it as text with resolved paths.
        out_ = fs::canonical(tmpl);
        // The vault is named but not created, so the first export has to make it.
        target_ = out_ / "vault";
    }
    void TearDown() override {
        set_ui_language("en");
        std::error_code ec;
        // The error code form does not throw, so the base TearDown still runs if the removal
        // fails.
        fs::remove_all(out_, ec);
        AdmissionTest::TearDown();
    }

    // Writes the store to its file and then drops the cached graph, so the next export reads these
    // contributions. Without the drop it could still see the store of an earlier call.
    void put_store(std::vector<Contribution> contributions) {
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of(std::move(contributions))));
        drop_knowledge_graph_cache();
    }

    // Goes through the same commit as the app does, which supplies the time for the note.
    void put_note(const std::string& node, std::string text) {
        ASSERT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) -> Status {
            save_note(s, node, std::move(text), now);
            return {};
        }));
    }

    void put_dossier(const std::string& node, std::string text) {
        DossierAccess access = lock_knowledge_dossiers();
        // The dossiers are loaded before the insert, and the same access is used for insert and
        // save.
        ASSERT_TRUE(load_dossier_cache(access));
        insert_dossier(access, node, Dossier{"fp", std::move(text), 5, false});
        ASSERT_TRUE(save_knowledge_dossiers(knowledge_dossiers_path(), access));
    }

    // A recording with a summary and three transcript lines, a document
    // with front matter, and the people, topic and organisation they name.
    void fixture() {
        for (const char* f : {"vorgaenge", "audio", "originale", "aufnahmen"}) fs::create_directories(folder_.root() / f);
        fs::create_directories(people_path().parent_path());
        Person anna;
        anna.id = "p-anna";
        anna.firstName = "Anna";
        ASSERT_TRUE(save_people(std::vector<Person>{anna}));
        Vorgang v;
        v.id = kRec;
        v.kind = VorgangKind::Recording;
        v.status = VorgangStatus::Done;
        // This is midnight UTC on 2 January 2024, the date that leads the recording's note name,
        // "2024-01-02 Planung.md". The document's time below is one day later, but its note name
        // carries no date.
        v.recordedMs = 1'704'153'600'000ULL;
        v.title = "Planung";
        v.text = "Hallo zusammen. Danke.";
        v.summary = Summary{};
        // The spaces around the summary are there on purpose: the exported note must have it
        // trimmed.
        v.summary->summary = "  Budget besprochen.  ";
        // The starts cover zero, a time past one minute and half a second before the full hour.
        // The middle line has speaker 1 and no person, so both ways of naming a speaker occur.
        v.segments = {segment(0, "Hallo zusammen.", "p-anna", 0), segment(65, "Danke.", std::nullopt, 1),
                      segment(3599.5, "Bis bald.", "p-anna", 0)};
        ASSERT_TRUE(save_vorgang(v));
        add_document(kDoc, "---\ntitle: Notiz\n---\n# Notiz\n\nText über das Budget.\n");

        // Five things are mentioned, but the decision and the task get no note of their own. With
        // the two sources, the person, the topic and the organisation that makes five files. The
        // quotes in the organisation's label are dropped from its file name, "ACME GmbH.md".
        Contribution rec = source(kRec, SourceKind::Recording, "Planung",
                                  {named("anna", NodeKind::Person, "Anna Berg"), named("budget", NodeKind::Topic, "Budget"),
                                   named("acme", NodeKind::Organization, "ACME \"GmbH\""),
                                   named("dec", NodeKind::Decision, "Budget freigeben"),
                                   named("task", NodeKind::Task, "Angebot schreiben")});
        rec.recordedMs = v.recordedMs;
        rec.relations = {RelationRef{"anna", "acme", "leitet", 1}};
        // The document names anna and budget by the same ids as the recording, so each is one note
        // with two sources. The organisation hangs on the recording alone, which the test of stale
        // notes uses.
        Contribution doc = source(kDoc, SourceKind::Document, "Notiz",
                                  {named("anna", NodeKind::Person, "Anna Berg"), named("budget", NodeKind::Topic, "Budget")});
        doc.recordedMs = 1'704'240'000'000ULL;
        put_store({rec, doc});
        put_dossier("anna", "Anna plant das Budget.\n");
        put_note("budget", "Meine eigene Notiz.");
    }

    Result<ExportSummary> run() { return run_knowledge_export(target_); }

    fs::path out_;
    fs::path target_;
};

#ifdef DOVAR_KNOWLEDGE_EXPORT_GOLDEN
TEST_F(KnowledgeExport, FixtureGraphEqualsTheCommittedNotesAndASecondRunWritesNothing) {
    fixture();
    const auto first = run();
    ASSERT_TRUE(first);
    // The three numbers are files, written and removed. On a first run into a missing folder every
    // note is written, and nothing can be removed.
    EXPECT_EQ(*first, (ExportSummary{5, 5, 0}));
    // diff -r ends with 0 only if both trees hold the same files with the same bytes, so an extra
    // or missing note fails the test as well. Its output shows the difference in the test log.
    const std::string cmd = "diff -r '" + std::string(DOVAR_KNOWLEDGE_EXPORT_GOLDEN) + "' '" + target_.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Notes whose bytes would not change are left alone: five files are still counted, but none is
    // written.
    EXPECT_EQ(write_export_summary_json(*run()), R"({"files":5,"written":0,"removed":0})");

    const ExportManifest record = read_export_manifest();
    EXPECT_EQ(record.target, target_.string());
    ASSERT_EQ(record.files.size(), 5U);
    // The record's keys are paths relative to the target, and each value is the BLAKE3 hash of the
    // note's bytes as they lie on disk.
    EXPECT_EQ(record.files.at("People/Anna Berg.md"), blake3_hex(file_bytes(target_ / "People/Anna Berg.md")));
}
#endif

// The section under "## My notes" belongs to the user once the note exists. The export reads it
// back from the file and puts it into the new text, ahead of the note stored in the app.
// Everything outside the section is generated anew.
TEST_F(KnowledgeExport, TheUsersNotesSurviveUntilTheSectionIsBlank) {
    fixture();
    ASSERT_TRUE(run());
    const fs::path note = target_ / "Topics/Budget.md";
    std::string text = file_bytes(note);
    const std::string app = "## My notes\nMeine eigene Notiz.\n";
    ASSERT_NE(text.find(app), std::string::npos);
    text.replace(text.find(app), app.size(), "## My notes\nMine, two lines\nand more\n");
    text.replace(text.find("# Budget"), 8, "# Changed");  // any other change is overwritten
    put_file_bytes(note, text);

    // Of the five notes just this one differs from what the export would write, so one write is
    // enough to restore the heading.
    EXPECT_EQ(run()->written, 1U);
    const std::string kept = file_bytes(note);
    EXPECT_NE(kept.find("## My notes\nMine, two lines\nand more\n\n## Sources\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("# Budget\n"), std::string::npos);

    std::string blank = kept;
    // The 25 characters replaced are both lines with their line breaks. White space alone counts
    // as blank, so the next run fills in the app's stored note again.
    blank.replace(blank.find("Mine, two lines\nand more\n"), 25, "  \n");
    put_file_bytes(note, blank);
    EXPECT_EQ(run()->written, 1U);
    EXPECT_NE(file_bytes(note).find(app), std::string::npos);
}

// Folder names and headings follow the language, so all five notes get new paths and the old ones
// become stale. Four old notes are removed; the fifth, Anna's, was edited and no longer matches
// its recorded hash, so it stays beside the new one. That gives five new files and one old one,
// six in all.
TEST_F(KnowledgeExport, ALanguageSwitchMovesTheNotes) {
    fixture();
    ASSERT_TRUE(run());
    put_file_bytes(target_ / "People/Anna Berg.md", file_bytes(target_ / "People/Anna Berg.md") + "changed\n");
    set_ui_language("de");
    const auto moved = run();
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (ExportSummary{5, 5, 4}));
    const auto files = tree(target_);
    for (const char* p : {"Aufnahmen/2024-01-02 Planung.md", "Dokumente/Notiz.md", "Personen/Anna Berg.md",
                          "Themen/Budget.md", "Organisationen/ACME GmbH.md", "People/Anna Berg.md"}) {
        EXPECT_TRUE(files.contains(p)) << p;
    }
    EXPECT_EQ(files.size(), 6U);
    EXPECT_NE(files.at("Personen/Anna Berg.md").find("## Meine Notizen\n"), std::string::npos);
    EXPECT_NE(files.at("Aufnahmen/2024-01-02 Planung.md").find("## Zusammenfassung\nBudget besprochen.\n"),
              std::string::npos);
}

// Names that differ just in case count as the same, even in different folders, and the later one
// gets a number. The order is sources first, then nodes by id: a-org takes "Budget" before b-top,
// which becomes "budget (2)", and swapping the ids swaps the number. A label with no usable
// characters falls back to one fixed name, and long names are cut, here from 100 characters to 80.
TEST_F(KnowledgeExport, FileNames) {
    struct Case {
        const char* name;
        std::vector<Contribution> store;
        std::vector<std::string> paths;
    };
    const std::string hundred(100, 'x');
    const std::vector<Case> cases = {
        {"organization first",
         {source("s1", SourceKind::Document, "S", {named("a-org", NodeKind::Organization, "Budget"),
                                                  named("b-top", NodeKind::Topic, "budget")})},
         {"Documents/S.md", "Organisations/Budget.md", "Topics/budget (2).md"}},
        {"topic first",
         {source("s1", SourceKind::Document, "S", {named("b-org", NodeKind::Organization, "Budget"),
                                                  named("a-top", NodeKind::Topic, "budget")})},
         {"Documents/S.md", "Organisations/Budget (2).md", "Topics/budget.md"}},
        {"nothing left",
         {source("s1", SourceKind::Document, "...", {named("t1", NodeKind::Topic, "???"), named("t2", NodeKind::Topic, "[#]")})},
         {"Documents/Dovar Ziror.md", "Topics/Dovar Ziror (2).md", "Topics/Dovar Ziror (3).md"}},
        {"100 characters", {source("s1", SourceKind::Document, hundred)}, {"Documents/" + hundred.substr(0, 80) + ".md"}},
        {"empty graph", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_knowledge_caches();
        // The target is emptied before each case, so the paths found are those of this case alone.
        // They come out sorted, which is why the expected lists are sorted too.
        fs::remove_all(target_);
        put_store(c.store);
        const auto done = run();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->files, c.paths.size());
        std::vector<std::string> paths;
        for (const auto& [p, text] : tree(target_)) paths.push_back(p);
        EXPECT_EQ(paths, c.paths);
        // Even an empty graph creates the target folder.
        EXPECT_TRUE(fs::is_directory(target_));
    }
}

TEST_F(KnowledgeExport, StaleNotesGoOnlyWhenUnchangedAndAnUnreadableRecordRemovesNothing) {
    fixture();
    ASSERT_TRUE(run());
    // The record is kept aside because the test overwrites it below and needs it again for the
    // last run.
    const std::string good_record = file_bytes(knowledge_export_record_path());
    const std::string rec_note = "Recordings/2024-01-02 Planung.md";
    const std::string changed_by_user = "Organisations/ACME GmbH.md";
    put_file_bytes(target_ / changed_by_user, "mine now\n");

    // The recording moves into a folder that is locked now (an unreadable
    // folder file locks them all): its note and the organisation only it
    // names are no longer exported.
    Contribution doc = source(kDoc, SourceKind::Document, "Notiz", {named("anna", NodeKind::Person, "Anna Berg"),
                                                                     named("budget", NodeKind::Topic, "Budget")});
    Contribution locked = source(kRec, SourceKind::Recording, "Planung", {named("acme", NodeKind::Organization, "ACME")});
    locked.folderId = "f";
    put_store({doc, locked});
    // Bytes that cannot be opened as a folder file make every folder count as locked, so the
    // source with folder id "f" drops out of the export. What is left is the document, the person
    // and the topic: three files.
    put_file_bytes(folders_path(), "not sealed");

    put_file_bytes(knowledge_export_record_path(), "garbage");
    auto done = run();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->files, 3U);
    EXPECT_EQ(done->removed, 0U);  // no record: nothing is known to be ours
    EXPECT_TRUE(fs::exists(target_ / rec_note));

    // The record of the first run is put back, so the old paths and hashes are known again. The
    // recording's note still matches its hash and is deleted. The organisation's note does not, so
    // it is kept and also leaves the record, after which the export no longer treats it as its
    // own.
    put_file_bytes(knowledge_export_record_path(), good_record);
    done = run();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->removed, 1U);
    EXPECT_FALSE(fs::exists(target_ / rec_note));
    EXPECT_EQ(file_bytes(target_ / changed_by_user), "mine now\n");
    EXPECT_FALSE(read_export_manifest().files.contains(changed_by_user));
}

// Whether an existing file may be replaced is decided by the record or by a dovar-id line in its
// front matter. Anna's file has front matter but no such line, so it is kept.
TEST_F(KnowledgeExport, AUsersFileOfTheSameNameIsLeftAlone) {
    fixture();
    const std::string users = "---\ntitle: Anna\n---\nMy own Anna note\n";
    put_file_bytes(target_ / "People/Anna Berg.md", users);
    // Ours by its id line, though no record lists it: replaced.
    put_file_bytes(target_ / "Topics/Budget.md", "---\ndovar-id: budget\nold\n");
    const auto done = run();
    ASSERT_TRUE(done);
    // The person's note is still counted among the five files, but just four are written.
    EXPECT_EQ(*done, (ExportSummary{5, 4, 0}));
    EXPECT_EQ(file_bytes(target_ / "People/Anna Berg.md"), users);
    EXPECT_NE(file_bytes(target_ / "Topics/Budget.md").find("# Budget\n"), std::string::npos);
    const ExportManifest record = read_export_manifest();
    // Listing the user's file in the record would let a later run delete it as a stale note.
    EXPECT_FALSE(record.files.contains("People/Anna Berg.md"));
    EXPECT_TRUE(record.files.contains("Topics/Budget.md"));
}

TEST_F(KnowledgeExport, NeverWritesThroughALinkNorDeletesOutsideItsKeys) {
    fixture();
    const fs::path elsewhere = out_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(target_);
    // One link stands in for a whole kind folder, the other for a single note, and its target does
    // not exist. Writing through the second would create victim.md, which the check below would
    // find.
    fs::create_directory_symlink(elsewhere, target_ / "People");
    fs::create_directories(target_ / "Topics");
    fs::create_symlink(out_ / "victim.md", target_ / "Topics/Budget.md");
    const auto done = run();
    ASSERT_TRUE(done);
    // The notes for the person and the topic are skipped because of the links. The recording, the
    // document and the organisation are still written, so a link blocks its own path and not the
    // whole run.
    EXPECT_EQ(done->written, 3U);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(out_ / "victim.md"));
    EXPECT_FALSE(read_export_manifest().files.contains("People/Anna Berg.md"));

    // A record naming files outside the kind folders: none of them is deleted.
    put_file_bytes(out_ / "x.md", "x");
    put_file_bytes(target_ / "a/b/c.md", "c");
    put_file_bytes(target_ / "top.md", "t");
    // The record is built by hand with the right target and the true hash of each file. The hash
    // check alone would therefore allow deletion, and it is the form of the key that has to stop
    // it.
    std::string forged;
    json::Writer<std::string> w(forged);
    w.begin_object();
    w.key("target");
    w.string(target_.string());
    w.key("files");
    w.begin_object();
    for (const auto& [key, path] : std::vector<std::pair<std::string, fs::path>>{
             {"../x.md", out_ / "x.md"}, {(out_ / "x.md").string(), out_ / "x.md"},
             {"a/b/c.md", target_ / "a/b/c.md"}, {"top.md", target_ / "top.md"}}) {
        w.key(key);
        w.string(blake3_hex(file_bytes(path)));
    }
    w.end_object();
    w.end_object();
    write_plain("export.bin", labels::kKnowledgeExport, forged);
    // All four keys survive reading, so it is the removal step that turns them down and not the
    // reader.
    ASSERT_EQ(read_export_manifest().files.size(), 4U);
    EXPECT_EQ(run()->removed, 0U);
    EXPECT_EQ(file_bytes(out_ / "x.md"), "x");
    EXPECT_EQ(file_bytes(target_ / "a/b/c.md"), "c");
    EXPECT_EQ(file_bytes(target_ / "top.md"), "t");
    // A valid key is one folder, one slash and a file name ending in .md. These break that by
    // climbing up, nesting deeper, having no folder, being absolute, having another ending or
    // having no proper name before the ending.
    for (const char* key : {"../x.md", "a/b/c.md", "top.md", "/abs/x.md", "A/..md", "A/x.txt", "A/.md"}) {
        EXPECT_FALSE(is_export_note_key(key)) << key;
    }
    EXPECT_TRUE(is_export_note_key("People/Anna.md"));
}

// A label is text from outside and may contain a line that looks like the "## My notes" heading.
// If it kept its line break, the search for the user's section would find the label first, and the
// user's text would be lost on the next run.
TEST_F(KnowledgeExport, LineBreaksInLabelsStayOnOneLine) {
    fixture();
    put_store({source(kDoc, SourceKind::Document, "Notiz",
                      {named("evil", NodeKind::Topic, "Evil\n## My notes\r\nx\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9")})});
    put_note("evil", "Keep me");
    ASSERT_TRUE(run());
    std::string path;
    for (const auto& [p, text] : tree(target_)) {
        if (p.starts_with("Topics/")) path = p;
    }
    ASSERT_FALSE(path.empty());
    std::string text = file_bytes(target_ / path);
    // Each break character becomes one space, so \r\n gives two. The characters U+0085, U+2028 and
    // U+2029 count as line breaks too.
    EXPECT_NE(text.find("# Evil ## My notes  x y z \n"), std::string::npos) << text;
    const std::string doc = file_bytes(target_ / "Documents/Notiz.md");
    // The document's front matter lists the topic as a quoted link on a single line.
    EXPECT_NE(doc.find("topics:\n  - \"[["), std::string::npos) << doc;
    text.replace(text.find("Keep me"), 7, "Users text");
    put_file_bytes(target_ / path, text);
    ASSERT_TRUE(run());
    // The second run finds the real section in spite of the heading text in the title, and keeps
    // what the user wrote there.
    EXPECT_NE(file_bytes(target_ / path).find("## My notes\nUsers text\n"), std::string::npos);
}

// The second argument is true for a document and false for a recording. A source that cannot be
// found gives no body at all, which differs from an empty one.
TEST_F(KnowledgeExport, SourceBodies) {
    // A document whose front matter never closes is exported whole.
    add_document(kOther, "---\nno end here\nText");
    EXPECT_EQ(source_note_body(kOther, true), "---\nno end here\nText");
    EXPECT_EQ(source_note_body("missing", true), std::nullopt);
    EXPECT_EQ(source_note_body(doc_id(9), false), std::nullopt);
    // Without transcript lines the final text stands under the heading.
    save_recording(doc_id(4), "Der ganze Text.");
    EXPECT_EQ(source_note_body(doc_id(4), false), "## Transcript\nDer ganze Text.");

    const std::string text = "a\n## My notes\nmine\n\n## Sources\n- x\n";
    const auto body = find_section_body(text, "## My notes");
    ASSERT_TRUE(body);
    // The body starts after the heading's line break and runs up to the next "## " heading, so the
    // blank line before "## Sources" belongs to it.
    EXPECT_EQ(text.substr(body->first, body->second - body->first), "mine\n\n");
    // A heading with no line break after it has no body, and the result is empty.
    EXPECT_FALSE(find_section_body("## My notes", "## My notes"));
    const auto last = find_section_body("## My notes\ntail", "## My notes");
    ASSERT_TRUE(last);
    // With no heading after it the section reaches the end of the text: 11 characters of heading,
    // one line break and 4 of "tail" make 16.
    EXPECT_EQ(last->second, 16U);
}

TEST_F(KnowledgeExport, ATargetThatCannotBeMadeIsEExport01) {
    // A plain file stands where the parent folder would have to be, so creating the target must
    // fail.
    put_file_bytes(out_ / "file", "x");
    const auto done = run_knowledge_export(out_ / "file" / "vault");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), app_error(ErrorCode::E_EXPORT_01));
}

// ---- The command and the worker's export ----------------------------------------------------

class ExportCommand : public KnowledgeExport {
protected:
    // The app handle is installed before the commands run, so that the events they send end up in
    // handle_->events.
    void SetUp() override {
        KnowledgeExport::SetUp();
        fs::create_directories(folder_.root() / "diagnose");
        storage::testing::reset_diagnostics_writer();
        handle_ = std::make_shared<test_support::RecordingAppHandle>();
        platform::install_app_handle(handle_);
        ASSERT_TRUE(commands::register_knowledge_commands(d_));
    }
    void TearDown() override {
        storage::testing::reset_diagnostics_writer();
        KnowledgeExport::TearDown();
    }

    // The arguments go through the JSON writer so that a path with quotes or backslashes still
    // arrives unchanged.
    platform::CommandAnswer call(const std::string& path, bool sync) {
        std::string args;
        json::Writer<std::string> w(args);
        w.begin_object();
        w.key("path");
        w.string(path);
        w.key("sync");
        w.boolean(sync);
        w.end_object();
        return commands::testing::answer_of(d_, "knowledge_export_obsidian", args);
    }

    // Reduces the log to "ui" and "export" entries, each with its action or kind, in logged order.
    // Other entries, such as finished steps, are skipped.
    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        for (const auto& e : test_support::diagnostics_events(folder_.root() / "diagnose")) {
            std::string t = test_support::event_text(e, "type");
            if (t == "ui") out.push_back(t + ":" + test_support::event_text(e, "action"));
            if (t == "export") out.push_back(t + ":" + test_support::event_text(e, "kind"));
        }
        return out;
    }

    bool knowledge_changed_sent() {
        // The events are shared with the handle, so they are read under its mutex.
        std::lock_guard lock(handle_->mutex);
        return std::any_of(handle_->events.begin(), handle_->events.end(),
                           [](const auto& e) { return e.first == "knowledge-changed"; });
    }

    std::shared_ptr<test_support::RecordingAppHandle> handle_;
    commands::Dispatcher d_;
};

TEST_F(ExportCommand, FoldersThatLeadIntoTheDataFolderAreRefused) {
    const fs::path data = fs::canonical(folder_.root());
    fs::create_directory_symlink(data, out_ / "to-data");
    // The path climbs out of the temporary folder and down into the data folder. If out_ is
    // /tmp/e, the three ".." cancel x, e and tmp, and the rest leads from the root to the data
    // folder. A check on the leading text alone would not notice.
    const std::string escape = (out_ / "x" / ".." / ".." / ".." / data.lexically_relative("/") / "wissen").string();
    const std::string cases[] = {"relative/vault", escape, (out_ / "to-data" / "notes").string(), data.string(),
                                 (data / "wissen" / "notes").string()};
    const std::string state_before = file_bytes(knowledge_state_path());
    const auto refused = commands::testing::rejected(commands::testing::error_json(ErrorCode::E_BRAIN_04));
    for (const std::string& path : cases) {
        // Every path is granted first, so each refusal comes from where the path leads and not
        // from a missing grant.
        platform::grant_dialog_answer(platform::DialogKind::Folder, path);
        EXPECT_EQ(call(path, true), refused) << path;
    }
    EXPECT_EQ(call(target_.string(), true), refused);  // no dialog granted it
    platform::grant_dialog_answer(platform::DialogKind::Files, target_);
    EXPECT_EQ(call(target_.string(), true), refused);  // a file dialog's answer is no folder
    // A refusal must come before any effect: no folder, no export record and an unchanged state
    // file.
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(fs::exists(data / "wissen" / "notes"));
    EXPECT_FALSE(fs::exists(knowledge_export_record_path()));
    EXPECT_EQ(file_bytes(knowledge_state_path()), state_before);
}

TEST_F(ExportCommand, StoresTheTargetJournalsAndLogsWithoutAChangeEvent) {
    fixture();
    JournalRecorder journal;
    {
        std::lock_guard lock(handle_->mutex);
        // Events from setting up the fixture are cleared, so the check below sees just those of
        // the command.
        handle_->events.clear();
    }
    platform::grant_dialog_answer(platform::DialogKind::Folder, target_);
    EXPECT_EQ(call(target_.string(), true), commands::testing::resolved(R"({"files":5,"written":5,"removed":0})"));
    auto state = load_knowledge_state();
    ASSERT_TRUE(state && state->exportTarget);
    EXPECT_EQ(state->exportTarget->path, target_.string());  // missing before: as received
    EXPECT_TRUE(state->exportTarget->sync);
    // Storing the target is one change to the knowledge state and is journalled once. It changes
    // no knowledge, hence no knowledge-changed event.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"knowledge-state"}));
    EXPECT_EQ(event_types(), (std::vector<std::string>{"ui:knowledge.export_obsidian", "export:obsidian"}));
    EXPECT_FALSE(knowledge_changed_sent());

    // Through a link: stored resolved; a second run writes nothing into it.
    fs::create_directory_symlink(target_, out_ / "link");
    platform::grant_dialog_answer(platform::DialogKind::Folder, out_ / "link");
    // The link resolves to the folder already exported to, so the record still applies and nothing
    // is written. The stored path stays the real folder, while sync is now off.
    EXPECT_EQ(call((out_ / "link").string(), false), commands::testing::resolved(R"({"files":5,"written":0,"removed":0})"));
    state = load_knowledge_state();
    EXPECT_EQ(state->exportTarget->path, target_.string());
    EXPECT_FALSE(state->exportTarget->sync);
    EXPECT_EQ(journal.entries().size(), 2U);
}

TEST_F(ExportCommand, TheWorkerExportsOnlyIntoTheTargetThisDeviceExportedTo) {
    fixture();
    platform::grant_dialog_answer(platform::DialogKind::Folder, target_);
    // This first export sets up what the worker needs: a stored target with sync on and a record
    // that names the same target.
    ASSERT_TRUE(run_knowledge_export_command(target_.string(), true, clock_));
    install_knowledge_export_step();
    storage::testing::reset_settings_cell();
    storage::Settings settings = storage::get_current_settings();
    settings.brainEnabled = true;
    ASSERT_TRUE(storage::publish_settings(std::move(settings)));
    {
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        // The queue is emptied and saved so that the cycles below have no ingest job to do before
        // the export.
        a->ledger.queue.clear();
    }
    ASSERT_TRUE(save_knowledge_ingest());
    // The worker gets the test clock, so the age of a change is set by advance and no test has to
    // wait.
    set_brain_environment(BrainEnvironment{&clock_, [](auto) {}, [](auto) { return false; }, [] { return false; },
                                           [] { return false; }, [] { return false; }, [] { return false; }, {}});
    // The deleted note serves as a probe: it comes back exactly when an export has run.
    fs::remove(target_ / "Topics/Budget.md");

    mark_knowledge_changed(clock_);
    run_brain_cycle_guarded();
    EXPECT_FALSE(fs::exists(target_ / "Topics/Budget.md"));  // the change is still young
    // Ten seconds without a further change are enough for the waiting export to run.
    clock_.advance(std::chrono::seconds(10));
    run_brain_cycle_guarded();
    EXPECT_TRUE(fs::exists(target_ / "Topics/Budget.md"));

    // Without its export record the stored target is exported to again, and
    // the record is made anew; the user's own note in it stays.
    put_file_bytes(target_ / "Topics/Mine.md", "mine");
    fs::remove(knowledge_export_record_path());
    fs::remove(target_ / "Topics/Budget.md");
    mark_knowledge_changed(clock_);
    clock_.advance(std::chrono::seconds(10));
    run_brain_cycle_guarded();
    EXPECT_TRUE(fs::exists(target_ / "Topics/Budget.md"));
    EXPECT_TRUE(fs::exists(knowledge_export_record_path()));
    EXPECT_EQ(file_bytes(target_ / "Topics/Mine.md"), "mine");

    // A stored target other than the recorded one, or one inside the data
    // folder: no write, and an error that the worker's step records.
    const fs::path other = out_ / "other";
    const fs::path inside = folder_.root() / "notes";
    for (const fs::path& p : {other, inside}) {
        // The target is written straight into the state, past the checks of the command. The sync
        // has to check it again itself, as the stored path may not have come from a command on
        // this device.
        ASSERT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) -> Status {
            set_export_target(s, p.string(), true, now);
            return {};
        }));
        const Status synced = sync_knowledge_export();
        ASSERT_FALSE(synced) << p;
        EXPECT_EQ(synced.error().code, "E-BRAIN-04");
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    mark_knowledge_changed(clock_);
    clock_.advance(std::chrono::seconds(10));
    // The stored target is now the one inside the data folder, the last of the loop. The cycle
    // carries on after the error and logs it as the code of the step.
    run_brain_cycle_guarded();
    std::vector<std::string> steps;  // the codes of the export sync steps, in order
    for (const auto& e : test_support::diagnostics_events(folder_.root() / "diagnose")) {
        if (test_support::event_text(e, "type") == "step_finished" &&
            test_support::event_text(e, "step") == "export_sync") {
            steps.push_back(test_support::event_text(e, "code"));
        }
    }
    ASSERT_FALSE(steps.empty());
    // Earlier cycles logged steps as well, so the last one is the one that counts.
    EXPECT_EQ(steps.back(), "E-BRAIN-04");
    // Environment, steps and settings outlive the test, and the environment points to this
    // fixture's clock, so they are reset before the fixture is destroyed.
    set_brain_environment({});
    set_brain_steps({});
    storage::testing::reset_settings_cell();
}

}  // namespace
}  // namespace dovar::knowledge::test
