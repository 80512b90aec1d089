// Serving the embedded front-end through the page scheme's path (lookup,
// decompression into a buffer of the served size, content type, policy)
// against bare BrotliDecoderDecompress over the same streams into buffers of
// the served size, in one run. Serving should reach at least 90 % of the
// raw rate (BM_RawBrotliDecompress).

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dovar/shell/app.hpp"
#include "dovar/shell/frontend_assets.hpp"

namespace {

std::int64_t served_bytes(const dovar::platform::FrontendAssets& assets) {
    std::int64_t total = 0;
    for (const auto& e : assets.entries) total += static_cast<std::int64_t>(e.served_size);
    return total;
}

void BM_ServeAllEntries(benchmark::State& state) {
    const auto& assets = dovar::shell::generated_frontend_assets();
    std::vector<std::string> paths;
    for (const auto& e : assets.entries) paths.emplace_back(e.path);
    for (auto _ : state) {
        for (const std::string& path : paths) {
            auto served = dovar::shell::serve_frontend_asset(dovar::shell::kSecurityPolicy, assets, path);
            if (!served || !*served) state.SkipWithError("an entry did not serve");
            benchmark::DoNotOptimize(served);
        }
    }
    state.SetBytesProcessed(state.iterations() * served_bytes(assets));
}
BENCHMARK(BM_ServeAllEntries)->Unit(benchmark::kMicrosecond);

// The criterion: the decoder into a fresh buffer of the served size, as
// every answer needs its own body.
void BM_RawBrotliDecompress(benchmark::State& state) {
    const auto& assets = dovar::shell::generated_frontend_assets();
    for (auto _ : state) {
        for (const auto& e : assets.entries) {
            std::vector<std::uint8_t> out(e.served_size);
            std::size_t size = out.size();
            const auto r = BrotliDecoderDecompress(e.stored.size(), e.stored.data(), &size, out.data());
            if (r != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("a stream did not decode");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * served_bytes(assets));
}
BENCHMARK(BM_RawBrotliDecompress)->Unit(benchmark::kMicrosecond);

// For reference only: the decoder alone, into buffers made once. The gap to
// the one above is the first touch of fresh pages, which no answer avoids.
void BM_RawBrotliDecompressReusedBuffers(benchmark::State& state) {
    const auto& assets = dovar::shell::generated_frontend_assets();
    std::vector<std::vector<std::uint8_t>> buffers;
    for (const auto& e : assets.entries) buffers.emplace_back(e.served_size);
    for (auto _ : state) {
        for (std::size_t i = 0; i < assets.entries.size(); ++i) {
            const auto& e = assets.entries[i];
            std::size_t size = buffers[i].size();
            const auto r = BrotliDecoderDecompress(e.stored.size(), e.stored.data(), &size, buffers[i].data());
            if (r != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("a stream did not decode");
            benchmark::DoNotOptimize(buffers[i].data());
        }
    }
    state.SetBytesProcessed(state.iterations() * served_bytes(assets));
}
BENCHMARK(BM_RawBrotliDecompressReusedBuffers)->Unit(benchmark::kMicrosecond);

}  // namespace
