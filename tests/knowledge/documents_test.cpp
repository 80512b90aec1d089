// The documents index with its cache and writer lock, imported document
// files, and the reading of linked Markdown files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "dovar/knowledge/documents.hpp"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;

// Takes the documents index through file, cache and writer, and reads document texts from sealed
// imports and linked Markdown files. Tests change the index in two ways: append() goes through the
// regular update, while write_index() seals raw text and drops the cache so that the next load has
// to parse it. index_text() looks at the file past the cache. LinkedFiles adds a notes folder to
// read from. Failures are compared by their code, and the counters for disk reads and file opens
// are compared by difference.
constexpr std::string_view kId = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";

// The numbers 1 to 4 differ so that two swapped fields would show in the written text. modifiedMs,
// the optional fields and deleted keep their defaults.
DocumentMeta entry(std::string id, std::string title = "T") {
    DocumentMeta m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.sizeBytes = 1;
    m.createdMs = 2;
    m.updatedMs = 3;
    m.recordedMs = 4;
    m.contentHash = "h";
    return m;
}

// The error's code, or "ok".
std::string_view code_of(const auto& r) { return r ? std::string_view("ok") : r.error().code; }
std::string_view code_text(ErrorCode c) { return error_code_text(c); }

class Documents : public KnowledgeTest {
protected:
    // Drops the cache after writing, or the next load could answer with the earlier list. It
    // returns void because the ASSERT macros need that.
    static void write_index(std::string_view text) {
        fs::create_directories(documents_folder());
        ASSERT_TRUE(
            storage::write_sealed_file(build_documents_index_path(), as_bytes(text), labels::kKnowledgeDocuments));
        drop_knowledge_documents_cache();
    }
    // Gives no value when the file is missing or does not open, so a comparison with an expected
    // text fails instead of crashing.
    static std::optional<std::string> index_text() {
        auto plain = storage::read_sealed_file(build_documents_index_path(), labels::kKnowledgeDocuments);
        if (!plain) return std::nullopt;
        return plain_text(*plain);
    }
    // Adds without looking for an entry of the same id. The test of the search by id relies on
    // that to store one id four times.
    static Result<bool> append(DocumentMeta m) {
        return update_knowledge_documents([&](std::vector<DocumentMeta>& list) -> Result<bool> {
            list.push_back(m);
            return true;
        });
    }
};

// Only the lengths are pinned, so an edit that keeps the length passes here.
TEST_F(Documents, LabelsAre28And27Bytes) {
    EXPECT_EQ(labels::kKnowledgeDocuments.size(), 28U);
    EXPECT_EQ(labels::kKnowledgeDocumentFile.size(), 27U);
}

// One entry has its optional fields set and one has them empty, so the text shows both forms:
// absent values are written as null, not left out.
TEST_F(Documents, WriterWritesTwelveKeysInOrderAndReadsThemBack) {
    JournalRecorder journal;
    DocumentMeta full = entry(std::string(kId), "Plan \"A\"");
    full.path = "/notes/a.md";
    full.linkedRoot = "/notes";
    full.modifiedMs = 18446744073709551615ULL;
    full.error = "E-BRAIN-01";
    full.deleted = true;
    ASSERT_TRUE(append(full));
    ASSERT_TRUE(append(entry("b")));
    EXPECT_EQ(index_text(),
              R"([{"id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b","title":"Plan \"A\"","path":"/notes/a.md",)"
              R"("linkedRoot":"/notes","sizeBytes":1,"modifiedMs":18446744073709551615,"createdMs":2,)"
              R"("updatedMs":3,"recordedMs":4,"contentHash":"h","error":"E-BRAIN-01","deleted":true},)"
              R"({"id":"b","title":"T","path":null,"linkedRoot":null,"sizeBytes":1,"modifiedMs":0,"createdMs":2,)"
              R"("updatedMs":3,"recordedMs":4,"contentHash":"h","error":null,"deleted":false}])");
    // One journal entry per save, not per document in the list.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"document", "document"}));
    // Without the drop the load would hand back the list in memory, and the reader would not be
    // tested.
    drop_knowledge_documents_cache();
    auto loaded = load_knowledge_documents();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (std::vector<DocumentMeta>{full, entry("b")}));

    // An empty list is "[]".
    ASSERT_TRUE(update_knowledge_documents([](std::vector<DocumentMeta>& l) -> Result<bool> {
        l.clear();
        return true;
    }));
    EXPECT_EQ(index_text(), "[]");
}

TEST_F(Documents, ReaderRules) {
    // Lacks recordedMs, which is required, so base by itself is refused and each case decides how
    // the field is added. path, linkedRoot, modifiedMs, error and deleted are missing too, but
    // those have defaults.
    const std::string base = R"("id":"x","title":"t","sizeBytes":1,"createdMs":2,"updatedMs":3,"contentHash":"h")";
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // White space after the list is accepted, a second value is not. Unknown keys are skipped with
    // whatever they contain, while a known key given twice fails even when both values agree.
    const std::vector<Case> cases = {
        {"empty list", "[] \n", true},
        {"defaults and unknown keys", "[{" + base + R"(,"recordedMs":4,"extra":[1,{"a":2}],"path":null})" + "]", true},
        {"keys in another order", R"([{"recordedMs":4,)" + base + "}]", true},
        {"no recordedMs", "[{" + base + "}]", false},
        {"a key twice", "[{" + base + R"(,"recordedMs":4,"recordedMs":4}])", false},
        {"a wrong type", "[{" + base + R"(,"recordedMs":"4"}])", false},
        {"null for a number", "[{" + base + R"(,"recordedMs":null}])", false},
        {"a negative number", "[{" + base + R"(,"recordedMs":-4}])", false},
        {"trailing content", "[] []", false},
        {"not an array", "{}", false},
    };
    for (const Case& c : cases) {
        write_index(c.text);
        // Taken after write_index and before the first load, so that two failed loads make exactly
        // two more reads.
        const auto before = testing::documents_index_disk_reads();
        auto loaded = load_knowledge_documents();
        EXPECT_EQ(loaded.has_value(), c.reads) << c.name;
        if (!loaded) {
            EXPECT_EQ(loaded.error().code, code_text(ErrorCode::E_APP_03)) << c.name;
            // Nothing was cached: the next load reads the file again.
            EXPECT_FALSE(load_knowledge_documents()) << c.name;
            EXPECT_EQ(testing::documents_index_disk_reads(), before + 2) << c.name;
        }
    }
    write_index("[{" + base + R"(,"recordedMs":4,"extra":true})" + "]");
    auto loaded = load_knowledge_documents();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1U);
    EXPECT_EQ((*loaded)[0].modifiedMs, 0U);
    EXPECT_FALSE((*loaded)[0].deleted);
    EXPECT_FALSE((*loaded)[0].path || (*loaded)[0].linkedRoot || (*loaded)[0].error);

    // A writer leaves an unreadable index alone.
    write_index("[{" + base + "}]");
    // The update has to load the list first and stops there. A writer that took an unreadable
    // index for an empty one would replace the user's list with this single entry.
    EXPECT_EQ(code_of(append(entry("n"))), code_text(ErrorCode::E_APP_03));
    EXPECT_EQ(index_text(), "[{" + base + "}]");
}

TEST_F(Documents, MissingIndexIsCachedUntilTheCachesAreDropped) {
    // A missing file gives an empty list and not an error, and that result is cached like any
    // other: two loads cost one read.
    const auto before = testing::documents_index_disk_reads();
    auto first = load_knowledge_documents();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE(load_knowledge_documents());
    EXPECT_EQ(testing::documents_index_disk_reads(), before + 1);

    // A file written behind the cache's back shows only after the drop.
    write_index(
        R"([{"id":"x","title":"t","sizeBytes":1,"createdMs":2,"updatedMs":3,"recordedMs":4,"contentHash":"h"}])");
    auto loaded = load_knowledge_documents();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 1U);
    // The update leaves its result in the cache, so the load after it sees the cleared list.
    ASSERT_TRUE(update_knowledge_documents([](std::vector<DocumentMeta>& l) -> Result<bool> {
        l.clear();
        return true;
    }));
    EXPECT_TRUE(load_knowledge_documents()->empty());
    // Taken while the cache is filled. The one further read shows that clear_knowledge_caches
    // reaches this cache as well.
    const auto reads = testing::documents_index_disk_reads();
    clear_knowledge_caches();
    EXPECT_TRUE(load_knowledge_documents());
    EXPECT_EQ(testing::documents_index_disk_reads(), reads + 1);
}

TEST_F(Documents, UpdateSavesOnlyWhenAskedAndReturnsTheChangesError) {
    JournalRecorder journal;
    // The change pushed an entry but answered false. The caller gets that false back, and the
    // entry must reach neither the file nor the cached list, which the checks below confirm.
    EXPECT_EQ(update_knowledge_documents([](std::vector<DocumentMeta>& l) -> Result<bool> {
                  l.push_back(entry("x"));
                  return false;
              }),
              Result<bool>(false));
    // An error from the change comes back to the caller with its own code and nothing is saved.
    EXPECT_EQ(code_of(update_knowledge_documents(
                  [](std::vector<DocumentMeta>&) -> Result<bool> { return fail(ErrorCode::E_DATA_01); })),
              code_text(ErrorCode::E_DATA_01));
    EXPECT_FALSE(fs::exists(build_documents_index_path()));
    EXPECT_TRUE(load_knowledge_documents()->empty());
    ASSERT_TRUE(update_knowledge_documents(
        [](std::vector<DocumentMeta>& l) -> Result<bool> {
            l.push_back(entry("y"));
            return true;
        },
        DocumentsJournal::Skip));
    // Skip leaves out the journal entry, not the save. The two calls before it saved nothing and
    // so left no entry either.
    EXPECT_TRUE(journal.entries().empty());
}

TEST_F(Documents, UnchangedSaveWritesTheListAsItNowStands) {
    JournalRecorder journal;
    // Nothing saved or loaded yet: the empty list is written.
    ASSERT_TRUE(save_knowledge_documents_unchanged());
    EXPECT_EQ(index_text(), "[]");
    ASSERT_TRUE(append(entry("a")));
    const auto one = index_text();
    ASSERT_TRUE(one);
    const auto bytes_before = fs::file_size(build_documents_index_path());
    // The list did not change, so text and size have to stay as they were.
    ASSERT_TRUE(save_knowledge_documents_unchanged());
    EXPECT_EQ(index_text(), one);
    EXPECT_EQ(fs::file_size(build_documents_index_path()), bytes_before);
    // A later change is what the next unchanged save writes.
    ASSERT_TRUE(append(entry("b")));
    ASSERT_TRUE(save_knowledge_documents_unchanged());
    // Dropping the cache proves that "b" is in the file and not merely in memory.
    drop_knowledge_documents_cache();
    auto reread = load_knowledge_documents();
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->size(), 2U);
    EXPECT_EQ((*reread)[1].id, "b");
    // After a load from the file, and without journaling when told so.
    ASSERT_TRUE(save_knowledge_documents_unchanged(DocumentsJournal::Skip));
    drop_knowledge_documents_cache();
    EXPECT_EQ(load_knowledge_documents()->size(), 2U);
    // The five are the save of the empty list, the append of "a", a save, the append of "b" and a
    // save. The one told to skip adds none.
    EXPECT_EQ(journal.entries().size(), 5U);
    // A sealed copy that does not open fails the save and keeps the file.
    write_index("not json");
    // write_index dropped the cache, so the save has to load the list before it can write it, and
    // that load fails.
    EXPECT_EQ(code_of(save_knowledge_documents_unchanged()), code_text(ErrorCode::E_APP_03));
    EXPECT_EQ(index_text(), "not json");
}

// An unchanged save leaves alone a file that still holds the list, and
// writes the list again once the file is gone or was replaced behind the cache.
TEST_F(Documents, UnchangedSaveRewritesOnlyAFileThatNoLongerHoldsTheList) {
    JournalRecorder journal;
    // Inode and modification time together show a rewrite either way: a file put in place of the
    // old one has another inode, one written in place has another time. The time is in
    // nanoseconds, so that two writes in quick succession can be told apart.
    const auto stat_of = [] {
        struct stat st {};
        EXPECT_EQ(::stat(build_documents_index_path().c_str(), &st), 0);
        return std::pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL);
    };
    ASSERT_TRUE(append(entry("a")));
    const auto first = stat_of();
    ASSERT_TRUE(save_knowledge_documents_unchanged());
    EXPECT_EQ(stat_of(), first);
    // Loaded from the file: the same holds.
    drop_knowledge_documents_cache();
    // The load must also note which file it read, or the save below could not tell that the file
    // still holds the list.
    ASSERT_TRUE(load_knowledge_documents());
    ASSERT_TRUE(save_knowledge_documents_unchanged());
    EXPECT_EQ(stat_of(), first);
    // Every save still makes its journal entry.
    EXPECT_EQ(journal.entries().size(), 3U);

    const auto one = index_text();
    fs::remove(build_documents_index_path());
    ASSERT_TRUE(save_knowledge_documents_unchanged());
    EXPECT_EQ(index_text(), one);
    // Another writer's file under the cached list: the cached list goes back.
    ASSERT_TRUE(
        storage::write_sealed_file(build_documents_index_path(), as_bytes(std::string_view("[]")), labels::kKnowledgeDocuments));
    // The file was replaced with write_sealed_file directly, since write_index would drop the
    // cache and "[]" would then be the list to keep.
    ASSERT_TRUE(save_knowledge_documents_unchanged());
    EXPECT_EQ(index_text(), one);
}

// An update has to hold its lock from reading the list to saving it. If two updates could start
// from the same list, the later save would lose the other's entry and the count would fall below
// 400.
TEST_F(Documents, TwoWritersLoseNoEntry) {
    constexpr int kEach = 200;
    const auto writer = [](char side) {
        // The ids run from a0 to a199 and from b0 to b199. A failed assertion ends this writer's
        // loop only, and the other thread goes on.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(append(entry(std::string(1, side) + std::to_string(i))));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    EXPECT_EQ(load_knowledge_documents()->size(), 2U * kEach);
    // The count above may come from memory. After the drop the file has to hold the same number.
    clear_knowledge_caches();
    auto reread = load_knowledge_documents();
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->size(), 2U * kEach);
}

TEST_F(Documents, FindSkipsDeletedEntries) {
    DocumentMeta gone = entry("d", "old");
    gone.deleted = true;
    // The id "d" is stored four times: deleted, "new", "later", deleted. The search must pass over
    // the first and stop at "new".
    for (const auto& m : {gone, entry("d", "new"), entry("d", "later"), gone}) ASSERT_TRUE(append(m));
    auto found = find_knowledge_document("d");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title, "new");
    // Ids are compared with their case, so "D" does not find "d".
    EXPECT_EQ(code_of(find_knowledge_document("D")), code_text(ErrorCode::E_DATA_01));
    ASSERT_TRUE(update_knowledge_documents([](std::vector<DocumentMeta>& l) -> Result<bool> {
        for (auto& m : l) m.deleted = true;
        return true;
    }));
    EXPECT_EQ(code_of(find_knowledge_document("d")), code_text(ErrorCode::E_DATA_01));
}

// The id becomes part of a file name, so anything that is not a UUID is refused, which also keeps
// separators and .. out of the path.
TEST_F(Documents, DocumentPathOnlyForUuids) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"../x", false},
        {"", false},
        {"a/b", false},
        {"x", false},
        {"../0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", false},
        {"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", true},
        {"0190A5B2-7C3D-7E4F-8A9B-0C1D2E3F4A5B", true},
        {"0190a5b27c3d7e4f8a9b0c1d2e3f4a5b", true},
        {"{0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b}", true},
        {"urn:uuid:0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", true},
    };
    for (const auto& [id, ok] : cases) {
        auto p = build_document_path(id);
        ASSERT_EQ(p.has_value(), ok) << id;
        if (!ok) {
            EXPECT_EQ(p.error().code, code_text(ErrorCode::E_DATA_01)) << id;
            continue;
        }
        // The name uses the id as it was given, without normalising it: the upper case and the
        // lower case form of one UUID lead to two different file names.
        EXPECT_EQ(*p, documents_folder() / (id + ".bin")) << id;
    }
}

TEST_F(Documents, MarkdownNames) {
    // The ending counts in any case of letters. A name that is just .md has no ending, while ..md
    // has one after its first dot. A trailing slash leaves no file name, and a trailing space
    // makes another ending.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/n/Notes.MD", true}, {"a.markdown", true}, {"b.mkd", true},  {"c.MDown", true},     {"..md", true},
        {"a.md.txt", false},   {"README", false},    {".md", false},   {"/n/dir.md/", false}, {"..", false},
        {"/", false},          {"a.m\xFF", false},   {"a.md ", false}, {"", false},
    };
    for (const auto& [path, md] : cases) EXPECT_EQ(is_markdown_path(fs::path(path)), md) << path;
}

class LinkedFiles : public Documents {
protected:
    void SetUp() override {
        Documents::SetUp();
        root_ = folder_.root() / "notes";
        fs::create_directories(root_ / "sub");
        put_file_bytes(root_ / "sub" / "a.md", "# A\n");
    }
    // The root is passed separately from the path so that a test can pair a file with a root it
    // does not lie in.
    DocumentMeta linked(const fs::path& path, std::string root) const {
        DocumentMeta m = entry(std::string(kId));
        m.path = path.string();
        m.linkedRoot = std::move(root);
        return m;
    }
    fs::path root_;
};

TEST_F(LinkedFiles, SizeCapAndEncoding) {
    const fs::path exact = root_ / "exact.md";
    const fs::path over = root_ / "over.md";
    // One file is exactly at the limit and one a byte above it. ftruncate sets the length without
    // writing the content, which reads as zero bytes and so is valid UTF-8.
    for (const auto& [p, size] : {std::pair{exact, kMaxDocumentBytes}, std::pair{over, kMaxDocumentBytes + 1}}) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    auto text = load_document_source_text(exact);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), kMaxDocumentBytes);
    // The file above the limit is refused by its size alone, on both ways of reading, so the
    // number of opens must not move.
    const auto opens = testing::markdown_file_opens();
    EXPECT_EQ(code_of(load_document_source_text(over)), code_text(ErrorCode::E_BRAIN_01));
    EXPECT_EQ(code_of(read_knowledge_document(linked(over, root_.string()), std::vector{root_.string()})),
              code_text(ErrorCode::E_BRAIN_01));
    EXPECT_EQ(testing::markdown_file_opens(), opens);

    // 0xC3 starts a sequence of two bytes, and 0x28 cannot be its second.
    put_file_bytes(root_ / "bad.md", "ok \xC3\x28");
    EXPECT_EQ(code_of(load_document_source_text(root_ / "bad.md")), code_text(ErrorCode::E_BRAIN_02));
    put_file_bytes(root_ / "notes.txt", "x");
    EXPECT_EQ(code_of(load_document_source_text(root_ / "notes.txt")), code_text(ErrorCode::E_BRAIN_03));
    EXPECT_EQ(code_of(load_document_source_text(root_ / "missing.md")), code_text(ErrorCode::E_APP_02));
    fs::create_directories(root_ / "folder.md");
    EXPECT_EQ(code_of(load_document_source_text(root_ / "folder.md")), code_text(ErrorCode::E_APP_02));
    // Opening a pipe that nobody writes to would normally block, so it has to be recognised as
    // something other than a regular file first.
    ASSERT_EQ(::mkfifo((root_ / "pipe.md").c_str(), 0600), 0);
    EXPECT_EQ(code_of(load_document_source_text(root_ / "pipe.md")), code_text(ErrorCode::E_APP_02));
}

TEST_F(LinkedFiles, ReadOnlyInsideALinkedRootWithoutLinks) {
    const std::string root = root_.string();
    const std::vector<std::string> roots = {root};
    // notes2 begins with the same letters as the root notes. Comparing the paths as plain text
    // would take it for a part of the root.
    fs::create_directories(folder_.root() / "notes2");
    put_file_bytes(folder_.root() / "notes2" / "b.md", "outside");
    put_file_bytes(folder_.root() / "secret.md", "outside");
    fs::create_symlink(folder_.root() / "secret.md", root_ / "link.md");
    fs::create_directory_symlink(folder_.root() / "notes2", root_ / "dirlink");

    EXPECT_EQ(read_knowledge_document(linked(root_ / "sub" / "a.md", root), roots), Result<std::string>("# A\n"));
    struct Case {
        std::string name;
        DocumentMeta entry;
        ErrorCode code;
    };
    DocumentMeta no_path = linked(root_ / "sub" / "a.md", root);
    no_path.path.reset();
    // The first root contains the file but is not in the list, and being below a linked one does
    // not help. The last two cases pass the check of the place and fail later. a.txt does not
    // exist and yet is reported as not Markdown, so the ending is looked at first.
    const std::vector<Case> cases = {
        {"root not linked", linked(root_ / "sub" / "a.md", root + "/sub"), ErrorCode::E_DATA_01},
        {"a sibling sharing the root's prefix", linked(folder_.root() / "notes2" / "b.md", root), ErrorCode::E_DATA_01},
        {"a way out through ..", linked(root_ / ".." / "secret.md", root), ErrorCode::E_DATA_01},
        {"the last component a link", linked(root_ / "link.md", root), ErrorCode::E_DATA_01},
        {"a folder link on the way", linked(root_ / "dirlink" / "b.md", root), ErrorCode::E_DATA_01},
        {"no path", no_path, ErrorCode::E_DATA_01},
        {"a missing file", linked(root_ / "sub" / "gone.md", root), ErrorCode::E_APP_02},
        {"not Markdown", linked(root_ / "sub" / "a.txt", root), ErrorCode::E_BRAIN_03},
    };
    for (const Case& c : cases)
        EXPECT_EQ(code_of(read_knowledge_document(c.entry, roots)), code_text(c.code)) << c.name;

    // The linked folders of the knowledge state decide.
    EXPECT_EQ(code_of(read_knowledge_document(linked(root_ / "sub" / "a.md", root))), code_text(ErrorCode::E_DATA_01));
    ASSERT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) {
        link_folder(s, root, now);
        return Status{};
    }));
    EXPECT_EQ(read_knowledge_document(linked(root_ / "sub" / "a.md", root)), Result<std::string>("# A\n"));

    // A root renamed, or replaced by a link to elsewhere, reads nothing outside.
    fs::rename(root_, folder_.root() / "moved");
    EXPECT_EQ(code_of(read_knowledge_document(linked(root_ / "sub" / "a.md", root), roots)),
              code_text(ErrorCode::E_APP_02));
    // The file can be reached again by its old path, but now the root itself is a link. It is
    // refused as a wrong place, not reported as missing.
    fs::create_directory_symlink(folder_.root() / "moved", root_);
    EXPECT_EQ(code_of(read_knowledge_document(linked(root_ / "sub" / "a.md", root), roots)),
              code_text(ErrorCode::E_DATA_01));
}

TEST_F(Documents, ImportedDocumentFiles) {
    ASSERT_TRUE(write_document_file(kId, "---\ntitle: x\n---\nbody"));
    // The empty list of roots does no harm because the entry has no linkedRoot: its text comes
    // from the sealed file, front matter included.
    EXPECT_EQ(read_knowledge_document(entry(std::string(kId)), std::vector<std::string>{}),
              Result<std::string>("---\ntitle: x\n---\nbody"));
    // Differs from kId in its last digit as well as in case, so the two files stay apart even
    // where names ignore case.
    const std::string upper = "0190A5B2-7C3D-7E4F-8A9B-0C1D2E3F4A5C";
    ASSERT_TRUE(
        storage::write_sealed_file(*build_document_path(upper), as_bytes("\xFF"), labels::kKnowledgeDocumentFile));
    EXPECT_TRUE(fs::exists(documents_folder() / (upper + ".bin")));
    EXPECT_EQ(code_of(read_knowledge_document(entry(upper))), code_text(ErrorCode::E_BRAIN_02));
    // A valid UUID without a file is a read error, whereas an id that is no UUID is refused before
    // any file is looked for, in reading and in writing.
    EXPECT_EQ(code_of(read_knowledge_document(entry("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5d"))),
              code_text(ErrorCode::E_APP_02));
    EXPECT_EQ(code_of(read_knowledge_document(entry("../x"))), code_text(ErrorCode::E_DATA_01));
    EXPECT_EQ(code_of(write_document_file("../x", "t")), code_text(ErrorCode::E_DATA_01));
}

}  // namespace
}  // namespace dovar::knowledge::test
