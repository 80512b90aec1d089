// The state update: what each scope outcome does to a source's stored
// knowledge, unchanged re-indexing, the one indexer of recordings, documents
// coming back after a search rebuild, deferrals and source vectors.

#include <gtest/gtest.h>

#include "admission_support.h"
#include "dovar/knowledge/vectors.hpp"

namespace dovar::knowledge::test {
namespace {

// Runs batches of index, remove and extract work against a fake search index and a clock set by
// hand, then reads what is left: ingest records, graph contributions, the job queue, the deferred
// list and source vectors. A typical test first admits a source, changes one circumstance, runs
// again and compares with the state kept from the first run. The clock is moved between the runs,
// so a rewritten record gives itself away by its time. Scope, embedder and model availability come
// in through hooks, which have to be set before the run that should see them.
constexpr std::string_view kBody = "# Plan\n\nWir besprechen das Budget mit Anna und der Firma Acme.\n";

class Admission : public AdmissionTest {};

TEST_F(Admission, EachScopeOutcomeForgetsKeepsOrAdmits) {
    // arrange changes the world between the two runs and jobs builds the second batch. Both get
    // the id as an argument because the table is built before the loop picks one; jobs is a plain
    // function pointer, so its lambdas cannot capture.
    struct Case {
        const char* name;
        std::function<void(Admission&, const std::string& id)> arrange;
        std::vector<Job> (*jobs)(const std::string& id);
        enum { Forgotten, Untouched, Admitted } outcome;
    };
    const auto index_only = [](const std::string& id) { return std::vector<Job>{index_job(id)}; };
    const std::vector<Case> cases = {
        {"a remove job", [](Admission&, const std::string&) {},
         [](const std::string& id) { return std::vector<Job>{Job{id, SourceKind::Document, JobAction::Remove}}; },
         Case::Forgotten},
        {"a source that no longer exists (E-DATA-01)",
         [](Admission& t, const std::string& id) {
             // Takes the entry straight out of the document list without sending a remove job. The
             // index job that follows has to find the source gone and forget it by itself.
             ASSERT_TRUE(update_knowledge_documents([&](std::vector<DocumentMeta>& l) -> Result<bool> {
                 std::erase_if(l, [&](const DocumentMeta& e) { return e.id == id; });
                 return true;
             }));
             (void)t;
         },
         index_only, Case::Forgotten},
        {"excluded by the user (0)",
         [](Admission& t, const std::string& id) {
             // This reaches the second run because the scope hook set in the loop returns the
             // current scope_ at each call, not a copy taken when it was set.
             t.scope_.user_excluded.insert(id);
         },
         index_only, Case::Forgotten},
        {"in scope but not ready (8)", [](Admission& t, const std::string& id) { t.add_document(id, std::string(kBody) + id, 1000, "E-BRAIN-01"); },
         index_only, Case::Untouched},
        {"a remove and an index job in one batch",
         [](Admission&, const std::string&) {},
         [](const std::string& id) {
             // The remove comes first, yet the expected end is a stored source with a fresh time:
             // a remove followed by an index job must not leave the source forgotten.
             return std::vector<Job>{Job{id, SourceKind::Document, JobAction::Remove}, index_job(id)};
         },
         Case::Admitted},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = doc_id(++n);
        // Drops the exclusion an earlier case may have left, so that the first run starts from an
        // empty scope.
        scope_ = KnowledgeScope{};
        set_admission_scope([this] { return scope_; });
        // Texts of their own, so that no case is a copy of another.
        add_document(id, std::string(kBody) + id + "\n");
        run({index_job(id)});
        const auto record = find_ingest_record(id);
        const auto stored = contribution(id);
        // Without this check a source that was never admitted would pass as Forgotten, and
        // Untouched would compare two empty values.
        ASSERT_TRUE(record && stored);

        // Moves the time so that even a second run with an equal result would show in indexedMs.
        // Untouched relies on the old time, Admitted on the new one.
        clock_.advance(std::chrono::seconds(5));
        c.arrange(*this, id);
        run(c.jobs(id));
        switch (c.outcome) {
        case Case::Forgotten:
            EXPECT_FALSE(find_ingest_record(id));
            EXPECT_FALSE(contribution(id));
            break;
        case Case::Untouched:
            // Compares whole records, time included, so a mere renewal counts as a change here.
            EXPECT_EQ(find_ingest_record(id), record);
            EXPECT_EQ(contribution(id), stored);
            break;
        case Case::Admitted:
            ASSERT_TRUE(find_ingest_record(id));
            // The advanced time proves that the record was written by the second run and is no
            // leftover of the first.
            EXPECT_EQ(find_ingest_record(id)->indexedMs, clock_.now_ms());
            EXPECT_TRUE(contribution(id));
            break;
        }
    }
}

TEST_F(Admission, RecordingsLeftOutOfScopeAreForgotten) {
    // scope alters the rules and recording alters the stored recording. The folder and label cases
    // need both halves to meet; the second label of two is enough for a match. The dictation case
    // leaves the scope empty, so the category alone decides.
    struct Case {
        const char* name;
        void (*scope)(KnowledgeScope&);
        void (*recording)(Vorgang&);
    };
    const Case cases[] = {
        {"its folder is excluded (3)", [](KnowledgeScope& s) { s.excluded_folders["folder-1"] = "Privat"; },
         [](Vorgang& v) { v.folderId = "folder-1"; }},
        {"one of its labels is excluded (4)", [](KnowledgeScope& s) { s.excluded_labels["label-1"] = "Intern"; },
         [](Vorgang& v) { v.labels = {"label-0", "label-1"}; }},
        {"a dictation nobody included (1)", [](KnowledgeScope&) {},
         [](Vorgang& v) { v.category = RecordingCategory::Dictation; }},
    };
    int n = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = doc_id(++n);
        save_recording(id, "Ein Text nur für " + id + ".");
        // An empty scope again for each round, otherwise the exclusion of the previous case would
        // still be in force for the first run.
        set_admission_scope([] { return KnowledgeScope{}; });
        run({index_job(id, SourceKind::Recording)});
        ASSERT_TRUE(find_ingest_record(id) && contribution(id));

        auto v = load_vorgang(id);
        ASSERT_TRUE(v);
        c.recording(*v);
        // The job carries only an id and a kind, so the changed folder, labels or category must be
        // on disk before the second run reads them.
        ASSERT_TRUE(save_vorgang(*v));
        KnowledgeScope scope;
        c.scope(scope);
        // Captures a copy, as scope ends with this round of the loop while the hook stays set.
        set_admission_scope([scope] { return scope; });
        run({index_job(id, SourceKind::Recording)});
        EXPECT_FALSE(find_ingest_record(id));
        EXPECT_FALSE(contribution(id));
    }
}

TEST_F(Admission, ALockedFolderKeepsEverythingUntouched) {
    const std::string id = "0190a5b2-7c3d-7e4f-8a9b-0000000000aa";
    // The recording lies in folder-1 from the start, and the folder is not yet locked, so the
    // first run admits it.
    save_recording(id, "Eins zwei drei vier fünf.", VorgangStatus::Done, "folder-1");
    set_admission_scope([] { return KnowledgeScope{}; });
    run({index_job(id, SourceKind::Recording)});
    const auto record = find_ingest_record(id);
    ASSERT_TRUE(record);
    const auto stored = contribution(id);

    KnowledgeScope locked;
    // Locking differs from excluding: an excluded folder removes what was stored, a locked one
    // leaves it as it was.
    locked.locked_folders.insert("folder-1");
    set_admission_scope([locked] { return locked; });
    clock_.advance(std::chrono::seconds(5));
    // Text and clock both change, so either a new version or a renewed time would break the two
    // comparisons below.
    save_recording(id, "Ganz anderer Text jetzt.", VorgangStatus::Done, "folder-1");
    run({index_job(id, SourceKind::Recording)});
    EXPECT_EQ(find_ingest_record(id), record);
    EXPECT_EQ(contribution(id), stored);
}

TEST_F(Admission, AnUnchangedReindexRenewsOnlyTheRecordTime) {
    // The provider hands out the same embedder for both runs. It is needed at all because the
    // vector file must have content for the later byte comparison to mean something.
    set_embedder_provider([e = std::make_shared<CountingEmbedder>()] { return e; });
    const std::string id = doc_id(1);
    add_document(id, kBody);
    run({index_job(id)});
    ASSERT_TRUE(save_knowledge_ingest());  // as the worker does after each batch
    const Record first = *find_ingest_record(id);
    const std::string graph = file_bytes(knowledge_file_path("graph.bin"));
    const std::string vectors = file_bytes(knowledge_file_path("vektoren.bin"));
    const std::string ledger = file_bytes(ingest_ledger_path());
    const std::string duplicates = file_bytes(duplicate_index_path());
    ASSERT_FALSE(graph.empty());
    ASSERT_FALSE(vectors.empty());
    ASSERT_FALSE(duplicates.empty());
    // Counted after the first run, which has already sent the document to the search index once.
    const std::size_t updates = search_.updates();

    clock_.advance(std::chrono::seconds(7));
    run({index_job(id)});
    // The run alone leaves the new time in memory; the ledger file changes only with this save.
    ASSERT_TRUE(save_knowledge_ingest());
    // The ledger holds the new time; the duplicate index is the same.
    EXPECT_NE(file_bytes(ingest_ledger_path()), ledger);
    EXPECT_EQ(file_bytes(duplicate_index_path()), duplicates);
    Record second = *find_ingest_record(id);
    EXPECT_EQ(second.indexedMs, first.indexedMs + 7000);
    // Puts the old time back so that one comparison covers all other fields of the record.
    second.indexedMs = first.indexedMs;
    EXPECT_EQ(second, first);
    // Sealed files get a new nonce on every write: equal bytes mean no write.
    EXPECT_EQ(file_bytes(knowledge_file_path("graph.bin")), graph);
    EXPECT_EQ(file_bytes(knowledge_file_path("vektoren.bin")), vectors);
    // An unchanged document that the search index still lists is not sent again.
    EXPECT_EQ(search_.updates(), updates);
    EXPECT_TRUE(queued().empty());  // no model: no extraction
}

TEST_F(Admission, ExtractionIsQueuedForANewVersionOnly) {
    // Extract jobs are queued only while a model is available, so the hook has to say yes before
    // the first run.
    set_llm_available_hook([] { return true; });
    const std::string id = doc_id(2);
    add_document(id, kBody);
    run({index_job(id)});
    EXPECT_EQ(queued(), (std::vector<Job>{{id, SourceKind::Document, JobAction::Extract}}));

    // The extraction ran: the same version needs none.
    {
        GraphAccess g = lock_knowledge_graph_store();
        ASSERT_TRUE(load_knowledge_graph_store(g));
        auto& c = g.change().contributions.at(id);
        // Stands in for a finished extraction: equal fingerprints mark this version as done. The
        // block ends the access before the next batch needs the graph.
        c.extractionFingerprint = c.fingerprint;
    }
    {
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        // Removes the Extract job of the first run; left in place, it would hide whether the
        // second run queued one.
        a->ledger.queue.clear();
    }
    run({index_job(id)});
    EXPECT_TRUE(queued().empty());

    // A new title is a new version: indexed and extracted again.
    const std::string before = find_ingest_record(id)->fingerprint;
    // Only the heading differs from kBody, the sentence below is the same, so the heading alone
    // must lead to another fingerprint.
    add_document(id, "# Neuer Titel\n\nWir besprechen das Budget mit Anna und der Firma Acme.\n");
    run({index_job(id)});
    EXPECT_NE(find_ingest_record(id)->fingerprint, before);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Admission, RecordingsGoToTheSearchWorkerAndDocumentsAreChunkedHere) {
    storage::Settings settings = storage::get_current_settings();
    settings.spokenLanguages = {"en", "de"};
    ASSERT_TRUE(storage::publish_settings(settings));
    const std::string rec = "0190a5b2-7c3d-7e4f-8a9b-0000000000bb";
    save_recording(rec, "Eins zwei drei vier fünf.");
    {
        // Shows beforehand that the recording can be read and is in scope. Its absence from the
        // updates further down is then due to its kind and not to a rejection.
        auto item = read_brain_source(index_job(rec, SourceKind::Recording), {});
        ASSERT_TRUE(item) << item.error().code;
        EXPECT_EQ(source_inclusion_reason(rec, false, item->source->scope_facts(), knowledge_scope_snapshot()).code,
                  InclusionCode::InScope);
    }
    const std::string doc = doc_id(3);
    add_document(doc, kBody);
    run({index_job(rec, SourceKind::Recording), index_job(doc)});

    // The recording reaches the search side as a bare id to reindex, while the document arrives as
    // finished pieces in updated.
    EXPECT_EQ(search_.reindexed_ids(), std::vector<std::string>{rec});
    // updated is read directly from the fake, so its mutex is held from here to the end of the
    // test.
    std::lock_guard lock(search_.mutex);
    ASSERT_EQ(search_.updated.size(), 1u);
    const auto& [text, meta] = search_.updated.front();
    EXPECT_EQ(text.id, doc);
    EXPECT_EQ(text.pieces, make_document_source(*find_knowledge_document(doc), std::string(kBody))->search_document().pieces);
    // The text is German, yet "en" is expected: the first entry of spokenLanguages, not the
    // language of the body.
    EXPECT_EQ(meta.language, "en");
    EXPECT_EQ(meta.kind, dovar::SourceKind::Document);
}

TEST_F(Admission, DocumentsComeBackAfterTheSearchIndexLostThem) {
    const std::string id = doc_id(4);
    add_document(id, kBody);
    run({index_job(id)});
    ASSERT_EQ(search_.updates(), 1u);

    // The index was rebuilt: the unchanged document puts its entry back.
    {
        std::lock_guard lock(search_.mutex);
        // Only the listing is emptied; record and fingerprint stay. The update count must still go
        // from 1 to 2, so an unchanged fingerprint alone does not allow the search update to be
        // skipped.
        search_.listed.clear();
    }
    run({index_job(id)});
    EXPECT_EQ(search_.updates(), 2u);

    // The emptied hook queues the admitted documents, but neither copies nor recordings.
    {
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        a->ledger.queue.clear();
        // The last field names the document this one is a copy of. With it set, the entry must not
        // be queued, as its original is queued already.
        a->ledger.records["copy"] = Record{SourceKind::Document, "f", {}, 1, std::string(id)};
        a->ledger.records["rec"] = Record{SourceKind::Recording, "f", {}, 1, std::nullopt};
    }
    requeue_documents_for_search();
    EXPECT_EQ(queued(), std::vector<Job>{index_job(id)});
}

TEST_F(Admission, NoKeyDefersTheWholeBatch) {
    const std::string a = doc_id(5);
    const std::string b = doc_id(6);
    add_document(a, kBody);
    add_document(b, "# B\n\nanderer Text hier\n");
    // A key still in the cache would let the batch run although the secret store fails.
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Locked);
    // The remove job is in the batch to show that it waits as well, and that the deferred list
    // keeps the order of the jobs.
    const std::vector<Job> batch = {index_job(a), Job{b, SourceKind::Document, JobAction::Remove}};
    run(batch);
    // The store answers again before the checks below read anything.
    folder_.secrets()->fail_always(std::nullopt);
    EXPECT_EQ(deferred_brain_job_list(), batch);
    EXPECT_FALSE(find_ingest_record(a));
}

TEST_F(Admission, AReservationElsewhereDefersOnlyANewSource) {
    const std::string known = doc_id(7);
    const std::string fresh = doc_id(8);
    add_document(known, kBody);
    add_document(fresh, "# F\n\nganz neuer Text\n");
    run({index_job(known)});
    storage::set_sync_active(true);
    // The probe reports every source as reserved, so the two documents differ only in that one
    // already has a record.
    storage::set_reservation_probe([](std::string_view) { return true; });
    clock_.advance(std::chrono::seconds(3));
    run({index_job(known), index_job(fresh)});
    EXPECT_EQ(deferred_brain_job_list(), std::vector<Job>{index_job(fresh)});
    // The new time shows that the known source was indexed in spite of the reservation.
    EXPECT_EQ(find_ingest_record(known)->indexedMs, clock_.now_ms());
    EXPECT_FALSE(find_ingest_record(fresh));

    // Sync delivered the source first.
    drop_deferred_brain_job(fresh);
    EXPECT_TRUE(deferred_brain_job_list().empty());
}

TEST_F(Admission, SourceVectorsNeedAnEmbedder) {
    const std::string a = doc_id(9);
    add_document(a, kBody);
    run({index_job(a)});
    // Without an embedder the batch still runs, and the vector store simply reads as empty.
    EXPECT_TRUE(read_knowledge_vectors(knowledge_vectors_path())->sources.empty());

    auto embedder = std::make_shared<CountingEmbedder>();
    set_embedder_provider([embedder] { return embedder; });
    const std::string b = doc_id(10);
    add_document(b, "# Zweite\n\nEin anderer Text mit mehr Worten darin.\n");
    run({index_job(b)});
    const auto store = read_knowledge_vectors(knowledge_vectors_path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->modelId, "fake-embed");
    ASSERT_TRUE(store->sources.contains(b));
    // Every text went through the document form, title first.
    std::lock_guard lock(embedder->mutex);
    ASSERT_FALSE(embedder->seen.empty());
    // A search from position 0 backwards can match only at the very start, so the result is 0 for
    // this prefix and npos otherwise.
    EXPECT_EQ(embedder->seen.front().rfind("doc: Zweite | Zweite", 0), 0u);
}

TEST(SourceVector, SumsNormalisesAndQuantises) {
    // Returns out whatever texts it is given, so the expected numbers depend on the vectors set
    // below and not on the work item.
    struct Fixed final : TextEmbedder {
        std::vector<std::vector<float>> out;
        std::string model_id() const override { return "m"; }
        std::size_t dimension() const override { return 2; }
        Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string>) override { return out; }
        Result<std::vector<float>> embed_query(std::string_view) override { return std::vector<float>{}; }
    };
    BrainWorkItem item;
    item.document.title = "t";
    Fixed e;
    e.out = {{3.0f, 0.0f}, {0.0f, 4.0f}, {1.0f, 1.0f, 1.0f}};  // the odd length is skipped
    // The raw vectors are added first: (3,0) + (0,4) = (3,4), with length 5. That gives (0.6,
    // 0.8), times 127 is (76.2, 101.6), rounded to 76 and 102. Normalising each vector before
    // adding would give two equal values instead.
    EXPECT_EQ(embed_source_vector(e, item), (std::vector<std::int8_t>{76, 102}));
    e.out = {{1.0f, -1.0f}, {-1.0f, 1.0f}};
    // The parts cancel out to (0,0), which has no length to divide by, so there is no vector
    // rather than one of zeros.
    EXPECT_FALSE(embed_source_vector(e, item));  // a zero sum
    e.out = {};
    EXPECT_FALSE(embed_source_vector(e, item));
}

}  // namespace
}  // namespace dovar::knowledge::test
