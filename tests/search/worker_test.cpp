// The search worker's passes on a driven clock: the queue, chunk reuse,
// removals, embedding batches and their events, giving way to dictation, the
// write spacing, people changes, scan progress, pending packs and the key
// renumbering.

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "dovar/library/people.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/storage/app_lock.hpp"
#include "worker_support.h"

namespace dovar::search {
namespace {

using namespace std::chrono_literals;
using test::seg;
using test::uuid;

using search_worker = test::WorkerTest;

// n distinct words for segment i.
std::string words_of(std::size_t i, std::size_t n, std::string_view tag = "w") {
    std::string out;
    for (std::size_t j = 0; j < n; ++j) {
        if (j > 0) out += ' ';
        // Segment and word numbers keep the words of different segments apart: words_of(1, 3) is
        // "w1x0 w1x1 w1x2", so a found word points at one segment.
        out += std::string(tag) + std::to_string(i) + "x" + std::to_string(j);
    }
    return out;
}

// Eight 40-word segments: chunks title, [0,1,2], [2..5], [5,6,7].
std::vector<Segment> eight_segments(double shift = 0.0) {
    std::vector<Segment> out;
    for (std::size_t i = 0; i < 8; ++i) {
        // Segment i spans second i to i + 1, plus the shift. Segments 2 and 5 lie in two chunks
        // each, so an edit there would touch two hashes instead of one.
        out.push_back(seg(words_of(i, 40), shift + static_cast<double>(i), shift + static_cast<double>(i) + 1.0));
    }
    return out;
}

// A missing source gives an empty list, so a test fails on the size check instead of reading
// through a null pointer.
std::vector<std::uint32_t> keys_of(const SourceEntry* e) { return e ? e->keys : std::vector<std::uint32_t>{}; }

TEST_F(search_worker, SavesAreIndexedTwoSecondsAfterTheLastOneAndInByteOrder) {
    const std::string id = uuid('c');
    save(recording(id, {seg("erster text", 0, 1)}));
    clock_.advance(500ms);
    save(recording(id, {seg("zweiter text", 0, 1)}));
    clock_.advance(500ms);
    save(recording(id, {seg("dritter text", 0, 1)}));
    // The saves happen at 0, 0.5 and 1 s, and each one moves the due time on. This pass runs at
    // 2.9 s, and the entry is due at 3 s.
    clock_.advance(1900ms);
    pass();
    EXPECT_EQ(source(id), nullptr) << "not due before 2 s after the last save";
    clock_.advance(100ms);
    pass();
    ASSERT_NE(source(id), nullptr);
    EXPECT_EQ(chunks_of(id).back().text, "dritter text");
    EXPECT_TRUE(search_queue().due.empty());

    // Two ids due at one instant: the smaller bytes first, so it gets the lower keys.
    const std::string later = uuid('b');
    const std::string first = uuid('a');
    // Saved against byte order with the clock standing still, so the order of saving cannot
    // explain the lower keys.
    save(recording(later, {seg("text b", 0, 1)}));
    save(recording(first, {seg("text a", 0, 1)}));
    pass_after_delay();
    ASSERT_NE(source(first), nullptr);
    ASSERT_NE(source(later), nullptr);
    EXPECT_LT(source(first)->keys.back(), source(later)->keys.front());
}

TEST_F(search_worker, EditingOneSegmentReembedsOnlyTheChangedChunks) {
    use_embedder(std::make_shared<test::FakeEmbedder>("m", 8));
    const std::string id = uuid('d');
    Vorgang v = recording(id, eight_segments());
    save(v);
    pass_after_delay();
    const std::vector<std::uint32_t> keys = keys_of(source(id));
    ASSERT_EQ(keys.size(), 4U);
    EXPECT_EQ(embedder_->texts().size(), 4U);
    // The worker embeds the model's document form of the embedding text.
    const std::vector<ChunkRecord> before = chunks_of(id);
    SourceChunk title{std::nullopt, std::nullopt, before[0].text, std::nullopt, std::nullopt, ChunkRole::Title};
    const SourceHeader header = build_source_header(source(id)->meta);
    EXPECT_EQ(header.date, "2024-01-02");
    // Newest first: the title chunk has the lowest key and comes last.
    EXPECT_EQ(embedder_->texts().back(), "[Titel] " + chunk_embedding_text(header, title));
    // The hash is taken over the embedding text with its header, without the prefix that
    // format_document adds.
    EXPECT_EQ(before[0].hash, chunk_hash(chunk_embedding_text(header, title)));

    std::vector<std::optional<StoredVector>> vectors;
    {
        const SearchIndexRead r = read_search_index();
        for (const std::uint32_t k : keys) vectors.push_back(search_vector_of_key(*r.index, k));
    }
    embedder_->clear();

    // Segment 7 lies only in the last chunk.
    v.segments[7].edited = words_of(7, 40, "neu");
    save(v);
    pass_after_delay();
    const std::vector<std::uint32_t> edited = keys_of(source(id));
    ASSERT_EQ(edited.size(), 4U);
    // Chunks with an unchanged hash keep their key, and with it their vector. The changed chunk
    // gets a new key, so an old vector cannot be taken for its own.
    EXPECT_EQ(std::vector(edited.begin(), edited.begin() + 3), std::vector(keys.begin(), keys.begin() + 3));
    EXPECT_NE(edited[3], keys[3]);
    ASSERT_EQ(embedder_->texts().size(), 1U);
    EXPECT_NE(embedder_->texts()[0].find("neu7x0"), std::string::npos);
    embedder_->clear();

    // Moved times: same keys and vectors, new times in the records.
    Vorgang moved = v;
    // Times are not part of the hash, so nothing is embedded again, yet the stored records have to
    // follow: chunk 1 starts with segment 0, at 0 + 10 = 10.
    for (Segment& s : moved.segments) {
        s.start += 10.0;
        s.end += 10.0;
    }
    save(moved);
    pass_after_delay();
    EXPECT_EQ(keys_of(source(id)), edited);
    EXPECT_TRUE(embedder_->texts().empty());
    EXPECT_EQ(chunks_of(id)[1].start, 10.0);
    const SearchIndexRead r = read_search_index();
    // Only the first three keys have outlived the edit; vectors[3] belongs to the replaced chunk.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto now = search_vector_of_key(*r.index, keys[i]);
        ASSERT_TRUE(now && vectors[i]);
        EXPECT_EQ(now->codes, vectors[i]->codes);
    }
}

TEST_F(search_worker, SourcesThatComeDueAndCannotStayAreRemoved) {
    struct Case {
        std::string name;
        std::function<void(Vorgang&)> change;  // none: the record file is deleted
    };
    // The first case blanks only the record's text; the segments passed to the save still hold
    // words, so the blank text alone must be enough to drop the source.
    const std::vector<Case> cases = {
        {"no words", [](Vorgang& v) { v.text = "  "; }},
        {"status error", [](Vorgang& v) { v.status = VorgangStatus::Error; }},
        {"deleted record", nullptr},
    };
    char c = 'a';
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = uuid(c++);
        Vorgang v = recording(id, {seg("etwas text", 0, 1)});
        save(v);
        pass_after_delay();
        // Without this check a source that was never indexed would pass as removed.
        ASSERT_NE(source(id), nullptr);
        if (k.change) {
            k.change(v);
            save(v);
        } else {
            std::filesystem::remove(vorgang_path(id).value());
            // The file is deleted behind the store's back, so no follow-up queues the id and the
            // test does it.
            queue_search_reindex(id);
        }
        pass_after_delay();
        EXPECT_EQ(source(id), nullptr);
        EXPECT_TRUE(chunks_of(id).empty());
    }
}

TEST_F(search_worker, AModelSwitchDropsEveryVectorAndEventsRunToTheTotal) {
    SourceText t;
    t.id = "doc";
    t.title = "Dokument";
    t.kind = SourceKind::Document;
    // 39 pieces with headings of their own give one chunk each, which with the title makes 40.
    // Batches of 16, 16 and 8 then lead to the three expected events.
    for (std::size_t i = 0; i < 39; ++i) {
        TextPiece p;
        p.text = words_of(i, 3);
        p.heading = "Teil " + std::to_string(i);
        t.pieces.push_back(p);
    }
    SourceMeta m;
    m.kind = SourceKind::Document;
    m.title = t.title;
    m.language = "de";
    ASSERT_TRUE(update_search_source(t, m));
    ASSERT_EQ(keys_of(source("doc")).size(), 40U);

    const std::vector<std::string> expected = {R"({"done":16,"total":40,"phase":"embed"})",
                                               R"({"done":32,"total":40,"phase":"embed"})",
                                               R"({"done":40,"total":40,"phase":"idle"})"};
    use_embedder(std::make_shared<test::FakeEmbedder>("a", 4));
    pass();
    EXPECT_EQ(progress(), expected);
    clear_progress();

    use_embedder(std::make_shared<test::FakeEmbedder>("b", 6));
    // Vectors of another model do not count: all 40 chunks are pending as soon as the provider
    // changes, before the next pass has run.
    const std::string waiting = compute_search_status();
    EXPECT_NE(waiting.find(R"("pending":40)"), std::string::npos) << waiting;
    pass();
    EXPECT_EQ(progress(), expected);
    const SearchIndexRead r = read_search_index();
    EXPECT_EQ(r.index->modelId, "b");
    EXPECT_EQ(r.index->vectors.rows(), 40U);
    EXPECT_EQ(r.index->vectors.dims, 6U);
    // This embedder was new for the second pass, so 40 texts mean that no chunk kept a vector of
    // the first model.
    EXPECT_EQ(embedder_->texts().size(), 40U);
}

TEST_F(search_worker, WithoutAnEmbedderTheFileIsWrittenOnceTheQueueIsEmpty) {
    const std::string a = uuid('a');
    const std::string b = uuid('b');
    save(recording(a, {seg("haus am see", 0, 1)}));
    clock_.advance(1s);
    save(recording(b, {seg("boot am fluss", 0, 1)}));
    clock_.advance(1s);
    pass();  // a done, b still waits: not written yet
    ASSERT_NE(source(a), nullptr);
    // The clock stands at 2 s: a is due, b is due at 3 s. With no embedder to wait for, the entry
    // still queued holds back the write.
    EXPECT_FALSE(file_exists());
    clock_.advance(1s);
    pass();
    EXPECT_TRUE(file_exists());
    EXPECT_FALSE(dirty());
    const SearchIndexRead r = read_search_index();
    EXPECT_EQ(r.index->vectors.rows(), 0U);
    EXPECT_FALSE(r.index->modelId);
}

TEST_F(search_worker, NothingReachesTheEmbedderWhileADictationRunsAndTheLockIsHeldOnlyForABatch) {
    struct Case {
        std::string name;
        std::function<void(bool)> busy;
    };
    const std::vector<Case> cases = {
        {"recording", [](bool on) { platform::recording_active.store(on); }},
        {"finish job", [](bool on) { platform::finish_jobs_running.store(on ? 1 : 0); }},
        {"language model job", [this](bool on) { probes_->llm_jobs.store(on ? 1 : 0); }},
    };
    char c = 'a';
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto embedder = std::make_shared<test::FakeEmbedder>("m", 4);
        bool lock_held = false;
        bool search_lock_free = false;
        std::string task;
        embedder->on_embed = [&](std::span<const std::string>) {
            EXPECT_FALSE(search_worker_should_wait(*probes_)) << "a text reached the embedder while busy";
            // Tried from another thread, because the pass runs on this one and may already own the
            // lock; a try_lock by the owner would tell nothing.
            lock_held = std::async(std::launch::async, [] {
                            const bool got = llm::llm_model_lock().try_lock();
                            if (got) llm::llm_model_lock().unlock();
                            return !got;
                        }).get();
            // Write access must be available to other threads while a batch is embedded; a slow
            // model would otherwise hold up whatever needs the index.
            search_lock_free = std::async(std::launch::async, [] { auto w = write_search_index(); return true; })
                                   .wait_for(5s) == std::future_status::ready;
            task = llm::llm_activity();
        };
        use_embedder(embedder);
        const std::string before_task = llm::llm_activity();
        const std::string id = uuid(c++);
        save(recording(id, {seg("ein satz", 0, 1)}));
        clock_.advance(2s);
        k.busy(true);
        // Back to 0 for each case, as the probes live for the whole test and the hook below counts
        // to 3.
        probes_->sleeps = 0;
        // The busy state has to end from inside the pass, since pass() runs on this thread; the
        // third sleep does it, so exactly three are counted.
        probes_->on_sleep = [&] {
            if (probes_->sleeps == 3) k.busy(false);
        };
        pass();
        probes_->on_sleep = nullptr;
        EXPECT_EQ(probes_->sleeps.load(), 3U);
        EXPECT_FALSE(embedder->texts().empty());
        EXPECT_TRUE(lock_held);
        EXPECT_TRUE(search_lock_free);
        EXPECT_EQ(task, "embed");
        EXPECT_EQ(llm::llm_activity(), before_task);
        EXPECT_TRUE(llm::llm_model_lock().try_lock()) << "released after the batch";
        // The check above took the lock, and the next case's batch needs it.
        llm::llm_model_lock().unlock();
    }
}

TEST_F(search_worker, WritesAreThirtySecondsApartWhileWorkRemains) {
    const std::string id = uuid('a');
    {
        // An entry due much later keeps work in the queue.
        std::lock_guard lock(search_queue().mutex);
        search_queue().due.emplace(uuid('f'), clock_.monotonic() + 1000s);
    }
    Vorgang v = recording(id, {seg("erste fassung", 0, 1)});
    save(v);
    pass_after_delay();
    ASSERT_NE(source(id), nullptr);
    // The index changed at 2 s, but with the far entry still queued only the spacing of 30 s can
    // bring about a write.
    EXPECT_FALSE(file_exists());
    clock_.advance(28s);  // 30 s since the worker started
    pass();
    EXPECT_TRUE(file_exists());
    EXPECT_FALSE(dirty());

    v.segments[0].display = "zweite fassung";
    save(v);
    pass_after_delay();
    EXPECT_TRUE(dirty());
    // Last write at 30 s, re-index at 32 s, so the clock now reads 59 s; one second more makes 30
    // s since that write.
    clock_.advance(27s);  // 29 s since the last write
    pass();
    EXPECT_TRUE(dirty());
    clock_.advance(1s);
    pass();
    EXPECT_FALSE(dirty());

    // A change between the write and the clearing keeps the index dirty.
    v.segments[0].display = "dritte fassung";
    save(v);
    clock_.advance(30s);
    // The hook makes a change after the file is written. Clearing the dirty flag regardless would
    // leave that change out of the file with nothing to show that a write is due.
    search::testing::set_after_index_write([&] { search_forget_recording(uuid('e')); });
    pass();
    EXPECT_TRUE(dirty());
}

TEST_F(search_worker, RenamingAPersonReindexesExactlyTheSourcesThatNameThem) {
    ASSERT_TRUE(save_people(std::vector<Person>{{"p1", "Anna", "", "", 0, 0, 0, false},
                                                {"p2", "Ben", "", "", 0, 0, 0, false}}));
    const std::string with = uuid('a');
    const std::string without = uuid('b');
    Vorgang a = recording(with, {seg("hallo", 0, 1), seg("welt", 1, 2)});
    a.segments[0].personId = "p1";
    Vorgang b = recording(without, {seg("hallo", 0, 1)});
    b.segments[0].personId = "p2";
    save(a);
    save(b);
    pass_after_delay();
    // Both segments share one chunk, and only the first names a person; the chunk takes that name
    // as its speaker.
    ASSERT_EQ(chunks_of(with).back().speaker, "Anna");
    EXPECT_EQ(source(with)->meta.people, std::vector<std::string>{"p1"});

    // Changes that were not queued show only where the person leads the worker.
    worker_started().store(false);
    // Both people are renamed while saves queue nothing. Ben's new name serves as a marker: it
    // would appear in the other source if that one were re-indexed too.
    ASSERT_TRUE(save_people(std::vector<Person>{{"p1", "Anna-Lena", "", "", 0, 0, 0, false},
                                                {"p2", "Bert", "", "", 0, 0, 0, false}}));
    worker_started().store(true);
    const std::vector<std::string> ids = {"p1"};
    queue_people_reindex(ids);
    // The clock has not moved, so entries queued for a person are due at once, without the two
    // seconds of a save.
    pass();
    EXPECT_EQ(chunks_of(with).back().speaker, "Anna-Lena");
    EXPECT_EQ(chunks_of(without).back().speaker, "Ben");

    // An unreadable people list still indexes, without names.
    test::write_bytes(data_.root() / "profil" / "personen.bin", "kaputt");
    queue_people_reindex(ids);
    pass();
    ASSERT_NE(source(with), nullptr);
    EXPECT_EQ(chunks_of(with).back().speaker, std::nullopt);
    EXPECT_EQ(chunks_of(with).back().text, "hallo welt");
}

TEST_F(search_worker, QuickSavesAreIndexedWithoutScanProgress) {
    pass();
    clear_progress();
    for (char c = '0'; c <= '2'; ++c) save(recording(uuid(c), {seg("text", 0, 1)}));
    // Single saves do not raise this mark, and the pass below reports no scan progress for them.
    EXPECT_EQ(search_queue().highWater, 0U);
    pass_after_delay();
    for (const std::string& e : progress()) EXPECT_EQ(e.find("\"scan\""), std::string::npos) << e;
    for (char c = '0'; c <= '2'; ++c) EXPECT_NE(source(uuid(c)), nullptr);
    EXPECT_EQ(search_queue().highWater, 0U);
}

TEST_F(search_worker, ALoadThatQueuedTenGivesScanEvents) {
    testing::reset_search_index_slot();
    worker_started().store(false);  // saved, but not queued: the load finds them
    for (char c = '0'; c <= '9'; ++c) save(recording(uuid(c), {seg("text", 0, 1)}));
    worker_started().store(true);
    // With the slot empty, this pass first loads the index, finds ten records without an entry,
    // queues them and works them off. They are due at once, without the delay of a save.
    pass();
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) {
        expected.push_back(R"({"done":)" + std::to_string(i) + R"(,"total":10,"phase":"scan"})");
    }
    EXPECT_EQ(progress(), expected);
    // Back to 0 once the scan is done, so that the later single save is not reported as part of a
    // scan.
    EXPECT_EQ(search_queue().highWater, 0U);
    clear_progress();
    save(recording(uuid('0'), {seg("neuer text", 0, 1)}));
    pass_after_delay();
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(chunks_of(uuid('0')).back().text, "neuer text");
}

TEST_F(search_worker, PendingPacks) {
    SourceText t;
    t.id = "s";
    t.title = "T";
    t.kind = SourceKind::Document;
    t.pieces = {TextPiece{std::nullopt, std::nullopt, "Inhalt hier.", std::nullopt, std::nullopt}};
    SourceMeta m;
    m.kind = SourceKind::Document;
    m.title = "T";
    m.language = "de";
    const SourceHeader h = build_source_header(m);
    // Built the way the indexer builds it, so that the pack's first entry matches the body chunk.
    // Its second, "other", matches no chunk.
    const std::string body_hash = chunk_hash(chunk_embedding_text(
        h, SourceChunk{std::nullopt, std::nullopt, "Inhalt hier.", std::nullopt, std::nullopt, ChunkRole::Body}));

    // A pack whose source is not indexed stays pending.
    put_pending_search_vectors("s", VectorPack{"m", 3, {{body_hash, 0.5f, {1, 2, 3}}, {"other", 1.0f, {4, 5, 6}}}});
    {
        auto w = write_search_index();
        insert_source_into_search_index(*w.index(), "s");
    }
    EXPECT_TRUE(has_pending_search_vectors("s"));

    // Attached by hash; the index takes the pack's model.
    ASSERT_TRUE(update_search_source(t, m));
    EXPECT_FALSE(has_pending_search_vectors("s"));
    {
        const SearchIndexRead r = read_search_index();
        EXPECT_EQ(r.index->modelId, "m");
        EXPECT_EQ(r.index->dimensions, 3U);
        // One row only: "other" found no chunk, and the title chunk has no entry in the pack.
        ASSERT_EQ(r.index->vectors.rows(), 1U);
        const auto v = search_vector_of_key(*r.index, source("s")->keys.back());
        ASSERT_TRUE(v);
        EXPECT_EQ(v->codes, (std::vector<std::int8_t>{1, 2, 3}));
        EXPECT_EQ(v->scale, 0.5f);
    }

    // Another model or another dimension is discarded.
    for (const VectorPack& pack : {VectorPack{"x", 3, {{body_hash, 0.25f, {7, 7, 7}}}},
                                   VectorPack{"m", 2, {{body_hash, 0.25f, {7, 7}}}}}) {
        // The index now holds model m with 3 dimensions. The first pack differs in the model
        // alone, the second in the dimension alone, so each condition is tested by itself.
        put_pending_search_vectors("s", pack);
        ASSERT_TRUE(update_search_source(t, m));
        // A refused pack is dropped and not kept for another try, and the vector already stored
        // stays.
        EXPECT_FALSE(has_pending_search_vectors("s"));
        const SearchIndexRead r = read_search_index();
        EXPECT_EQ(r.index->modelId, "m");
        EXPECT_EQ(search_vector_of_key(*r.index, source("s")->keys.back())->codes,
                  (std::vector<std::int8_t>{1, 2, 3}));
    }

    // A blank title and no text leave an entry without keys.
    SourceText blank;
    blank.id = "s";
    blank.title = "  ";
    ASSERT_TRUE(update_search_source(blank, m));
    ASSERT_NE(source("s"), nullptr);
    EXPECT_TRUE(source("s")->keys.empty());
    const SearchIndexRead r = read_search_index();
    EXPECT_TRUE(r.index->chunks.empty());
    EXPECT_EQ(r.index->vectors.rows(), 0U);
}

TEST_F(search_worker, KeysAreRenumberedBeforeTheCounterWraps) {
    SourceMeta m;
    m.kind = SourceKind::Document;
    m.language = "de";
    // No title is set, so there is no title chunk, and each heading starts a chunk: a document of
    // three pieces yields exactly three keys.
    auto doc = [&](const std::string& id, std::size_t pieces, std::string_view tag) {
        SourceText t;
        t.id = id;
        t.kind = SourceKind::Document;
        for (std::size_t i = 0; i < pieces; ++i) {
            t.pieces.push_back(TextPiece{std::nullopt, std::nullopt, words_of(i, 3, tag), std::nullopt,
                                         "H" + std::to_string(i)});
        }
        return t;
    };
    use_embedder(std::make_shared<test::FakeEmbedder>("m", 4));
    // The same content twice: once with a fresh counter, once with one about to wrap.
    std::vector<std::vector<SearchHit>> results;
    for (const bool near_wrap : {false, true}) {
        SCOPED_TRACE(near_wrap);
        testing::reset_search_index_slot();
        std::filesystem::remove(search_index_path());
        ASSERT_TRUE(load_search_index());
        ASSERT_TRUE(update_search_source(doc("a", 3, "alpha"), m));
        ASSERT_TRUE(update_search_source(doc("b", 2, "beta"), m));
        // Embeds a and b, so that the renumbering has five vectors to keep; c stays without
        // vectors, as no pass follows it.
        pass();
        if (near_wrap) {
            auto w = write_search_index();
            // Two keys are left before the limit, but c needs five. Renumbering puts a and b at 1
            // to 5 and the counter at 5, then c takes 6 to 10, so nextKey ends at 10.
            w.index()->nextKey = std::numeric_limits<std::uint32_t>::max() - 2;
        }
        ASSERT_TRUE(update_search_source(doc("c", 5, "gamma"), m));
        {
            const SearchIndexRead r = read_search_index();
            const SearchIndex& index = *r.index;
            EXPECT_EQ(index.nextKey, 10U);
            EXPECT_EQ(index.chunks.size(), 10U);
            EXPECT_EQ(source("a")->keys, (std::vector<std::uint32_t>{1, 2, 3}));
            EXPECT_EQ(source("b")->keys, (std::vector<std::uint32_t>{4, 5}));
            EXPECT_EQ(source("c")->keys, (std::vector<std::uint32_t>{6, 7, 8, 9, 10}));
            EXPECT_EQ(index.vectors.rows(), 5U);
            for (std::uint32_t k = 1; k <= 5; ++k) EXPECT_TRUE(search_vector_of_key(index, k)) << k;
            EXPECT_EQ(index.lexical.chunkLanguage.size(), 10U);
        }
        // One word from each document: piece 1 of a, piece 0 of b and piece 4 of c. Scores are
        // compared exactly below, so the renumbered index must rank just like the fresh one.
        results.push_back(run_hybrid_search("alpha1x1 beta0x0 gamma4x2", 10, {}));
        ASSERT_FALSE(results.back().empty());
    }
    ASSERT_EQ(results[1].size(), results[0].size());
    for (std::size_t i = 0; i < results[0].size(); ++i) {
        EXPECT_EQ(results[1][i].sourceId, results[0][i].sourceId);
        EXPECT_EQ(results[1][i].text, results[0][i].text);
        EXPECT_EQ(results[1][i].score, results[0][i].score);
        EXPECT_EQ(results[1][i].match, results[0][i].match);
    }
}

TEST_F(search_worker, EmbeddingFailuresAndUnloadsLeaveTheChunksWaiting) {
    SourceText t;
    t.id = "doc";
    t.kind = SourceKind::Document;
    for (std::size_t i = 0; i < 20; ++i) {
        t.pieces.push_back(TextPiece{std::nullopt, std::nullopt, words_of(i, 3), std::nullopt, "H" + std::to_string(i)});
    }
    SourceMeta m;
    m.kind = SourceKind::Document;
    m.language = "de";
    ASSERT_TRUE(update_search_source(t, m));
    auto e = std::make_shared<test::FakeEmbedder>("m", 4);
    // 20 chunks make batches of 16 and 4, so the second call fails with 16 vectors already stored.
    // No idle event follows, as work remains.
    e->fail_call = 2;
    use_embedder(e);
    pass();
    {
        const SearchIndexRead r = read_search_index();
        EXPECT_EQ(r.index->vectors.rows(), 16U);
        EXPECT_EQ(chunks_without_vectors(*r.index).size(), 4U);
    }
    EXPECT_EQ(progress(), std::vector<std::string>{R"({"done":16,"total":20,"phase":"embed"})"});
    e->fail_call.reset();
    // The failed chunks need no queue entry: a pass looks for chunks without vectors.
    pass();
    {
        const SearchIndexRead r = read_search_index();
        EXPECT_TRUE(chunks_without_vectors(*r.index).empty());
    }

    // Unloaded by the app lock between reading a batch and storing it: dropped.
    ASSERT_TRUE(update_search_source(t, SourceMeta{SourceKind::Document, "neu", 0, {}, {}, {}, "de", {}, {}}));
    // The new title "neu" changes the embedding texts, so chunks need vectors again and the hook
    // gets called.
    e->on_embed = [](std::span<const std::string>) { unload_search_index(); };
    pass();
    EXPECT_EQ(read_search_index().index, nullptr);
    e->on_embed = nullptr;
}

TEST_F(search_worker, ALockedAppEndsThePassAtOnce) {
    const std::string id = uuid('a');
    save(recording(id, {seg("text", 0, 1)}));
    clock_.advance(2s);
    lock_app();
    unload_search_index();
    pass();
    EXPECT_EQ(read_search_index().index, nullptr);
    // The entry stays queued, so the work is not lost while the app is locked, and the pass must
    // not load the index to do it.
    EXPECT_EQ(search_queue().due.size(), 1U);
}

}  // namespace
}  // namespace dovar::search
