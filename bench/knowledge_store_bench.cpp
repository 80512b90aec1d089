// The knowledge store: collecting duplicate groups in a large index, and
// loading the ingest files of a large knowledge base against simdjson's DOM
// parse of the same plaintexts.
//
// Counters: "ms_per_source" is the average time of one duplicate group
// (at most 1 ms is the goal); "vs_simdjson" is simdjson's time divided by
// ours for the same plaintexts and iterations (at least 0.1).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/knowledge/duplicates.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace {

using namespace dovar;
using namespace dovar::knowledge;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFingerprints = 50'000;
constexpr std::size_t kSources = 20'000;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Each byte becomes two digits, so 16 bytes give an id of 32 characters.
std::string random_hex(std::mt19937_64& rng, std::size_t bytes) {
    std::string out;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 2 * bytes; ++i) out.push_back(kDigits[rng() & 15]);
    return out;
}

// About one fingerprint in four is a document. The signature positions are independent 32-bit
// values, so two fingerprints made here agree in a position only by rare chance, and likeness has
// to be planted on purpose.
Fingerprint random_fingerprint(std::mt19937_64& rng) {
    Fingerprint f;
    f.kind = rng() % 4 == 0 ? SourceKind::Document : SourceKind::Recording;
    f.exact = random_hex(rng, 32);
    f.signature.resize(kSignatureLength);
    for (auto& v : f.signature) v = static_cast<std::uint32_t>(rng());
    f.recordedMs = 1'750'000'000'000 + rng() % 1'000'000'000;
    f.size = 200 + rng() % 50'000;
    return f;
}

// 95 % distinct sources and 5 % near-copies of them (a few positions changed).
DuplicateIndex planted_index() {
    std::mt19937_64 rng(7);
    DuplicateIndex index;
    // 50,000 * 95 / 100 gives 47,500 originals and leaves 2,500 copies. The originals must come
    // first, because a copy looks its model up among the ids already stored.
    const std::size_t originals = kFingerprints * 95 / 100;
    std::vector<std::string> ids;
    ids.reserve(kFingerprints);
    for (std::size_t i = 0; i < kFingerprints; ++i) {
        std::string id = random_hex(rng, 16);
        Fingerprint f;
        if (i < originals) {
            f = random_fingerprint(rng);
        } else {
            // The copy keeps kind, time, size and signature but gets a new exact value, so it can
            // be matched by its signature and not by equality. The index stays below originals, so
            // no copy is made from another copy.
            f = index.entries.at(ids[rng() % originals]);
            f.exact = random_hex(rng, 32);
            // Positions are drawn with repetition, so at most six of them differ from the model.
            for (int k = 0; k < 6; ++k) f.signature[rng() % kSignatureLength] = static_cast<std::uint32_t>(rng());
        }
        // This call has to come before the insertion below, which moves the fingerprint away; the
        // id is moved last for the same reason.
        add_to_duplicate_index(index, id, f);
        insert_fingerprint_entry(index, id, std::move(f));
        ids.push_back(std::move(id));
    }
    return index;
}

void BM_CollectDuplicateGroup50k(benchmark::State& state) {
    static const DuplicateIndex index = planted_index();
    std::vector<std::string> ids;
    ids.reserve(index.entries.size());
    for (const auto& [id, f] : index.entries) ids.push_back(id);
    // Gives no similarity for any pair, so the groups rest on the index alone and no vector work
    // enters the time.
    const SourceSimilarity none = [](std::string_view, std::string_view) { return std::optional<float>{}; };
    std::size_t next = 0;
    std::size_t grouped = 0;
    // One clock reading around the whole loop, because reading it twice per lookup would weigh on
    // such short steps.
    const auto begin = Clock::now();
    for (auto _ : state) {
        const auto group = collect_duplicate_group(index, ids[next], none);
        grouped += group.size() > 1 ? 1 : 0;
        // 7919 is prime and does not divide 50,000, so the steps reach every id once before any
        // repeats, in a scattered order: 0, 7919, 15838 and so on, with 47514 followed by 5433.
        next = (next + 7919) % ids.size();
        benchmark::DoNotOptimize(group.data());
    }
    const double seconds = seconds_since(begin);
    state.counters["ms_per_source"] = 1000.0 * seconds / static_cast<double>(state.iterations());
    state.counters["in_a_group"] = static_cast<double>(grouped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CollectDuplicateGroup50k)->Unit(benchmark::kMicrosecond);

// Writes the ingest files once and keeps their plaintexts for the reference parse. The folder is
// the first member, so it exists before the constructor body writes anything and is destroyed
// last.
struct IngestFiles {
    bench_support::BenchDataFolder folder{"dovar-knowledge-bench"};
    std::string ledger_text;
    std::string duplicates_text;

    IngestFiles() {
        bench_support::keep_heap_mapped(64 << 20, 512 << 20);
        folder.make_data_key();
        std::mt19937_64 rng(11);
        {
            // The inner block ends the access before save_knowledge_ingest is called; keep that
            // order when changing the setup.
            IngestAccess access = lock_knowledge_ingest();
            if (!load_knowledge_ingest(access)) std::abort();
            for (std::size_t i = 0; i < kSources; ++i) {
                const std::string id = random_hex(rng, 16);
                Fingerprint f = random_fingerprint(rng);
                Record r;
                r.kind = f.kind;
                r.fingerprint = random_hex(rng, 16);
                for (int s = 0; s < 4; ++s) r.sections.push_back(random_hex(rng, 16));
                r.indexedMs = f.recordedMs + 60'000;
                // Every twentieth record is marked as a duplicate, 1,000 in all, and every tenth
                // is queued, 2,000 in all, so the optional parts of the ledger are filled as well.
                if (i % 20 == 0) r.duplicateOf = random_hex(rng, 16);
                insert_ingest_record_entry(access->ledger, id, std::move(r));
                if (i % 10 == 0) access->ledger.queue.push_back({id, f.kind, JobAction::Extract});
                add_to_duplicate_index(access->duplicates, id, f);
                insert_fingerprint_entry(access->duplicates, id, std::move(f));
            }
        }
        if (!save_knowledge_ingest()) std::abort();
        // The texts are read back from the saved files, so simdjson gets exactly the content that
        // a load has to parse.
        ledger_text = plaintext(ingest_ledger_path(), storage::labels::kKnowledgeIngest);
        duplicates_text = plaintext(duplicate_index_path(), storage::labels::kKnowledgeDuplicates);
    }

    static std::string plaintext(const std::filesystem::path& path, std::string_view label) {
        auto plain = storage::read_sealed_file(path, label);
        if (!plain) std::abort();
        return std::string(plain->begin(), plain->end());
    }
};

IngestFiles& ingest_files() {
    static IngestFiles f;
    return f;
}

// Times only the parsing. The padded copies, which simdjson needs because it may read past the end
// of the text, are made before the clock starts, and the single parser reuses its buffers. One
// iteration parses all the texts, as one load does.
double simdjson_seconds(const std::vector<std::string>& texts, std::int64_t iterations) {
    simdjson::dom::parser parser;
    std::vector<simdjson::padded_string> padded;
    for (const auto& t : texts) padded.emplace_back(t);
    const auto begin = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        for (const auto& p : padded) {
            auto doc = parser.parse(p);
            if (doc.error()) std::abort();
            benchmark::DoNotOptimize(doc.value_unsafe());
        }
    }
    return seconds_since(begin);
}

void BM_LoadIngestFiles20k(benchmark::State& state) {
    IngestFiles& files = ingest_files();
    double ours = 0;
    for (auto _ : state) {
        // Freeing the previous cache is not part of a load.
        state.PauseTiming();
        // Without this each load after the first could be served from memory and would not measure
        // reading the files.
        drop_knowledge_ingest_cache();
        state.ResumeTiming();
        const auto begin = Clock::now();
        IngestAccess access = lock_knowledge_ingest();
        // Stops the program if the load fails or any of the 20,000 records is absent, since a
        // partial load would look fast.
        if (!load_knowledge_ingest(access) || access->ledger.records.size() != kSources) std::abort();
        benchmark::DoNotOptimize(access->duplicates.byBand.key_count());
        ours += seconds_since(begin);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(files.ledger_text.size() + files.duplicates_text.size()));
    // The reference runs after the loop, when the iteration count is final. Here a higher value is
    // better: 30 ms for simdjson against 200 ms for ours gives 0.15, while 0.1 means ten times
    // simdjson's time.
    state.counters["vs_simdjson"] =
        simdjson_seconds({files.ledger_text, files.duplicates_text}, state.iterations()) / ours;
}
BENCHMARK(BM_LoadIngestFiles20k)->Unit(benchmark::kMillisecond);

}  // namespace
