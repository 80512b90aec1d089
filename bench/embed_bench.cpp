// Texts per second of the embedding worker: one request of 32 texts against
// 32 requests of one text each, on the same tiny random-weight model in the
// same run. Batching is worth it when the first is at least 3× the second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dovar/llm/embed.hpp"
#include "tiny_gguf.hpp"

namespace {

constexpr int kTexts = 32;

// A 384-wide, 4-layer "bert" written once, removed at exit.
struct BenchModel {
    std::filesystem::path folder;
    std::filesystem::path file;

    BenchModel() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-embed-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        folder = tmpl;
        file = folder / "bench.gguf";
        dovar::llm::testing::TinyBertOptions o;
        o.kind = dovar::llm::testing::BertKind::Cls;
        o.seed = 5;
        o.n_embd = 384;
        o.n_head = 6;
        o.n_layer = 4;
        o.n_ff = 1536;
        o.context_length = 1024;
        if (!dovar::llm::testing::write_tiny_bert(file, o)) std::abort();
    }
    ~BenchModel() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

const BenchModel& bench_model() {
    static BenchModel model;
    return model;
}

std::shared_ptr<dovar::llm::Embedder> loaded_embedder() {
    dovar::models::EmbeddingSpec spec;
    spec.dimensions = 384;
    spec.pooling = "cls";
    spec.maxTokens = 1024;
    auto e = std::make_shared<dovar::llm::Embedder>("bench", bench_model().file, spec);
    // Load outside the measured loop.
    if (!e->embed_query("warm up")) std::abort();
    return e;
}

// Sentences of about 24 tokens, all different.
std::vector<std::string> bench_texts() {
    std::vector<std::string> texts;
    for (int i = 0; i < kTexts; ++i) {
        std::string t;
        for (int w = 0; w < 12; ++w) {
            t += static_cast<char>('a' + (i + w) % 26);
            t += static_cast<char>('a' + (i * 7 + w * 3) % 26);
            t += ' ';
        }
        texts.push_back(std::move(t));
    }
    return texts;
}

void BM_EmbedOneRequestOf32(benchmark::State& state) {
    auto e = loaded_embedder();
    const auto texts = bench_texts();
    for (auto _ : state) {
        auto vectors = e->embed_documents(texts);
        if (!vectors || vectors->size() != texts.size()) state.SkipWithError("embedding failed");
        benchmark::DoNotOptimize(vectors);
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_EmbedOneRequestOf32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Embed32RequestsOfOne(benchmark::State& state) {
    auto e = loaded_embedder();
    const auto texts = bench_texts();
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto vectors = e->embed_documents(std::span<const std::string>(&t, 1));
            if (!vectors || vectors->size() != 1) state.SkipWithError("embedding failed");
            benchmark::DoNotOptimize(vectors);
        }
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_Embed32RequestsOfOne)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
