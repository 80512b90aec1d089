// The worker with its real steps and scripted model replies: recordings go
// through indexing, extraction, a dossier and a cluster name in successive
// cycles, each write announced.

#include <gtest/gtest.h>

#include "dovar/knowledge/dossier_writer.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph.hpp"
#include "model_support.h"
#include "support/call_log.h"

namespace dovar::knowledge::test {
namespace {

// Runs the worker's cycles by hand with the model steps installed and looks at what each cycle
// wrote. SetUp switches the knowledge settings on, replaces the app handle with one that records
// events, and makes waiting return at once. The test puts index jobs into the saved ledger and
// queues the model's replies before the first cycle, in the order the cycles will ask for them. It
// then compares the number of knowledge-changed events before and after a cycle, so one write
// shows as exactly one more.
class WorkerWithModel : public ModelStepTest {
public:
    void SetUp() override {
        ModelStepTest::SetUp();
        install("quality");
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::get_current_settings();
        s.brainEnabled = true;
        s.brainAutoInclude = true;
        ASSERT_TRUE(storage::publish_settings(std::move(s)));
        events_ = std::make_shared<test_support::RecordingAppHandle>();
        platform::install_app_handle(events_);
        // The environment keeps a pointer to the fixture's clock, and the event callback at its
        // end stays empty: events are counted at the app handle installed above.
        set_brain_environment(BrainEnvironment{
            &clock_, [](std::chrono::milliseconds) {}, [](std::chrono::seconds) { return false; },
            [] { return false; }, [] { return false; }, [] { return false; }, [] { return false; }, {}});
        // Steps outlive a single test, so start from none before the model steps go in.
        set_brain_steps({});
        install_knowledge_model_steps();
    }
    // Environment, steps and app handle are shared by the whole process; they are put back before
    // the base fixture ends, because the environment points into this object.
    void TearDown() override {
        set_brain_environment({});
        set_brain_steps({});
        platform::install_app_handle(nullptr);
        ModelStepTest::TearDown();
    }

    // Counts under the handle's own mutex. The count only grows during a test, so callers take it
    // before a cycle and expect one more afterwards.
    std::size_t changes() {
        std::lock_guard lock(events_->mutex);
        return static_cast<std::size_t>(std::count_if(events_->events.begin(), events_->events.end(),
                                                      [](const auto& e) { return e.first == "knowledge-changed"; }));
    }

    std::shared_ptr<test_support::RecordingAppHandle> events_;
};

TEST_F(WorkerWithModel, RecordingsBecomeADossierAndANamedCluster) {
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) {
        // Eleven zeros and one digit fill the last group of the UUID, so the loop must stay below
        // ten recordings.
        const std::string id = "0190a5b2-7c3d-7e4f-8a9b-00000000000" + std::to_string(i);
        save_recording(id, "Anna Müller bespricht heute Punkt " + std::to_string(i) + " der Planung.");
        jobs.push_back(index_job(id, SourceKind::Recording));
    }
    {
        // The inner scope gives up the ledger access before the save that follows it.
        IngestAccess a = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(a));
        a->ledger.queue.assign(jobs.begin(), jobs.end());
    }
    ASSERT_TRUE(save_knowledge_ingest());
    const std::string extraction =
        R"({"people": [{"name": "Anna Müller", "sections": [1]}], "organizations": [], "topics": [],
            "decisions": [], "tasks": [], "relations": []})";
    // One reply per recording: all three name the same person, which gives the later dossier a
    // subject found in several sources.
    for (int i = 0; i < 3; ++i) reply(extraction);
    reply("Anna Müller leitet die Planung [1].");
    reply("Planung Anna");

    run_brain_cycle_guarded();  // the three index jobs
    // Indexing left one follow-up job per recording, which the next three cycles take one at a
    // time.
    EXPECT_EQ(queued().size(), 3U);
    for (int i = 0; i < 3; ++i) {
        const std::size_t before = changes();
        run_brain_cycle_guarded();
        EXPECT_EQ(changes(), before + 1) << "extraction " << i;
    }
    EXPECT_TRUE(queued().empty());
    // Three requests for three extractions: the indexing cycle asked the model nothing.
    EXPECT_EQ(requests().size(), 3U);

    std::size_t before = changes();
    run_brain_cycle_guarded();  // the dossier
    EXPECT_EQ(changes(), before + 1);
    auto dossiers = read_knowledge_dossiers(knowledge_dossiers_path());
    ASSERT_TRUE(dossiers);
    ASSERT_EQ(dossiers->size(), 1U);
    EXPECT_TRUE(dossiers->begin()->second.text.starts_with("Anna Müller leitet die Planung [1]."));
    EXPECT_TRUE(dossiers->begin()->second.aiGenerated);

    before = changes();
    run_brain_cycle_guarded();  // the cluster name
    EXPECT_EQ(changes(), before + 1);
    // Three extractions, one dossier and one cluster name make five, so no reply was asked for
    // twice.
    ASSERT_EQ(requests().size(), 5U);
    auto graph = get_knowledge_graph();
    ASSERT_TRUE(graph);
    ASSERT_FALSE((*graph)->clusters.empty());
    EXPECT_EQ((*graph)->clusters.front().name, "Planung Anna");
}

}  // namespace
}  // namespace dovar::knowledge::test
