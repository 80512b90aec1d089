/*
 * Measures how fast a model reads a prompt and writes tokens by running one fixed request through
 * generator() and dividing its token counts by the reported times. The run holds llm_model_lock()
 * and sets the activity label until it ends. An exception from the generator becomes the same
 * E_LLM_01 result as an ordinary failure.
 */
#include "dovar/llm/benchmark.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "dovar/llm/runtime.hpp"

namespace dovar::llm {

namespace {

// Puts the previous activity label back on every path.
class ActivityLabel {
public:
    explicit ActivityLabel(std::string label) : previous_(exchange_llm_activity(std::move(label))) {}
    ActivityLabel(const ActivityLabel&) = delete;
    ActivityLabel& operator=(const ActivityLabel&) = delete;
    ~ActivityLabel() { exchange_llm_activity(std::move(previous_)); }

private:
    std::string previous_;
};

}  // namespace

std::string benchmark_user_text() {
    std::string text;
    text.reserve(kBenchmarkSentence.size() * kBenchmarkSentenceRepeats);
    for (std::size_t i = 0; i < kBenchmarkSentenceRepeats; ++i) text.append(kBenchmarkSentence);
    return text;
}

Result<LlmSpeed> benchmark_llm(const std::filesystem::path& model_path) {
    GenerationRequest request;
    request.model_path = model_path;
    request.system_prompt = std::string(kBenchmarkSystemPrompt);
    request.user_text = benchmark_user_text();
    request.max_new_tokens = kBenchmarkMaxTokens;
    request.temperature = 0.0f;

    Result<GenerationOutput> output = fail(ErrorCode::E_LLM_01);
    {
        std::lock_guard lock(llm_model_lock());
        // Declared after the lock, so it is destroyed first: the old label is back before another
        // holder can set its own.
        ActivityLabel label("llm");
        try {
            output = generator().generate(request);
        } catch (const std::exception&) {
            output = fail(ErrorCode::E_LLM_01);
        } catch (...) {
            output = fail(ErrorCode::E_LLM_01);
        }
    }
    if (!output) return std::unexpected(std::move(output.error()));
    // Times below 1 ms count as 1 ms, which rules out a division by zero: 50 prompt tokens in 0 ms
    // give 50 / 0.001 = 50000 per second.
    const double prefill_seconds = std::max(output->prefill_ms, 1.0) / 1000.0;
    const double generation_seconds = std::max(output->generation_ms, 1.0) / 1000.0;
    LlmSpeed speed;
    speed.prefillTps = static_cast<double>(output->prompt_tokens) / prefill_seconds;
    speed.decodeTps = static_cast<double>(std::max<std::uint32_t>(output->generated_tokens, 1)) / generation_seconds;
    return speed;
}

}  // namespace dovar::llm
