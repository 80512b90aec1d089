// Documents read and removed, sources included and excluded, and the
// duplicate groups listed, compared and resolved.

#include <gtest/gtest.h>

#include "admission_support.h"
#include "dovar/knowledge/duplicate_review.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/source_status.hpp"
#include "dovar/library/folders.hpp"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;

// Runs the document, inclusion and duplicate operations against stored documents, recordings and
// fingerprints, then reads the saved state back. The fixture puts fingerprints straight into the
// duplicate index, so a test sets groups, times and sizes without an ingest run. User choices
// persist as marks and decisions with a time and a deleted flag, and several tests check that a
// withdrawn one stays stored. Ingest data is used under a lock that has to be released before the
// next operation takes it.
class SourceCommands : public AdmissionTest {
protected:
    // A fingerprint in the duplicate index; equal `exact` texts make a group.
    void fingerprint(const std::string& id, std::string exact, std::uint64_t recorded, std::uint64_t size,
                     std::vector<std::uint32_t> signature = {}) {
        // The access holds the ingest lock until the helper returns, so tests can call it
        // repeatedly and then run operations that lock for themselves.
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        const Fingerprint f{SourceKind::Document, std::move(exact), std::move(signature), recorded, size};
        add_to_duplicate_index(a->duplicates, id, f);
        insert_fingerprint_entry(a->duplicates, id, f);
    }
    // Loads the state on each call and returns a copy. A withdrawn decision still comes back, with
    // deleted set; nullopt means that no entry exists for the id.
    std::optional<DuplicateDecision> decision(const std::string& id) {
        auto s = load_knowledge_state();
        const auto it = s->duplicateDecisions.find(id);
        if (it == s->duplicateDecisions.end()) return std::nullopt;
        return it->second;
    }
    // Prepares a document whose text lives in a file outside the store: it writes the file, adds
    // metadata with the file's path and root, and then links that root in the user state.
    DocumentMeta linked_document(const fs::path& file) {
        put_file_bytes(file, "---\ntitle: T\n---\nlinked body");
        DocumentMeta m;
        m.id = doc_id(90);
        m.title = "T";
        m.path = file.string();
        m.linkedRoot = file.parent_path().string();
        EXPECT_TRUE(update_knowledge_documents([&](std::vector<DocumentMeta>& l) -> Result<bool> {
            l.push_back(m);
            return true;
        }));
        EXPECT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) {
            link_folder(s, *m.linkedRoot, now);
            return Status{};
        }));
        return m;
    }
};

TEST_F(SourceCommands, ImportedDocumentIsDeletedOnce) {
    add_document(doc_id(1), "# Hello\nworld");
    auto got = get_knowledge_document(doc_id(1));
    ASSERT_TRUE(got);
    EXPECT_EQ(write_document_content_json(*got), R"({"title":"Notiz 01","markdown":"# Hello\nworld"})");

    // Set up after the document was added, so the single entry expected below comes from the
    // removal alone.
    JournalRecorder journal;
    ASSERT_TRUE(remove_knowledge_document(doc_id(1)));
    EXPECT_FALSE(fs::exists(*build_document_path(doc_id(1))));
    auto docs = load_knowledge_documents();
    // Deletion removes the file but keeps the metadata entry, flagged as deleted.
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_TRUE((*docs)[0].deleted);
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"document"});
    // Reading and removing a deleted document both fail with the same code, so a second removal is
    // an error and not a silent success.
    for (auto r : {get_knowledge_document(doc_id(1)).error(), remove_knowledge_document(doc_id(1)).error()}) {
        EXPECT_EQ(r.code, "E-DATA-01");
    }
}

TEST_F(SourceCommands, LinkedDocumentIsExcludedAndStaysReadable) {
    // The notes folder lies beside the test's data folder, not inside it, which is why the test
    // removes it itself at the end.
    const auto file = folder_.root().parent_path() / (folder_.root().filename().string() + "-notes") / "n.md";
    const DocumentMeta m = linked_document(file);
    // For a linked document, removal touches neither the user's file nor the metadata; it only
    // sets an exclusion mark.
    ASSERT_TRUE(remove_knowledge_document(m.id));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(find_knowledge_document(m.id)->deleted);
    EXPECT_TRUE(live_mark_ids(load_knowledge_state()->excluded).contains(m.id));
    // Front matter comes back untouched; an edit shows at once.
    auto got = get_knowledge_document(m.id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->markdown.starts_with("---\ntitle: T\n---\n"));
    put_file_bytes(file, "edited");
    // The text is read from the file on each request, so the edit appears without a new import or
    // a cache reset.
    EXPECT_EQ(get_knowledge_document(m.id)->markdown, "edited");
    fs::remove_all(file.parent_path());
}

TEST_F(SourceCommands, InclusionWithdrawsTheOtherMarkAndSkipsUnknownIds) {
    add_document(doc_id(1), "one");
    const std::vector<std::string> ids = {doc_id(1), "unknown"};
    // An unknown id in the list does not fail the call; it is passed over and the other ids are
    // still handled.
    ASSERT_TRUE(set_knowledge_sources_included(ids, false));
    auto state = load_knowledge_state();
    EXPECT_FALSE(state->excluded.contains("unknown"));
    EXPECT_FALSE(state->excluded.at(doc_id(1)).deleted);
    // Excluding a source that was never included leaves no withdrawn inclusion mark behind.
    EXPECT_TRUE(state->included.empty());

    ASSERT_TRUE(set_knowledge_sources_included(ids, true));
    state = load_knowledge_state();
    EXPECT_FALSE(state->included.at(doc_id(1)).deleted);
    // The opposite mark is kept with deleted set instead of being erased, and both marks carry the
    // time of the same change.
    EXPECT_TRUE(state->excluded.at(doc_id(1)).deleted);
    EXPECT_EQ(state->excluded.at(doc_id(1)).updatedMs, state->included.at(doc_id(1)).updatedMs);
    EXPECT_FALSE(state->included.contains("unknown"));
    // After both calls the queue holds one index job for the known document and none for the
    // unknown id.
    EXPECT_EQ(queued(), std::vector<Job>{index_job(doc_id(1))});
}

TEST_F(SourceCommands, DocumentRowsTellTheirState) {
    add_document(doc_id(1), "one");
    add_document(doc_id(2), "two", 1000, "E-BRAIN-02");
    KnowledgeScope scope;
    auto row = build_document_list_item(*find_knowledge_document(doc_id(1)), scope);
    EXPECT_EQ(row.state.state, "pending");  // a document with no record waits
    EXPECT_FALSE(row.linked);
    // The exclusion exists only in the scope passed in, not in the saved state: the row is judged
    // by the scope it is given.
    scope.user_excluded.insert(doc_id(1));
    row = build_document_list_item(*find_knowledge_document(doc_id(1)), scope);
    EXPECT_EQ(row.state.state, "excluded-user");
    EXPECT_TRUE(row.state.reason);
    const auto bad = build_document_list_item(*find_knowledge_document(doc_id(2)), {});
    ASSERT_TRUE(bad.error);
    EXPECT_NE(*bad.error, "E-BRAIN-02");  // the native text, not the code
    // Only the start is compared, up to the opening quote of the reason, so the wording of the
    // reason stays open.
    EXPECT_TRUE(write_knowledge_source_state(row.state)
                    .starts_with(R"({"sourceId":")" + doc_id(1) +
                                 R"(","state":"excluded-user","duplicateOf":null,"reason":")"));
}

TEST_F(SourceCommands, SimilarityAndItsPercent) {
    std::vector<std::uint32_t> a(128, 1), b(128, 1);
    for (int i = 0; i < 8; ++i) b[i] = 2;  // 120 of 128 equal: 0.9375
    // Documents 1 and 3 share the exact text "x". That alone makes them identical with similarity
    // 1.0, although 3 has no signature.
    fingerprint(doc_id(1), "x", 1, 1, a);
    fingerprint(doc_id(2), "y", 1, 1, b);
    fingerprint(doc_id(3), "x", 1, 1, {});
    // All 64 values equal the first 64 of document 1, yet signatures of different length count as
    // 0.0 and are not compared in part.
    fingerprint(doc_id(4), "z", 1, 1, std::vector<std::uint32_t>(64, 1));
    IngestAccess access = lock_knowledge_ingest();
    const auto& index = access->duplicates;
    struct Case {
        int x, y;
        float similarity;
        bool identical;
    } cases[] = {{1, 3, 1.0F, true}, {1, 2, 0.9375F, false}, {1, 4, 0.0F, false}, {1, 5, 0.0F, false}};
    // Id 5 has no fingerprint, so its pair gives 0.0 instead of an error. 120 / 128 = 0.9375 is
    // exact in a float, which allows the comparison without a tolerance.
    for (const auto& c : cases) {
        const auto [s, same] = compare_ingest_fingerprints(index, doc_id(c.x), doc_id(c.y));
        EXPECT_EQ(s, c.similarity) << c.x << "/" << c.y;
        EXPECT_EQ(same, c.identical) << c.x << "/" << c.y;
    }
    // The lock is given up before the calls below need it; index refers into the guarded data and
    // is not used after this point.
    access.release();
    // The reason rounds 0.9375 × 100 to 94.
    add_document(doc_id(1), "one");
    add_document(doc_id(2), "two");
    {
        IngestAccess a2 = lock_knowledge_ingest();
        // The record's last field names document 1 as the one this is a copy of. The percent in
        // the reason comes from the two fingerprints stored earlier.
        insert_ingest_record_entry(a2->ledger, doc_id(2), Record{SourceKind::Document, "f", {}, 1, doc_id(1)});
    }
    const auto row = build_document_list_item(*find_knowledge_document(doc_id(2)), {});
    EXPECT_EQ(row.state.state, "duplicate");
    EXPECT_EQ(row.state.duplicateOf, doc_id(1));
    ASSERT_TRUE(row.state.reason);
    // Only the number is looked for, as the text around it depends on the language.
    EXPECT_NE(row.state.reason->find("94"), std::string::npos) << *row.state.reason;
}

TEST_F(SourceCommands, DuplicateGroupsAndTheirBase) {
    EXPECT_EQ(write_duplicate_groups_json(*list_knowledge_duplicates()), "[]");
    for (int i = 1; i <= 4; ++i) add_document(doc_id(i), "same text");
    // 2 is recorded first; 3 and 4 tie on time, 4 is larger.
    fingerprint(doc_id(1), "e", 500, 10);
    fingerprint(doc_id(2), "e", 100, 10);
    fingerprint(doc_id(3), "f", 300, 10);
    fingerprint(doc_id(4), "f", 300, 20);
    fingerprint(doc_id(5), "g", 1, 1);  // alone
    fingerprint(doc_id(6), "h", 1, 1);  // its copy is not a source
    fingerprint("gone", "h", 2, 1);
    auto groups = list_knowledge_duplicates();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 2u);
    // The base is the member recorded first: 100 comes before 500.
    EXPECT_EQ((*groups)[0].baseId, doc_id(2));
    ASSERT_EQ((*groups)[0].copies.size(), 1u);
    EXPECT_EQ((*groups)[0].copies[0].id, doc_id(1));
    EXPECT_TRUE((*groups)[0].copies[0].identical);
    // Both were recorded at 300, so the larger size decides: 20 against 10.
    EXPECT_EQ((*groups)[1].baseId, doc_id(4));
    EXPECT_EQ(write_duplicate_groups_json({(*groups)[0]}),
              R"([{"baseId":")" + doc_id(2) + R"(","copies":[{"id":")" + doc_id(1) +
                  R"(","similarity":1.0,"identical":true}]}])");

    // "make-base" for 1, then for 2: the first decision is withdrawn with the later time.
    ASSERT_TRUE(resolve_knowledge_duplicate(doc_id(1), DuplicateAction::MakeBase));
    // The user's decision outranks the recording time; document 1 leads although 2 is older.
    EXPECT_EQ((*list_knowledge_duplicates())[0].baseId, doc_id(1));
    const auto first = decision(doc_id(1));
    ASSERT_TRUE(resolve_knowledge_duplicate(doc_id(2), DuplicateAction::MakeBase));
    const auto withdrawn = decision(doc_id(1));
    ASSERT_TRUE(withdrawn);
    EXPECT_TRUE(withdrawn->deleted);
    // Not strictly greater, because both decisions can fall into the same millisecond.
    EXPECT_GE(withdrawn->updatedMs, first->updatedMs);
    EXPECT_FALSE(decision(doc_id(2))->deleted);
    EXPECT_EQ((*list_knowledge_duplicates())[0].baseId, doc_id(2));
    // Both members were queued again.
    const auto jobs = queued();
    // Two decisions on a group of two leave two jobs, not four: each member is queued once.
    EXPECT_EQ(jobs.size(), 2u);

    ASSERT_TRUE(resolve_knowledge_duplicate(doc_id(3), DuplicateAction::Include));
    EXPECT_EQ(decision(doc_id(3))->action, DuplicateAction::Include);
    EXPECT_EQ(resolve_knowledge_duplicate("nobody", DuplicateAction::Include).error().code, "E-DATA-01");

    ASSERT_TRUE(resolve_knowledge_duplicate(doc_id(4), DuplicateAction::Delete));
    EXPECT_EQ(find_knowledge_document(doc_id(4)).error().code, "E-DATA-01");
    // Deleting the copy removes the document and leaves no decision behind for its id.
    EXPECT_FALSE(decision(doc_id(4)));
}

TEST_F(SourceCommands, DiffTextsAreCutAtAWord) {
    std::string long_text;
    while (long_text.size() < kDuplicateTextChars + 50) long_text += "wort ";
    add_document(doc_id(1), long_text);
    add_document(doc_id(2), "short");
    auto texts = knowledge_duplicate_texts(doc_id(1), doc_id(2));
    ASSERT_TRUE(texts) << texts.error().message;
    EXPECT_LE(texts->a.size(), kDuplicateTextChars);
    // Each word takes five characters with its space, so cutting back to a word end costs fewer
    // than ten below the limit.
    EXPECT_GT(texts->a.size(), kDuplicateTextChars - 10);
    // Neither a trailing space nor a broken word such as "wo" may remain.
    EXPECT_TRUE(texts->a.ends_with("wort")) << texts->a.substr(texts->a.size() - 10);
    EXPECT_EQ(texts->b, "short");
    EXPECT_EQ(knowledge_duplicate_texts(doc_id(1), "nobody").error().code, "E-DATA-01");
}

TEST_F(SourceCommands, LockedFoldersHideDuplicatesAndTheirTexts) {
    const std::string locked = doc_id(50), open = doc_id(51);
    save_recording(locked, "gleicher text hier", VorgangStatus::Done, "f");
    save_recording(open, "gleicher text hier");
    add_document(doc_id(1), "gleicher text hier");
    add_document(doc_id(2), "other");
    // The locked recording is the base of one group and a copy in the other.
    fingerprint(locked, "e", 1, 10);
    fingerprint(open, "e", 2, 10);
    fingerprint(doc_id(1), "e", 3, 10);
    fingerprint(doc_id(2), "z", 1, 10);
    fingerprint("zz-copy", "z", 1, 10);
    ASSERT_EQ(list_knowledge_duplicates()->size(), 1u);  // "zz-copy" is no source: that group has no copy left
    // The locked recording has the earliest time, 1, and so leads the group while its folder is
    // still open.
    EXPECT_EQ((*list_knowledge_duplicates())[0].baseId, locked);
    // An unreadable folder file locks every folder.
    put_file_bytes(folders_path(), "not sealed");
    // With its base locked the whole group disappears, although the open recording and document 1
    // still share the same text.
    EXPECT_TRUE(list_knowledge_duplicates()->empty());
    auto diff = knowledge_duplicate_texts(open, locked);
    ASSERT_FALSE(diff);
    // One locked side is enough to refuse both texts, and the detail says that a folder is the
    // cause.
    EXPECT_EQ(diff.error(), app_error_with_detail(ErrorCode::E_LOCK_01, "folder"));
    // Sources outside any folder can still be compared while the folder file is unreadable.
    EXPECT_TRUE(knowledge_duplicate_texts(open, doc_id(1)));
}

}  // namespace
}  // namespace dovar::knowledge::test
