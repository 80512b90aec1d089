// Forgetting a source everywhere, and the batches that reach the graph and
// vector stores with their similar lists.

#include <gtest/gtest.h>

#include <cmath>

#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/duplicates.hpp"
#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/search/index.hpp"
#include "dovar/storage/app_lock.hpp"
#include "graph_support.h"
#include "support.h"
#include "support/call_log.h"

namespace dovar::knowledge::test {
namespace {

using Code = std::vector<std::int8_t>;

// A unit code at angle θ to `kBase` in the plane of its first two axes:
// cosine cos θ up to the rounding of the codes.
Code code_at(float cosine) {
    // The sine completes the vector to unit length, so the argument must lie between -1 and 1. For
    // 0.7 the code is {70, 71, 0, 0}, whose cosine to kBase is 70 / 99.7, about 0.702.
    const float sine = std::sqrt(1.0f - cosine * cosine);
    return Code{static_cast<std::int8_t>(std::lround(cosine * 100)), static_cast<std::int8_t>(std::lround(sine * 100)),
                0, 0};
}
// The same code as code_at(1.0f): length 100 along the first axis.
const Code kBase = {100, 0, 0, 0};

// Seeds the knowledge stores as files, lets a test run a forget or a batch, and reads the outcome
// back. A test that must see what reached the disk calls clear_knowledge_caches() before reading;
// without that, a change that lives only in a cache could pass for a saved one.
class knowledge_forget : public KnowledgeTest {
protected:
    // Each test gets a new handle, so events() counts from zero.
    void SetUp() override {
        KnowledgeTest::SetUp();
        handle_ = std::make_shared<test_support::RecordingAppHandle>();
        platform::install_app_handle(handle_);
    }
    // The search index slot is shared by the whole process, so it is emptied here; otherwise
    // sources put in by one test would still be found by the next.
    void TearDown() override {
        search::testing::reset_search_index_slot();
        KnowledgeTest::TearDown();
    }
    // A source in the loaded search index, made empty when none is loaded.
    static void put_search_source(const std::string& id) {
        // The guard is held over both the check and the insert, so the index cannot change in
        // between.
        auto w = search::write_search_index();
        if (!*w.slot) *w.slot = std::make_unique<search::SearchIndex>(search::make_search_index());
        search::insert_source_entry(*w.index(), id, search::SourceEntry{});
    }
    static bool in_search(const std::string& id) {
        // With no index loaded, a source counts as not in search.
        const auto r = search::read_search_index();
        return r.index != nullptr && r.index->sources.contains(id);
    }
    // A failing ASSERT in this helper and the other void ones ends only the helper; the calling
    // test is marked as failed but runs on.
    static void write_graph(std::vector<Contribution> contributions) {
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), store_of(std::move(contributions))));
    }
    static void write_vectors(std::string model, std::vector<std::pair<std::string, Code>> sources) {
        VectorAccess access = lock_knowledge_vectors();
        // The new store is built in the shared slot, replacing whatever was loaded, because saving
        // works on the locked access.
        access.slot().emplace();
        access->modelId = std::move(model);
        for (auto& [id, code] : sources) insert_source_vector_entry(*access, id, std::move(code));
        ASSERT_TRUE(save_knowledge_vectors(knowledge_vectors_path(), access));
        // The slot is emptied again, so the code under test has to load the vectors from the file.
        access.slot().reset();
    }
    static GraphStore stored_graph() {
        GraphAccess g = lock_knowledge_graph_store();
        // EXPECT and not ASSERT, since ASSERT needs a void function. After a failed load the
        // caller gets an empty store.
        EXPECT_TRUE(load_knowledge_graph_store(g));
        return g.loaded() ? g.store() : GraphStore{};
    }
    // A source without a contribution and one with an empty list both give an empty result, so a
    // test that must tell them apart has to look at contributions as well.
    static std::vector<SimilarSource> similar_of(std::string_view id) {
        const GraphStore g = stored_graph();
        auto it = g.contributions.find(id);
        return it == g.contributions.end() ? std::vector<SimilarSource>{} : it->second.similar;
    }
    static std::vector<std::string> ids_of(const std::vector<SimilarSource>& list) {
        std::vector<std::string> ids;
        for (const auto& e : list) ids.push_back(e.sourceId);
        return ids;
    }
    std::size_t events() {
        // The handle's event list is guarded by its own mutex, so it is counted under that lock.
        std::lock_guard lock(handle_->mutex);
        return handle_->events.size();
    }
    static Contribution with_similar(std::string id, std::vector<SimilarSource> similar) {
        Contribution c = source(std::move(id));
        c.similar = std::move(similar);
        return c;
    }
    // Adds ledger records and queued jobs to what is already stored. A non-empty exact_group gives
    // all the records the same exact fingerprint and so makes them duplicates of each other; an
    // empty one leaves the duplicate index alone.
    static void write_ingest(const std::vector<std::pair<std::string, SourceKind>>& records, std::vector<Job> queue,
                             std::string_view exact_group = {}) {
        IngestAccess access = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(access));
        for (const auto& [id, kind] : records) {
            Record r;
            r.kind = kind;
            r.fingerprint = "f";
            r.indexedMs = 1;
            insert_ingest_record_entry(access->ledger, id, r);
            if (!exact_group.empty()) {
                // One kind for the links, so the jobs show the record's own.
                Fingerprint f;
                f.kind = SourceKind::Recording;
                f.exact = std::string(exact_group);
                add_to_duplicate_index(access->duplicates, id, f);
                insert_fingerprint_entry(access->duplicates, id, f);
            }
        }
        for (Job& j : queue) access->ledger.queue.push_back(std::move(j));
        // The lock is given up first, because save_knowledge_ingest() is not handed the access and
        // works on the shared state itself.
        access.release();
        ASSERT_TRUE(save_knowledge_ingest());
    }

    std::shared_ptr<test_support::RecordingAppHandle> handle_;
};

TEST_F(knowledge_forget, ASourceNeverAdmittedOnlyLeavesSearch) {
    JournalRecorder journal;
    write_graph({source("other")});
    write_vectors("m", {{"other", kBase}});
    write_ingest({{"other", SourceKind::Recording}}, {}, "x");
    const std::vector<std::filesystem::path> files = {knowledge_vectors_path(), knowledge_graph_path(),
                                                      ingest_ledger_path(), duplicate_index_path()};
    std::vector<std::pair<std::string, std::filesystem::file_time_type>> before;
    // The write times are kept beside the bytes, since a rewrite with the same content would not
    // show in the bytes alone.
    for (const auto& f : files) before.emplace_back(file_bytes(f), std::filesystem::last_write_time(f));
    clear_knowledge_caches();
    put_search_source("never");
    put_search_source("other");

    // The second call meets an id that has already left search as well, so a repeated forget must
    // be just as quiet.
    knowledge_forget_recording("never");
    knowledge_forget_recording("never");
    EXPECT_FALSE(in_search("never"));
    EXPECT_TRUE(in_search("other"));
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        EXPECT_EQ(file_bytes(files[i]), before[i].first);
        EXPECT_EQ(std::filesystem::last_write_time(files[i]), before[i].second);
    }
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(events(), 0U);
    EXPECT_FALSE(knowledge_dirty().load());
}

TEST_F(knowledge_forget, AQueuedJobAloneIsForgottenAndJournalled) {
    JournalRecorder journal;
    // "q" has no ledger record, contribution or vector: the waiting job is the only trace of it,
    // and that is enough for the forget to be journalled.
    write_ingest({}, {Job{"q", SourceKind::Document, JobAction::Index}, Job{"keep", SourceKind::Recording,
                                                                            JobAction::Index}});
    knowledge_forget_recording("q");
    clear_knowledge_caches();
    IngestAccess access = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(access));
    ASSERT_EQ(access->ledger.queue.size(), 1U);
    EXPECT_EQ(access->ledger.queue[0].sourceId, "keep");
    access.release();
    // The graph store exists (empty), so the batch is journalled as well as the forget.
    const auto entries = journal.entries();
    ASSERT_FALSE(entries.empty());
    // Only the last entry is checked, as the one from the forget itself comes after the one from
    // the batch.
    EXPECT_EQ(entries.back(), "knowledge-source/q");
}

// All three share the group "x". When "s" goes, "a" and "b" are queued to be indexed again, in
// that order. "a" is queued as a Document although its fingerprint says Recording, which shows
// that the kind comes from the ledger record.
TEST_F(knowledge_forget, TheMiddleOfADuplicateGroupQueuesTheOthers) {
    write_ingest({{"a", SourceKind::Document}, {"s", SourceKind::Recording}, {"b", SourceKind::Recording}}, {}, "x");
    write_graph({source("a"), source("s"), source("b")});
    knowledge_forget_recording("s");
    clear_knowledge_caches();
    IngestAccess access = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(access));
    EXPECT_FALSE(access->ledger.records.contains("s"));
    EXPECT_EQ(std::vector<Job>(access->ledger.queue.begin(), access->ledger.queue.end()),
              (std::vector<Job>{{"a", SourceKind::Document, JobAction::Index},
                                {"b", SourceKind::Recording, JobAction::Index}}));
    EXPECT_FALSE(access->duplicates.entries.contains("s"));
}

TEST_F(knowledge_forget, TheSourceLeavesEverySimilarListAndItsVectorGoes) {
    JournalRecorder journal;
    write_ingest({{"s", SourceKind::Recording}}, {});
    // s has no contribution of its own; others still name it.
    write_graph({with_similar("a", {{"s", 0.9f}, {"b", 0.7f}}), with_similar("b", {{"s", 0.8f}})});
    write_vectors("m", {{"a", kBase}, {"s", kBase}});
    knowledge_forget_recording("s");
    clear_knowledge_caches();
    EXPECT_EQ(similar_of("a"), (std::vector<SimilarSource>{{"b", 0.7f}}));
    EXPECT_TRUE(similar_of("b").empty());
    auto vectors = read_knowledge_vectors(knowledge_vectors_path());
    ASSERT_TRUE(vectors);
    EXPECT_FALSE(vectors->sources.contains("s"));
    EXPECT_TRUE(vectors->sources.contains("a"));
    // One entry comes from the batch on the graph and vectors, the other from the forget as a
    // whole. The app is told only once.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"knowledge-source/s", "knowledge-source/s"}));
    EXPECT_EQ(events(), 1U);

    // A second forget of the same id changes nothing more.
    knowledge_forget_recording("s");
    // By now no store names "s", so neither the journal nor the event count may grow.
    EXPECT_EQ(journal.entries().size(), 2U);
    EXPECT_EQ(events(), 1U);
}

TEST_F(knowledge_forget, AVectorFileThatIsAFolderLeavesTheOtherStoresForgotten) {
    JournalRecorder journal;
    write_graph({source("s"), with_similar("a", {{"s", 0.9f}})});
    // A folder at the vector file's path can be neither read nor replaced as a file. The failure
    // must stay with that one store: the graph still loses "s", and both journal entries are still
    // made.
    std::filesystem::create_directories(knowledge_vectors_path());
    knowledge_forget_recording("s");
    clear_knowledge_caches();
    EXPECT_FALSE(stored_graph().contributions.contains("s"));
    EXPECT_TRUE(similar_of("a").empty());
    EXPECT_TRUE(std::filesystem::is_directory(knowledge_vectors_path()));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"knowledge-source/s", "knowledge-source/s"}));
}

TEST_F(knowledge_forget, SimilarListsKeepTheFiveBest) {
    // Six at the same cosine: the five smallest ids.
    std::vector<Contribution> graph = {source("s")};
    std::vector<std::pair<std::string, Code>> vectors;
    // The ids are added out of order, so the sorted result below can only come from the tie rule
    // and not from the order of insertion.
    for (const char* id : {"f", "b", "e", "a", "d", "c"}) {
        graph.push_back(source(id));
        vectors.emplace_back(id, code_at(0.7f));
    }
    write_graph(graph);
    write_vectors("m", vectors);
    // Despite its name the call also inserts. The three lists are the contributions to put in, the
    // ids to take out and the vectors to put in, followed by the model the vectors belong to.
    remove_sources_from_graph_and_vectors(SourceChanges{{source("s")}, {}, {{"s", kBase}}}, "m");
    EXPECT_EQ(ids_of(similar_of("s")), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Links go both ways, but only for the sources that made it into the new source's own list.
    // "f" came sixth, so it does not get "s" either, though its list has room.
    EXPECT_EQ(ids_of(similar_of("a")), (std::vector<std::string>{"s"}));
    EXPECT_TRUE(similar_of("f").empty());
}

// Both stored sources have cosine 0.65 to "s". "full" already holds five entries at 0.9, so "s"
// would be the sixth and is left out; "short" holds four and takes "s" as its fifth and last.
TEST_F(knowledge_forget, ANewWeakEntryFitsOnlyAShortList) {
    const std::vector<SimilarSource> five = {{"p", 0.9f}, {"q", 0.9f}, {"r", 0.9f}, {"u", 0.9f}, {"v", 0.9f}};
    const std::vector<SimilarSource> four(five.begin(), five.begin() + 4);
    write_graph({with_similar("full", five), with_similar("short", four), source("s")});
    write_vectors("m", {{"full", code_at(0.65f)}, {"short", code_at(0.65f)}, {"low", code_at(0.5f)}});
    remove_sources_from_graph_and_vectors(SourceChanges{{source("s")}, {}, {{"s", kBase}}}, "m");
    EXPECT_EQ(similar_of("full"), five);
    const auto list = similar_of("short");
    ASSERT_EQ(list.size(), 5U);
    EXPECT_EQ(list.back().sourceId, "s");
    // The score is computed from whole-number codes, here {65, 76, 0, 0}, so it is compared with a
    // tolerance.
    EXPECT_NEAR(list.back().score, 0.65f, 0.01f);
    // "full" is in this list although its own list had no place for "s", so the two directions are
    // decided separately. At equal cosines the smaller id comes first.
    EXPECT_EQ(ids_of(similar_of("s")), (std::vector<std::string>{"full", "short"}));
}

TEST_F(knowledge_forget, BatchesChangeTheStoresAndAnnounceOnce) {
    JournalRecorder journal;
    write_graph({source("a")});
    write_vectors("old", {{"a", kBase}});
    // Writes the vectors once more as plain JSON, because write_vectors() has no way to store a
    // label vector, and the change of model below must be seen to drop one.
    write_plain("vektoren.bin", labels::kKnowledgeVectors,
                R"({"modelId":"old","sources":{"a":[100,0,0,0]},"labels":{"e":{"vector":[1,0,0,0]}}})");
    const auto graph_bytes = file_bytes(knowledge_graph_path());
    const auto vector_bytes = file_bytes(knowledge_vectors_path());

    // Vectors alone change nothing.
    remove_sources_from_graph_and_vectors(SourceChanges{{}, {}, {{"b", kBase}}}, "new");
    EXPECT_EQ(file_bytes(knowledge_graph_path()), graph_bytes);
    EXPECT_EQ(file_bytes(knowledge_vectors_path()), vector_bytes);
    EXPECT_EQ(events(), 0U);

    auto before = get_knowledge_graph();
    ASSERT_TRUE(before);
    // A removed id that the batch also brings back: removed first, then inserted.
    remove_sources_from_graph_and_vectors(SourceChanges{{source("b"), source("a")}, {"a"}, {{"b", kBase}}}, "new");
    auto vectors = read_knowledge_vectors(knowledge_vectors_path());
    ASSERT_TRUE(vectors);
    // Vectors of different models cannot be compared, so a new model id empties the sources and
    // labels before the batch's own vectors go in.
    EXPECT_EQ(vectors->modelId, "new");
    EXPECT_TRUE(vectors->labels.empty());
    EXPECT_EQ(vectors->sources.size(), 1U);  // "a" was of the old model
    EXPECT_TRUE(stored_graph().contributions.contains("a"));
    EXPECT_TRUE(stored_graph().contributions.contains("b"));

    auto after = get_knowledge_graph();
    ASSERT_TRUE(after);
    // "before" still holds the old graph, so its address cannot have been reused and different
    // pointers do mean a new build.
    EXPECT_NE(before->get(), after->get());
    EXPECT_TRUE(knowledge_dirty().load());
    {
        std::lock_guard lock(last_knowledge_change().mutex);
        EXPECT_TRUE(last_knowledge_change().at.has_value());
    }
    EXPECT_EQ(events(), 1U);
    // One entry for each change in the order it is made: "a" removed, then "b" and "a" inserted.
    // All three share the single event checked above.
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"knowledge-source/a", "knowledge-source/b", "knowledge-source/a"}));
}

TEST_F(knowledge_forget, AFailingGraphWriteKeepsTheChangeInTheCache) {
    JournalRecorder journal;
    write_graph({source("a")});
    auto before = get_knowledge_graph();
    ASSERT_TRUE(before);
    const std::uint64_t builds = knowledge_graph_builds();
    // The store is written through a temporary file beside it. A folder at that path makes the
    // write fail while the stored graph stays readable.
    std::filesystem::create_directories(storage::sealed_temp_path(knowledge_graph_path()));
    const auto bytes = file_bytes(knowledge_graph_path());
    // No model id is passed, as the batch has no vectors.
    remove_sources_from_graph_and_vectors(SourceChanges{{source("b")}, {}, {}}, std::nullopt);
    EXPECT_EQ(file_bytes(knowledge_graph_path()), bytes);
    // Journal, event and dirty flag wait for a successful write, so a failed one announces
    // nothing.
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(events(), 0U);
    EXPECT_FALSE(knowledge_dirty().load());
    {
        // The access lives in its own block, so the lock is free again before
        // get_knowledge_graph() needs the store.
        GraphAccess g = lock_knowledge_graph_store();
        ASSERT_TRUE(g.loaded());
        EXPECT_TRUE(g.store().contributions.contains("b"));
    }
    // The built graph went before the write: the next reader builds from the
    // changed cache, while a graph taken before stays as it was.
    auto rebuilt = get_knowledge_graph();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt->get(), before->get());
    // Exactly one build more: dropping the built graph does not build a new one, the next reader
    // does.
    EXPECT_EQ(knowledge_graph_builds(), builds + 1);
    EXPECT_TRUE((*rebuilt)->nodes.contains("b"));
    EXPECT_FALSE((*before)->nodes.contains("b"));

    // The next batch that is written brings both changes to the file.
    std::filesystem::remove_all(storage::sealed_temp_path(knowledge_graph_path()));
    // This batch names only "c". "b" reaches the file with it because the whole cached store is
    // written, not just the latest change.
    remove_sources_from_graph_and_vectors(SourceChanges{{source("c")}, {}, {}}, std::nullopt);
    clear_knowledge_caches();
    EXPECT_TRUE(stored_graph().contributions.contains("b"));
    EXPECT_TRUE(stored_graph().contributions.contains("c"));
    // One event for two batches, since the failed one sent none.
    EXPECT_EQ(events(), 1U);
}

TEST_F(knowledge_forget, SimilarCandidatesNeedAContributionAndAComparableVector) {
    // "x" has a vector but no contribution, "zero" an all-zero vector, "short"
    // another length, "novector" no vector: only "near" and the other new
    // source qualify.
    write_graph({source("zero"), source("short"), source("novector"), source("near")});
    write_vectors("m", {{"x", code_at(0.95f)},
                        {"zero", Code{0, 0, 0, 0}},
                        {"short", Code{100, 0, 0}},
                        {"near", code_at(0.8f)}});
    remove_sources_from_graph_and_vectors(
        SourceChanges{{source("s1"), source("s2")}, {}, {{"s1", kBase}, {"s2", code_at(0.7f)}}}, "m");
    // "near" has cosine 0.8 to s1 and s2 about 0.7, so "near" leads.
    EXPECT_EQ(ids_of(similar_of("s1")), (std::vector<std::string>{"near", "s2"}));
    // s2 comes second: its own list is computed afresh and names s1 too.
    EXPECT_EQ(ids_of(similar_of("s2")), (std::vector<std::string>{"near", "s1"}));
    // "near" is not part of the batch; its list is filled only by the entries that s1 and s2 add
    // to it. Its code {80, 60, 0, 0} lies at about 0.99 to s2 and 0.8 to s1, so s2 comes first
    // although it was handled second.
    EXPECT_EQ(ids_of(similar_of("near")), (std::vector<std::string>{"s2", "s1"}));
    // An all-zero vector has no direction, and a cosine needs two vectors of the same length in
    // axes, so neither "zero" nor "short" can be scored.
    for (const char* id : {"zero", "short", "novector"}) EXPECT_TRUE(similar_of(id).empty()) << id;
}

TEST_F(knowledge_forget, AnAppLockMidwayLeavesEachStoreToItself) {
    // The lock comes with the first journal entry: graph and vectors are
    // written, the ingest change is still only in its cache.
    std::vector<std::string> entries;
    int locks = 0;
    // The hook runs in the middle of the forget, so clearing the caches here acts like an app lock
    // between two of its steps. An entry without an id is noted by its kind alone, which is why
    // the dossier entry has no slash.
    storage::set_sync_change_hook([&](storage::ObjectKind kind, std::optional<std::string_view> id) {
        entries.push_back(std::string(storage::object_kind_name(kind)) + (id ? "/" + std::string(*id) : ""));
        // Only the first entry locks; later entries are just recorded, and the remaining steps can
        // load their stores again.
        if (locks++ == 0) storage::clear_caches_on_lock();
    });
    write_ingest({{"s", SourceKind::Recording}, {"o", SourceKind::Recording}}, {});
    const Mention anna = mention("p", NodeKind::Person, "Anna");
    // Three sources mention Anna. Without "s" two are left, which is too few to keep her dossier.
    write_graph({source("s", SourceKind::Recording, "", {anna}), source("o", SourceKind::Recording, "", {anna}),
                 source("o2", SourceKind::Recording, "", {anna}), with_similar("t", {{"s", 0.9f}})});
    write_vectors("m", {{"s", kBase}, {"o", kBase}});
    write_plain("dossiers.bin", labels::kKnowledgeDossiers,
                R"({"dossiers":{"p":{"fingerprint":"f","text":"t","updatedMs":1}}})");
    // Taken before the forget, so the comparison below shows that the ledger file was not written
    // at all.
    const std::string ledger = file_bytes(ingest_ledger_path());
    clear_knowledge_caches();

    knowledge_forget_recording("s");
    // The hook refers to local variables of this test, so it must be gone before they are. This
    // also keeps the second forget out of the recorded entries.
    storage::set_sync_change_hook(nullptr);
    EXPECT_GE(locks, 1);
    clear_knowledge_caches();
    EXPECT_FALSE(stored_graph().contributions.contains("s"));
    EXPECT_TRUE(similar_of("t").empty());
    auto vectors = read_knowledge_vectors(knowledge_vectors_path());
    ASSERT_TRUE(vectors);
    EXPECT_FALSE(vectors->sources.contains("s"));
    // The pruning read the written graph again: Anna is left with two sources.
    auto dossiers = read_knowledge_dossiers(knowledge_dossiers_path());
    ASSERT_TRUE(dossiers);
    EXPECT_TRUE(dossiers->empty());
    // The dropped ingest cache is not written: the ledger still names s.
    EXPECT_EQ(file_bytes(ingest_ledger_path()), ledger);
    // In order: the batch on graph and vectors, the pruned dossier, and the forget as a whole,
    // which is journalled even though its ledger change was lost.
    EXPECT_EQ(entries, (std::vector<std::string>{"knowledge-source/s", "dossier", "knowledge-source/s"}));
    EXPECT_EQ(events(), 1U);

    // Forgetting it again finishes the ledger.
    knowledge_forget_recording("s");
    clear_knowledge_caches();
    IngestAccess access = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(access));
    EXPECT_FALSE(access->ledger.records.contains("s"));
    EXPECT_TRUE(access->ledger.records.contains("o"));
}

}  // namespace
}  // namespace dovar::knowledge::test

namespace dovar::knowledge::test {
namespace {

TEST_F(knowledge_forget, DeletingARecordingForgetsItEverywhere) {
    // Deleting a recording reaches the knowledge stores only through these installed follow-ups,
    // so they must be in place before the delete.
    install_library_follow_ups(with_knowledge_follow_ups(nullptr));
    for (const char* f : {"vorgaenge", "audio", "originale", "aufnahmen"}) {
        std::filesystem::create_directories(knowledge_folder().parent_path() / f);
    }
    Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
    v.status = VorgangStatus::Done;
    v.text = "eins zwei drei";
    v.title = "Titel";
    ASSERT_TRUE(save_vorgang(v));
    // The id is made by new_vorgang(), so every store below is seeded with this value instead of a
    // fixed name.
    const std::string id = v.id;

    // The recording and "o1" share the exact group "x", so the delete has a duplicate to queue
    // again.
    write_ingest({{id, SourceKind::Recording}, {"o1", SourceKind::Recording}}, {}, "x");
    const Mention anna = mention("p", NodeKind::Person, "Anna");
    ASSERT_TRUE(save_knowledge_graph_store(
        knowledge_graph_path(),
        store_of({source(id, SourceKind::Recording, "", {anna}), source("o1", SourceKind::Recording, "", {anna}),
                  [&] {
                      Contribution c = source("o2", SourceKind::Recording, "", {anna});
                      c.similar = {{id, 0.9f}};
                      return c;
                  }()})));
    write_vectors("m", {{id, kBase}, {"o1", kBase}});
    write_plain("dossiers.bin", labels::kKnowledgeDossiers,
                R"({"dossiers":{"p":{"fingerprint":"f","text":"t","updatedMs":1}}})");
    // With the caches cleared, the delete has to load every seeded store from its file.
    clear_knowledge_caches();
    put_search_source(id);
    put_search_source("o1");

    // The only call under test: search, graph, vectors, ledger, duplicates and dossiers are all
    // expected to change through it.
    ASSERT_TRUE(delete_recording_data(id));
    EXPECT_FALSE(in_search(id));
    EXPECT_TRUE(in_search("o1"));
    clear_knowledge_caches();
    const GraphStore g = stored_graph();
    EXPECT_FALSE(g.contributions.contains(id));
    // "o2" named only the deleted recording, so its list ends up empty while its contribution
    // stays.
    EXPECT_TRUE(g.contributions.at("o2").similar.empty());
    auto vectors = read_knowledge_vectors(knowledge_vectors_path());
    ASSERT_TRUE(vectors);
    EXPECT_FALSE(vectors->sources.contains(id));
    IngestAccess access = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(access));
    EXPECT_FALSE(access->ledger.records.contains(id));
    EXPECT_FALSE(access->duplicates.entries.contains(id));
    // The duplicate left behind is queued again.
    ASSERT_EQ(access->ledger.queue.size(), 1U);
    EXPECT_EQ(access->ledger.queue[0].sourceId, "o1");
    access.release();
    // Anna is left with two sources: her dossier goes.
    auto dossiers = read_knowledge_dossiers(knowledge_dossiers_path());
    ASSERT_TRUE(dossiers);
    EXPECT_TRUE(dossiers->empty());
    // The follow-ups are installed for the whole process, so they are taken out again for the
    // tests that come after.
    install_library_follow_ups(nullptr);
}

}  // namespace
}  // namespace dovar::knowledge::test
