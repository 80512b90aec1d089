// Prefill and generation speed and time to first token of generate_text on a
// fixed random-weight model (fixed sizes and seed).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "dovar/llm/prompt.hpp"
#include "dovar/llm/runtime.hpp"
#include "tiny_gguf.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& bench_model() {
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / ("dovar-llm-bench-" + std::to_string(::getpid()) + ".gguf");
        dovar::llm::testing::TinyLlamaOptions options;
        options.seed = 1234;
        options.n_embd = 256;
        options.n_head = 8;
        options.n_layer = 4;
        options.n_ff = 768;
        dovar::llm::testing::write_tiny_llama(p, options);
        return p;
    }();
    return path;
}

dovar::llm::GenerationRequest bench_request(std::size_t user_chars, std::uint32_t budget) {
    dovar::llm::GenerationRequest r;
    r.model_path = bench_model();
    r.system_prompt = "Correct the text.";
    r.user_text = std::string(user_chars, 'x');
    r.max_new_tokens = budget;
    r.grammar = "root ::= [a-z]{" + std::to_string(budget) + "}";  // no early end
    return r;
}

void BM_Generate(benchmark::State& state) {
    dovar::llm::testing::set_fixed_fence_id("0123456789abcdef");
    const auto request = bench_request(static_cast<std::size_t>(state.range(0)), 32);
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
    state.counters["first_token_ms"] = runs > 0 ? first_ms / runs : 0;
    dovar::llm::testing::set_fixed_fence_id(std::nullopt);
}
BENCHMARK(BM_Generate)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
