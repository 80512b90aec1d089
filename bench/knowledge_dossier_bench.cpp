// The dossier candidate scan of every idle cycle while the change mark is
// set: 5,000 person and topic nodes of three to six sources each, every
// dossier up to date (so each node's fingerprint is computed and compared).
//
// Counter "per_scan" (seconds): the goal is at most 0.05. Run on one core:
// taskset -c 2 ...

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "dovar/knowledge/dossier_writer.hpp"

namespace {

using namespace dovar;
using namespace dovar::knowledge;

constexpr std::size_t kNodes = 5'000;
constexpr std::size_t kSources = 2'000;

struct Fixture {
    KnowledgeGraph graph;
    ContributionMap contributions;
    DossierMap dossiers;

    Fixture() {
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i < kSources; ++i) {
            Contribution c;
            c.sourceId = "source-" + std::to_string(i);
            c.fingerprint = std::to_string(rng());
            c.extractionFingerprint = c.fingerprint;
            contributions[c.sourceId] = c;
        }
        for (std::size_t i = 0; i < kNodes; ++i) {
            GraphNode n;
            n.id = std::to_string(rng()) + std::to_string(i);
            n.label = "Label " + std::to_string(i);
            n.kind = i % 2 ? NodeKind::Person : NodeKind::Topic;
            const std::size_t count = 3 + rng() % 4;
            for (std::size_t k = 0; k < count; ++k) n.sourceIds.push_back("source-" + std::to_string(rng() % kSources));
            std::sort(n.sourceIds.begin(), n.sourceIds.end());
            n.sourceIds.erase(std::unique(n.sourceIds.begin(), n.sourceIds.end()), n.sourceIds.end());
            n.weight = static_cast<float>(n.sourceIds.size());
            dossiers[n.id] = Dossier{dossier_fingerprint(n, contributions), "text", 1, false};
            std::string id = n.id;
            graph.nodes.insert_or_assign(std::move(id), std::move(n));
        }
    }
};

void BM_DossierCandidateScan(benchmark::State& state) {
    static const Fixture f;
    for (auto _ : state) {
        auto candidate = find_dossier_candidate(f.graph, f.contributions, f.dossiers);
        benchmark::DoNotOptimize(candidate);
    }
    state.counters["per_scan"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DossierCandidateScan)->Unit(benchmark::kMillisecond);

}  // namespace
