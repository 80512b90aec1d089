// Knowledge stores written from sync values: a remote document change on the
// documents index and its sealed text files, and a source's vectors merged
// into the vector store. Real sealed files in a private data folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "store_labels.h"
#include "../support/temp_data_folder.h"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;
namespace kn = knowledge;
namespace labels = storage::labels;

// Both ids have the UUID form that apply_document_object demands before it does anything. They
// differ in the last digit only, so code that compared less than the whole id would hit the wrong
// row.
constexpr std::string_view kId = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kOther = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c";

// A text that does not parse is recorded as a failure with the text shown, and the caller goes on
// with a default Value. The test does not stop here, because EXPECT does not return.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Turns a Status into plain text, "ok" or the error code, so a mismatch prints both sides
// readably.
std::string code_of(const Status& s) { return s ? std::string("ok") : std::string(s.error().code); }
std::string code_text(ErrorCode c) { return std::string(error_code_text(c)); }

class codecKnowledgeStores : public ::testing::Test {
protected:
    // The caches outlive a single test, so they are cleared before and after each one; otherwise
    // rows cached for one temporary folder could answer for the next. The folder is a member and
    // so exists before SetUp runs. The hook turns a reported change into "kind" or "kind/id",
    // which lets a test see whether an id was passed.
    void SetUp() override {
        kn::clear_knowledge_caches();
        storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view> id) {
            // One test writes from eight threads, so the list is only touched under the lock.
            std::lock_guard lock(mutex_);
            std::string e(storage::object_kind_name(kind));
            if (id) e += "/" + std::string(*id);
            journal_.push_back(std::move(e));
        });
    }
    void TearDown() override {
        // The hook captured this. It has to be taken out before the fixture is destroyed, or a
        // later change would call into a dead object.
        storage::set_sync_change_hook(nullptr);
        kn::clear_knowledge_caches();
    }

    // Returns a copy taken under the lock, so callers can compare it without holding anything.
    std::vector<std::string> journal() {
        std::lock_guard lock(mutex_);
        return journal_;
    }

    // The numbers 1 to 4 are all different, so two swapped fields would show in a comparison.
    // path, linkedRoot, modifiedMs and deleted keep their defaults, which makes this a plain
    // document; a test sets linkedRoot to get a linked one.
    static kn::DocumentMeta row(std::string_view id, std::string title = "T") {
        kn::DocumentMeta m;
        m.id = std::string(id);
        m.title = std::move(title);
        m.sizeBytes = 1;
        m.createdMs = 2;
        m.updatedMs = 3;
        m.recordedMs = 4;
        m.contentHash = "h";
        return m;
    }
    // Rows written as the knowledge side writes them, the cache dropped.
    static void seed(const std::vector<kn::DocumentMeta>& rows) {
        // Writes straight to the index and not through apply_document_object. DocumentDeletions
        // finds the journal empty after seeding, so this path must not reach the hook. A failed
        // ASSERT leaves only this helper, and the test itself runs on.
        ASSERT_TRUE(kn::save_knowledge_documents(kn::build_documents_index_path(), rows));
        // Without this the next call could be answered from rows in memory, and reading the seeded
        // file would go untested.
        kn::drop_knowledge_documents_cache();
    }
    // The index as on disk, read past the cache.
    static std::vector<kn::DocumentMeta> on_disk() {
        // A file that cannot be read, or rows that do not parse, give a recorded failure and an
        // empty list, so the comparison in the test fails as well instead of crashing.
        auto plain = storage::read_sealed_file(kn::build_documents_index_path(), labels::kKnowledgeDocuments);
        EXPECT_TRUE(plain.has_value());
        if (!plain) return {};
        auto rows = json::from_text<std::vector<kn::DocumentMeta>>(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        EXPECT_TRUE(rows.has_value());
        return rows.value_or(std::vector<kn::DocumentMeta>{});
    }
    // Gives nothing for any read error, not just for a missing file. The path is dereferenced
    // unchecked, so the id must be one that build_document_path accepts.
    static std::optional<std::string> text_file(std::string_view id) {
        auto plain = storage::read_sealed_file(*kn::build_document_path(id), labels::kKnowledgeDocumentFile);
        if (!plain) return std::nullopt;
        return std::string(plain->begin(), plain->end());
    }
    // The text is no field of DocumentMeta. It travels as an extra "text" key beside the row's own
    // members, and leaving it out means the key is absent, not null.
    static json::Value value_of(const kn::DocumentMeta& m, std::optional<std::string_view> text = std::nullopt) {
        json::Value v = json::to_value(m);
        if (text) (*v.as_object())["text"] = json::Value(std::string(*text));
        return v;
    }

    test_support::TempDataFolder folder_{"sync-knowledge"};
    std::mutex mutex_;
    std::vector<std::string> journal_;
};

TEST_F(codecKnowledgeStores, DocumentDeletions) {
    kn::DocumentMeta linked = row(kOther, "linked");
    // linkedRoot is what makes this row a linked document; the deletion below must pass it by.
    linked.linkedRoot = "/home/u/notes";
    linked.path = "/home/u/notes/a.md";
    seed({row(kId, "plain"), linked});
    ASSERT_TRUE(write_knowledge_document_file(*kn::build_document_path(kId), "body"));
    const auto before = on_disk();

    // Unknown id: nothing changes, nothing is journaled.
    EXPECT_TRUE(apply_document_object("0190a5b2-0000-7000-8000-000000000000", std::nullopt));
    // A linked folder's document is never deleted from outside.
    EXPECT_TRUE(apply_document_object(kOther, std::nullopt));
    // Both calls above return success although nothing was removed, so the status alone does not
    // tell a skipped deletion from a real one. The unchanged index and the empty journal show it.
    EXPECT_EQ(on_disk(), before);
    EXPECT_TRUE(journal().empty());

    // A plain document loses its text file and its row.
    EXPECT_TRUE(apply_document_object(kId, std::nullopt));
    EXPECT_FALSE(text_file(kId));
    EXPECT_EQ(on_disk(), std::vector<kn::DocumentMeta>{linked});
    // Removing the text file and saving the index count as one change, reported once and without
    // an id.
    EXPECT_EQ(journal(), std::vector<std::string>{"document"});
    // The cache holds what was saved.
    EXPECT_EQ(kn::load_knowledge_documents(), std::vector<kn::DocumentMeta>{linked});
}

TEST_F(codecKnowledgeStores, DocumentValues) {
    kn::DocumentMeta linked = row(kOther, "linked");
    linked.linkedRoot = "/home/u/notes";
    linked.path = "/home/u/notes/a.md";
    // A local time that differs from the 5 sent for this document further down, so it is clear
    // which of the two was kept.
    linked.modifiedMs = 77;
    kn::DocumentMeta third = row("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5d", "third");
    // Order matters from here on: the rows start as plain, linked, third, and the checks below
    // follow how they move.
    seed({row(kId, "plain"), linked, third});

    // Another id inside the value, a linked root and a number as text: stored
    // under the object id, as a plain document, without a text file.
    kn::DocumentMeta incoming = row("elsewhere", "new title");
    incoming.linkedRoot = "/remote/root";
    incoming.path = "/remote/root/x.md";
    json::Value v = value_of(incoming);
    (*v.as_object())["text"] = json::Value(json::Number{json::NumberKind::Unsigned, 5, 0, 5.0, {}});
    ASSERT_TRUE(apply_document_object(kId, std::move(v)));
    auto rows = on_disk();
    // The old row is taken out and the new one appended: plain, linked, third becomes linked,
    // third, plain. The count stays at three.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], linked);
    EXPECT_EQ(rows[1], third);
    EXPECT_EQ(rows[2].id, kId);
    EXPECT_EQ(rows[2].title, "new title");
    // The sender's linked root is dropped, while its path is kept as it came. A text that is not a
    // string counts as no text and is no error.
    EXPECT_FALSE(rows[2].linkedRoot);
    EXPECT_EQ(rows[2].path, "/remote/root/x.md");
    EXPECT_FALSE(text_file(kId));

    // With a text the sealed file is written; a second change leaves one row, at the end.
    ASSERT_TRUE(apply_document_object(kId, value_of(row(kId, "again"), "Hallo")));
    ASSERT_TRUE(apply_document_object(third.id, value_of(third)));
    ASSERT_TRUE(apply_document_object(kId, value_of(row(kId, "last"), "Hallo 2")));
    // The change to third in between moves it to the end, giving linked, plain, third. The last
    // call then has to move the plain row again, giving linked, third, plain, so the append is
    // seen to work from the middle too.
    rows = on_disk();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, kOther);
    EXPECT_EQ(rows[1].id, third.id);
    EXPECT_EQ(rows[2].title, "last");
    EXPECT_EQ(text_file(kId), "Hallo 2");

    // A linked document keeps its local path, root and time and gets no text file.
    kn::DocumentMeta remote = row(kOther, "renamed");
    remote.path = "/other/device.md";
    remote.modifiedMs = 5;
    ASSERT_TRUE(apply_document_object(kOther, value_of(remote, "not written")));
    rows = on_disk();
    // The linked row moved to the end like any other changed row, which is why back() finds it.
    // The title comes from the remote value; path, root and time stay with this device.
    EXPECT_EQ(rows.back().title, "renamed");
    EXPECT_EQ(rows.back().path, linked.path);
    EXPECT_EQ(rows.back().linkedRoot, linked.linkedRoot);
    EXPECT_EQ(rows.back().modifiedMs, 77u);
    // Tests for the file itself, since text_file would also come back empty for a file that exists
    // but cannot be read.
    EXPECT_FALSE(fs::exists(*kn::build_document_path(kOther)));

    // Deleted with a text: the file goes, the row stays marked.
    kn::DocumentMeta gone = row(kId, "gone");
    gone.deleted = true;
    ASSERT_TRUE(apply_document_object(kId, value_of(gone, "ignored")));
    EXPECT_FALSE(text_file(kId));
    EXPECT_TRUE(on_disk().back().deleted);

    // Every change was journaled once, without an id.
    EXPECT_EQ(journal(), std::vector<std::string>(6, "document"));
    EXPECT_EQ(kn::load_knowledge_documents(), on_disk());
}

TEST_F(codecKnowledgeStores, DocumentValuesWithoutDeviceKeysAndUnreadableOnes) {
    // The device-local keys may be left out for a new document.
    ASSERT_TRUE(apply_document_object(
        kId, parse(R"({"id":"x","title":"t","sizeBytes":1,"createdMs":2,"updatedMs":3,"recordedMs":4,)"
                   R"("contentHash":"h","text":"body"})")));
    auto rows = on_disk();
    ASSERT_EQ(rows.size(), 1u);
    // Keys that are left out become an unset path, an unset root and a time of 0.
    EXPECT_FALSE(rows[0].path);
    EXPECT_FALSE(rows[0].linkedRoot);
    EXPECT_EQ(rows[0].modifiedMs, 0u);
    EXPECT_EQ(text_file(kId), "body");

    // The array shape: ten elements read, nine do not.
    EXPECT_TRUE(apply_document_object(kOther, parse(R"(["x","t",null,null,1,0,2,3,4,"h"])")));
    // The tenth element is the content hash and is required. The error speaks of 12 elements, but
    // the last two may be left off, so ten are enough; nine stop at index 9, and the thirteen
    // below are one too many.
    auto nine = json::from_value<kn::DocumentMeta>(parse(R"(["x","t",null,null,1,0,2,3,4])"));
    ASSERT_FALSE(nine.has_value());
    EXPECT_EQ(nine.error().kind, json::ReadErrorKind::InvalidLength);
    EXPECT_NE(nine.error().message.find("invalid length 9, expected struct DocumentMeta with 12 elements"),
              std::string::npos)
        << nine.error().message;
    EXPECT_FALSE(json::from_value<kn::DocumentMeta>(parse(R"(["x","t",null,null,1,0,2,3,4,"h",null,false,1])")));

    // The two applies above have already been journaled, so the count is compared with this mark
    // and not with zero.
    const auto before = on_disk();
    const std::size_t journaled = journal().size();
    // Unreadable values give E-APP-03; ids that are not UUIDs E-DATA-01, and nothing is touched.
    EXPECT_EQ(code_of(apply_document_object(
                  kId, parse(R"({"id":"x","title":"t","sizeBytes":1,"createdMs":1.5,"updatedMs":3,"recordedMs":4,)"
                             R"("contentHash":"h","text":"new"})"))),
              code_text(ErrorCode::E_APP_03));
    // The fraction 1.5 in createdMs makes the whole value unreadable. The value is read before the
    // file is written, so the old text survives instead of being paired with the old row by
    // chance.
    EXPECT_EQ(text_file(kId), "body");
    // The id becomes part of a file name, so anything but a UUID is refused, and that holds for
    // storing and for deleting alike.
    for (const std::string_view bad : {"../x", "abc", "", "../../etc/passwd"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(code_of(apply_document_object(bad, value_of(row("x"), "text"))), code_text(ErrorCode::E_DATA_01));
        EXPECT_EQ(code_of(apply_document_object(bad, std::nullopt)), code_text(ErrorCode::E_DATA_01));
    }
    EXPECT_EQ(on_disk(), before);
    EXPECT_EQ(journal().size(), journaled);
    std::vector<std::string> files;
    // Walks from the root of the temporary folder and yields folders as well as files, so a stray
    // or leftover file under that root would lengthen the list. kOther has no .bin file because
    // its value carried no text.
    for (const auto& e : fs::recursive_directory_iterator(folder_.root())) files.push_back(e.path().filename());
    // The iterator gives no fixed order; the expected names are listed in sorted order to match.
    std::ranges::sort(files);
    const std::vector<std::string> expected = {std::string(kId) + ".bin", "dokumente", "index.bin", "wissen"};
    EXPECT_EQ(files, expected);
}

TEST_F(codecKnowledgeStores, DocumentFileHelpers) {
    const fs::path deep = folder_.data() / "a" / "b" / "c.bin";
    // Neither "a" nor "b" exists yet, so the helper has to create the parent folders itself.
    ASSERT_TRUE(write_knowledge_document_file(deep, "x"));
    auto plain = storage::read_sealed_file(deep, labels::kKnowledgeDocumentFile);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "x");
    remove_file_quietly(deep);
    EXPECT_FALSE(fs::exists(deep));
    remove_file_quietly(deep);                        // already gone
    remove_file_quietly(folder_.data() / "none/x");  // never there
}

// A failed read is recorded and gives an empty store, so the checks that follow fail rather than
// crash.
kn::VectorStore vectors_on_disk() {
    auto read = kn::read_knowledge_vectors(kn::knowledge_vectors_path());
    EXPECT_TRUE(read.has_value());
    return read.value_or(kn::VectorStore{});
}

TEST_F(codecKnowledgeStores, SourceVectorsMerge) {
    ASSERT_TRUE(store_source_vectors("m1", "s1", {1, 2}, {{"a", {kn::NodeKind::Topic, {3}}}}));
    ASSERT_TRUE(store_source_vectors("m1", "s2", {4}, {{"b", {std::nullopt, {5}}}}));
    // The same model keeps the others; a label given again is replaced.
    ASSERT_TRUE(store_source_vectors("m1", std::nullopt, {9}, {{"a", {kn::NodeKind::Person, {6}}}}));
    kn::VectorStore s = vectors_on_disk();
    EXPECT_EQ(s.modelId, "m1");
    // The vector {9} came without a source id, so it left no entry; only its label was merged.
    EXPECT_EQ(s.sources, (kn::IdMap<std::vector<std::int8_t>>{{"s1", {1, 2}}, {"s2", {4}}}));
    EXPECT_EQ(s.labels, (kn::IdMap<kn::LabelVector>{{"a", {kn::NodeKind::Person, {6}}}, {"b", {std::nullopt, {5}}}}));

    // Another model leaves only what was given.
    ASSERT_TRUE(store_source_vectors("m2", "s3", {7}, {{"c", {std::nullopt, {8}}}}));
    // The store has one modelId for everything in it, so entries of m1 cannot stay beside those of
    // m2.
    s = vectors_on_disk();
    EXPECT_EQ(s.modelId, "m2");
    EXPECT_EQ(s.sources, (kn::IdMap<std::vector<std::int8_t>>{{"s3", {7}}}));
    EXPECT_EQ(s.labels, (kn::IdMap<kn::LabelVector>{{"c", {std::nullopt, {8}}}}));

    // A cache dropped meanwhile is read from the file again.
    kn::drop_knowledge_vector_cache();
    ASSERT_TRUE(store_source_vectors("m2", "s4", {1}, {}));
    // s3 was saved before the cache was dropped. A merge starting from an empty store would have
    // left only s4, a count of 1.
    EXPECT_EQ(vectors_on_disk().sources.size(), 2u);
}

// A store call is a read, a merge and a write of the whole file. If two of them overlapped, the
// later write would lose the other's entries, so all 8 * 6 = 48 distinct ids must be found at the
// end.
TEST_F(codecKnowledgeStores, SourceVectorsFromManyThreadsAreAllKept) {
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "s" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(store_source_vectors("m", id, {static_cast<std::int8_t>(t)},
                                                 {{"l" + id, {std::nullopt, {static_cast<std::int8_t>(i)}}}}));
            }
        });
    }
    for (auto& th : threads) th.join();
    const kn::VectorStore s = vectors_on_disk();
    EXPECT_EQ(s.sources.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(s.labels.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The trees the sync side writes are the stores' own file texts.
TEST_F(codecKnowledgeStores, StoreFilesAndSyncTreesAgree) {
    // Fills several kinds of state member through the store's own functions, so the file read
    // below is what the knowledge side writes by itself.
    ASSERT_TRUE(kn::commit_knowledge_state([](kn::UserState& state, std::uint64_t now) -> Status {
        kn::set_source_mark(state, kn::MarkSide::Excluded, "src", now);
        kn::save_note(state, "node", "text", now);
        kn::append_manual_operation(state, kn::MergeNodes{"a", "b"}, now);
        kn::set_export_target(state, "/x", true, now);
        return {};
    }));
    auto state_plain = storage::read_sealed_file(kn::knowledge_state_path(), labels::kKnowledgeState);
    ASSERT_TRUE(state_plain.has_value());
    const json::Value stored = parse(std::string_view(reinterpret_cast<const char*>(state_plain->data()),
                                                      state_plain->size()));
    auto state = kn::load_knowledge_state();
    ASSERT_TRUE(state.has_value());
    // Compares parsed trees, not bytes. Both directions are checked: the loaded state writes the
    // stored tree, and the stored tree reads back as that state.
    EXPECT_EQ(write_knowledge_state_value(*state), stored);
    EXPECT_EQ(read_knowledge_state_value(stored), *state);

    ASSERT_TRUE(store_source_vectors("m", "s", {1, -1}, {{"l", {kn::NodeKind::Task, {2}}}}));
    auto vec_plain = storage::read_sealed_file(kn::knowledge_vectors_path(), labels::kKnowledgeVectors);
    ASSERT_TRUE(vec_plain.has_value());
    const json::Value vec_tree =
        parse(std::string_view(reinterpret_cast<const char*>(vec_plain->data()), vec_plain->size()));
    json::Object labels_only;
    ASSERT_TRUE(write_label_vectors_value(labels_only, "labels", vectors_on_disk().labels));
    EXPECT_EQ(labels_only.at("labels"), *vec_tree.find("labels"));
    // The -1 checks that signed codes keep their sign through the file.
    EXPECT_EQ(read_int8_vector_value(*vec_tree.find("sources")->find("s")), (std::vector<std::int8_t>{1, -1}));

    {
        // The dossier functions take this access as proof of the lock. The enclosing block ends
        // its lifetime before the graph part begins.
        auto access = kn::lock_knowledge_dossiers();
        ASSERT_TRUE(kn::load_dossier_cache(access));
        kn::insert_dossier(access, "n", kn::Dossier{"f", "t", 3, true});
        ASSERT_TRUE(kn::save_knowledge_dossiers(kn::knowledge_dossiers_path(), access));
        auto plain = storage::read_sealed_file(kn::knowledge_dossiers_path(), labels::kKnowledgeDossiers);
        ASSERT_TRUE(plain.has_value());
        const json::Value tree = parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        EXPECT_EQ(write_dossier_value(access), tree);
        EXPECT_EQ(read_dossiers_value(tree)->dossiers, *access);
    }

    kn::GraphStore g;
    kn::Contribution c;
    c.sourceId = "s";
    c.fingerprint = "f";
    // Key 12 is set before 7, and one quote has all its fields while the other has only a text.
    // 1.5 and 0.25 are exact in binary, so float and double forms give the same number in the
    // tree.
    c.quotes[12] = {1.5, "h", "q"};
    c.quotes[7] = {std::nullopt, std::nullopt, "p"};
    c.similar.push_back({"o", 0.25f});
    g.contributions["s"] = c;
    g.autoMerges["a"] = "b";
    ASSERT_TRUE(kn::save_knowledge_graph_store(kn::knowledge_graph_path(), g));
    auto graph_plain = storage::read_sealed_file(kn::knowledge_graph_path(), labels::kKnowledgeGraph);
    ASSERT_TRUE(graph_plain.has_value());
    const json::Value graph_tree =
        parse(std::string_view(reinterpret_cast<const char*>(graph_plain->data()), graph_plain->size()));
    // The file keeps contributions under their source id; the sync side writes one of them alone,
    // and it must equal that subtree.
    EXPECT_EQ(write_contribution_value(c), *graph_tree.find("contributions")->find("s"));
    EXPECT_EQ(read_contribution_value(*graph_tree.find("contributions")->find("s")), c);
    json::Object merges;
    ASSERT_TRUE(write_string_map_value(merges, "autoMerges", g.autoMerges));
    EXPECT_EQ(merges.at("autoMerges"), *graph_tree.find("autoMerges"));
}

}  // namespace
}  // namespace dovar::sync
