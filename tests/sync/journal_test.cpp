/*
 * Exercises the sync journal and the hybrid logical clock that stamps its entries: stamp order,
 * parsing, recording and removing changes, reloading from the sealed file, and the app lock. A
 * test turns journaling on with enable(), records changes, then reads the in-memory state through
 * snapshots, pending clocks and the clock itself, or reads the sealed file directly. Journal and
 * clock are process-wide state, so the tests call reset_sync_journal() to stand for a new process
 * and reset_sync_clock() for a clock that has not started. A prepared journal file has to be in
 * place before enable(), because enabling is what loads it.
 */
#include "dovar/sync/journal.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dovar/common/uuid.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/hlc.hpp"
#include "store_labels.h"
#include "sync_fixture.h"
#include "../support/damaged_copies.h"

namespace dovar::sync {
namespace {

using storage::ObjectKind;

// The fixture leaves journaling off, so a test that needs it calls enable() itself. That lets some
// tests place a file or check the off state first.
class SyncJournal : public sync_test::SyncTest {
protected:
    // The default node matches the one in hlc(), so stamps from the journal can be compared with
    // expected texts as whole strings.
    void enable(std::string_view node = "TV-ABCD-EFGH") { set_sync_journal_enabled(true, node); }

    // Seals the text under the journal's own label, so a load gets past the seal and meets the
    // JSON itself. A failed ASSERT here returns from this helper, not from the calling test.
    void write_journal_file(std::string_view json) {
        ASSERT_TRUE(ensure_sync_folder());
        ASSERT_TRUE(storage::write_sealed_file(journal_path(), as_bytes(json), storage::labels::kSyncJournal));
    }

    static std::string hlc(std::uint64_t ms, std::uint32_t counter, std::string_view node = "TV-ABCD-EFGH") {
        return format_hlc(ms, counter, node);
    }
};

// The first stamp has counter 0, so 100,000 stamps use up the counters 0 to 99999 of one
// millisecond. The last pass of the loop makes stamp 100,001, which has to borrow the next
// millisecond.
TEST_F(SyncJournal, StampsInOneFrozenMillisecondStayStrictlyIncreasing) {
    enable();
    std::string last = next_sync_clock();
    for (int i = 0; i < 100'000; ++i) {
        std::string next = next_sync_clock();
        // Compares plain strings: milliseconds and counter are zero-padded to fixed widths, so
        // text order equals time order.
        ASSERT_LT(last, next) << i;
        last = std::move(next);
    }
    // Past the counter the text holds, the milliseconds moved on by one.
    const auto parts = parse_hlc(last);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->ms, clock().now_ms() + 1);
    EXPECT_LE(parts->counter, kHlcCounterMax);
}

TEST_F(SyncJournal, AClockSetBackKeepsItsMillisecondsAndCountsOn) {
    enable();
    const std::uint64_t t = clock().now_ms();
    EXPECT_EQ(next_sync_clock(), hlc(t, 0));
    // With the wall clock five seconds behind, the stamp keeps the higher milliseconds t and
    // raises the counter. Taking the wall clock here would sort a new change before older ones.
    clock().set_ms(t - 5'000);
    EXPECT_EQ(next_sync_clock(), hlc(t, 1));
    EXPECT_EQ(next_sync_clock(), hlc(t, 2));
    // Once the wall clock passes the stored milliseconds it leads again and the counter restarts
    // at 0.
    clock().set_ms(t + 1);
    EXPECT_EQ(next_sync_clock(), hlc(t + 1, 0));
}

TEST_F(SyncJournal, ObservingARemoteStampCoversItsFourCounterCases) {
    const std::uint64_t t = clock().now_ms();
    struct Case {
        const char* what;
        std::uint64_t local_ms;
        std::uint32_t local_counter;
        std::uint64_t remote_ms;
        std::uint32_t remote_counter;
        std::uint64_t now;
        std::uint64_t ms;
        std::uint32_t counter;
    };
    // The highest of the three times wins. On a tie the counter is the larger of both plus one,
    // max(4, 7) + 1 = 8; otherwise it is the winner's plus one, 4 + 1 = 5 or 9 + 1 = 10. A leading
    // wall clock starts at 0.
    const Case cases[] = {
        {"both equal", t + 10, 4, t + 10, 7, t, t + 10, 8},
        {"local ahead", t + 10, 4, t + 3, 9, t, t + 10, 5},
        {"remote ahead", t + 3, 4, t + 10, 9, t, t + 10, 10},
        {"wall clock ahead", t + 3, 4, t + 5, 9, t + 20, t + 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock().set_ms(c.now);
        testing::reset_sync_clock();
        // The node is passed on its own and the one in the parts stays empty; the check for "me"
        // below shows that neither it nor the peer's node replaces this device's.
        sync_clock_detail::restore_clock("me", HlcParts{"", c.local_ms, c.local_counter});
        observe_remote_clock(format_hlc(c.remote_ms, c.remote_counter, "TV-OTHR-NODE"));
        const auto s = sync_clock_detail::read_clock();
        EXPECT_EQ(s.ms, c.ms);
        EXPECT_EQ(s.counter, c.counter);
        EXPECT_EQ(s.node, "me");
    }
    clock().set_ms(t);
    // Not started, or a text that does not parse: nothing changes.
    testing::reset_sync_clock();
    // Observing does not start a clock: without a node of its own the device has nothing to stamp
    // with.
    observe_remote_clock(hlc(t + 50, 0));
    EXPECT_FALSE(sync_clock_detail::read_clock().initialised);
    // Starts the clock without a stored time, so its milliseconds are 0 and any effect of the
    // garbage text would show.
    sync_clock_detail::restore_clock("me", std::nullopt);
    observe_remote_clock("garbage");
    EXPECT_EQ(sync_clock_detail::read_clock().ms, 0u);
}

TEST_F(SyncJournal, ParsesClockTexts) {
    struct Case {
        const char* text;
        std::optional<HlcParts> parts;
    };
    // The text splits at its first two hyphens and the rest is the node, which may be empty or
    // hold hyphens itself. Each number may have one leading plus but needs a digit, and must fit
    // 64 bits for the milliseconds and 32 bits for the counter; one past either limit is refused.
    const Case cases[] = {
        {"0000001700000000000-00003-TV-ABCD-EFGH", HlcParts{"TV-ABCD-EFGH", 1'700'000'000'000, 3}},
        {"12-5-", HlcParts{"", 12, 5}},
        {"+12-+5-n", HlcParts{"n", 12, 5}},
        {"18446744073709551615-4294967295-x", HlcParts{"x", UINT64_MAX, UINT32_MAX}},
        {"12-5", std::nullopt},
        {"12", std::nullopt},
        {"+-5-n", std::nullopt},
        {"12-+-n", std::nullopt},
        {"-5-n", std::nullopt},
        {"1a-5-n", std::nullopt},
        {"18446744073709551616-0-n", std::nullopt},
        {"1-4294967296-n", std::nullopt},
        {"1- 5-n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hlc(c.text), c.parts) << c.text;
    }
    // The counter is capped at five digits, 123456 becoming 99999, since a sixth digit would break
    // the fixed width that text order relies on.
    EXPECT_EQ(format_hlc(1, 123'456, "n"), "0000000000000001-99999-n");
    EXPECT_EQ(format_hlc(1, 2, ""), "0000000000000001-00002-");
}

TEST_F(SyncJournal, TwoChangesOfOneObjectLeaveOneEntryWithANewId) {
    enable();
    sync::record_sync_change(ObjectKind::Person, "p1");
    const auto first = snapshot_sync_journal();
    clock().advance(std::chrono::milliseconds(3));
    sync::record_sync_change(ObjectKind::Person, "p1");
    const auto second = snapshot_sync_journal();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The entry is replaced under the same key, and the new id tells the later change from the one
    // a push may already be carrying.
    EXPECT_NE(first[0].id, second[0].id);
    EXPECT_LT(first[0].hlc, second[0].hlc);
    EXPECT_EQ(second[0].object, "p1");
    const auto id = parse_uuid(second[0].id, UuidForm::Hyphenated);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->version(), 7u);
    // The id is stored in the canonical spelling, so parsing and printing it gives the same text.
    EXPECT_EQ(id->to_string(), second[0].id);
}

TEST_F(SyncJournal, AChangeRecordedDuringAPushSurvivesTheRemoval) {
    enable();
    sync::record_sync_change(ObjectKind::Recording, "r1");
    sync::record_sync_change(ObjectKind::Profile);
    const auto pushed = snapshot_sync_journal();
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0].kind, ObjectKind::Profile);  // key order: "profile:*" < "recording:r1"
    // Replaces the entry for r1 after the snapshot was taken, as a change during a push would.
    sync::record_sync_change(ObjectKind::Recording, "r1");
    // Removal goes by the entry's id, not just its key: the profile entry goes, while r1 now has
    // another id and stays to be pushed later.
    for (const auto& e : pushed) remove_pushed_journal_entry(e);
    const auto left = snapshot_sync_journal();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].object, "r1");
    EXPECT_NE(left[0].id, pushed[1].id);
}

TEST_F(SyncJournal, NothingIsRecordedWhileTheFlagIsOff) {
    sync::record_sync_change(ObjectKind::Person);
    // A change made while the flag is off must not even start the clock.
    EXPECT_FALSE(sync_clock_detail::read_clock().initialised);
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    enable();
    set_sync_journal_enabled(false, "");
    EXPECT_FALSE(storage::sync_active());
    const auto before = sync_clock_detail::read_clock();
    sync::record_sync_change(ObjectKind::Person);
    // Turning journaling off leaves the clock initialised, so the unchanged counter shows that the
    // ignored change took no stamp.
    EXPECT_EQ(sync_clock_detail::read_clock().counter, before.counter);
    EXPECT_TRUE(snapshot_sync_journal().empty());
}

TEST_F(SyncJournal, EntriesAndClockSurviveARestart) {
    enable();
    sync::record_sync_change(ObjectKind::Template);
    sync::record_sync_change(ObjectKind::Audio, "r9");
    const auto entries = snapshot_sync_journal();
    const std::string clock_text = current_sync_clock_text();
    testing::reset_sync_journal();  // a new process
    // Puts the wall clock a minute behind the stored stamp, so the checks below pass only if the
    // clock is restored from the file.
    clock().set_ms(clock().now_ms() - 60'000);
    enable();
    EXPECT_EQ(snapshot_sync_journal(), entries);
    EXPECT_EQ(current_sync_clock_text(), clock_text);
    EXPECT_GT(next_sync_clock(), clock_text);
    // Turning journaling off deletes the file but keeps the clock.
    set_sync_journal_enabled(false, "");
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_TRUE(sync_clock_detail::read_clock().initialised);
}

TEST_F(SyncJournal, DamagedJournalsAreKeptAsideAndEveryKindIsDueAgain) {
    const std::string good_entry = R"({"id":"x","kind":"person","object":"*","hlc":"h"})";
    // In order: an unknown kind, an entry without its object, a repeated member, text after the
    // end, and no JSON at all. One bad entry condemns the whole file, as a partial load would
    // silently lose changes.
    const char* files[] = {
        R"({"entries":{"person:*":{"id":"x","kind":"persons","object":"*","hlc":"h"}}})",
        R"({"entries":{"person:*":{"id":"x","kind":"person","hlc":"h"}}})",
        R"({"entries":{},"entries":{}})",
        R"({"entries":{}} x)",
        "not json",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        testing::reset_sync_journal();
        write_journal_file(text);
        // Taken before enable(), which replaces the file; the copy set aside has to match these
        // sealed bytes.
        const std::string before = sync_test::file_bytes(journal_path());
        enable();
        // What waited is unknown: every kind is compared with its shadows again.
        const auto entries = snapshot_sync_journal();
        EXPECT_EQ(entries.size(), storage::kObjectKindCount);
        for (const auto& e : entries) EXPECT_EQ(e.object, kEveryObject);
        const auto copies = test_support::damaged_copies(journal_path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(test_support::file_content(copies[0]), before);
        // Removed so that the next pass again finds exactly one copy.
        std::filesystem::remove(copies[0]);
        // The fresh journal is already on disk after enable(), so a restart at this point would
        // still find every kind due.
        auto stored = storage::read_sealed_file(journal_path(), storage::labels::kSyncJournal);
        ASSERT_TRUE(stored);
        EXPECT_EQ(read_journal_json(as_text(*stored))->entries.size(), storage::kObjectKindCount);
        // Without a stored clock the clock starts from the wall clock.
        EXPECT_EQ(parse_hlc(next_sync_clock())->ms, clock().now_ms());
    }
    // The readable forms: array form, unknown members, white space.
    testing::reset_sync_journal();
    // In array form the members go by position: entries then clock, and within an entry id, kind,
    // object and hlc. A null clock counts as none stored.
    write_journal_file(std::string(" [ {\"person:*\": [\"x\",\"person\",\"*\",\"h\"]} , null ] "));
    enable();
    EXPECT_EQ(snapshot_sync_journal().size(), 1u);
    testing::reset_sync_journal();
    write_journal_file(R"({"extra":1,"entries":{"person:*":)" + good_entry + "}}");
    enable();
    EXPECT_EQ(snapshot_sync_journal().size(), 1u);
}

TEST_F(SyncJournal, AStoredClockThatDoesNotParseRestartsFromZero) {
    write_journal_file(R"({"entries":{},"clock":"not-a-clock"})");
    enable();
    // Read before any stamp is made: the node comes from enable(), while the time stays 0 until
    // the next stamp takes the wall clock.
    const auto s = sync_clock_detail::read_clock();
    EXPECT_EQ(s.ms, 0u);
    EXPECT_EQ(s.counter, 0u);
    EXPECT_EQ(s.node, "TV-ABCD-EFGH");
    EXPECT_EQ(next_sync_clock(), hlc(clock().now_ms(), 0));
    // A node with many hyphens and an empty one come back as they went in.
    EXPECT_EQ(parse_hlc(format_hlc(5, 6, "a-b--c-"))->node, "a-b--c-");
    EXPECT_EQ(parse_hlc(format_hlc(5, 6, ""))->node, "");
}

TEST_F(SyncJournal, TheWrittenFileIsCompactInKeyOrder) {
    enable("N");
    sync::record_sync_change(ObjectKind::Recording, "b");
    // Recorded second but written first, because "audio:b" sorts before "recording:b".
    sync::record_sync_change(ObjectKind::Audio, "b");
    auto plain = storage::read_sealed_file(journal_path(), storage::labels::kSyncJournal);
    ASSERT_TRUE(plain);
    // Ids and stamps differ from run to run, so the expected text takes them from the snapshot.
    const auto entries = snapshot_sync_journal();
    const std::string expected = R"({"entries":{"audio:b":{"id":")" + entries[0].id +
                                 R"(","kind":"audio","object":"b","hlc":")" + entries[0].hlc +
                                 R"("},"recording:b":{"id":")" + entries[1].id +
                                 R"(","kind":"recording","object":"b","hlc":")" + entries[1].hlc +
                                 R"("}},"clock":")" + current_sync_clock_text() + "\"}";
    EXPECT_EQ(as_text(*plain), expected);
}

TEST_F(SyncJournal, PendingClockIsTheLaterOfObjectAndKind) {
    enable();
    EXPECT_FALSE(pending_journal_clock(ObjectKind::Person, "p"));
    sync::record_sync_change(ObjectKind::Person, "p");
    const auto own = pending_journal_clock(ObjectKind::Person, "p");
    // Without an object id the change covers the whole kind, and its later stamp now outranks p's
    // own.
    sync::record_sync_change(ObjectKind::Person);
    const auto all = pending_journal_clock(ObjectKind::Person, "p");
    ASSERT_TRUE(own && all);
    EXPECT_LT(*own, *all);
    // q has no entry of its own, so the whole-kind entry answers for it.
    EXPECT_EQ(pending_journal_clock(ObjectKind::Person, "q"), all);
    EXPECT_FALSE(pending_journal_clock(ObjectKind::Type, "p"));
}

TEST_F(SyncJournal, MarkAllKindsRecordsEveryKindOnce) {
    enable();
    mark_all_kinds_for_sync();
    const auto entries = snapshot_sync_journal();
    ASSERT_EQ(entries.size(), storage::kObjectKindCount);
    for (const auto& e : entries) EXPECT_EQ(e.object, "*");
    // Stamped in the documented order.
    const ObjectKind order[] = {ObjectKind::Member, ObjectKind::Folders, ObjectKind::Person, ObjectKind::Type,
                                ObjectKind::Template, ObjectKind::Profile, ObjectKind::Recording,
                                ObjectKind::Audio, ObjectKind::Document, ObjectKind::Reservation,
                                ObjectKind::KnowledgeSource, ObjectKind::KnowledgeState,
                                ObjectKind::KnowledgeGraph, ObjectKind::Dossier, ObjectKind::Conflict};
    // An empty string sorts before any stamp, so the first kind passes the comparison too.
    std::string last;
    for (const ObjectKind kind : order) {
        const auto stamp = pending_journal_clock(kind, "*");
        ASSERT_TRUE(stamp);
        EXPECT_LT(last, *stamp) << storage::object_kind_name(kind);
        last = *stamp;
    }
}

TEST_F(SyncJournal, WakesTheWorkerAfterEachChange) {
    enable();
    int wakes = 0;
    set_sync_worker_wake([&] { ++wakes; });
    sync::record_sync_change(ObjectKind::Person);
    sync::record_sync_change(ObjectKind::Type);
    EXPECT_EQ(wakes, 2);
}

TEST_F(SyncJournal, TheAppLockNeverMovesTheClockBack) {
    enable();
    sync::record_sync_change(ObjectKind::Person);
    // A peer's stamp far ahead, observed after the last save.
    const std::string ahead = hlc(clock().now_ms() + 90'000, 12, "TV-OTHR-NODE");
    // Moves the clock to the peer's milliseconds with counter 12 + 1 = 13, in memory but not in
    // the file. Reloading the clock from the file alone would fall back behind this stamp.
    observe_remote_clock(ahead);
    storage::clear_caches_on_lock();
    EXPECT_TRUE(testing::sync_journal_loaded());
    EXPECT_EQ(snapshot_sync_journal().size(), 1u);
    EXPECT_GT(next_sync_clock(), ahead);
    EXPECT_EQ(parse_hlc(next_sync_clock())->node, "TV-ABCD-EFGH");
}

TEST_F(SyncJournal, AChangeBetweenTheDropAndTheRestartKeepsTheFilesEntries) {
    enable();
    sync::record_sync_change(ObjectKind::Person, "p1");
    sync::record_sync_change(ObjectKind::Person, "p2");
    // Runs just the first half of what the lock does, to open the gap in which a change can
    // arrive.
    storage::run_lock_cache_drop(storage::LockCacheSlot::sync_journal);
    EXPECT_FALSE(testing::sync_journal_loaded());
    EXPECT_TRUE(snapshot_sync_journal().empty());
    // Memory is empty here while the file holds p1 and p2. Saving this entry alone would wipe
    // them, so the restart has to bring both sides together.
    sync::record_sync_change(ObjectKind::Type);
    storage::run_lock_cache_drop(storage::LockCacheSlot::sync_journal_restart);
    const auto entries = snapshot_sync_journal();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].object, "p1");
    EXPECT_EQ(entries[1].object, "p2");
    EXPECT_EQ(entries[2].kind, ObjectKind::Type);
}

TEST_F(SyncJournal, TheRestartSlotDoesNothingWhileSyncIsOff) {
    storage::run_lock_cache_drop(storage::LockCacheSlot::sync_journal_restart);
    EXPECT_FALSE(storage::sync_active());
    EXPECT_FALSE(testing::sync_journal_loaded());
}

TEST_F(SyncJournal, AFailedSaveKeepsTheEntryForTheNextSave) {
    enable();
    // A folder where the file belongs: the write fails.
    std::filesystem::create_directories(journal_path());
    sync::record_sync_change(ObjectKind::Person, "p1");
    EXPECT_EQ(snapshot_sync_journal().size(), 1u);
    // Clears the way for the next save; the folder is empty, so a plain remove is enough.
    std::filesystem::remove(journal_path());
    // Each save writes the whole journal, so this one also carries p1, whose own save failed.
    sync::record_sync_change(ObjectKind::Person, "p2");
    // Forgets the memory so that the count below comes from the file.
    testing::reset_sync_journal();
    enable();
    EXPECT_EQ(snapshot_sync_journal().size(), 2u);
}

}  // namespace
}  // namespace dovar::sync
