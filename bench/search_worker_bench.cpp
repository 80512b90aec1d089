// Embedding 2,000 waiting chunks through one pass of the search worker, on a
// tiny "bert" model, against calling embed_documents on the same texts in
// batches of 16. The pass (reading batches, the model lock, quantising,
// storing, events and the final write) should take at most 1.15× as long.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/embed.hpp"
#include "dovar/search/build.hpp"
#include "dovar/search/worker.hpp"
#include "tiny_gguf.hpp"

namespace {

using namespace dovar;

// Times run_search_pass over a queue of fresh chunks and, as reference, direct embed_documents
// calls on the same texts. Both benchmarks share one embedder over a tiny model file that is
// written on first use and removed at process exit. The pass reaches that embedder through
// set_embedder_provider and needs its index refilled before each iteration; the reference prepares
// its texts once, ahead of its loop. Source text and meta come from the same helpers, so a change
// there reaches both sides.
constexpr std::size_t kChunks = 2000;

struct BenchModel {
    std::filesystem::path folder;
    std::filesystem::path file;

    BenchModel() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-search-worker-bench-XXXXXX").string();
        // mkdtemp replaces the X's in tmpl itself, so the folder name may be read from tmpl only
        // after this call.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        folder = tmpl;
        file = folder / "bench.gguf";
        llm::testing::TinyBertOptions o;
        // Kind and width must agree with the spec in bench_embedder: Cls with "cls" pooling, 64
        // with 64 dimensions. The width also splits evenly over the heads, 64 / 4 = 16 each.
        o.kind = llm::testing::BertKind::Cls;
        o.n_embd = 64;
        o.n_head = 4;
        o.n_layer = 2;
        o.n_ff = 128;
        if (!llm::testing::write_tiny_bert(file, o)) std::abort();
    }
    ~BenchModel() {
        // With an error_code remove_all reports a failed removal instead of throwing, which in a
        // destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

std::shared_ptr<llm::Embedder> bench_embedder() {
    static BenchModel model;
    models::EmbeddingSpec spec;
    spec.dimensions = 64;
    spec.pooling = "cls";
    spec.maxTokens = 256;
    // Initialised after model and therefore destroyed before it, so this reference is gone when
    // the model's folder is removed. The warm-up query keeps first-use costs out of whichever
    // benchmark runs first.
    static auto e = [&] {
        auto made = std::make_shared<llm::Embedder>("bench", model.file, spec);
        if (!made->embed_query("warm up")) std::abort();
        return made;
    }();
    return e;
}

// One document whose pieces stand under their own headings: one chunk each.
search::SourceText bench_source() {
    search::SourceText t;
    t.id = "bench";
    t.kind = SourceKind::Document;
    for (std::size_t i = 0; i < kChunks; ++i) {
        search::TextPiece p;
        // Twelve three-letter words, 47 characters with the spaces; piece 27 begins "bhb ckc".
        for (std::size_t w = 0; w < 12; ++w) {
            if (w > 0) p.text += ' ';
            p.text += static_cast<char>('a' + (i + w) % 26);
            p.text += static_cast<char>('a' + (i * 7 + w * 3) % 26);
            p.text += static_cast<char>('a' + (i / 26 + w) % 26);
        }
        // The letters repeat after 26 * 26 pieces, so piece 676 has the same text as piece 0 and
        // only the numbered heading tells them apart.
        p.heading = "teil " + std::to_string(i);
        t.pieces.push_back(std::move(p));
    }
    return t;
}

search::SourceMeta bench_meta() {
    search::SourceMeta m;
    m.kind = SourceKind::Document;
    m.language = "de";
    return m;
}

void BM_SearchPassEmbeds2000Chunks(benchmark::State& state) {
    bench_support::BenchDataFolder folder("dovar-search-worker-bench", {"index", "vorgaenge"});
    auto embedder = bench_embedder();
    set_embedder_provider([embedder] { return std::static_pointer_cast<TextEmbedder>(embedder); });
    const search::SourceText text = bench_source();
    const search::SourceMeta meta = bench_meta();
    MonotonicTime last_write = system_clock().monotonic();
    for (auto _ : state) {
        // Every iteration needs all chunks waiting again, so the slot is reset, the index file
        // deleted and the source queued anew, with the clock stopped.
        state.PauseTiming();
        search::testing::reset_search_index_slot();
        std::filesystem::remove(search::search_index_path());
        if (!search::update_search_source(text, meta)) state.SkipWithError("no index");
        state.ResumeTiming();
        search::run_search_pass(last_write);
    }
    set_embedder_provider({});
    // Runs before folder, declared first in this function, is destroyed.
    search::testing::reset_search_index_slot();
    state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_SearchPassEmbeds2000Chunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EmbedDocumentsInBatchesOf16Reference(benchmark::State& state) {
    auto embedder = bench_embedder();
    // The texts the pass sends: the model's document form of each embedding text.
    const search::SourceText text = bench_source();
    const search::SourceHeader header = search::build_source_header(bench_meta());
    std::vector<std::string> texts;
    for (const search::SourceChunk& c : search::chunk_source_text(text)) {
        texts.push_back(embedder->format_document("", search::chunk_embedding_text(header, c)));
    }
    for (auto _ : state) {
        // The batch size follows the worker's constant, while the 16 in the benchmark's name is
        // fixed. At 16, 2,000 texts make 125 full batches; min shortens the last one if the count
        // does not divide.
        for (std::size_t i = 0; i < texts.size(); i += search::kEmbedBatch) {
            const std::size_t n = std::min(search::kEmbedBatch, texts.size() - i);
            auto v = embedder->embed_documents(std::span(texts).subspan(i, n));
            if (!v) state.SkipWithError("embedding failed");
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_EmbedDocumentsInBatchesOf16Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
