// The similar lists of a batch of 64 new source vectors (1024 dimensions)
// computed again in a store of 20,000 vectors with contributions, against a
// bare scan of the same 64 × 20,000 pairs with SimSIMD's int8 dot.
//
// Counter "recompute_vs_scan": recomputation time divided by scan time in the
// same run (at most 2 is the goal); "recompute_cpu_vs_scan" the same in this
// thread's processor time. No store is written. Run on one core:
// taskset -c 2 ...

#include <benchmark/benchmark.h>
#include <simsimd/simsimd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/knowledge/forget.hpp"
#include "dovar/search/vector.hpp"

namespace {

using namespace dovar;
using namespace dovar::knowledge;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStored = 20'000;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kDims = 1024;
constexpr std::size_t kTopics = 400;  // sources near one topic are similar

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// This thread's processor time: on a shared machine the wall-clock ratio
// also counts the time other processes held the core.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string source_id(std::mt19937_64& rng) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::size_t n : {8, 4, 4, 4, 12}) {
        if (!out.empty()) out.push_back('-');
        for (std::size_t i = 0; i < n; ++i) out.push_back(kDigits[rng() & 15]);
    }
    return out;
}

struct Fixture {
    GraphStore graph;
    VectorStore vectors;
    std::vector<std::string> batch;
    std::vector<std::string_view> batch_ids;
    // The scan's pairs: the batch's codes against the stored ones.
    std::vector<const std::int8_t*> new_codes;
    std::vector<const std::int8_t*> old_codes;

    Fixture() {
        bench_support::keep_heap_mapped(64 << 20, 512 << 20);
        std::mt19937_64 rng(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<std::vector<float>> topics(kTopics, std::vector<float>(kDims));
        for (auto& t : topics) {
            for (float& x : t) x = normal(rng);
        }
        // A topic plus noise of the same size: cosines near 0.5 within a
        // topic, so some pairs pass the minimum and most do not.
        auto unit_code = [&](std::size_t topic) {
            std::vector<float> v(kDims);
            double norm = 0;
            for (std::size_t i = 0; i < kDims; ++i) {
                v[i] = topics[topic][i] + 0.8f * normal(rng);
                norm += static_cast<double>(v[i]) * v[i];
            }
            for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
            // Spread over the code range as an embedding model's units are.
            for (float& x : v) x = std::clamp(x * 8.0f, -1.0f, 1.0f);
            return search::quantize_unit_vector(v);
        };
        vectors.modelId = "bench-model";
        auto add = [&](bool in_batch) {
            const std::string id = source_id(rng);
            Contribution c;
            c.sourceId = id;
            c.title = "Besprechung " + id.substr(0, 6);
            c.fingerprint = id;
            c.recordedMs = 1'750'000'000'000 + rng() % 1'000'000'000;
            for (std::size_t s = 0; s < rng() % 6; ++s) {
                c.similar.push_back({"missing-" + std::to_string(rng() % 1000), 0.9f - 0.05f * static_cast<float>(s)});
            }
            graph.contributions.insert_or_assign(id, std::move(c));
            insert_source_vector_entry(vectors, id, unit_code(rng() % kTopics));
            if (in_batch) batch.push_back(id);
        };
        for (std::size_t i = 0; i < kStored; ++i) add(false);
        for (std::size_t i = 0; i < kBatch; ++i) add(true);
        for (const std::string& id : batch) {
            batch_ids.push_back(id);
            new_codes.push_back(vectors.sources.find(id)->second.data());
        }
        for (const auto& [id, code] : vectors.sources) {
            if (std::find(batch.begin(), batch.end(), id) == batch.end()) old_codes.push_back(code.data());
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::int64_t bare_scan(const Fixture& f) {
    std::int64_t sum = 0;
    for (const std::int8_t* s : f.new_codes) {
        for (const std::int8_t* t : f.old_codes) {
            simsimd_distance_t d = 0;
            simsimd_dot_i8(reinterpret_cast<const simsimd_i8_t*>(s), reinterpret_cast<const simsimd_i8_t*>(t), kDims,
                           &d);
            sum += static_cast<std::int64_t>(d);
        }
    }
    return sum;
}

void BM_SimilarListsAgainstScan(benchmark::State& state) {
    Fixture& f = fixture();
    double recompute = 0;
    double scan = 0;
    double recompute_cpu = 0;
    double scan_cpu = 0;
    std::size_t listed = 0;
    // One untimed round of each first: the heap grown, the kernels chosen.
    {
        GraphStore copy = f.graph;
        recompute_similar_lists(copy, f.vectors, f.batch_ids);
        benchmark::DoNotOptimize(bare_scan(f));
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            GraphStore copy = f.graph;
            state.ResumeTiming();
            auto begin = Clock::now();
            double cpu = thread_seconds();
            recompute_similar_lists(copy, f.vectors, f.batch_ids);
            recompute += seconds_since(begin);
            recompute_cpu += thread_seconds() - cpu;
            listed = 0;
            for (const std::string& id : f.batch) listed += copy.contributions.find(id)->second.similar.size();
            begin = Clock::now();
            cpu = thread_seconds();
            benchmark::DoNotOptimize(bare_scan(f));
            scan += seconds_since(begin);
            scan_cpu += thread_seconds() - cpu;
            // Freeing the copy is not part of either.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["recompute_ms"] = 1000.0 * recompute / n;
    state.counters["scan_ms"] = 1000.0 * scan / n;
    state.counters["recompute_vs_scan"] = recompute / scan;
    state.counters["recompute_cpu_vs_scan"] = recompute_cpu / scan_cpu;
    state.counters["batch_entries"] = static_cast<double>(listed);
    state.SetLabel(search::vector_kernel_names());
}
BENCHMARK(BM_SimilarListsAgainstScan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
