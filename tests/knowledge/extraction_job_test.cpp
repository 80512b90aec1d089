// The worker's extraction job on admitted documents: the version check, the
// copy check, the graph write, label vectors and journal entries.

#include <gtest/gtest.h>

#include <algorithm>

#include "dovar/knowledge/extraction.hpp"
#include "model_support.h"

namespace dovar::knowledge::test {
namespace {

constexpr std::string_view kBody = "# Plan\n\nAnna Müller bespricht das Budget mit der Firma Acme.\n";
constexpr std::string_view kReply =
    R"({"people": [{"name": "Anna Müller", "sections": [1]}], "organizations": [{"name": "Acme", "sections": [1]}],
        "topics": [{"name": "Budget", "sections": [1]}], "decisions": [], "tasks": [], "relations": []})";

// Runs the job against an installed "quality" model with scripted replies. Each test first brings
// a document through indexing, because the job compares against what indexing recorded.
class ExtractionJob : public ModelStepTest {
public:
    void SetUp() override {
        ModelStepTest::SetUp();
        install("quality");
    }

    // Adds the document, indexes it and then swaps in a new journal, so later journal checks do
    // not see the entries of the index run. The finished steps are kept apart from that journal
    // and go on accumulating over several calls.
    std::string admitted(int n, std::string_view body = kBody) {
        const std::string id = doc_id(n);
        add_document(id, body);
        run({index_job(id)});
        journal_.reset();  // only what the job journals counts
        journal_.emplace();
        return id;
    }

    static Job extract_job(const std::string& id) { return Job{id, SourceKind::Document, JobAction::Extract}; }

    // The extraction itself also finishes steps named "extract", one per part. The job's own step
    // is told apart by its mentions metric, so steps where that value is negative are left out.
    std::vector<FinishedStep> job_steps() {
        std::vector<FinishedStep> out;
        for (FinishedStep& s : finished_steps()) {
            if (s.step == "extract" && s.metric("mentions") >= 0) out.push_back(std::move(s));
        }
        return out;
    }

    // Returns the labels sorted, so tests need not depend on the order of mentions. Structural
    // mentions are skipped, and a source without a contribution gives an empty list.
    std::vector<std::string> extracted_labels(const std::string& id) {
        std::vector<std::string> out;
        const std::optional<Contribution> c = contribution(id);
        if (!c) return out;
        for (const Mention& m : c->mentions) {
            if (!m.structural) out.push_back(m.label);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ExtractionJob, WritesTheContributionAndJournalsWithoutAnEmbedder) {
    const std::string id = admitted(1);
    reply(std::string(kReply));
    // Cleared after indexing, so that a true value at the end was set by the extraction job.
    knowledge_dirty().store(false);

    run_extraction_job(extract_job(id));

    ASSERT_EQ(requests().size(), 1U);
    EXPECT_NE(requests()[0].user_text.find("Anna Müller bespricht"), std::string::npos);
    // All three entities are in the contribution, although the step below reports two mentions:
    // the person is not counted there.
    EXPECT_EQ(extracted_labels(id), (std::vector<std::string>{"Acme", "Anna Müller", "Budget"}));
    const auto steps = job_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_TRUE(steps[0].ok);
    EXPECT_EQ(steps[0].op, id);
    EXPECT_EQ(steps[0].metric("mentions"), 2);  // the organisation and the topic
    const auto entries = journal_->entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "knowledge-source/" + id), entries.end());
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "knowledge-graph"), entries.end());
    EXPECT_TRUE(knowledge_dirty().load());
}

TEST_F(ExtractionJob, WithAnEmbedderTheLabelsGetVectorsAndTheGraphIsJournaled) {
    auto embedder = std::make_shared<CountingEmbedder>();
    set_embedder_provider([embedder] { return embedder; });
    const std::string id = admitted(1);
    reply(std::string(kReply));
    // Read after indexing, which may call the embedder too, so the increase below belongs to the
    // job.
    const int before = embedder->calls;

    run_extraction_job(extract_job(id));

    EXPECT_GT(embedder->calls, before);
    const auto entries = journal_->entries();
    const auto graph = std::find(entries.begin(), entries.end(), "knowledge-graph");
    const auto source = std::find(entries.begin(), entries.end(), "knowledge-source/" + id);
    ASSERT_NE(graph, entries.end());
    ASSERT_NE(source, entries.end());
    // Both iterators point into the same vector, so this checks order: the graph entry is
    // journaled before the source entry.
    EXPECT_LT(graph, source);
}

TEST_F(ExtractionJob, SkipsWithoutTheModelCall) {
    // A changed text since indexing.
    const std::string changed = admitted(1);
    // The text is replaced without a new index job, so the stored record still describes the
    // earlier text and the job has to notice the difference.
    add_document(changed, "# Plan\n\nEtwas ganz anderes.\n");
    run_extraction_job(extract_job(changed));
    // A copy of another source.
    const std::string base = admitted(2, "# Gleich\n\nDer gleiche Text steht hier zweimal.\n");
    const std::string copy = admitted(3, "# Gleich\n\nDer gleiche Text steht hier zweimal.\n");
    ASSERT_TRUE(find_ingest_record(copy)->duplicateOf) << base;
    run_extraction_job(extract_job(copy));

    EXPECT_TRUE(requests().empty());
    const auto steps = job_steps();
    // One step each for the changed document and the copy. Both skips count as success with zero
    // mentions, not as failures.
    ASSERT_EQ(steps.size(), 2U);
    for (const auto& s : steps) {
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.metric("mentions"), 0);
    }

    // Without any model the job goes without a step.
    std::filesystem::remove_all(root_ / "modelle");
    // The base document is unchanged and no copy, so it passes both earlier checks and stops at
    // the missing model.
    run_extraction_job(extract_job(base));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(job_steps().size(), 2U);
}

TEST_F(ExtractionJob, AFailedExtractionLeavesGraphBinAsItWas) {
    const std::string id = admitted(1);
    const std::string before = file_bytes(knowledge_graph_path());
    // Guards the comparison below, which would also hold for two empty reads.
    ASSERT_FALSE(before.empty());
    // "people" holds a string instead of a list, so the reply cannot be read. As it answers the
    // first part, the whole extraction fails.
    reply(R"({"people": "Anna"})");

    run_extraction_job(extract_job(id));

    EXPECT_EQ(file_bytes(knowledge_graph_path()), before);
    const auto steps = job_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_FALSE(steps[0].ok);
    EXPECT_EQ(steps[0].code, "E-LLM-01");
    const auto entries = journal_->entries();
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "knowledge-source/" + id), entries.end());
}

}  // namespace
}  // namespace dovar::knowledge::test
