// The embedding worker on tiny random-weight "bert" models: batching, token
// limits, the rerank layout, unit vectors, failures, idle end and the slot.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovar/llm/embed.hpp"
#include "dovar/platform/shell_state.hpp"
#include "polish_fixture.h"
#include "tiny_gguf.hpp"

namespace dovar::llm_test {
namespace {

using namespace std::chrono_literals;
using llm::testing::BertKind;
using llm::testing::kBertCls;
using llm::testing::kBertSep;
using Sequence = std::vector<std::int32_t>;

// Every decode the worker ran, with the name of the thread it ran on.
class DecodeLog {
public:
    DecodeLog() {
        llm::testing::set_embed_worker_probes({.decoded = [this](const std::vector<Sequence>& batch) {
            char name[32] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex_);
            batches_.push_back(batch);
            threads_.emplace_back(name);
        }});
    }
    ~DecodeLog() { llm::testing::set_embed_worker_probes({}); }

    std::vector<std::vector<Sequence>> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::vector<std::string> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::vector<std::size_t> batch_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& b : batches()) out.push_back(b.size());
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<Sequence>> batches_;
    std::vector<std::string> threads_;
};

// n one-letter words cycling through a..z: n word tokens.
std::string words(std::size_t n, char first = 'a') {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += static_cast<char>('a' + (first - 'a' + i) % 26);
    }
    return out;
}

Sequence word_tokens(std::size_t n, char first = 'a') {
    Sequence out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(llm::testing::bert_word_start(static_cast<char>('a' + (first - 'a' + i) % 26)));
    }
    return out;
}

Sequence concat(std::initializer_list<Sequence> parts) {
    Sequence out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

double norm(const std::vector<float>& v) {
    double s = 0;
    for (const float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

models::EmbeddingSpec spec(std::string pooling, std::uint32_t max_tokens = 1024, std::uint32_t dimensions = 16) {
    models::EmbeddingSpec s;
    s.dimensions = dimensions;
    s.pooling = std::move(pooling);
    s.maxTokens = max_tokens;
    return s;
}

class EmbedTest : public LlmFeatureTest {
protected:
    static void SetUpTestSuite() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-embed-models-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        models_ = tmpl;
        using llm::testing::TinyBertOptions;
        ASSERT_TRUE(llm::testing::write_tiny_bert(models_ / "cls.gguf", TinyBertOptions{.kind = BertKind::Cls}));
        ASSERT_TRUE(llm::testing::write_tiny_bert(models_ / "mean.gguf", TinyBertOptions{.kind = BertKind::Mean}));
        ASSERT_TRUE(llm::testing::write_tiny_bert(models_ / "rank.gguf", TinyBertOptions{.kind = BertKind::Rank}));
        ASSERT_TRUE(llm::testing::write_tiny_bert(models_ / "zero.gguf",
                                                  TinyBertOptions{.kind = BertKind::Mean, .zero_output = true}));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(models_, ec);
    }

    void TearDown() override {
        llm::release_embedding_slots();
        platform::shutting_down = false;
        LlmFeatureTest::TearDown();
    }

    static std::filesystem::path model(std::string_view name) { return models_ / (std::string(name) + ".gguf"); }

    static std::shared_ptr<llm::Embedder> embedder(std::string_view name, models::EmbeddingSpec s,
                                                   llm::EmbedderTimings timings = {}) {
        return std::make_shared<llm::Embedder>(std::string(name), model(name), std::move(s), timings);
    }

    // A catalog "embed" model "emb" (installed, its file a copy of `file`
    // unless empty) and the "llm" models of the fixture.
    void publish_embed_model(std::string_view file, bool with_spec = true) {
        replace_catalog([&](models::Catalog& c) {
            models::CatalogModel m;
            m.id = "emb";
            m.task = "embed";
            m.engine = models::ModelEngine::LlamaGguf;
            m.name = "Tiny embedder";
            m.isDefault = true;
            if (with_spec) m.embedding = spec("cls");
            c.push_back(m);
        });
        const auto folder = root_ / "modelle" / "emb";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "installed.json") << "{}";
        if (!file.empty()) std::filesystem::copy_file(model(file), folder / "model.gguf");
    }

    static std::filesystem::path models_;
};

std::filesystem::path EmbedTest::models_;

TEST_F(EmbedTest, BatchesHoldAtMost32SequencesAnd1024Tokens) {
    DecodeLog log;
    auto e = embedder("cls", spec("cls"));

    const std::vector<std::string> short_texts(33, "hello world");
    auto vectors = e->embed_documents(short_texts);
    ASSERT_TRUE(vectors.has_value()) << vectors.error().message;
    EXPECT_EQ(vectors->size(), 33U);
    EXPECT_EQ(log.batch_sizes(), (std::vector<std::size_t>{32, 1}));

    // 598 words and the two special tokens: 600 tokens, so two never share a decode.
    const std::vector<std::string> long_texts(3, words(598));
    vectors = e->embed_documents(long_texts);
    ASSERT_TRUE(vectors.has_value()) << vectors.error().message;
    EXPECT_EQ(vectors->size(), 3U);
    const auto batches = log.batches();
    ASSERT_EQ(batches.size(), 5U);
    for (std::size_t b = 2; b < 5; ++b) {
        ASSERT_EQ(batches[b].size(), 1U);
        EXPECT_EQ(batches[b][0].size(), 600U);
    }
    for (const auto& name : log.threads()) EXPECT_EQ(name, "dovar-embed");
}

TEST_F(EmbedTest, VectorsAreUnitLengthAndInInputOrder) {
    for (const char* pooling : {"cls", "mean"}) {
        SCOPED_TRACE(pooling);
        auto e = embedder(pooling, spec(pooling));
        const std::vector<std::string> texts = {"alpha beta", "gamma", "alpha beta"};
        auto vectors = e->embed_documents(texts);
        ASSERT_TRUE(vectors.has_value()) << vectors.error().message;
        ASSERT_EQ(vectors->size(), 3U);
        for (const auto& v : *vectors) {
            EXPECT_EQ(v.size(), 16U);
            EXPECT_NEAR(norm(v), 1.0, 1e-5);
        }
        // Alone or in a batch of others, a text gets the same vector.
        auto alone = e->embed_documents(std::vector<std::string>{"gamma"});
        ASSERT_TRUE(alone.has_value());
        auto distance = [](const std::vector<float>& a, const std::vector<float>& b) {
            double d = 0;
            for (std::size_t i = 0; i < a.size(); ++i) d += std::abs(a[i] - b[i]);
            return d;
        };
        EXPECT_LT(distance((*vectors)[0], (*vectors)[2]), 1e-4);
        EXPECT_LT(distance((*alone)[0], (*vectors)[1]), 1e-4);
        EXPECT_GT(distance((*vectors)[0], (*vectors)[1]), 0.1);
    }
}

TEST_F(EmbedTest, ZeroVectorStaysZero) {
    auto e = embedder("zero", spec("mean"));
    auto vectors = e->embed_documents(std::vector<std::string>{"nothing here"});
    ASSERT_TRUE(vectors.has_value()) << vectors.error().message;
    ASSERT_EQ(vectors->size(), 1U);
    for (const float x : vectors->front()) EXPECT_EQ(x, 0.0f);
}

TEST_F(EmbedTest, LongTextKeepsLimitMinusOneTokensAndItsLastOne) {
    struct Case {
        std::uint32_t max_tokens;
        std::size_t limit;
    };
    for (const Case c : {Case{8, 16}, Case{40, 40}, Case{2048, 1024}}) {
        SCOPED_TRACE(c.max_tokens);
        DecodeLog log;
        auto e = embedder("cls", spec("cls", c.max_tokens));
        const std::vector<std::string> texts = {words(1100), words(c.limit - 2, 'c')};
        ASSERT_TRUE(e->embed_documents(texts).has_value());
        std::vector<Sequence> seen;
        for (const auto& b : log.batches()) seen.insert(seen.end(), b.begin(), b.end());
        ASSERT_EQ(seen.size(), 2U);
        EXPECT_EQ(seen[0], concat({{kBertCls}, word_tokens(c.limit - 2), {kBertSep}}));
        // Exactly at the limit: nothing cut.
        EXPECT_EQ(seen[1], concat({{kBertCls}, word_tokens(c.limit - 2, 'c'), {kBertSep}}));
    }
}

TEST_F(EmbedTest, QueryTakesThePrefixDocumentsDoNot) {
    DecodeLog log;
    models::EmbeddingSpec s = spec("cls");
    s.queryPrefix = "q ";
    s.documentPrefix = "d ";
    auto e = embedder("cls", s);
    auto query = e->embed_query("a b");
    ASSERT_TRUE(query.has_value()) << query.error().message;
    EXPECT_EQ(query->size(), 16U);
    ASSERT_TRUE(e->embed_documents(std::vector<std::string>{"a b"}).has_value());
    const auto batches = log.batches();
    ASSERT_EQ(batches.size(), 2U);
    EXPECT_EQ(batches[0][0], concat({{kBertCls}, word_tokens(1, 'q'), word_tokens(2), {kBertSep}}));
    EXPECT_EQ(batches[1][0], concat({{kBertCls}, word_tokens(2), {kBertSep}}));
}

TEST_F(EmbedTest, FormatDocumentFillsTheTitle) {
    struct Case {
        std::string prefix, title, expected;
    };
    const Case cases[] = {
        {"title: {title} | text: ", "  Plan  ", "title: Plan | text: body"},
        {"title: {title} | text: ", " \t", "title: none | text: body"},
        {"{title}/{title}: ", "x", "x/x: body"},
        {"passage: ", "ignored", "passage: body"},
        {"", "ignored", "body"},
    };
    for (const Case& c : cases) {
        models::EmbeddingSpec s = spec("mean");
        s.documentPrefix = c.prefix;
        const llm::Embedder e("m", "unused.gguf", s);
        EXPECT_EQ(e.format_document(c.title, "body"), c.expected) << c.prefix;
    }
}

TEST_F(EmbedTest, RerankLayoutCutsQueryToAQuarterAndFitsTheDocument) {
    DecodeLog log;
    auto e = embedder("rank", spec("rank", 64, 1));
    const std::vector<std::string> documents = {"x y", words(100, 'k')};
    auto scores = e->rerank(words(30), documents);
    ASSERT_TRUE(scores.has_value()) << scores.error().message;
    ASSERT_EQ(scores->size(), 2U);
    EXPECT_EQ((*scores)[0].size(), 1U);
    EXPECT_EQ((*scores)[1].size(), 1U);
    EXPECT_NE((*scores)[0], (*scores)[1]);

    const auto batches = log.batches();
    ASSERT_EQ(batches.size(), 1U);
    ASSERT_EQ(batches[0].size(), 2U);
    // [CLS] the first 64/4 query tokens [SEP] [SEP] document [SEP]
    const Sequence head = concat({{kBertCls}, word_tokens(16), {kBertSep, kBertSep}});
    EXPECT_EQ(batches[0][0], concat({head, word_tokens(1, 'x'), word_tokens(1, 'y'), {kBertSep}}));
    EXPECT_EQ(batches[0][1], concat({head, word_tokens(64 - head.size() - 1, 'k'), {kBertSep}}));
}

TEST_F(EmbedTest, EmptyListStartsNoWorker) {
    DecodeLog log;
    auto e = std::make_shared<llm::Embedder>("missing", root_ / "missing.gguf", spec("cls"));
    auto vectors = e->embed_documents({});
    ASSERT_TRUE(vectors.has_value());
    EXPECT_TRUE(vectors->empty());
    // A worker would have failed to load the missing file.
    EXPECT_FALSE(e->failed());
}

TEST_F(EmbedTest, MissingModelFailsEveryRequestAndTheSlotGivesNone) {
    publish_embed_model("");
    auto e = llm::get_embedder();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->model_path(), root_ / "modelle" / "emb" / "model.gguf");
    const auto missing = app_error_with_detail(ErrorCode::E_MODEL_01, "embed");

    auto first = e->embed_documents(std::vector<std::string>{"a"});
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), missing);
    EXPECT_TRUE(e->failed());
    EXPECT_EQ(llm::get_embedder(), nullptr);

    // Past the 50 ms window a new worker fails the same way.
    std::this_thread::sleep_for(120ms);
    auto second = e->embed_query("a");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), missing);

    // A release lets the slot try again.
    llm::release_embedding_slots();
    EXPECT_NE(llm::get_embedder(), nullptr);
}

TEST_F(EmbedTest, LoadFailuresAnswerWithTheirError) {
    std::ofstream(root_ / "garbage.gguf") << "not a model";
    std::filesystem::create_directories(root_ / "folder.gguf");
    struct Case {
        std::string file;
        AppError expected;
    };
    const Case cases[] = {
        {"absent.gguf", app_error_with_detail(ErrorCode::E_MODEL_01, "embed")},
        {"folder.gguf", app_error_with_detail(ErrorCode::E_MODEL_01, "embed")},
        {"garbage.gguf", app_error_with_detail(ErrorCode::E_MODEL_04, "embed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        llm::Embedder e("m", root_ / c.file, spec("cls"));
        auto r = e.embed_documents(std::vector<std::string>{"a", "b"});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_TRUE(e.failed());
    }
}

TEST_F(EmbedTest, SlotReusesItsHandleUntilReleased) {
    publish_embed_model("cls");
    auto a = llm::get_embedder();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->model_id(), "emb");
    EXPECT_EQ(a->dimension(), 16U);
    EXPECT_EQ(llm::get_embedder(), a);
    ASSERT_TRUE(a->embed_query("hello").has_value());

    // The library reaches the same handle through its hook.
    llm::install_embedder_provider();
    EXPECT_EQ(get_embedder(), a);
    set_embedder_provider(nullptr);

    llm::release_embedding_slots();
    auto b = llm::get_embedder();
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    // The old holder's next request starts a fresh worker.
    EXPECT_TRUE(a->embed_query("hello").has_value());
}

TEST_F(EmbedTest, NoModelOrNoSpecGivesNoEmbedder) {
    EXPECT_EQ(llm::get_embedder(), nullptr);
    publish_embed_model("cls", false);
    EXPECT_EQ(llm::get_embedder(), nullptr);
}

TEST_F(EmbedTest, ModelStaysLoadedUntilIdleThenLoadsAfresh) {
    const auto copy = root_ / "copy.gguf";
    std::filesystem::copy_file(model("cls"), copy);
    auto e = std::make_shared<llm::Embedder>("cls", copy, spec("cls"), llm::EmbedderTimings{.idle = 400ms});
    ASSERT_TRUE(e->embed_query("one").has_value());
    std::filesystem::remove(copy);
    // Still loaded: the file is not read again.
    ASSERT_TRUE(e->embed_query("two").has_value());

    std::this_thread::sleep_for(800ms);
    auto after = e->embed_query("three");
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "embed"));
}

TEST_F(EmbedTest, RequestRacingTheIdleEndIsRetriedOnANewWorker) {
    auto e = embedder("cls", spec("cls"), llm::EmbedderTimings{.idle = 50ms});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> deliveries;  // new worker or not, in order
    std::optional<Result<std::vector<float>>> raced;
    std::thread racer;
    bool raced_once = false;
    llm::testing::set_embed_worker_probes({
        .idle_ended =
            [&] {
                std::unique_lock lock(mutex);
                if (raced_once) return;
                raced_once = true;
                // Queue a request on this worker while it ends.
                racer = std::thread([&] {
                    auto r = e->embed_query("late");
                    std::lock_guard l(mutex);
                    raced = std::move(r);
                    changed.notify_all();
                });
                changed.wait(lock, [&] { return deliveries.size() == 2; });
            },
        .delivered =
            [&](bool new_worker) {
                std::lock_guard lock(mutex);
                deliveries.push_back(new_worker);
                changed.notify_all();
            },
    });
    ASSERT_TRUE(e->embed_query("first").has_value());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return raced.has_value(); }));
        EXPECT_TRUE(raced->has_value());
        EXPECT_EQ(deliveries, (std::vector<bool>{true, false, true}));
    }
    racer.join();
    llm::testing::set_embed_worker_probes({});
}

TEST_F(EmbedTest, ShuttingDownRefusesRequests) {
    auto e = embedder("cls", spec("cls"));
    platform::shutting_down = true;
    auto r = e->embed_documents(std::vector<std::string>{"a"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "E-LLM-01");
    EXPECT_FALSE(e->failed());
}

}  // namespace
}  // namespace dovar::llm_test
