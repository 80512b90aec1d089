// Hybrid search, index load and the vector kernels on a corpus of 100,000
// chunks (60–150 words, 10 per source, half German, half English, words drawn
// from a Zipf distribution over the system word lists, 1,024-dimensional
// random unit vectors). The reference for the search is an in-memory SQLite
// FTS5 query over the same lexical texts plus an exact int8 scan of every row.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "bench_data_folder.h"
#include "dovar/common/blake3.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/search/hybrid.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/storage/sealed.hpp"

namespace {

using namespace dovar;
using namespace dovar::search;
using Clock = std::chrono::steady_clock;

// Must stay a multiple of kPerSource, since the corpus is built in whole sources: 100,000 / 10
// gives 10,000 of them. The load benchmark compares the loaded chunk count with this value.
constexpr std::size_t kChunks = 100'000;
constexpr std::size_t kPerSource = 10;
constexpr std::size_t kDims = 1024;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kVocabulary = 40'000;

// Reads up to 200,000 usable words, leaving out empty lines and words with an apostrophe, then
// shuffles and keeps at most kVocabulary. A file that cannot be opened gives an empty list, so
// both system dictionaries have to be installed for the corpus to be built.
std::vector<std::string> word_list(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line) && out.size() < 200'000) {
        if (line.empty() || line.find('\'') != std::string::npos) continue;
        out.push_back(line);
    }
    // Position in the list becomes the Zipf rank, so without the shuffle the alphabetically first
    // words would be the most common ones. The fixed seed keeps the order the same from run to
    // run.
    std::mt19937 rng(17);
    std::shuffle(out.begin(), out.end(), rng);
    if (out.size() > kVocabulary) out.resize(kVocabulary);
    return out;
}

// Draws ranks from 0 to n - 1 with weight 1 / (rank + 1): rank 0 comes up twice as often as rank 1
// and ten times as often as rank 9. Results index a word list directly, so n must be that list's
// length.
class Zipf {
public:
    explicit Zipf(std::size_t n) {
        std::vector<double> w(n);
        for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
        dist_ = std::discrete_distribution<std::size_t>(w.begin(), w.end());
    }
    std::size_t operator()(std::mt19937& rng) { return dist_(rng); }

private:
    std::discrete_distribution<std::size_t> dist_;
};

// Normally distributed components give a direction without preference for any axis; dividing by
// the length then makes the dot product of two such vectors their cosine. With 1,024 components
// the sum of squares is near 1,024, so the factor is near 1/32.
std::vector<float> unit_vector(std::mt19937& rng) {
    std::normal_distribution<float> n;
    std::vector<float> v(kDims);
    float sum = 0;
    for (float& x : v) {
        x = n(rng);
        sum += x * x;
    }
    const float inv = 1.0f / std::sqrt(sum);
    for (float& x : v) x *= inv;
    return v;
}

// Entry i of queries belongs to entry i of query_vectors. The folder is declared first and so is
// destroyed last.
struct Corpus {
    std::unique_ptr<bench_support::BenchDataFolder> folder;
    std::vector<std::string> lexical;  // one per chunk, in key order
    std::vector<std::string> queries;
    std::vector<std::vector<float>> query_vectors;
    std::size_t file_bytes = 0;
};

// Answers a query with its prepared vector, so the search is timed without a model computing
// anything. It keeps a reference to the corpus, which must outlive it; corpus() returns a static
// object for that.
class QueryEmbedder final : public TextEmbedder {
public:
    explicit QueryEmbedder(const Corpus& c) : corpus_(c) {}
    // The same name is set as modelId on the index in corpus(); the two have to be changed
    // together.
    std::string model_id() const override { return "bench-embed"; }
    std::size_t dimension() const override { return kDims; }
    // Chunk vectors are put into the index directly, so this benchmark has no use for embedding
    // documents, and a call shows up as an error.
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string>) override {
        return fail(ErrorCode::E_LLM_01);
    }
    Result<std::vector<float>> embed_query(std::string_view text) override {
        // A linear scan over 200 short strings. Where two queries have the same text, the vector
        // of the first is returned for both.
        for (std::size_t i = 0; i < corpus_.queries.size(); ++i) {
            if (corpus_.queries[i] == text) return corpus_.query_vectors[i];
        }
        return fail(ErrorCode::E_LLM_01);
    }

private:
    const Corpus& corpus_;
};

// Made once: the index is installed in the slot and written to its file.
Corpus& corpus() {
    static Corpus c = [] {
        bench_support::keep_heap_mapped();
        Corpus out;
        out.folder = std::make_unique<bench_support::BenchDataFolder>("dovar-search-bench");
        const std::vector<std::string> de = word_list("/usr/share/dict/ngerman");
        const std::vector<std::string> en = word_list("/usr/share/dict/american-english");
        Zipf zipf_de(de.size());
        Zipf zipf_en(en.size());
        // One generator supplies lengths, words, vectors and queries in turn. An additional draw
        // anywhere shifts everything after it, and results are then no longer comparable with
        // earlier runs.
        std::mt19937 rng(1234);
        std::uniform_int_distribution<int> length(60, 150);
        SearchIndex index = make_search_index(kDims);
        index.modelId = "bench-embed";
        out.lexical.reserve(kChunks);
        for (std::size_t s = 0; s < kChunks / kPerSource; ++s) {
            const bool german = s % 2 == 0;
            const auto& words = german ? de : en;
            Zipf& zipf = german ? zipf_de : zipf_en;
            SourceEntry entry;
            entry.meta.kind = SourceKind::Document;  // the loader leaves documents as they are
            entry.meta.title = "Quelle " + std::to_string(s);
            entry.meta.language = german ? "de" : "en";
            entry.meta.recordedMs = 1'700'000'000'000 + s;
            const std::string id = "src-" + std::to_string(s);
            // The counter is raised before use, so nextKey ends up as the last key given out and
            // the next source goes on from there.
            for (std::size_t k = 0; k < kPerSource; ++k) entry.keys.push_back(++index.nextKey);
            // Copied because the entry is moved into the index on the next line, while the loop
            // below still needs its keys.
            const std::vector<std::uint32_t> keys = entry.keys;
            insert_source_entry(index, id, std::move(entry));
            for (const std::uint32_t key : keys) {
                ChunkRecord chunk;
                chunk.source = id;
                const int n = length(rng);
                for (int w = 0; w < n; ++w) {
                    if (w > 0) chunk.text.push_back(' ');
                    chunk.text += words[zipf(rng)];
                }
                chunk.hash = blake3_hex(chunk.text);
                // Hash and lexical text are both taken from the chunk before it is moved away
                // below. The same lexical text goes to the index and to the SQLite reference, so
                // both search identical words.
                const std::string lexical = chunk_lexical_text(chunk);
                insert_chunk_record(index, key, std::move(chunk));
                add_chunk_to_lexical_index(index, key, german ? "de" : "en", lexical);
                out.lexical.push_back(lexical);
                // The index stores 8-bit codes with one scale per vector, not the floats.
                const ScaledCodes q = quantize_vector(unit_vector(rng));
                add_search_vector(index, key, q.codes, q.scale);
            }
        }
        std::uniform_int_distribution<int> query_words(1, 3);
        for (std::size_t q = 0; q < kQueries; ++q) {
            const auto& words = q % 2 == 0 ? de : en;
            Zipf& zipf = q % 2 == 0 ? zipf_de : zipf_en;
            std::string text;
            const int n = query_words(rng);
            // Each drawn rank is moved up by 20 and held within the list: rank 0 gives word 20,
            // and with 40,000 words rank 39,990 gives the last one, 39,999.
            for (int w = 0; w < n; ++w) {
                if (w > 0) text.push_back(' ');
                // Skip the very commonest words, as a user rarely types them.
                text += words[std::min<std::size_t>(zipf(rng) + 20, words.size() - 1)];
            }
            out.queries.push_back(text);
            out.query_vectors.push_back(unit_vector(rng));
        }
        // The file has to be written while the index is still held here, since it is moved into
        // the slot afterwards.
        if (auto w = write_search_index_file(index); !w) {
            std::fprintf(stderr, "cannot write the index: %s\n", w.error().message.c_str());
            std::abort();
        }
        out.file_bytes = std::filesystem::file_size(search_index_path());
        // Despite the similar name this reaches the slot in memory, not the file. The benchmarks
        // read the index from that slot.
        auto slot = write_search_index();
        *slot.slot = std::make_unique<SearchIndex>(std::move(index));
        return out;
    }();
    return c;
}

// Picks the lowest core the thread may use: from 2, 3 and 6 it takes 2. Pid 0 means the calling
// thread, so threads that already run keep their own mask, while threads started later inherit
// this one. When the mask cannot be read, nothing changes.
void pin_to_one_core() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

void restore_affinity(const cpu_set_t& saved) { sched_setaffinity(0, sizeof saved, &saved); }

// Processor time of the whole process, all threads: on a busy machine the
// wall clock also counts the time others hold the cores.
double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Takes a copy, so the caller's samples keep their order. For an even count it returns the upper
// of the two middle values: 1, 2, 3, 4 gives 3. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// FTS5 over the same texts and an exact scan of every row, best 100 each.
class Reference {
public:
    explicit Reference(const Corpus& c) {
        sqlite3_open(":memory:", &db_);
        exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'unicode61 remove_diacritics 2')");
        // One transaction around all inserts spares a commit for each of the 100,000 rows.
        exec("BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
        for (std::size_t i = 0; i < c.lexical.size(); ++i) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
            // SQLITE_STATIC lets SQLite use the corpus text without copying it; the string stays
            // put until the step below has read it.
            sqlite3_bind_text(insert, 2, c.lexical[i].data(), static_cast<int>(c.lexical[i].size()), SQLITE_STATIC);
            sqlite3_step(insert);
            // A statement must be reset before new values can be bound to it.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
        // bm25() gives better matches smaller values, so ascending order puts the best first. The
        // statement is prepared once, which keeps its parsing out of the timed runs.
        sqlite3_prepare_v2(db_, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 100", -1, &query_, nullptr);
    }
    ~Reference() {
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one.
        sqlite3_finalize(query_);
        sqlite3_close(db_);
    }

    // Joins the words with OR, each in quotes so that FTS5 reads none of them as an operator: two
    // words a and b become "a" OR "b". The returned count gives the caller a value that depends on
    // both halves of the work.
    std::size_t run(const std::string& text, std::span<const float> vector, const VectorRows& rows) {
        std::string match;
        std::size_t pos = 0;
        while (pos < text.size()) {
            // Without another space, find returns npos and min turns it into the text's length;
            // pos then lies past the end and the loop stops.
            const std::size_t end = std::min(text.find(' ', pos), text.size());
            if (!match.empty()) match += " OR ";
            match += "\"" + text.substr(pos, end - pos) + "\"";
            pos = end + 1;
        }
        std::size_t found = 0;
        sqlite3_bind_text(query_, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(query_) == SQLITE_ROW) ++found;
        // Ends this query so that the next call can bind its own text.
        sqlite3_reset(query_);
        const ScaledCodes q = quantize_vector(vector);
        std::vector<ScoredChunk> scored(rows.rows());
        for (std::size_t r = 0; r < rows.rows(); ++r) {
            // Every row is scored, with no preselection, which makes this half of the reference
            // exact on the quantized codes.
            scored[r] = {rows.keys[r], scaled_dot(q.codes, q.scale, rows.row_codes(r), rows.scales[r])};
        }
        top_scored_chunks(scored);
        return found + scored.size();
    }

private:
    void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* query_ = nullptr;
};

// Times both sides query by query in alternation, so that a slow phase of the machine touches
// both, and compares medians so that a few outliers do not decide. The reference is built before
// the timing starts.
void BM_HybridSearchVsReference(benchmark::State& state) {
    Corpus& c = corpus();
    auto embedder = std::make_shared<QueryEmbedder>(c);
    set_embedder_provider([embedder] { return embedder; });
    Reference reference(c);
    cpu_set_t saved;
    // The mask is saved before pinning, as the benchmarks after this one should have all their
    // cores back.
    sched_getaffinity(0, sizeof saved, &saved);
    pin_to_one_core();
    std::vector<double> ours;
    std::vector<double> theirs;
    std::size_t hits = 0;
    for (auto _ : state) {
        // The samples are emptied in each iteration while hits keeps adding up, which is why hits
        // is later divided by the iterations as well.
        ours.clear();
        theirs.clear();
        for (std::size_t q = 0; q < c.queries.size(); ++q) {
            const auto t0 = Clock::now();
            hits += run_hybrid_search(c.queries[q], 40, {}).size();
            const auto t1 = Clock::now();
            std::size_t ref = 0;
            {
                // The inner block ends the read access before the next search begins. Getting that
                // access counts towards the reference's time.
                const auto r = read_search_index();
                ref = reference.run(c.queries[q], c.query_vectors[q], r.index->vectors);
            }
            const auto t2 = Clock::now();
            benchmark::DoNotOptimize(ref);
            ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
    }
    restore_affinity(saved);
    set_embedder_provider({});
    const double p50 = median(ours);
    const double ref50 = median(theirs);
    state.counters["p50_ms"] = p50;
    state.counters["reference_p50_ms"] = ref50;
    state.counters["ratio"] = ref50 > 0 ? p50 / ref50 : 0;
    state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ours.size() * state.iterations());
    // The target is half the reference's median: 4 ms against 8 ms meets it, 5 ms does not.
    state.SetLabel(p50 * 2 <= ref50 ? "within half the reference" : "SLOWER than half the reference");
}
BENCHMARK(BM_HybridSearchVsReference)->Unit(benchmark::kMillisecond)->Iterations(1);

// Compares a full index load with merely reading the same sealed file, which is the part of the
// load that no index code can avoid.
void BM_LoadVsRawRead(benchmark::State& state) {
    Corpus& c = corpus();
    std::vector<double> loads;
    std::vector<double> raws;
    std::vector<double> load_cpus;
    std::vector<double> raw_cpus;
    for (auto _ : state) {
        // Warm the page cache, then time both from it.
        auto warm = storage::read_sealed_file(search_index_path(), "Dovar Ziror search index v1");
        benchmark::DoNotOptimize(warm);
        // Empties the slot, so that the index checked below is the one this round has loaded.
        testing::reset_search_index_slot();
        const double c0 = process_cpu_ms();
        const auto t0 = Clock::now();
        auto raw = storage::read_sealed_file(search_index_path(), "Dovar Ziror search index v1");
        const auto t1 = Clock::now();
        const double c1 = process_cpu_ms();
        benchmark::DoNotOptimize(raw);
        // Replacing the value with an error frees the file's contents, so they do not occupy
        // memory during the timed load.
        raw = std::unexpected(app_error(ErrorCode::E_APP_01));
        // Supplies an empty list of recordings; the corpus consists of documents alone.
        testing::set_recording_index_loader([] { return Result<std::vector<IndexEntry>>(std::vector<IndexEntry>{}); });
        const double c2 = process_cpu_ms();
        const auto t2 = Clock::now();
        const bool loaded = load_search_index();
        const auto t3 = Clock::now();
        const double c3 = process_cpu_ms();
        // A load that fails or comes back with fewer chunks would look fast, so it ends the
        // program and yields no figure.
        if (!loaded || read_search_index().index->chunks.size() != kChunks) {
            std::fprintf(stderr, "the index did not load whole\n");
            std::abort();
        }
        raws.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        loads.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
        raw_cpus.push_back(c1 - c0);
        load_cpus.push_back(c3 - c2);
    }
    const double load = median(loads);
    const double raw = median(raws);
    state.counters["load_ms"] = load;
    state.counters["raw_read_ms"] = raw;
    state.counters["ratio"] = raw > 0 ? load / raw : 0;
    // Read next to the wall times: processor time above the wall time means that several threads
    // worked at once.
    state.counters["load_cpu_ms"] = median(load_cpus);
    state.counters["raw_read_cpu_ms"] = median(raw_cpus);
    state.counters["file_MiB"] = static_cast<double>(c.file_bytes) / (1 << 20);
    state.SetLabel(load <= 3 * raw ? "within 3x the raw read" : "SLOWER than 3x the raw read");
}
BENCHMARK(BM_LoadVsRawRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KernelsVsScalar(benchmark::State& state) {
    Corpus& c = corpus();
    // Held for the whole benchmark, because rows refers into the index it gives access to.
    const auto r = read_search_index();
    const VectorRows& rows = r.index->vectors;
    const ScaledCodes q = quantize_vector(c.query_vectors[0]);
    const std::vector<std::uint8_t> qs = sign_bits(c.query_vectors[0]);
    // Sign bits of all rows lie one after the other, sb bytes each, so row i starts at i * sb;
    // with sb = 128, row 3 starts at byte 384.
    const std::size_t sb = qs.size();
    double simd_ms = 0;
    double scalar_ms = 0;
    for (auto _ : state) {
        // Needs 64 bits: a single dot product can reach about 16.5 million (1,024 * 127 * 127),
        // and 100,000 of them far exceed 32 bits.
        std::int64_t a = 0;
        std::int64_t b = 0;
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < rows.rows(); ++i) {
            a += dot_i8(q.codes, rows.row_codes(i));
            a += hamming_bits(qs, std::span(rows.signs.data() + i * sb, sb));
        }
        const auto t1 = Clock::now();
        for (std::size_t i = 0; i < rows.rows(); ++i) {
            b += dot_i8_scalar(q.codes, rows.row_codes(i));
            b += hamming_bits_scalar(qs, std::span(rows.signs.data() + i * sb, sb));
        }
        const auto t2 = Clock::now();
        // A third, untimed pass compares the kernels row by row, since two differences of opposite
        // sign could cancel out in the sums.
        for (std::size_t i = 0; i < rows.rows(); ++i) {
            const auto row = rows.row_codes(i);
            const auto signs = std::span(rows.signs.data() + i * sb, sb);
            if (dot_i8(q.codes, row) != dot_i8_scalar(q.codes, row) ||
                hamming_bits(qs, signs) != hamming_bits_scalar(qs, signs)) {
                std::fprintf(stderr, "kernel result differs from the scalar loop at row %zu\n", i);
                std::abort();
            }
        }
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        // Overwritten in each iteration, so the counters show the last one.
        simd_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        scalar_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    state.counters["simsimd_ms"] = simd_ms;
    state.counters["scalar_ms"] = scalar_ms;
    state.counters["speedup"] = simd_ms > 0 ? scalar_ms / simd_ms : 0;
    state.SetLabel(vector_kernel_names());
}
BENCHMARK(BM_KernelsVsScalar)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
