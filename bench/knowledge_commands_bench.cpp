// The knowledge view's commands against the work they cannot avoid, each
// reference measured in the same run:
//
// - "assemble_vs_views": the whole-graph view of 20,000 nodes and 100,000
//   edges against one build_graph_node_view pass over all nodes (goal <= 3);
// - "search_vs_folding": knowledge_search with scripted hits against folding
//   every label once (goal <= 1.5);
// - "import_vs_writes": importing 500 notes of 20 KB against writing the
//   same sealed files plus 500 index saves directly (goal <= 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/document_commands.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/search/hybrid.hpp"
#include "dovar/text/folding.hpp"

namespace {

using namespace dovar;
using namespace dovar::knowledge;
using Clock = std::chrono::steady_clock;

// Times two jobs in turn inside each iteration with a steady clock, adds up their seconds
// separately and reports the quotient as a counter. The framework's own time covers both jobs
// together, so the counters are the figures to read. One comparison works on a graph built in
// memory, one on a graph saved to and loaded from a bench data folder, and one on a new folder per
// iteration. Search hooks and caches outlive a single benchmark, so they are reset once their
// folder or data is done with.
double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Each edge enters the adjacency of both its ends, so these sizes give 200,000 entries over 20,000
// nodes, ten per node on average.
constexpr std::size_t kNodes = 20'000;
constexpr std::size_t kEdges = 100'000;
constexpr std::size_t kClusters = 40;

// One word has an umlaut, so folding meets more than ASCII. The modulus 8 in label_of must match
// the number of words.
const char* const kWords[] = {"Planung", "Budget", "Gebühren", "Messe", "Vertrag", "Kunde", "Projekt", "Team"};

// Two random words and the index, such as "Messe Budget 17". The index keeps labels distinct
// although there are only 64 word pairs.
std::string label_of(std::mt19937_64& rng, std::size_t i) {
    return std::string(kWords[rng() % 8]) + " " + kWords[rng() % 8] + " " + std::to_string(i);
}

// A hand-built graph: every node with two of its own sources, in clusters.
struct GraphFixture {
    KnowledgeGraph graph;
    GraphFixture() {
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i < kNodes; ++i) {
            GraphNode n;
            n.id = "node-" + std::to_string(100000 + i);
            n.label = label_of(rng, i);
            n.kind = static_cast<NodeKind>(rng() % 7);
            // From 0.0 to 99.9 in steps of a tenth: a draw of 437 gives 43.7.
            n.weight = static_cast<float>(rng() % 1000) / 10.0f;
            n.cluster = static_cast<std::uint32_t>(rng() % kClusters);
            for (int s = 0; s < 2; ++s) {
                std::string source = n.id + "-s" + std::to_string(s);
                // The source is registered under its id before the string is moved into the node;
                // the other way round, the key would be taken from a moved-from string.
                graph.sources[source] = knowledge::GraphSource{"T", std::nullopt, 1000 + i, knowledge::SourceKind::Recording};
                n.sourceIds.push_back(std::move(source));
            }
            // The key is read from n.id before the assignment moves the node, since std::move by
            // itself moves nothing.
            graph.nodes[n.id] = std::move(n);
        }
        // Views into the ids stored in the map, not copies. They are taken after the last node is
        // inserted, and the nodes must stay in place while the edges are drawn from them.
        std::vector<std::string_view> keys;
        keys.reserve(kNodes);
        for (const auto& [id, n] : graph.nodes) keys.emplace_back(id);
        graph.edges.reserve(kEdges);
        for (std::size_t e = 0; e < kEdges; ++e) {
            GraphEdge edge;
            edge.id = std::to_string(e);
            // Both ends are drawn independently, so parallel edges and an edge from a node to
            // itself can occur. The latter puts the same index twice into that node's adjacency.
            edge.from = keys[rng() % kNodes];
            edge.to = keys[rng() % kNodes];
            edge.weight = 1.0f;
            // Taken before the push, so it is the position the edge is about to get; after the
            // push it would be one too high.
            const auto at = static_cast<std::uint32_t>(graph.edges.size());
            graph.adjacency[std::string(edge.from)].push_back(at);
            graph.adjacency[std::string(edge.to)].push_back(at);
            graph.edges.push_back(std::move(edge));
        }
        // Indexes 0 to 39, the same range the nodes' cluster numbers are drawn from, so each of
        // those numbers has a cluster.
        for (std::uint32_t c = 0; c < kClusters; ++c) {
            GraphCluster cluster;
            cluster.index = c;
            cluster.name = "Cluster " + std::to_string(c);
            graph.clusters.push_back(std::move(cluster));
        }
    }
};

void BM_AssembleAgainstNodeViews(benchmark::State& state) {
    // Static, so the graph is built once even if the framework enters the function again, and
    // before the timed loop.
    static const GraphFixture fixture;
    const LockedFolders none;
    double assemble = 0;
    double views = 0;
    std::size_t shown = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        const GraphFilter empty;
        const ViewContext context{fixture.graph, empty, none};
        std::size_t built = 0;
        // Adds 1 for each node that yields a view. The sum goes to DoNotOptimize, so the pass
        // cannot be dropped as unused. Each view is destroyed within the loop, so that cost
        // belongs to this side.
        for (const auto& [id, node] : fixture.graph.nodes) built += build_graph_node_view(context, node).has_value();
        benchmark::DoNotOptimize(built);
        views += seconds_since(begin);

        begin = Clock::now();
        const auto view = assemble_graph_view(fixture.graph, {}, none);
        shown = view.nodes.size();
        benchmark::DoNotOptimize(view.edges.size());
        // Read while the assembled view is still alive, so freeing it is not charged to the
        // assembly.
        assemble += seconds_since(begin);
    }
    // Summed seconds become milliseconds per iteration: 0.25 s over 10 iterations is 25 ms. The
    // quotient below needs no such division, because both sums cover the same iterations.
    state.counters["assemble_ms"] = 1000.0 * assemble / static_cast<double>(state.iterations());
    state.counters["views_ms"] = 1000.0 * views / static_cast<double>(state.iterations());
    state.counters["assemble_vs_views"] = assemble / views;
    // Lets the reader see how many of the 20,000 nodes the assembled view held.
    state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_AssembleAgainstNodeViews)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SearchAgainstFolding(benchmark::State& state) {
    bench_support::BenchDataFolder folder("knowledge-search-bench", {"wissen", "vorgaenge"});
    if (!folder.ok()) return state.SkipWithError("no data folder");
    // 2,000 recordings mentioning 18,000 entities: 20,000 nodes.
    std::mt19937_64 rng(11);
    GraphStore store;
    for (std::size_t r = 0; r < 2000; ++r) {
        Contribution c;
        c.sourceId = "rec-" + std::to_string(10000 + r);
        c.title = "Aufnahme " + std::to_string(r);
        c.fingerprint = "fp";
        for (std::size_t m = 0; m < 9; ++m) {
            Mention mention;
            // Runs on across recordings: recording 2, mention 3 gives 21 and the id "ent-100021".
            // No two recordings share an entity, which is what makes 18,000 of them.
            const std::size_t e = r * 9 + m;
            mention.id = "ent-" + std::to_string(100000 + e);
            mention.kind = NodeKind::Topic;
            mention.label = label_of(rng, e);
            c.mentions.push_back(std::move(mention));
        }
        // A separate copy for the key, as the contribution holding the original is moved in the
        // same call.
        std::string id = c.sourceId;
        store.contributions.emplace(std::move(id), std::move(c));
    }
    // get_knowledge_graph takes no argument, so the store reaches it through the data folder and
    // must be saved first. Loading here also keeps this load out of the timed loop.
    if (!save_knowledge_graph_store(knowledge_graph_path(), store)) return state.SkipWithError("save failed");
    auto graph = get_knowledge_graph();
    if (!graph) return state.SkipWithError("no graph");
    std::vector<search::SearchHit> hits(20);
    // Ids rec-10000 to rec-10019, the first twenty recordings saved above, so the hits name
    // sources the graph was built from.
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].sourceId = "rec-" + std::to_string(10000 + i);
    // Returns a copy of the same hits whatever the query, so no real index is measured. The lambda
    // refers to the local vector and must be removed before this function returns.
    search::set_search_function([&](std::string_view, std::size_t, const search::SearchFilters&) { return hits; });

    double searching = 0;
    double folding = 0;
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        std::size_t chars = 0;
        // Summing the lengths gives each folded label a use.
        for (const auto& [id, node] : (*graph)->nodes) chars += text::fold_german_for_matching(node.label).size();
        benchmark::DoNotOptimize(chars);
        folding += seconds_since(begin);

        begin = Clock::now();
        // With two words drawn from eight, about 15 of 64 entity labels contain "Planung", some
        // 4,200 of 18,000. The lower-case query differs from the labels in case.
        auto result = knowledge_search("planung");
        // A failed search counts as zero nodes and shows up as "matched" 0 if it is the last one.
        nodes = result ? result->nodes.size() : 0;
        benchmark::DoNotOptimize(nodes);
        searching += seconds_since(begin);
    }
    search::set_search_function({});
    // The graph belongs to this benchmark's folder; a cached copy must not be met by code that
    // later works in another one.
    drop_knowledge_graph_cache();
    state.counters["search_ms"] = 1000.0 * searching / static_cast<double>(state.iterations());
    state.counters["folding_ms"] = 1000.0 * folding / static_cast<double>(state.iterations());
    state.counters["search_vs_folding"] = searching / folding;
    state.counters["graph_nodes"] = static_cast<double>((*graph)->nodes.size());
    state.counters["matched"] = static_cast<double>(nodes);
}
BENCHMARK(BM_SearchAgainstFolding)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ImportAgainstDirectWrites(benchmark::State& state) {
    constexpr std::size_t kNotes = 500;
    double importing = 0;
    double writing = 0;
    for (auto _ : state) {
        // A new folder per iteration, so an import does not find notes from the previous round.
        // Its setup and the source files lie outside both timed spans.
        bench_support::BenchDataFolder folder("knowledge-import-bench", {"wissen", "vorgaenge", "notes"});
        if (!folder.ok()) return state.SkipWithError("no data folder");
        std::vector<std::string> paths;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < kNotes; ++i) {
            // The number in the heading makes the 500 texts differ, so none is an exact copy of
            // another. The sentence is 54 bytes in UTF-8, so the notes end between 20,000 and
            // 20,053 bytes.
            std::string text = "# Notiz " + std::to_string(i) + "\n\n";
            while (text.size() < 20'000) text += "Ein Satz über die Planung des Budgets und der Messe. ";
            texts.push_back(text);
            paths.push_back((folder.root() / "notes" / ("n" + std::to_string(i) + ".md")).string());
            // The temporary stream is closed at the end of the statement, so the file is written
            // out before the import reads it.
            std::ofstream(paths.back(), std::ios::binary) << text;
        }

        auto begin = Clock::now();
        std::vector<DocumentMeta> entries;
        for (std::size_t i = 0; i < kNotes; ++i) {
            DocumentMeta meta;
            meta.id = new_uuid_v4_text();
            meta.title = "Notiz";
            meta.contentHash = std::string(64, '0');
            if (!write_document_file(meta.id, texts[i])) return state.SkipWithError("write failed");
            entries.push_back(std::move(meta));
            // Saved after each note with the list so far, so the saves grow from 1 to 500 entries,
            // 125,250 in total. One save at the end would make the reference far cheaper.
            if (!save_knowledge_documents(build_documents_index_path(), entries)) {
                return state.SkipWithError("index save failed");
            }
        }
        writing += seconds_since(begin);
        // Clears away the directly written documents and the cached list between the two spans, so
        // the import does not start on top of them.
        std::filesystem::remove_all(documents_folder());
        drop_knowledge_documents_cache();

        begin = Clock::now();
        auto imported = import_knowledge_files(paths);
        importing += seconds_since(begin);
        // Checked after the clock is read. Requiring the full count keeps a partial import from
        // passing as a fast one.
        if (!imported || imported->imported.size() != kNotes) return state.SkipWithError("import failed");
        drop_knowledge_documents_cache();
    }
    state.counters["import_ms"] = 1000.0 * importing / static_cast<double>(state.iterations());
    state.counters["writes_ms"] = 1000.0 * writing / static_cast<double>(state.iterations());
    // Above 1 means importing took longer: 1.8 s against 1.2 s gives 1.5.
    state.counters["import_vs_writes"] = importing / writing;
}
BENCHMARK(BM_ImportAgainstDirectWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
