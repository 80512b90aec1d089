// The knowledge worker's cycle on fakes: its slices, progress, gate, give-way,
// request debouncing, the follow-up chain and failures.

#include <gtest/gtest.h>

#include <deque>

#include "admission_support.h"
#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/platform/shell_state.hpp"

namespace dovar::knowledge::test {
namespace {

// Drives the worker one cycle at a time on a clock that moves only when a test advances it, with
// fake steps and callbacks that write down what happened. Tests seed the queue or raise requests,
// move the clock, run cycles and compare the recorded sleeps, waits, events and batches. The
// follow-up tests copy the current steps and replace single ones, while the last two tests drop
// the fakes for the real state update. Requests, settings and activity flags live outside the
// fixture, so they have to be put back between cases and tests.
struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
};

// Both fake steps write into the same list of batches, a slice as one entry with all its jobs and
// an extraction as an entry with one job, so their order can be compared. Hooks let a test act in
// the middle of a sleep or a slice.
class Worker : public AdmissionTest {
public:
    void SetUp() override {
        AdmissionTest::SetUp();
        settings(true, true);
        set_brain_environment(BrainEnvironment{
            &clock_,
            [this](std::chrono::milliseconds d) {
                // Recorded before the hook runs, so a hook that looks at the number of sleeps
                // already counts the present one.
                sleeps.push_back(d);
                if (on_sleep) on_sleep();
            },
            [this](std::chrono::seconds s) {
                waits.push_back(s);
                return false;
            },
            [this] { return locked; },
            [this] { return model_busy; },
            {},
            {},
            [this](std::string_view e, std::string_view p) { events.push_back({std::string(e), std::string(p)}); },
        });
        BrainSteps steps;
        steps.update_knowledge_sources = [this](std::span<const Job> b) {
            // The jobs are copied and recorded before the hook, so a slice whose hook throws still
            // shows up as a batch.
            batches.emplace_back(b.begin(), b.end());
            if (during_slice) during_slice();
        };
        steps.run_extraction_job = [this](const Job& j) { batches.push_back({j}); };
        set_brain_steps(std::move(steps));
    }
    // The callbacks and steps capture this fixture, so they are cleared before it goes. The
    // activity flags are process-wide: one left raised would make the cycles of a later test give
    // way.
    void TearDown() override {
        set_brain_environment({});
        set_brain_steps({});
        platform::recording_active.store(false);
        platform::processing_chains_running.store(0);
        platform::finish_jobs_running.store(0);
        AdmissionTest::TearDown();
    }

    // Begins from a reset cell, so a case does not inherit the switches of the one before.
    void settings(bool enabled, bool auto_include) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::get_current_settings();
        s.brainEnabled = enabled;
        s.brainAutoInclude = auto_include;
        ASSERT_TRUE(storage::publish_settings(std::move(s)));
    }

    // Replaces the whole queue, in memory and in the file. The access ends with the inner scope,
    // before the save.
    void seed(std::vector<Job> jobs) {
        {
            IngestAccess a = lock_knowledge_ingest();
            ASSERT_TRUE(load_knowledge_ingest(a));
            a->ledger.queue.assign(jobs.begin(), jobs.end());
        }
        ASSERT_TRUE(save_knowledge_ingest());
    }

    // The progress events alone, in the order sent; other events such as knowledge-changed land in
    // the same list.
    std::vector<Event> progress() {
        std::vector<Event> out;
        for (const auto& e : events) {
            if (e.name == "brain-progress") out.push_back(e);
        }
        return out;
    }

    // An exception from a step does not leave the guarded cycle, which the throwing case in the
    // table relies on.
    void run_cycle() { run_brain_cycle_guarded(); }

    // Back to an empty store and no requests between the cases of a table.
    void reset() {
        // Cached state goes together with the files; otherwise the next case could still meet the
        // earlier ledger in memory.
        clear_knowledge_caches();
        std::filesystem::remove_all(knowledge_folder());
        std::filesystem::create_directories(knowledge_folder());
        testing::reset_brain_requests();
        reset_signals();
        settings(true, true);
        locked = model_busy = false;
        // Hooks are dropped too, since one left behind would run inside the next case's cycles.
        on_sleep = during_slice = {};
        sleeps.clear();
        waits.clear();
        events.clear();
        batches.clear();
    }

    bool locked = false;
    bool model_busy = false;
    std::function<void()> on_sleep;
    std::function<void()> during_slice;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::chrono::seconds> waits;
    std::vector<Event> events;
    std::vector<std::vector<Job>> batches;
};

// Gives ids such as "r1", the same form the tests pass to queue_brain_source, so a batch can be
// compared with rec(1).
Job rec(int n, JobAction action = JobAction::Index) {
    return Job{"r" + std::to_string(n), SourceKind::Recording, action};
}

std::vector<Job> index_jobs(int n) {
    std::vector<Job> out;
    for (int i = 0; i < n; ++i) out.push_back(rec(i));
    return out;
}

TEST(BrainBatchLimit, AnEighthWithinSixteenAndSixtyFour) {
    // 3 / 8 is 0 and is raised to 16; 135 / 8 rounds down to 16 and 136 / 8 is exactly 17; 512 / 8
    // reaches 64, and 1005 / 8 = 125 is cut to 64.
    for (const auto& [n, limit] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 16}, {3, 16}, {135, 16}, {136, 17}, {512, 64}, {1005, 64}}) {
        EXPECT_EQ(brain_batch_limit(n), limit) << n;
    }
}

// A table of cases: each starts from a reset fixture, arranges its state, runs the given number of
// cycles and then checks the lists. The lambdas get the fixture as an argument and capture
// nothing.
TEST_F(Worker, Cycles) {
    struct Case {
        const char* name;
        std::function<void(Worker&)> arrange;
        int cycles;
        std::function<void(Worker&)> check;
    };
    const std::vector<Case> cases = {
        {"1,000 index and 5 extract jobs: every index job before the first extract",
         [](Worker& w) {
             auto jobs = index_jobs(1000);
             // The extract jobs go in at positions 0, 200, 400, 600 and 800, so the queue even
             // begins with one and its order alone cannot explain the result. Ids from 5000 up
             // stay clear of r0 to r999.
             for (int i = 0; i < 5; ++i) jobs.insert(jobs.begin() + i * 200, rec(5000 + i, JobAction::Extract));
             w.seed(jobs);
         },
         60,
         [](Worker& w) {
             // One index slice and five single extractions are the fewest batches possible.
             ASSERT_GE(w.batches.size(), 6u);
             EXPECT_EQ(w.batches.front().size(), 64u);
             std::size_t index_jobs_seen = 0;
             // Past the end means no extraction seen yet; if none ever came, the last check would
             // find 0 instead of 5.
             std::size_t first_extract = w.batches.size();
             for (std::size_t i = 0; i < w.batches.size(); ++i) {
                 const auto& b = w.batches[i];
                 if (b.front().action == JobAction::Extract) {
                     EXPECT_EQ(b.size(), 1u);
                     first_extract = std::min(first_extract, i);
                 } else {
                     // An index batch after the first extraction has a higher position than it and
                     // fails here.
                     EXPECT_LT(i, first_extract);
                     index_jobs_seen += b.size();
                 }
             }
             EXPECT_EQ(index_jobs_seen, 1000u);
             EXPECT_EQ(w.batches.size() - first_extract, 5u);
         }},
        {"3 jobs make one batch of 3", [](Worker& w) { w.seed(index_jobs(3)); }, 1,
         [](Worker& w) {
             ASSERT_EQ(w.batches.size(), 1u);
             EXPECT_EQ(w.batches[0].size(), 3u);
             EXPECT_TRUE(w.waits.empty());  // the next cycle follows at once
         }},
        {"idle is sent once, with 0 and 0", [](Worker& w) { w.seed(index_jobs(2)); }, 4,
         [](Worker& w) {
             EXPECT_EQ(w.progress(), (std::vector<Event>{{"brain-progress", R"({"done":2,"total":2,"phase":"read"})"},
                                                         {"brain-progress", R"({"done":0,"total":0,"phase":"idle"})"}}));
             // The first of the four cycles works and does not wait. The other three find nothing
             // and wait 2 s each, yet only the first of them sends the idle event.
             EXPECT_EQ(w.waits, (std::vector<std::chrono::seconds>(3, std::chrono::seconds(2))));
         }},
        {"switched off: only waits, writes nothing, keeps the requests",
         [](Worker& w) {
             queue_brain_source("r1");
             w.settings(false, true);
             // Well past the 2 s a request has to rest, so only the switch keeps it pending.
             w.clock_.advance(std::chrono::seconds(5));
         },
         2,
         [](Worker& w) {
             // Ten seconds per cycle, not the two of an idle worker that is switched on.
             EXPECT_EQ(w.waits, (std::vector<std::chrono::seconds>(2, std::chrono::seconds(10))));
             EXPECT_EQ(pending_brain_recording_ids(), std::vector<std::string>{"r1"});
             EXPECT_FALSE(std::filesystem::exists(ingest_ledger_path()));
             EXPECT_TRUE(w.events.empty());
         }},
        {"locked: the same",
         [](Worker& w) {
             queue_brain_source("r1");
             w.locked = true;
             // The request is due by now, as in the case before; the lock alone holds it back.
             w.clock_.advance(std::chrono::seconds(5));
         },
         1,
         [](Worker& w) {
             EXPECT_EQ(w.waits, std::vector<std::chrono::seconds>{std::chrono::seconds(10)});
             EXPECT_EQ(pending_brain_recording_ids(), std::vector<std::string>{"r1"});
             EXPECT_FALSE(std::filesystem::exists(ingest_ledger_path()));
         }},
        {"a recording saved twice within 2 s is indexed once",
         [](Worker& w) {
             queue_brain_source("r1");
             w.clock_.advance(std::chrono::milliseconds(1500));
             queue_brain_source("r1");
             // The clock stands at 2.5 s: the first save is old enough, but the second at 1.5 s
             // started the delay anew.
             w.clock_.advance(std::chrono::milliseconds(1000));
             w.run_cycle();  // 1 s after the last save: not yet
             EXPECT_TRUE(w.batches.empty());
             // At 3.5 s the last save is exactly 2 s old, which is enough.
             w.clock_.advance(std::chrono::milliseconds(1000));
         },
         1,
         [](Worker& w) { EXPECT_EQ(w.batches, (std::vector<std::vector<Job>>{{rec(1)}})); }},
        {"without auto-include a recording never included is dropped",
         [](Worker& w) {
             w.settings(true, false);
             queue_brain_source("r1");
             queue_brain_source("r2");
             // Only r2 gets an included mark, committed before the cycle decides on the two
             // requests; r1 has none and falls out.
             ASSERT_TRUE(commit_knowledge_state([](UserState& s, std::uint64_t now) -> Status {
                 set_source_mark(s, MarkSide::Included, "r2", now);
                 return {};
             }));
             w.clock_.advance(std::chrono::seconds(3));
         },
         1, [](Worker& w) { EXPECT_EQ(w.batches, (std::vector<std::vector<Job>>{{rec(2)}})); }},
        {"a cycle that throws is followed by the next within 2 s",
         [](Worker& w) {
             w.seed(index_jobs(1));
             w.during_slice = [] { throw std::runtime_error("model failed"); };
         },
         1,
         [](Worker& w) {
             EXPECT_EQ(w.waits, std::vector<std::chrono::seconds>{std::chrono::seconds(2)});
             w.during_slice = {};
             w.run_cycle();
             // One batch from the cycle that threw and one from the retry: the job stayed queued
             // after the failure.
             EXPECT_EQ(w.batches.size(), 2u);  // the slice was not lost
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.arrange(*this);
        for (int i = 0; i < c.cycles; ++i) run_cycle();
        c.check(*this);
    }
}

// Raises one sign of activity at a time and expects the cycle to pause until it falls, then still
// do its slice in the same cycle.
TEST_F(Worker, GivesWayToEachIndicator) {
    struct Case {
        const char* name;
        std::function<void(bool)> raise;
    };
    // The counters are tried with 1 and with 2, so any number above zero has to count as busy, not
    // just one.
    const std::vector<Case> cases = {
        {"the model", [this](bool on) { model_busy = on; }},
        {"a dictation", [](bool on) { platform::recording_active.store(on); }},
        {"a processing chain", [](bool on) { platform::processing_chains_running.store(on ? 1 : 0); }},
        {"a finish job", [](bool on) { platform::finish_jobs_running.store(on ? 2 : 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        seed(index_jobs(1));
        c.raise(true);
        // The indicator falls during the third sleep, so the cycle looks again every 250 ms and
        // goes on after 750 ms.
        on_sleep = [&] {
            if (sleeps.size() == 3) c.raise(false);
        };
        run_cycle();
        EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250))));
        EXPECT_EQ(batches.size(), 1u);
        // The hook refers to this round's case and must not outlive it.
        on_sleep = {};
    }
}

// Saves the ledger in the middle of a slice and reads the file at that moment. If the taken jobs
// had already left the queue, that save would drop them from the disk and a stop before the end of
// the slice would lose them.
TEST_F(Worker, TheTakenJobsStayInTheFileUntilTheSliceIsAccounted) {
    seed(index_jobs(3));
    std::optional<std::string> during;
    during_slice = [&] {
        // A command queues a job meanwhile, which saves the ledger.
        const Job j{"cmd", SourceKind::Document, JobAction::Index};
        ASSERT_TRUE(enqueue_knowledge_ingest(std::span(&j, 1)));
        during = read_plain("eingang.bin", labels::kKnowledgeIngest);
    };
    run_cycle();
    ASSERT_TRUE(during);
    // The quotes belong to the search text, so "r1" cannot match the start of a longer id.
    for (const char* id : {"\"r0\"", "\"r1\"", "\"r2\"", "\"cmd\""}) EXPECT_NE(during->find(id), std::string::npos) << id;

    const auto after = read_plain("eingang.bin", labels::kKnowledgeIngest);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->find("\"r0\""), std::string::npos);
    EXPECT_NE(after->find("\"cmd\""), std::string::npos);
    // The job queued during the slice was not part of it, so accounting for the slice removes the
    // three taken jobs and leaves this one.
    EXPECT_EQ(queued(), (std::vector<Job>{{"cmd", SourceKind::Document, JobAction::Index}}));
}

TEST_F(Worker, TheFollowUpChainRunsOncePerChange) {
    int dossiers = 0;
    int exports = 0;
    std::function<void()> in_dossiers;
    // A copy of the current steps, so the recording fakes stay in place beside the replaced ones.
    // The new lambdas refer to locals of the test, so no cycle may run after its body ends.
    BrainSteps steps = brain_steps();
    steps.refresh_dossiers = [&] {
        ++dossiers;
        if (in_dossiers) in_dossiers();
        return DossierOutcome::NothingToDo;
    };
    steps.sync_knowledge_export = [&]() -> Status {
        ++exports;
        return {};
    };
    set_brain_steps(steps);

    // A change without a time (another writer's): one dossier pass, then quiet.
    knowledge_dirty().store(true);
    // The first pass finds nothing to do and clears the mark, so the other four cycles start no
    // further pass.
    for (int i = 0; i < 5; ++i) run_cycle();
    EXPECT_EQ(dossiers, 1);
    EXPECT_EQ(exports, 0);

    // A change made while the chain runs still reaches the export, once.
    in_dossiers = [&] {
        in_dossiers = {};
        mark_knowledge_changed(clock_);
    };
    knowledge_dirty().store(true);
    run_cycle();
    // The change bears the clock's time, so the clock moves on before the export is expected. Five
    // cycles instead of one show that it is not repeated.
    clock_.advance(std::chrono::seconds(11));
    for (int i = 0; i < 5; ++i) run_cycle();
    EXPECT_EQ(exports, 1);
    // How many passes the change took is left open; what counts is that the number no longer grows
    // once the export is done.
    const int after_export = dossiers;
    for (int i = 0; i < 5; ++i) run_cycle();
    EXPECT_EQ(dossiers, after_export);
}

TEST_F(Worker, AWrittenDossierAnnouncesTheChangeAndGoesOnAtOnce) {
    BrainSteps steps = brain_steps();
    int calls = 0;
    // The first call writes a dossier and each later one fails, which covers both ways on from a
    // pass.
    steps.refresh_dossiers = [&] { return ++calls == 1 ? DossierOutcome::Wrote : DossierOutcome::Failed; };
    set_brain_steps(steps);
    knowledge_dirty().store(true);
    run_cycle();
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(events, (std::vector<Event>{{"knowledge-changed", "null"}}));
    // The mark stays up after a write, so the next cycle looks for another dossier to write.
    EXPECT_TRUE(knowledge_dirty().load());
    run_cycle();  // a failure clears the mark and waits
    EXPECT_FALSE(knowledge_dirty().load());
    EXPECT_EQ(waits, std::vector<std::chrono::seconds>{std::chrono::seconds(2)});
}

// Follows two sources of jobs that do not come straight from the queue: folders noted as changed,
// and a job put off for later.
TEST_F(Worker, ChangedFoldersAndDeferredJobs) {
    BrainSteps steps = brain_steps();
    std::vector<std::string> refreshed;
    steps.refresh_linked_folder_documents = [&](std::string_view root) -> Result<FolderRefresh> {
        refreshed.emplace_back(root);
        // One folder that cannot be read must not keep the next from being refreshed.
        if (root == "/bad") return fail(ErrorCode::E_APP_02);
        return FolderRefresh{{"d1"}, {"d2"}};
    };
    set_brain_steps(steps);
    note_changed_linked_folder("/bad");
    note_changed_linked_folder("/notes");
    // Put off at time 0: the cycle at 3 s leaves it alone and the one at 33 s takes it.
    defer_brain_job(Job{"late", SourceKind::Document, JobAction::Index});
    clock_.advance(std::chrono::seconds(3));
    run_cycle();
    EXPECT_EQ(refreshed, (std::vector<std::string>{"/bad", "/notes"}));
    // The second list of the refresh becomes removals and the first becomes index jobs; both land
    // in one batch, removals first.
    EXPECT_EQ(batches, (std::vector<std::vector<Job>>{{{"d2", SourceKind::Document, JobAction::Remove},
                                                       {"d1", SourceKind::Document, JobAction::Index}}}));
    clock_.advance(std::chrono::seconds(30));
    run_cycle();
    EXPECT_EQ(batches.back(), (std::vector<Job>{{"late", SourceKind::Document, JobAction::Index}}));
    EXPECT_TRUE(deferred_brain_job_list().empty());
}

// With the secret store locked, the job has to move to the deferred list without leaving a record,
// and come back by itself after 30 s.
TEST_F(Worker, JobsDeferredForWantOfAKeyAreAdmittedOnceItWorks) {
    set_brain_steps({});  // the real state update
    const std::string id = doc_id(1);
    add_document(id, "# Notiz\n\nEin Text, der in den Wissensspeicher soll.\n");
    seed({index_job(id)});
    // Without this a key still in the cache would serve the cycle and the locked store would go
    // unnoticed.
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Locked);
    run_cycle();
    EXPECT_EQ(deferred_brain_job_list(), std::vector<Job>{index_job(id)});
    EXPECT_FALSE(find_ingest_record(id));

    folder_.secrets()->fail_always(std::nullopt);
    // The store works again, but at 29 s the job is not yet due; the one second added below makes
    // it 30.
    clock_.advance(std::chrono::seconds(29));
    run_cycle();
    EXPECT_FALSE(find_ingest_record(id));
    clock_.advance(std::chrono::seconds(1));
    run_cycle();
    EXPECT_TRUE(find_ingest_record(id));
}

TEST_F(Worker, ASavedRecordingReachesEveryKnowledgeFile) {
    set_brain_steps({});  // the real state update
    // The provider owns one embedder and hands out the same one at each call.
    set_embedder_provider([e = std::make_shared<CountingEmbedder>()] { return e; });
    // The follow-ups are in place just for this one save, which is what raises the request checked
    // below.
    install_library_follow_ups(with_knowledge_follow_ups(nullptr));
    const std::string id = "0190a5b2-7c3d-7e4f-8a9b-0000000000cc";
    save_recording(id, "Wir planen das Budget für das nächste Jahr mit dem ganzen Team.");
    install_library_follow_ups(nullptr);
    // So far there is only a request; the cycle below turns it into a job and indexes it.
    EXPECT_EQ(pending_brain_recording_ids(), std::vector<std::string>{id});

    // Exactly the 2 s a request has to rest.
    clock_.advance(std::chrono::seconds(2));
    run_cycle();  // queued and indexed
    for (const char* f : {"eingang.bin", "doppelte.bin", "graph.bin", "vektoren.bin"}) {
        EXPECT_TRUE(std::filesystem::exists(knowledge_file_path(f))) << f;
    }
    EXPECT_TRUE(find_ingest_record(id));
    EXPECT_TRUE(contribution(id));
    // The id appears once: the search index was brought up to date a single time for this save.
    EXPECT_EQ(search_.reindexed_ids(), std::vector<std::string>{id});
    // No idle event follows, because that takes a further cycle that finds nothing to do.
    EXPECT_EQ(progress(), (std::vector<Event>{{"brain-progress", R"({"done":1,"total":1,"phase":"read"})"}}));
}

}  // namespace
}  // namespace dovar::knowledge::test
