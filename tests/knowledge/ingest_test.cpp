// The ingest ledger: queue rules, loading and saving both files together,
// the reader's edge cases and the road of a finished recording.

#include <gtest/gtest.h>

#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/storage/settings.hpp"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

// Tests the ingest ledger from the pure queue rules up to the files on disk. The first tests
// change a bare Ledger in memory. The others go through the shared cache: take the access with
// lock_knowledge_ingest, load into it, change it, give it up, then save. Two files are kept
// together, the ledger in eingang.bin and the duplicate index in doppelte.bin, and tests seed or
// read them as plain JSON through write_plain and read_plain. The last test enters from the
// language model side and follows a finished recording through the installed follow-ups into the
// queue.
Job job(std::string id, JobAction action, SourceKind kind = SourceKind::Recording) {
    return Job{std::move(id), kind, action};
}

constexpr auto kIndex = JobAction::Index;
constexpr auto kRemove = JobAction::Remove;
constexpr auto kExtract = JobAction::Extract;
constexpr auto kDoc = SourceKind::Document;

// Each case gives the whole queue before and after one added job, so order counts as much as
// content. In the first case the queue is remove A, extract A, index B. Adding index A drops the
// remove job, keeps extract A and appends the new job: extract A, index B, index A. A remove job
// instead goes to the front and takes out the source's other jobs, of either kind, while B and C
// keep their order.
TEST(IngestQueue, FollowsTheRulesOfEachAction) {
    struct Case {
        const char* name;
        std::vector<Job> before;
        Job added;
        std::vector<Job> after;
    };
    const std::vector<Case> cases = {
        {"index keeps the source's extract jobs and goes last",
         {job("A", kRemove), job("A", kExtract), job("B", kIndex)},
         job("A", kIndex),
         {job("A", kExtract), job("B", kIndex), job("A", kIndex)}},
        {"remove drops every job of the source and goes first",
         {job("B", kIndex), job("A", kExtract, kDoc), job("A", kIndex), job("C", kExtract)},
         job("A", kRemove),
         {job("A", kRemove), job("B", kIndex), job("C", kExtract)}},
        {"extract of the same kind is dropped",
         {job("A", kExtract), job("B", kIndex)},
         job("A", kExtract),
         {job("A", kExtract), job("B", kIndex)}},
        {"extract of another kind is added",
         {job("A", kExtract, kDoc)},
         job("A", kExtract),
         {job("A", kExtract, kDoc), job("A", kExtract)}},
        {"extract beside an index job is added",
         {job("A", kIndex)},
         job("A", kExtract),
         {job("A", kIndex), job("A", kExtract)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger ledger;
        ledger.queue.assign(c.before.begin(), c.before.end());
        enqueue_ingest_job(ledger, c.added);
        EXPECT_EQ(std::vector<Job>(ledger.queue.begin(), ledger.queue.end()), c.after);
    }
}

// A source counts as known as long as a job names it, even if that job is the one that removes it
// and no record exists. The source "gone" has just a remove job, "kept" has just a record, and
// "other" has neither.
TEST(IngestQueue, KnowsASourceByRecordOrAnyQueuedJob) {
    Ledger ledger;
    ledger.queue.push_back(job("gone", kRemove));
    insert_ingest_record_entry(ledger, "kept", Record{});
    EXPECT_TRUE(check_ingest_has_source(ledger, "gone"));
    EXPECT_TRUE(check_ingest_has_source(ledger, "kept"));
    EXPECT_FALSE(check_ingest_has_source(ledger, "other"));
}

using Ingest = KnowledgeTest;

TEST_F(Ingest, EmptyEnqueueLoadsSavesAndWakesNothing) {
    ASSERT_TRUE(enqueue_knowledge_ingest({}));
    // The access is a temporary here, so it is given up at the end of this statement. It shows
    // that an empty job list returns before the cache is loaded.
    EXPECT_FALSE(lock_knowledge_ingest().loaded());
    EXPECT_FALSE(std::filesystem::exists(knowledge_folder()));
    EXPECT_FALSE(wake_flag_set());
}

TEST_F(Ingest, EnqueueSavesBothFilesAndWakesTheWorker) {
    const std::vector<Job> jobs = {job("a", kIndex), job("b", kExtract, kDoc)};
    ASSERT_TRUE(enqueue_knowledge_ingest(jobs));
    EXPECT_TRUE(wake_flag_set());
    // The text is compared whole, so member order, the empty records object and the zero count are
    // all part of what is written. Jobs stand in the order they were passed in.
    EXPECT_EQ(read_plain("eingang.bin", labels::kKnowledgeIngest),
              R"({"queue":[{"sourceId":"a","kind":"recording","action":"index"},)"
              R"({"sourceId":"b","kind":"document","action":"extract"}],"records":{},"done":0})");
    // The duplicate index is written along with the ledger even though it has no entries yet.
    EXPECT_EQ(read_plain("doppelte.bin", labels::kKnowledgeDuplicates), R"({"entries":{}})");
}

// Structures may also be read as arrays whose values stand in a fixed order. For the ledger that
// is queue, records, done; for a job it is source id, kind, action; for a record it is kind,
// fingerprint, sections, indexed time, duplicate-of. Changing the order of these members would
// change what such a file means.
TEST_F(Ingest, ArrayFormsRead) {
    write_plain("eingang.bin", labels::kKnowledgeIngest,
                R"([[["a","recording","index"]],{"s":["document","fp",["x"],5,"t"]},7])");
    write_plain("doppelte.bin", labels::kKnowledgeDuplicates, R"([{"s":["document","e",[],1,2]}])");
    auto a = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(a));
    EXPECT_EQ(std::vector<Job>(a->ledger.queue.begin(), a->ledger.queue.end()), std::vector<Job>{job("a", kIndex)});
    EXPECT_EQ(find_ingest_record(a->ledger, "s"), (Record{kDoc, "fp", {"x"}, 5, "t"}));
    EXPECT_EQ(a->ledger.done, 7U);
    EXPECT_EQ(a->duplicates.entries.at("s"), (Fingerprint{kDoc, "e", {}, 1, 2}));
}

// The members queue, done, sections and duplicateOf are left out of the input and take their
// defaults: empty, zero, empty and null. Saving then writes them out in full and turns the object
// form of the kind into the plain string.
TEST_F(Ingest, RecordWithoutOptionalMembersIsWrittenWithThem) {
    write_plain("eingang.bin", labels::kKnowledgeIngest,
                R"({"records":{"s":{"indexedMs":1,"fingerprint":"f","kind":{"recording":null}}}})");
    {
        // The block ends the access before save_knowledge_ingest runs, which is not handed one.
        auto a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        EXPECT_EQ(find_ingest_record(a->ledger, "s"), (Record{SourceKind::Recording, "f", {}, 1, std::nullopt}));
    }
    ASSERT_TRUE(save_knowledge_ingest());
    EXPECT_EQ(read_plain("eingang.bin", labels::kKnowledgeIngest),
              R"({"queue":[],"records":{"s":{"kind":"recording","fingerprint":"f","sections":[],)"
              R"("indexedMs":1,"duplicateOf":null}},"done":0})");
}

// Either file may be absent: the missing ledger loads as an empty one and does not hide the
// duplicate index beside it.
TEST_F(Ingest, MissingLedgerBesideDuplicatesLoadsBoth) {
    write_plain("doppelte.bin", labels::kKnowledgeDuplicates,
                R"({"entries":{"s":{"kind":"recording","exact":"e","signature":[],"recordedMs":0,"size":0}}})");
    auto a = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(a));
    EXPECT_TRUE(a->ledger.queue.empty());
    EXPECT_TRUE(a->ledger.records.empty());
    ASSERT_EQ(a->duplicates.entries.size(), 1U);
    // The file has no byExact member. This lookup from exact value to source ids is built from the
    // entries while loading.
    EXPECT_EQ(a->duplicates.byExact.at("e"), std::vector<std::string_view>{"s"});
}

// Each case puts one file on disk and asks whether the pair loads. Counts must be plain whole
// numbers up to 18446744073709551615, which is 2^64 - 1, so a sign, a fraction or an exponent is
// refused. White space may follow the value, a second value may not.
TEST_F(Ingest, ReaderRejectsWhatIsNotExactlyTheFormat) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
        bool reads;
    };
    const char* fp = R"("kind":"recording","exact":"e","recordedMs":0,"size":0)";
    // Signature values are 32-bit: 4294967295 is 2^32 - 1 and still reads, one more does not fit
    // and fails the load instead of wrapping to 0.
    const std::string sig_max = std::string(R"({"entries":{"s":{)") + fp + R"(,"signature":[4294967295]}}})";
    const std::string sig_over = std::string(R"({"entries":{"s":{)") + fp + R"(,"signature":[4294967296]}}})";
    const std::vector<Case> cases = {
        {"negative count", "eingang.bin", R"({"done":-1})", false},
        {"fractional count", "eingang.bin", R"({"done":1.5})", false},
        {"exponent count", "eingang.bin", R"({"done":1e3})", false},
        {"largest count", "eingang.bin", R"({"done":18446744073709551615})", true},
        {"kind as an object", "eingang.bin", R"({"queue":[{"sourceId":"a","kind":{"recording":null},"action":"index"}]})",
         true},
        {"action in other case", "eingang.bin", R"({"queue":[{"sourceId":"a","kind":"recording","action":"Index"}]})",
         false},
        {"job member twice", "eingang.bin",
         R"({"queue":[{"sourceId":"a","sourceId":"b","kind":"recording","action":"index"}]})", false},
        {"record without fingerprint", "eingang.bin", R"({"records":{"s":{"kind":"recording","indexedMs":1}}})", false},
        {"ledger member twice", "eingang.bin", R"({"done":1,"done":2})", false},
        {"trailing value", "eingang.bin", R"({} {})", false},
        {"trailing white space", "eingang.bin", "{}\n\t ", true},
        {"largest signature value", "doppelte.bin", sig_max.c_str(), true},
        {"signature value of 2^32", "doppelte.bin", sig_over.c_str(), false},
        {"fingerprint without size", "doppelte.bin",
         R"({"entries":{"s":{"kind":"recording","exact":"e","signature":[],"recordedMs":0}}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cache and folder are both cleared, otherwise a case could pass on what an earlier case
        // had loaded or left in the other file.
        clear_knowledge_caches();
        std::filesystem::remove_all(knowledge_folder());
        write_plain(c.file, c.file == std::string("eingang.bin") ? labels::kKnowledgeIngest
                                                                 : labels::kKnowledgeDuplicates,
                    c.text);
        auto a = lock_knowledge_ingest();
        auto s = load_knowledge_ingest(a);
        EXPECT_EQ(s.has_value(), c.reads);
        if (!s) {
            EXPECT_EQ(s.error().code, "E-APP-03");
            // After a failed load the cache must stay unloaded, so that no half-read state can be
            // taken for the real one or saved over the file.
            EXPECT_FALSE(a.loaded());
        }
    }
}

// Source ids are keys of a map, so a repeated one replaces the earlier record. That differs from a
// repeated member of the ledger or of a job, which fails the load.
TEST_F(Ingest, RepeatedSourceIdKeepsTheLaterRecord) {
    write_plain("eingang.bin", labels::kKnowledgeIngest,
                R"({"records":{"s":{"kind":"recording","fingerprint":"one","indexedMs":1},)"
                R"("s":{"kind":"document","fingerprint":"two","indexedMs":2}}})");
    auto a = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(a));
    EXPECT_EQ(find_ingest_record(a->ledger, "s")->fingerprint, "two");
}

TEST_F(Ingest, AnUnchangedDuplicateIndexIsWrittenOnlyWhenItsFileChanged) {
    const auto bytes = [] { return file_bytes(duplicate_index_path()); };
    ASSERT_TRUE(enqueue_knowledge_ingest(std::vector<Job>{job("a", kIndex)}));
    const std::string first = bytes();
    // Sealed files get a new nonce on every write: equal bytes mean no write.
    ASSERT_TRUE(enqueue_knowledge_ingest(std::vector<Job>{job("b", kIndex)}));
    EXPECT_EQ(bytes(), first);

    // Another version of the file on disk, or none, is written over.
    write_plain("doppelte.bin", labels::kKnowledgeDuplicates, R"({"entries":{}})");
    const std::string other = bytes();
    // The cached index has not changed since it was last saved, but the file has, so comparing the
    // cache with its own last state would not be enough to skip this write.
    ASSERT_TRUE(save_knowledge_ingest());
    EXPECT_NE(bytes(), other);
    std::filesystem::remove(duplicate_index_path());
    ASSERT_TRUE(save_knowledge_ingest());
    EXPECT_EQ(read_plain("doppelte.bin", labels::kKnowledgeDuplicates), R"({"entries":{}})");

    // A changed index is written.
    {
        auto a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        insert_fingerprint_entry(a->duplicates, "s", Fingerprint{kDoc, "e", {}, 1, 2});
    }
    ASSERT_TRUE(save_knowledge_ingest());
    // Without dropping the cache the load below would find the entry in memory and prove nothing
    // about the file.
    drop_knowledge_ingest_cache();
    auto a = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(a));
    EXPECT_TRUE(a->duplicates.entries.contains("s"));
}

// With nothing loaded there is nothing to save. Writing an empty ledger here would wipe a queue
// that is on disk but not read yet.
TEST_F(Ingest, SaveOfAnUnloadedCacheWritesNothing) {
    ASSERT_TRUE(save_knowledge_ingest());
    EXPECT_FALSE(std::filesystem::exists(knowledge_folder()));
}

TEST_F(Ingest, FailedLedgerWriteLeavesTheDuplicateFileUnwritten) {
    {
        auto a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        insert_fingerprint_entry(a->duplicates, "s", Fingerprint{});
    }
    // A directory at the path of the temporary file makes the ledger's write fail. As the ledger
    // is written first, the error ends the save before the duplicate index is touched.
    std::filesystem::create_directories(storage::sealed_temp_path(ingest_ledger_path()));
    auto s = save_knowledge_ingest();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-APP-02");
    EXPECT_FALSE(std::filesystem::exists(duplicate_index_path()));
}

TEST_F(Ingest, FinishedRecordingIsQueuedOnlyWithBothSettingsOn) {
    // The hook is process-wide, so the end of the test installs nullptr again to keep it out of
    // later tests.
    install_library_follow_ups(with_knowledge_follow_ups(nullptr));
    struct Case {
        bool enabled;
        bool auto_include;
    };
    // All four combinations run from a fresh state: caches, wake flag, folder and settings are
    // reset, since a job queued by one case would otherwise show up in the next.
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << "brainEnabled " << c.enabled << ", brainAutoInclude " << c.auto_include);
        clear_knowledge_caches();
        reset_signals();
        std::filesystem::remove_all(knowledge_folder());
        storage::testing::reset_settings_cell();
        storage::Settings settings = storage::default_settings();
        settings.brainEnabled = c.enabled;
        settings.brainAutoInclude = c.auto_include;
        storage::publish_settings(settings);

        llm::enqueue_recording_if_brain_enabled("rec-1");

        const bool queued = c.enabled && c.auto_include;
        EXPECT_EQ(wake_flag_set(), queued);
        const auto ledger = read_plain("eingang.bin", labels::kKnowledgeIngest);
        if (queued) {
            EXPECT_EQ(ledger, R"({"queue":[{"sourceId":"rec-1","kind":"recording","action":"index"}],)"
                              R"("records":{},"done":0})");
        } else {
            EXPECT_FALSE(std::filesystem::exists(ingest_ledger_path()));
        }
    }
    install_library_follow_ups(nullptr);
}

}  // namespace
}  // namespace dovar::knowledge::test
