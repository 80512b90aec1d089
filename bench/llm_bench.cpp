// Prefill and generation speed and time to first token of generate_text on
// fixed random-weight models (fixed sizes and seed): the small vocabulary of
// the test models and one of 131,072 tokens, the size of the catalog's
// language models', each without a grammar, with a grammar that never lets
// the answer end early, and with the summary grammar.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dovar/llm/prompt.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/llm/summary.hpp"
#include "tiny_gguf.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLargeVocabulary = 131072;

fs::path write_model(std::uint32_t vocab_size) {
    const fs::path p = fs::temp_directory_path() / ("dovar-llm-bench-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(vocab_size) + ".gguf");
    dovar::llm::testing::TinyLlamaOptions options;
    options.seed = 1234;
    options.n_embd = 256;
    options.n_head = 8;
    options.n_layer = 4;
    options.n_ff = 768;
    options.vocab_size = vocab_size;
    dovar::llm::testing::write_tiny_llama(p, options);
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            for (const std::uint32_t v : {0u, kLargeVocabulary}) {
                fs::remove(fs::temp_directory_path() / ("dovar-llm-bench-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(v) + ".gguf"),
                           ec);
            }
        });
        return true;
    }();
    (void)cleanup;
    return p;
}

const fs::path& bench_model(bool large) {
    static const fs::path small_model = write_model(0);
    if (!large) return small_model;
    static const fs::path large_model = write_model(kLargeVocabulary);
    return large_model;
}

enum Grammar : int { kNone = 0, kLetters = 1, kSummary = 2 };

dovar::llm::GenerationRequest bench_request(bool large, std::size_t user_chars, std::uint32_t budget, int grammar) {
    dovar::llm::GenerationRequest r;
    r.model_path = bench_model(large);
    r.system_prompt = "Correct the text.";
    r.user_text = std::string(user_chars, 'x');
    r.max_new_tokens = budget;
    if (grammar == kLetters) r.grammar = "root ::= [a-z]{" + std::to_string(budget) + "}";  // no early end
    if (grammar == kSummary) r.grammar = std::string(dovar::llm::kSummaryGrammar);
    return r;
}

// Args: prompt characters, grammar, large vocabulary.
void BM_Generate(benchmark::State& state) {
    dovar::llm::testing::set_fixed_fence_id("0123456789abcdef");
    const auto request = bench_request(state.range(2) != 0, static_cast<std::size_t>(state.range(0)), 32,
                                       static_cast<int>(state.range(1)));
    if (!dovar::llm::generate_text(request)) {  // loads the model outside the timing
        state.SkipWithError("generation failed");
        return;
    }
    double prefill_tokens = 0, prefill_ms = 0, generated = 0, generation_ms = 0, first_ms = 0;
    for (auto _ : state) {
        auto r = request;
        const auto start = std::chrono::steady_clock::now();
        bool first = true;
        r.on_piece = [&](std::string_view) {
            if (!first) return;
            first = false;
            first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        const auto out = dovar::llm::generate_text(r);
        if (!out) {
            state.SkipWithError("generation failed");
            break;
        }
        prefill_tokens += out->prompt_tokens;
        prefill_ms += out->prefill_ms;
        generated += out->generated_tokens;
        generation_ms += out->generation_ms;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["prefill_tok_s"] = prefill_ms > 0 ? prefill_tokens / (prefill_ms / 1000.0) : 0;
    state.counters["gen_tok_s"] = generation_ms > 0 ? generated / (generation_ms / 1000.0) : 0;
    state.counters["gen_tokens"] = runs > 0 ? generated / runs : 0;
    state.counters["first_token_ms"] = runs > 0 ? first_ms / runs : 0;
    dovar::llm::testing::set_fixed_fence_id(std::nullopt);
}
BENCHMARK(BM_Generate)
    ->ArgNames({"chars", "grammar", "large_vocab"})
    ->ArgsProduct({{500, 2000}, {kNone, kLetters, kSummary}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
