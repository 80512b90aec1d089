// The process-wide index slot with its loads, unloads and removals, and the
// indexing queue, on a driven monotonic clock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "dovar/search/vector.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "support.h"

namespace dovar::search {
namespace {

using namespace std::chrono_literals;
using test::chunk;
using test::meta;

// The title follows from the id, so two rows built with the same arguments get the same signature.
// A test that wants an out-of-date source changes a field afterwards, such as the title.
IndexEntry row(std::string id, std::uint64_t words, VorgangStatus status = VorgangStatus::Done) {
    IndexEntry r;
    r.id = std::move(id);
    r.title = "T " + r.id;
    r.words = words;
    r.status = status;
    return r;
}

// The tests prepare an index file and a list of recording rows, load, and then look at the index
// and the queue. The load compares the two: a source whose signature matches its row is current, a
// source without a row is stale, and a row without a matching source is queued.
class SlotTest : public test::SearchTest {
protected:
    void set_rows(std::vector<IndexEntry> rows) {
        // The loader keeps its own copy of the rows, so later changes to the caller's vector do
        // not reach it.
        testing::set_recording_index_loader([rows] { return Result<std::vector<IndexEntry>>(rows); });
    }
    // A file with a recording source per row, each signed as that row.
    void write_file_with(const std::vector<IndexEntry>& rows, bool documents = false) {
        SearchIndex index = make_search_index(2);
        for (const IndexEntry& r : rows) {
            SourceMeta m = meta(r.title);
            // Without this signature the load would take each source for out of date and queue it
            // again.
            m.signature = recording_signature(r);
            const auto keys = test::add_source(index, r.id, m, {chunk("", "Text von " + r.id)});
            // One vector row on the source's only chunk, with as many codes as the length given to
            // make_search_index.
            add_search_vector(index, keys[0], std::vector<std::int8_t>{1, 2}, 0.5f);
        }
        if (documents) {
            SourceMeta d = meta("Doc");
            d.kind = SourceKind::Document;
            test::add_source(index, "doc", d, {chunk("", "Dokument")});
        }
        ASSERT_TRUE(write_search_index_file(index));
    }
    // Locks the queue itself, so the tests call it before they take the mutex for their own
    // checks. The ids come out sorted by key, not by due time.
    std::vector<std::string> due_ids() {
        std::lock_guard lock(search_queue().mutex);
        std::vector<std::string> out;
        for (const auto& [id, at] : search_queue().due) out.push_back(id);
        return out;
    }
    // Also false when no index is loaded, so a negative result says something about the source
    // only after a successful load.
    bool has_source(std::string_view id) {
        const auto r = read_search_index();
        return r.index != nullptr && r.index->sources.contains(std::string(id));
    }
    bool loaded() { return read_search_index().index != nullptr; }
};

TEST_F(SlotTest, LoadRemovesPendingAndStaleSourcesAndQueuesWhatIsOutOfDate) {
    const std::vector<IndexEntry> rows = {row("same", 5), row("gone-later", 5), row("changed", 5)};
    write_file_with(rows, true);
    IndexEntry changed = rows[2];
    changed.title = "Neu";
    // "stale" is no longer in the recording index; "new" has no source yet;
    // 0 words and error are never queued.
    set_rows({rows[0], rows[1], changed, row("new", 3), row("empty", 0), row("failed", 9, VorgangStatus::Error)});
    // There is no index to take it from yet, so the request waits in removals until the load
    // applies it. The recording list still names the id, which is why it is then queued like a
    // recording without a source.
    search_forget_recording("gone-later");  // while nothing is loaded
    const MonotonicTime planned = clock_.monotonic() + 1h;
    {
        std::lock_guard lock(search_queue().mutex);
        search_queue().due.emplace("new", planned);
    }
    // Moves the clock away from the time of the setup, so that the check on "changed" below proves
    // that its instant was taken during the load.
    clock_.advance(5s);
    ASSERT_TRUE(load_search_index());
    EXPECT_TRUE(has_source("same"));
    EXPECT_FALSE(has_source("gone-later"));
    EXPECT_TRUE(has_source("doc"));  // documents are not the loader's business
    EXPECT_EQ(due_ids(), (std::vector<std::string>{"changed", "gone-later", "new"}));
    std::lock_guard lock(search_queue().mutex);
    EXPECT_TRUE(search_queue().removals.empty());
    EXPECT_EQ(search_queue().due.at("new"), planned);  // an id already queued keeps its instant
    EXPECT_EQ(search_queue().due.at("changed"), clock_.monotonic());
    // The mark has followed the size of due, which ends with three entries: "changed",
    // "gone-later" and "new".
    EXPECT_EQ(search_queue().highWater, 3U);
}

TEST_F(SlotTest, StaleRecordingsLeaveAndTheIndexIsDirty) {
    write_file_with({row("a", 1), row("b", 1)});
    set_rows({row("a", 1)});
    ASSERT_TRUE(load_search_index());
    EXPECT_FALSE(has_source("b"));
    // Dropping "b" made memory differ from the file, so the index has to be written. "a" matches
    // its row and is not queued.
    EXPECT_TRUE(read_search_index().index->dirty);
    EXPECT_TRUE(due_ids().empty());
}

TEST_F(SlotTest, UnreadableRecordingIndexKeepsRemovalsPending) {
    write_file_with({row("a", 1)});
    // Without the list of rows the load cannot tell stale from current. It still succeeds, but
    // removes nothing, not even the source that was explicitly forgotten, and leaves that request
    // in the queue.
    testing::set_recording_index_loader([] { return Result<std::vector<IndexEntry>>(std::unexpected(app_error(ErrorCode::E_APP_03))); });
    search_forget_recording("a");
    ASSERT_TRUE(load_search_index());
    EXPECT_TRUE(has_source("a"));
    std::lock_guard lock(search_queue().mutex);
    EXPECT_EQ(search_queue().removals.size(), 1U);
}

TEST_F(SlotTest, ForgettingTouchesTheIndexOnlyWhenTheSourceIsThere) {
    write_file_with({row("a", 1)});
    set_rows({row("a", 1)});
    ASSERT_TRUE(load_search_index());
    {
        std::lock_guard lock(search_queue().mutex);
        search_queue().due.emplace("x", clock_.monotonic());
        search_queue().due.emplace("a", clock_.monotonic());
    }
    // "x" is queued but has no source: its queue entry goes, and the index stays clean, which
    // spares a needless write.
    search_forget_recording("x");
    EXPECT_FALSE(read_search_index().index->dirty);
    EXPECT_EQ(due_ids(), std::vector<std::string>{"a"});
    search_forget_recording("a");
    EXPECT_TRUE(read_search_index().index->dirty);
    EXPECT_FALSE(has_source("a"));
    EXPECT_TRUE(due_ids().empty());
    const auto r = read_search_index();
    // "a" was the only source, so each structure must end up empty. Anything left in the vectors,
    // the lexical part or the slots would refer to a chunk that no longer exists.
    EXPECT_TRUE(r.index->chunks.empty());
    EXPECT_EQ(r.index->vectors.rows(), 0U);
    EXPECT_TRUE(r.index->lexical.chunkLanguage.empty());
    EXPECT_TRUE(r.index->sourceSlots.of_id.empty());
}

TEST_F(SlotTest, LockedAndUnloadedReadsNoFileButALoadedIndexStays) {
    write_file_with({row("a", 1)});
    set_rows({row("a", 1)});
    lock_app();
    // The counter proves that the refused load did not even open the file; the return value alone
    // could not show that.
    const std::size_t reads = testing::search_index_file_reads();
    EXPECT_FALSE(load_search_index());
    EXPECT_EQ(testing::search_index_file_reads(), reads);
    storage::apply_lock_config({false, 15});
    ASSERT_TRUE(load_search_index());
    lock_app();
    // The lock blocks reading the file, not the use of what is already in memory.
    EXPECT_TRUE(load_search_index());
}

TEST_F(SlotTest, CleanUnloadWritesNothingAndTheLockWritesADirtyIndex) {
    write_file_with({row("a", 1), row("b", 1)});
    set_rows({row("a", 1), row("b", 1)});
    const auto path = search_index_path();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // A real pause, since file times do not follow the driven clock. It makes a rewrite show up as
    // a different modification time.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(load_search_index());
    unload_search_index();
    EXPECT_FALSE(loaded());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // Connects the lock to the unload, which writes only a dirty index. The slot is cleared again
    // below so that the function does not outlive this test.
    storage::set_lock_cache_drop(storage::LockCacheSlot::search_index, [] { unload_search_index(); });
    ASSERT_TRUE(load_search_index());
    search_forget_recording("b");
    storage::clear_caches_on_lock();
    storage::set_lock_cache_drop(storage::LockCacheSlot::search_index, {});
    EXPECT_FALSE(loaded());
    ASSERT_TRUE(load_search_index());
    EXPECT_TRUE(has_source("a"));
    // The rows still name "b", so the load had no stale row to drop. Its absence shows that the
    // index without it was written to the file.
    EXPECT_FALSE(has_source("b"));
}

TEST_F(SlotTest, DamagedFileLoadsEmptyAndQueuesEveryRecording) {
    std::filesystem::create_directories(search_index_path().parent_path());
    test::write_bytes(search_index_path(), "not sealed at all");
    set_rows({row("a", 1), row("b", 2)});
    worker_started() = true;
    ASSERT_TRUE(load_search_index());
    // Starting empty after a damaged file does not count as a change. Both recordings are queued
    // because neither has a source now.
    EXPECT_FALSE(read_search_index().index->dirty);
    EXPECT_EQ(due_ids(), (std::vector<std::string>{"a", "b"}));
}

// Row i of the vectors owns keys[i], the i-th run of codes and the i-th part of signs. Adding and
// removing must change all three together, or a key would point to another chunk's vector.
TEST_F(SlotTest, RemovalsByChunkKeyKeepTheRowsConsistent) {
    SearchIndex index = make_search_index(3);
    const auto keys = test::add_source(index, "s", meta("S"), {chunk("", "eins"), chunk("", "zwei"), chunk("", "drei")});
    add_search_vector(index, keys[0], std::vector<std::int8_t>{1, 1, 1}, 1.0f);
    add_search_vector(index, keys[1], std::vector<std::int8_t>{2, 2, 2}, 1.0f);
    add_search_vector(index, keys[0], std::vector<std::int8_t>{3, 3, 3, 3}, 1.0f);  // wrong length: ignored
    // The last row's chunk: nothing moves.
    remove_search_chunk(index, keys[1]);
    EXPECT_EQ(index.vectors.keys, std::vector<std::uint32_t>{keys[0]});
    EXPECT_EQ(index.vectors.codes, (std::vector<std::int8_t>{1, 1, 1}));
    EXPECT_EQ(index.vectors.signs.size(), 1U);
    // A chunk without a row: record and document go, the rows stay.
    remove_search_chunk(index, keys[2]);
    EXPECT_FALSE(index.chunks.contains(keys[2]));
    EXPECT_FALSE(index.lexical.chunkLanguage.contains(keys[2]));
    EXPECT_EQ(index.vectors.rows(), 1U);
    // These functions work on a bare index and do not set the flag. In the tests above it is the
    // load and the forgetting that mark the index dirty.
    EXPECT_FALSE(index.dirty);
    // Re-adding replaces the row in place of a second one.
    add_search_vector(index, keys[0], std::vector<std::int8_t>{-1, 0, 1}, 2.0f);
    EXPECT_EQ(index.vectors.rows(), 1U);
    // One bit per component, set only when the code is positive: -1 gives bit 0 clear, 0 gives bit
    // 1 clear, 1 gives bit 2 set, together 0x04.
    EXPECT_EQ(index.vectors.signs[0], 0x04);
}

TEST_F(SlotTest, QueueWaitsForTheWorkerAndCollapsesBursts) {
    // Before the worker has started, requests are dropped and not kept for later.
    queue_search_reindex("a");
    const std::vector<std::string> people = {"p1", "p2"};
    queue_people_reindex(people);
    EXPECT_TRUE(due_ids().empty());
    EXPECT_TRUE(search_queue().changedPeople.empty());

    worker_started() = true;
    queue_search_reindex("a");
    clock_.advance(300ms);
    queue_search_reindex("a");
    clock_.advance(400ms);
    queue_search_reindex("a");
    queue_people_reindex(people);
    std::lock_guard lock(search_queue().mutex);
    ASSERT_EQ(search_queue().due.size(), 1U);
    // Each call moves the due time: the last came at 700 ms, so the id is due at 2.7 s. The load
    // differs here, as it leaves the instant of a queued id alone.
    EXPECT_EQ(search_queue().due.at("a"), clock_.monotonic() + 2s);
    EXPECT_EQ(search_queue().changedPeople, people);
}

TEST_F(SlotTest, FollowUpsReachTheQueueTheIndexAndTheInnerOnes) {
    // Does not override queue_people_reindex, so that call leaves no trace in the list checked at
    // the end.
    struct Inner : LibraryFollowUps {
        std::vector<std::string> calls;
        void queue_search_reindex(std::string_view id) override { calls.push_back("queue " + std::string(id)); }
        void search_forget_recording(std::string_view id) override { calls.push_back("forget " + std::string(id)); }
    };
    auto inner = std::make_shared<Inner>();
    auto outer = with_search_follow_ups(inner);
    worker_started() = true;
    outer->queue_search_reindex("r1");
    EXPECT_EQ(due_ids(), std::vector<std::string>{"r1"});
    outer->search_forget_recording("r1");
    EXPECT_TRUE(due_ids().empty());
    const std::vector<std::string> merged = {"p1", "p2"};
    outer->queue_people_reindex(merged);
    EXPECT_EQ(search_queue().changedPeople, merged);
    // The wrapper does its own work and also passes each call on, once and in the same order.
    EXPECT_EQ(inner->calls, (std::vector<std::string>{"queue r1", "forget r1"}));
}

}  // namespace
}  // namespace dovar::search
