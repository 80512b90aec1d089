// Label vectors of new organisations and topics and the automatic merges they
// bring, with an embedder that answers chosen vectors.

#include <gtest/gtest.h>

#include <cmath>

#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/label_vectors.hpp"
#include "graph_support.h"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

// The tests run update_label_vectors against real files in the knowledge folder, with an embedder
// whose answers are a fixed map from text to vector. Most tests first write the stored vectors or
// the graph, then call the update, then read back the vectors, the merges and the recorded
// requests. The embedder returns floats, while the vectors file holds signed byte codes, so 1.0 is
// expected back as 127. Where stored files are replaced in the middle of a test, the knowledge
// caches are cleared first, so that the next call reads the disk.
class FakeEmbedder final : public TextEmbedder {
public:
    std::string model_id() const override { return "m"; }
    std::size_t dimension() const override { return 2; }
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> texts) override {
        // The request is recorded before the failure switch is looked at, so a failing call counts
        // as a request too.
        requests.emplace_back(texts.begin(), texts.end());
        if (fails) return fail(ErrorCode::E_APP_02);
        std::vector<std::vector<float>> out;
        // A text with no entry in the map makes at() throw, so a test that embeds an unexpected
        // label cannot pass unnoticed.
        for (const auto& t : texts) out.push_back(answers.at(t));
        return out;
    }
    Result<std::vector<float>> embed_query(std::string_view) override { return std::vector<float>{}; }

    std::map<std::string, std::vector<float>> answers;
    std::vector<std::vector<std::string>> requests;
    bool fails = false;
};

class knowledge_label_vector : public KnowledgeTest {
protected:
    static void write_vectors(std::string_view json) { write_plain("vektoren.bin", labels::kKnowledgeVectors, json); }
    // A failed read is reported as a test failure and then gives an empty store, so the caller
    // goes on without touching a missing value.
    static VectorStore vectors() {
        auto v = read_knowledge_vectors(knowledge_vectors_path());
        EXPECT_TRUE(v);
        return v ? std::move(*v) : VectorStore{};
    }
    // The merges are copied out while the graph access is still held; the access ends with this
    // function, so a test can call the update again straight away.
    static IdMap<std::string> merges() {
        GraphAccess g = lock_knowledge_graph_store();
        EXPECT_TRUE(load_knowledge_graph_store(g));
        return g.loaded() ? g.store().autoMerges : IdMap<std::string>{};
    }
    FakeEmbedder embedder_;
};

TEST_F(knowledge_label_vector, NothingNewMakesNoRequestAndRewritesBothFiles) {
    write_vectors(R"({"modelId":"m","sources":{},"labels":{"t":{"kind":"topic","vector":[127,0]}}})");
    ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), GraphStore{}));
    // Neither item needs the embedder: a person gets no label vector, and "t" already has one from
    // the same model.
    const std::vector<LabelItem> items = {{"p", NodeKind::Person, "Anna"}, {"t", NodeKind::Topic, "Tee"}};
    const auto before = std::filesystem::last_write_time(knowledge_vectors_path());
    const auto vector_text = read_plain("vektoren.bin", labels::kKnowledgeVectors);
    ASSERT_TRUE(update_label_vectors("m", embedder_, items));
    EXPECT_TRUE(embedder_.requests.empty());
    EXPECT_EQ(read_plain("vektoren.bin", labels::kKnowledgeVectors), vector_text);
    // Equal times pass as well, because a file clock with coarse steps may give both writes the
    // same time.
    EXPECT_GE(std::filesystem::last_write_time(knowledge_vectors_path()), before);
    EXPECT_TRUE(std::filesystem::exists(knowledge_graph_path()));
}

TEST_F(knowledge_label_vector, AModelChangeEmptiesTheVectorsButKeepsMerges) {
    write_vectors(R"({"modelId":"old","sources":{"r":[1,2]},"labels":{"t":{"kind":"topic","vector":[127,0]}}})");
    GraphStore g;
    g.autoMerges.emplace("x", "y");
    ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), g));
    embedder_.answers = {{"Tee", {1.0f, 0.0f}}};
    ASSERT_TRUE(update_label_vectors("m", embedder_, std::vector<LabelItem>{{"t2", NodeKind::Topic, "Tee"}}));
    const VectorStore v = vectors();
    EXPECT_EQ(v.modelId, "m");
    EXPECT_TRUE(v.sources.empty());
    ASSERT_EQ(v.labels.size(), 1U);
    EXPECT_EQ(v.labels.at("t2"), (LabelVector{NodeKind::Topic, {127, 0}}));
    // The dropped "t" had the same codes as "t2", a cosine of 1. No merge of "t2" into "t"
    // appears, so the old vectors are gone before the comparison starts.
    EXPECT_EQ(merges(), (IdMap<std::string>{{"x", "y"}}));
}

TEST_F(knowledge_label_vector, MergesFollowKindThresholdAndKeyOrder) {
    // Stored labels; the new one is compared with them by cosine.
    const auto pair_at = [](float c) {
        return std::vector<float>{c, std::sqrt(1.0f - c * c)};
    };
    // Against a new [127,0], "merged" scores about 0.99997 and "weak" 120/126.5, about 0.949.
    // "long" has the wrong dimension, "zero" has no length to divide by and "nokind" has no kind,
    // so none of these three may become a target.
    write_vectors(R"({"modelId":"m","labels":{)"
                  R"("org":{"kind":"organization","vector":[127,0]},)"
                  R"("a":{"kind":"topic","vector":[0,127]},)"
                  R"("b":{"kind":"topic","vector":[0,127]},)"
                  R"("merged":{"kind":"topic","vector":[127,1]},)"
                  R"("weak":{"kind":"topic","vector":[120,40]},)"
                  R"("long":{"kind":"topic","vector":[127,0,0]},)"
                  R"("zero":{"kind":"topic","vector":[0,0]},)"
                  R"("nokind":{"vector":[127,0]}}})");
    GraphStore g;
    g.autoMerges.emplace("merged", "elsewhere");
    ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), g));
    embedder_.answers = {
        {"org-like topic", {1.0f, 0.0f}},  // best: "merged" (itself merged) over "org" (other kind) and "weak"
        {"up", {0.0f, 1.0f}},              // "a" and "b" equal: the larger key
        {"org twin", {1.0f, 0.0f}},
        {"far", pair_at(0.5f)},
    };
    ASSERT_TRUE(update_label_vectors("m", embedder_,
                                     std::vector<LabelItem>{{"n1", NodeKind::Topic, "org-like topic"},
                                                            {"n2", NodeKind::Topic, "up"},
                                                            {"n3", NodeKind::Organization, "org twin"},
                                                            {"n4", NodeKind::Organization, "far"}}));
    ASSERT_EQ(embedder_.requests.size(), 1U);
    // "n1" stays out although "weak" lies above the threshold: when the best match is itself
    // merged, the next best is not tried. "n4" stays out because its cosine with "org" is only
    // about 0.5.
    EXPECT_EQ(merges(), (IdMap<std::string>{{"merged", "elsewhere"}, {"n2", "b"}, {"n3", "org"}}));
    EXPECT_EQ(vectors().labels.at("n4").kind, NodeKind::Organization);
}

TEST_F(knowledge_label_vector, TheThresholdIsTheFloatOfPointEightTwo) {
    // Code pairs whose cosine, in the float steps of the comparison, is
    // exactly f32(0.82), and one just below it (about 0.8199).
    struct Case {
        int d;  // the new codes are [127, d]
        int a, b;  // the stored codes
        bool merges;
    };
    // The integer sums are at most 32258, which a float holds exactly, so rounding starts at the
    // square roots. Another order of the float steps could move a result off the exact threshold.
    const auto cosine = [](int d, int a, int b) {
        return static_cast<float>(127 * a + d * b) /
               (std::sqrt(static_cast<float>(127 * 127 + d * d)) * std::sqrt(static_cast<float>(a * a + b * b)));
    };
    std::optional<Case> at, below;
    for (int d = 0; d <= 127 && !(at && below); ++d) {
        // Starting at 1 keeps the stored vector from being all zero, which would make the cosine
        // divide by zero.
        for (int a = 1; a <= 127; ++a) {
            for (int b = 0; b <= 127; ++b) {
                const float c = cosine(d, a, b);
                if (!at && c == kLabelMergeThreshold) at = Case{d, a, b, true};
                if (!below && c < kLabelMergeThreshold && c >= 0.8199f && c < 0.81992f) below = Case{d, a, b, false};
            }
        }
    }
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(below.has_value());
    // The case on the threshold must merge and the one just below must not, which pins the
    // comparison to "greater or equal".
    for (const Case& c : {*at, *below}) {
        SCOPED_TRACE(std::to_string(c.d) + " " + std::to_string(c.a) + "," + std::to_string(c.b));
        clear_knowledge_caches();
        write_vectors(R"({"modelId":"m","labels":{"s":{"kind":"topic","vector":[)" + std::to_string(c.a) + "," +
                      std::to_string(c.b) + "]}}}");
        // The empty graph removes the merge of "n" that the first round leaves behind; otherwise
        // the second round would find it and fail.
        ASSERT_TRUE(save_knowledge_graph_store(knowledge_graph_path(), GraphStore{}));
        // Dividing by 127 makes the codes come out as [127, d]: with d = 50 the embedder answers
        // about 0.394, which is stored as 50 again.
        embedder_.answers = {{"x", {1.0f, static_cast<float>(c.d) / 127.0f}}};
        ASSERT_TRUE(update_label_vectors("m", embedder_, std::vector<LabelItem>{{"n", NodeKind::Topic, "x"}}));
        EXPECT_EQ(vectors().labels.at("n").vector, (std::vector<std::int8_t>{127, static_cast<std::int8_t>(c.d)}));
        EXPECT_EQ(merges().contains("n"), c.merges);
    }
}

TEST_F(knowledge_label_vector, TheSameIdTwiceIsEmbeddedTwiceAndTheSecondStays) {
    embedder_.answers = {{"one", {1.0f, 0.0f}}, {"two", {0.0f, 1.0f}}};
    ASSERT_TRUE(update_label_vectors("m", embedder_,
                                     std::vector<LabelItem>{{"t", NodeKind::Topic, "one"}, {"t", NodeKind::Topic, "two"}}));
    ASSERT_EQ(embedder_.requests.size(), 1U);
    EXPECT_EQ(embedder_.requests[0], (std::vector<std::string>{"one", "two"}));
    // The second vector replaces the first under the same id. The two are at right angles, cosine
    // 0, so they give no reason for a merge either.
    EXPECT_EQ(vectors().labels.at("t").vector, (std::vector<std::int8_t>{0, 127}));
    EXPECT_TRUE(merges().empty());
}

TEST_F(knowledge_label_vector, FailuresAndTheirOrder) {
    // A failing embed is success; both files are written.
    embedder_.fails = true;
    ASSERT_TRUE(update_label_vectors("m", embedder_, std::vector<LabelItem>{{"t", NodeKind::Topic, "x"}}));
    EXPECT_TRUE(vectors().labels.empty());
    EXPECT_TRUE(std::filesystem::exists(knowledge_graph_path()));
    embedder_.fails = false;

    // An unreadable "vektoren.bin": "graph.bin" is still written, the graph
    // dropped, and the read error comes back.
    clear_knowledge_caches();
    put_file_bytes(knowledge_vectors_path(), "not sealed");
    const auto before = get_knowledge_graph();
    ASSERT_TRUE(before);
    // With the file removed, finding it again after the call proves that the call itself wrote it.
    std::filesystem::remove(knowledge_graph_path());
    auto result = update_label_vectors("m", embedder_, std::vector<LabelItem>{{"t", NodeKind::Topic, "x"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::filesystem::exists(knowledge_graph_path()));
    // The count has not grown, so the vectors file is read before any text goes to the embedder.
    EXPECT_TRUE(embedder_.requests.size() == 1U);  // only the failing one above
    const auto after = get_knowledge_graph();
    ASSERT_TRUE(after);
    // The graph is built anew after the failed call, although its content need not differ; the
    // comparison is of addresses, not of values.
    EXPECT_NE(before->get(), after->get());

    // An unreadable "graph.bin": that error, nothing else.
    clear_knowledge_caches();
    put_file_bytes(knowledge_graph_path(), "not sealed");
    // Removed so that its absence afterwards shows that the call stopped at the graph error before
    // it wrote any vectors.
    std::filesystem::remove(knowledge_vectors_path());
    auto graph_error = update_label_vectors("m", embedder_, std::vector<LabelItem>{{"t", NodeKind::Topic, "x"}});
    ASSERT_FALSE(graph_error);
    EXPECT_FALSE(std::filesystem::exists(knowledge_vectors_path()));
}

}  // namespace
}  // namespace dovar::knowledge::test
