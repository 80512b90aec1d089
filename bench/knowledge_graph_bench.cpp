// The knowledge graph build over a large synthetic store (10,000
// contributions, 200,000 mentions of 20,000 entities, 500 automatic merges,
// similar lists), against parsing the same store's plaintext.
//
// Counter "build_vs_parse": build time divided by parse time for the same
// store (at most 3 is the goal); "build_cpu_vs_parse" the same in this
// thread's processor time, for a machine that others share. Run on one core:
// taskset -c 2 ...

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/graph.hpp"

namespace {

using namespace dovar;
using namespace dovar::knowledge;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kContributions = 10'000;
constexpr std::size_t kMentionsEach = 20;
constexpr std::size_t kEntities = 20'000;
constexpr std::size_t kAutoMerges = 500;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// This thread's processor time: on a shared machine the wall-clock ratio
// also counts the time other processes held the core.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string random_hex(std::mt19937_64& rng, std::size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digits);
    for (std::size_t i = 0; i < digits; ++i) out.push_back(kDigits[rng() & 15]);
    return out;
}

struct Fixture {
    GraphStore store;
    std::string text;

    Fixture() {
        bench_support::keep_heap_mapped(64 << 20, 512 << 20);
        std::mt19937_64 rng(42);
        std::vector<std::string> entities;
        std::vector<NodeKind> kinds;
        for (std::size_t i = 0; i < kEntities; ++i) {
            entities.push_back(random_hex(rng, 64));
            kinds.push_back(static_cast<NodeKind>(2 + rng() % 5));
        }
        std::vector<std::string> sources;
        for (std::size_t i = 0; i < kContributions; ++i) {
            sources.push_back(random_hex(rng, 8) + "-" + random_hex(rng, 4) + "-7" + random_hex(rng, 3) + "-" +
                              random_hex(rng, 4) + "-" + random_hex(rng, 12));
        }
        // Popular entities come up far more often than the rest.
        std::vector<double> popularity(kEntities);
        for (std::size_t i = 0; i < kEntities; ++i) popularity[i] = 1.0 / (1.0 + static_cast<double>(i) / 50.0);
        std::discrete_distribution<std::size_t> pick(popularity.begin(), popularity.end());
        for (std::size_t i = 0; i < kContributions; ++i) {
            Contribution c;
            c.sourceId = sources[i];
            c.kind = i % 5 == 0 ? SourceKind::Document : SourceKind::Recording;
            c.title = "Besprechung " + std::to_string(i) + " zum Projekt " + std::to_string(i % 97);
            c.recordedMs = 1'750'000'000'000 + rng() % 1'000'000'000;
            if (i % 3 == 0) c.folderId = "folder-" + std::to_string(i % 17);
            c.fingerprint = random_hex(rng, 32);
            c.extractionFingerprint = c.fingerprint;
            c.updatedMs = c.recordedMs + 1000;
            for (std::size_t k = 0; k < kMentionsEach; ++k) {
                const std::size_t e = pick(rng);
                Mention m;
                m.id = entities[e];
                m.kind = kinds[e];
                m.label = "Eintrag " + std::to_string(e) + (rng() % 4 == 0 ? " GmbH" : "");
                for (std::size_t s = 0, n = 1 + rng() % 3; s < n; ++s) m.sections.push_back(rng() % 40);
                m.speaks = m.kind == NodeKind::Person && rng() % 3 == 0;
                if (m.kind == NodeKind::Person && rng() % 4 == 0) m.personRef = "person-" + std::to_string(e % 300);
                c.mentions.push_back(std::move(m));
            }
            for (std::size_t r = 0; r < 3; ++r) {
                c.relations.push_back({c.mentions[r].id, c.mentions[r + 5].id, r == 0 ? "" : "arbeitet mit",
                                       static_cast<std::uint32_t>(r)});
            }
            if (c.kind == SourceKind::Document) {
                c.links.push_back({"besprechung " + std::to_string(rng() % kContributions) + " zum projekt 1",
                                   entities[pick(rng)], "Link"});
                c.links.push_back({"nirgends " + std::to_string(i), entities[pick(rng)], "Nirgends"});
            }
            for (std::size_t s = 0; s < 5; ++s) {
                c.similar.push_back({sources[rng() % kContributions], 0.95f - 0.05f * static_cast<float>(s)});
            }
            c.quotes[0] = {1.5, std::nullopt, "Ein kurzes Zitat aus dem ersten Abschnitt."};
            store.contributions.emplace(c.sourceId, std::move(c));
        }
        for (std::size_t i = 0; i < kAutoMerges; ++i) {
            store.autoMerges.insert_or_assign(entities[rng() % kEntities], entities[rng() % kEntities]);
        }
        json::Writer<std::string> w(text);
        json::Codec<GraphStore>::write(w, store);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// glibc keeps freed small blocks aside and merges them on the next large
// request: without this, the build would pay for freeing the parsed store and
// the parse for freeing the graph. Freeing is part of neither.
void settle_heap() {
    void* large = std::malloc(1 << 16);
    benchmark::DoNotOptimize(large);
    std::free(large);
}

PeopleNames people() {
    PeopleNames out;
    for (int i = 0; i < 300; ++i) out.emplace("person-" + std::to_string(i), "Person " + std::to_string(i));
    return out;
}

void BM_GraphBuildAgainstParse(benchmark::State& state) {
    Fixture& f = fixture();
    const OperationIndex edits;
    const PeopleNames names = people();
    double build = 0;
    double parse = 0;
    double build_cpu = 0;
    double parse_cpu = 0;
    std::size_t nodes = 0;
    // One untimed round first: both then find the heap grown.
    (void)build_knowledge_graph(f.store, edits, names);
    (void)json::from_text<GraphStore>(f.text);
    for (auto _ : state) {
        auto begin = Clock::now();
        double cpu = thread_seconds();
        {
            const KnowledgeGraph g = build_knowledge_graph(f.store, edits, names);
            nodes = g.nodes.size();
            benchmark::DoNotOptimize(g.clusters.data());
            build += seconds_since(begin);
            build_cpu += thread_seconds() - cpu;
            // Freeing the graph is not part of the build.
            state.PauseTiming();
        }
        settle_heap();
        state.ResumeTiming();
        begin = Clock::now();
        cpu = thread_seconds();
        {
            auto parsed = json::from_text<GraphStore>(f.text);
            if (!parsed || parsed->contributions.size() != kContributions) std::abort();
            parse += seconds_since(begin);
            parse_cpu += thread_seconds() - cpu;
            state.PauseTiming();
        }
        settle_heap();
        state.ResumeTiming();
    }
    state.counters["build_ms"] = 1000.0 * build / static_cast<double>(state.iterations());
    state.counters["parse_ms"] = 1000.0 * parse / static_cast<double>(state.iterations());
    state.counters["build_vs_parse"] = build / parse;
    state.counters["build_cpu_vs_parse"] = build_cpu / parse_cpu;
    state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_GraphBuildAgainstParse)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
