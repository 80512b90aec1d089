// The language-model measurement of the model benchmark on a scripted generator.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>

#include "dovar/llm/benchmark.hpp"
#include "dovar/llm/runtime.hpp"

namespace dovar::llm {
namespace {

// Replies with `reply` and notes what the model lock and label were meanwhile.
class ObservingGenerator final : public Generator {
public:
    explicit ObservingGenerator(Result<GenerationOutput> reply, bool throws = false)
        : reply_(std::move(reply)), throws_(throws) {}
    Result<GenerationOutput> generate(const GenerationRequest& request) override {
        request_ = request;
        activity_ = llm_activity();
        lock_free_elsewhere_ = std::async(std::launch::async, [] {
                                   if (!llm_model_lock().try_lock()) return false;
                                   llm_model_lock().unlock();
                                   return true;
                               }).get();
        if (throws_) throw std::runtime_error("model fault");
        return reply_;
    }
    GenerationRequest request_;
    std::string activity_;
    bool lock_free_elsewhere_ = true;

private:
    Result<GenerationOutput> reply_;
    bool throws_;
};

GenerationOutput output(std::uint32_t prompt, double prefill_ms, std::uint32_t generated, double generation_ms) {
    GenerationOutput o;
    o.prompt_tokens = prompt;
    o.prefill_ms = prefill_ms;
    o.generated_tokens = generated;
    o.generation_ms = generation_ms;
    return o;
}

class LlmBenchmark : public ::testing::Test {
protected:
    void TearDown() override { set_generator(nullptr); }
    std::shared_ptr<ObservingGenerator> use(Result<GenerationOutput> reply, bool throws = false) {
        auto g = std::make_shared<ObservingGenerator>(std::move(reply), throws);
        set_generator(g);
        return g;
    }
};

TEST_F(LlmBenchmark, OneFixedGreedyRequestUnderTheModelLock) {
    const std::string before = exchange_llm_activity("idle");
    auto g = use(output(400, 500, 48, 2000));
    const auto speed = benchmark_llm("/models/x/model.gguf");
    ASSERT_TRUE(speed);
    EXPECT_DOUBLE_EQ(speed->prefillTps, 800);
    EXPECT_DOUBLE_EQ(speed->decodeTps, 24);
    EXPECT_EQ(g->request_.model_path, "/models/x/model.gguf");
    EXPECT_EQ(g->request_.system_prompt, "Antworte kurz.");
    EXPECT_EQ(g->request_.user_text.size(), 1368U);
    EXPECT_TRUE(g->request_.user_text.starts_with("Bitte fasse den folgenden Text in drei Sätzen zusammen. Bitte"));
    EXPECT_EQ(g->request_.max_new_tokens, 48U);
    EXPECT_LE(g->request_.temperature, 0.0f);
    EXPECT_FALSE(g->request_.grammar);
    EXPECT_EQ(g->activity_, "llm");
    EXPECT_FALSE(g->lock_free_elsewhere_);
    EXPECT_EQ(llm_activity(), "idle");
    exchange_llm_activity(before);
}

TEST_F(LlmBenchmark, SpeedsNeverDivideByZero) {
    const struct {
        std::string_view name;
        GenerationOutput out;
        double prefill, decode;
    } cases[] = {
        {"end of generation first", output(100, 1000, 0, 250), 100, 4},
        {"instant", output(5, 0, 3, 0), 5000, 3000},
        {"no prompt tokens", output(0, 10, 1, 1000), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.out);
        const auto speed = benchmark_llm("m.gguf");
        ASSERT_TRUE(speed);
        EXPECT_DOUBLE_EQ(speed->prefillTps, c.prefill);
        EXPECT_DOUBLE_EQ(speed->decodeTps, c.decode);
    }
}

TEST_F(LlmBenchmark, FailuresKeepTheirCodeAndFaultsAreLlmErrors) {
    use(fail(ErrorCode::E_MODEL_04, "llm"));
    EXPECT_EQ(benchmark_llm("m.gguf").error(), app_error_with_detail(ErrorCode::E_MODEL_04, "llm"));
    const std::string before = exchange_llm_activity("idle");
    use(output(1, 1, 1, 1), true);
    EXPECT_EQ(benchmark_llm("m.gguf").error().code, "E-LLM-01");
    EXPECT_EQ(llm_activity(), "idle");
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    if (!llm_model_lock().try_lock()) return false;
                    llm_model_lock().unlock();
                    return true;
                }).get())
        << "the lock is given back";
    exchange_llm_activity(before);
}

}  // namespace
}  // namespace dovar::llm
