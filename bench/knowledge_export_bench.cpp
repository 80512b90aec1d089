// An unchanged export of 5,000 notes (1,000 recordings, 4,000 people and
// topics) against reading and BLAKE3-hashing the same files.
//
// Counter: "vs_read" is the export's time divided by the read-and-hash
// time, both measured in the same run over the same iterations (goal: at
// most 2); "written" must stay 0.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_data_folder.h"
#include "dovar/common/blake3.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/knowledge_export.hpp"

namespace {

using namespace dovar;
using namespace dovar::knowledge;
using Clock = std::chrono::steady_clock;

// The fixture relies on kEntities being four times kSources: otherwise some entities would have no
// source of their own, or ids would run past the range, and the count of 5,000 notes checked below
// could fail.
constexpr int kSources = 1'000;
constexpr int kEntities = 4'000;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// The seed is fixed, so each call yields the same store and runs can be compared.
GraphStore fixture() {
    std::mt19937_64 rng(11);
    GraphStore store;
    for (int i = 0; i < kSources; ++i) {
        Contribution c;
        c.sourceId = "source-" + std::to_string(i);
        c.title = "Meeting number " + std::to_string(i);
        c.recordedMs = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 86'400'000ULL;
        c.fingerprint = "fp";
        // Every entity once in its own source, and two more mentions at random.
        for (int k = 0; k < 6; ++k) {
            // Source 0 takes entities 0 to 3 and source 999 takes 3996 to 3999, which covers all
            // 4,000. The two random picks may hit an entity the source already mentions.
            const int e = k < 4 ? i * 4 + k : static_cast<int>(rng() % kEntities);
            Mention m;
            m.id = "entity-" + std::to_string(e);
            // Kind and label depend only on the entity number, so all mentions of one entity agree
            // whichever source they come from: 7 is "Person 7" everywhere, 8 is "Topic 8".
            m.kind = e % 2 ? NodeKind::Person : NodeKind::Topic;
            m.label = (e % 2 ? "Person " : "Topic ") + std::to_string(e);
            m.sections = {1};
            c.mentions.push_back(std::move(m));
        }
        store.contributions[c.sourceId] = std::move(c);
    }
    return store;
}

// The sum of the hash lengths has no meaning of its own; it gives the caller a result that depends
// on every file having been read and hashed.
std::size_t read_and_hash(const std::filesystem::path& root) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        n += blake3_hex(text).size();
    }
    return n;
}

void BM_UnchangedExport5k(benchmark::State& state) {
    bench_support::BenchDataFolder data("knowledge-export-data", {"wissen"});
    if (!save_knowledge_graph_store(knowledge_graph_path(), fixture())) {
        state.SkipWithError("the graph store could not be written");
        return;
    }
    drop_knowledge_graph_cache();
    // The target lies beside the data folder, not inside it, which is why it is removed separately
    // at the end.
    const std::filesystem::path target = data.root().parent_path() / (data.root().filename().string() + "-vault");
    // This untimed export creates the notes. The loop measures the unchanged case only because it
    // runs afterwards on the same target, and the count makes sure that the full set is there.
    const auto first = run_knowledge_export(target);
    if (!first || first->files != kSources + kEntities) {
        const std::string files = first ? std::to_string(first->files) : "an error";
        state.SkipWithError(("the first export gave " + files + " notes").c_str());
        return;
    }
    double ours = 0;
    double bare = 0;
    std::uint64_t written = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        const auto r = run_knowledge_export(target);
        ours += seconds_since(t);
        if (!r) state.SkipWithError("an unchanged export failed");
        // A failed run adds nothing here; it is reported through the error above instead.
        written += r ? r->written : 0;
        t = Clock::now();
        benchmark::DoNotOptimize(read_and_hash(target));
        bare += seconds_since(t);
    }
    state.counters["vs_read"] = bare > 0 ? ours / bare : 0;
    state.counters["written"] = static_cast<double>(written);
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
}

}  // namespace

// The store and the first export are made anew on each call, so a fixed iteration count avoids
// repeating that setup while the library searches for one.
BENCHMARK(BM_UnchangedExport5k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Defines main for the whole program. The other benchmark files only register their functions, and
// a program can hold just one such line.
BENCHMARK_MAIN();
