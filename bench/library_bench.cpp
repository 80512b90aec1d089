// The recording store: parsing the index and a long record against
// simdjson's DOM parse of the same bytes, a save into a large library
// against the bare index round trip, and the statistics overview.
//
// Counters: "vs_simdjson" is simdjson's time divided by ours for the same
// bytes and iterations (at least 0.1 is the goal); "vs_index_round_trip" is a
// save's time divided by load_index + save_index of the same library (at most
// 2.5); the overview's time per call is its goal itself (at most 50 ms).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dovar/common/uuid.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/statistics.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "bench_data_folder.h"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 10'000;
// Both the newest sample row and the clock of the statistics benchmark stand at this instant, so
// the ages of the rows are the same on every run.
constexpr std::uint64_t kNow = 1'750'000'000'000;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Builds one row from its position. The remainders spread the optional fields so that rows differ
// in shape: row 12 has a target app and a folder but no label, row 15 a target app and a label but
// no folder, row 60 all three.
IndexEntry sample_row(std::size_t i) {
    IndexEntry r;
    r.id = uuid_v4().to_string();
    // Kind, origin and category all follow i % 3, so they vary together: the rows with kind value
    // 0 are also the ones that get a target app below.
    r.kind = static_cast<VorgangKind>(i % 3);
    r.origin = static_cast<VorgangOrigin>(i % 3);
    r.status = VorgangStatus::Done;
    // One hour older per row, so rows built in rising order are already newest first and are saved
    // without sorting.
    r.createdMs = kNow - i * 3'600'000;
    r.recordedMs = r.createdMs;
    r.durationSeconds = 12.5 + static_cast<double>(i % 600);
    r.speechSeconds = 10.25 + static_cast<double>(i % 500);
    r.processingMs = 1200 + i % 900;
    r.words = 20 + i % 400;
    r.corrections = {1, static_cast<std::uint32_t>(i % 7), 2, 0, 1, 3};
    r.title = "Besprechung zum Projekt " + std::to_string(i) + " – Übersicht";
    r.mode = "offline";
    r.language = i % 2 ? RecordingLanguage::De : RecordingLanguage::En;
    if (i % 3 == 0) {
        r.targetApp = "Mail";
        r.targetBundle = "com.apple.mail";
        r.inserted = true;
    }
    if (i % 4 == 0) r.folderId = "9b2e1c3a-0d4f-4e5a-8b6c-7d8e9f0a1b2c";
    if (i % 5 == 0) r.labels = {"5d1e0c9a-77aa-4b1b-9c2e-0f3a4b5c6d7e"};
    r.hasAudio = true;
    r.hasSummary = i % 2 == 0;
    r.category = static_cast<RecordingCategory>(i % 3);
    return r;
}

// A two-hour recording: 3,000 segments of 2.4 s each add up to the 7,200 s set as its duration.
Vorgang long_record() {
    Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone");
    v.status = VorgangStatus::Done;
    v.durationSeconds = 7200;
    v.speechSeconds = 6900;
    double t = 0;
    for (int s = 0; s < 3000; ++s) {
        Segment seg;
        seg.start = t;
        seg.text = "und dann haben wir noch über den Zeitplan für das nächste Quartal gesprochen";
        // Ten word start times, 0.23 s apart. The last lies 2.07 s into the segment, before its
        // end at 2.4 s.
        for (int w = 0; w < 10; ++w) seg.words.push_back(static_cast<float>(t + 0.23 * w));
        t += 2.4;
        seg.end = t;
        seg.speaker = static_cast<std::uint32_t>(s % 3);
        seg.speakerConfidence = 0.87f;
        seg.display = "Und dann haben wir noch über den Zeitplan für das nächste Quartal gesprochen.";
        v.text += seg.display.value() + " ";
        v.segments.push_back(std::move(seg));
    }
    // Copied only after the loop, when the text holds all segments; the record then carries the
    // full text three times, besides the segments.
    v.rawText = v.text;
    v.rulesText = v.text;
    v.title = "Quartalsplanung";
    return v;
}

// The folder is the first member, so it is constructed before the body writes to the store and
// destroyed after the two texts.
struct Environment {
    bench_support::BenchDataFolder folder{"dovar-library-bench", {"vorgaenge", "profil", "audio", "originale"}};
    std::string index_text;
    std::string record_text;

    Environment() {
        bench_support::keep_heap_mapped(64 << 20, 512 << 20);
        folder.make_data_key();

        std::vector<IndexEntry> rows;
        rows.reserve(kRows);
        for (std::size_t i = 0; i < kRows; ++i) rows.push_back(sample_row(i));
        // The parse benchmarks read this text from memory; the other benchmarks use the same rows
        // through the store.
        write_index_json(rows, index_text);
        if (!save_index(rows)) std::abort();
        // Statistics loaded and current, as in a running program.
        if (!statistics_rows()) std::abort();

        write_vorgang_json(long_record(), record_text);
    }
};

// Built on the first call and shared by all benchmarks of this program. Each one calls it before
// its timed loop, so that the setup is not measured.
Environment& env() {
    static Environment e;
    return e;
}

// simdjson's DOM parse of the same bytes, as often; seconds.
double simdjson_seconds(const std::string& text, std::int64_t iterations) {
    // One parser for all rounds, so its buffers are reused. The padded copy, which simdjson needs
    // because it reads past the end of the input, is made before the clock starts.
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    const auto begin = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        auto doc = parser.parse(padded);
        if (doc.error()) std::abort();
        benchmark::DoNotOptimize(doc.value_unsafe());
    }
    return seconds_since(begin);
}

// The clock spans the whole loop, so freeing the rows of each round counts as well. The row count
// is checked so that a parse that drops rows cannot pass as a fast one.
void BM_ParseIndex10k(benchmark::State& state) {
    const std::string& text = env().index_text;
    const auto begin = Clock::now();
    for (auto _ : state) {
        auto rows = read_index_json(text);
        if (!rows || rows->size() != kRows) std::abort();
        benchmark::DoNotOptimize(rows->data());
    }
    const double ours = seconds_since(begin);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Total over total for the same number of rounds, and higher is better: 2 s for simdjson
    // against 10 s for ours gives 0.2.
    state.counters["vs_simdjson"] = simdjson_seconds(text, state.iterations()) / ours;
}
BENCHMARK(BM_ParseIndex10k)->Unit(benchmark::kMillisecond);

void BM_ParseRecord3000Segments(benchmark::State& state) {
    const std::string& text = env().record_text;
    const auto begin = Clock::now();
    for (auto _ : state) {
        auto v = read_vorgang_json(text);
        if (!v || v->segments.size() != 3000) std::abort();
        benchmark::DoNotOptimize(v->segments.data());
    }
    const double ours = seconds_since(begin);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["vs_simdjson"] = simdjson_seconds(text, state.iterations()) / ours;
}
BENCHMARK(BM_ParseRecord3000Segments)->Unit(benchmark::kMillisecond);

void BM_SaveInto10kLibrary(benchmark::State& state) {
    env();
    // Made once per call, outside the loop, so every iteration saves the same record with a
    // changed text. Google Benchmark may call the function several times while it settles the
    // iteration count, each time with a new record.
    Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
    v.status = VorgangStatus::Done;
    v.durationSeconds = 14;
    v.title = "Kurze Notiz";
    std::uint64_t n = 0;
    double saves = 0;
    double round_trips = 0;
    for (auto _ : state) {
        // A different word count each time, so that the statistics row changes too.
        v.text = "Ein kurzer Text mit einigen Wörtern";
        // Adds 0 to 6 words to the 6 above, so the count runs from 6 to 12 and starts over. The
        // text is rebuilt each time and does not grow. This work is in the benchmark's reported
        // time but not in the counter, whose clock starts afterwards.
        for (std::uint64_t k = n++ % 7; k > 0; --k) v.text += " mehr";
        const auto begin = Clock::now();
        if (!save_vorgang(v)) std::abort();
        saves += seconds_since(begin);
        // The bare round trip right after, so that both see the same machine.
        state.PauseTiming();
        // PauseTiming stops only the benchmark's own timer; this clock measures on regardless.
        const auto round_trip_begin = Clock::now();
        auto rows = load_index();
        if (!rows || !save_index(*rows)) std::abort();
        round_trips += seconds_since(round_trip_begin);
        state.ResumeTiming();
    }
    // Both sums cover the same iterations, so this is the ratio of the averages: 30 ms per save
    // against 15 ms per round trip gives 2.
    state.counters["vs_index_round_trip"] = saves / round_trips;
}
BENCHMARK(BM_SaveInto10kLibrary)->Unit(benchmark::kMillisecond);

void BM_LoadIndex10k(benchmark::State& state) {
    env();
    for (auto _ : state) {
        auto rows = load_index();
        // Only failure is checked, not the number of rows, because the save benchmark registered
        // earlier writes into the same library.
        if (!rows) std::abort();
        benchmark::DoNotOptimize(rows->data());
    }
}
BENCHMARK(BM_LoadIndex10k)->Unit(benchmark::kMillisecond);

void BM_SaveIndex10k(benchmark::State& state) {
    env();
    // Loaded once before the loop, so that only the writing is timed; every iteration writes the
    // same rows.
    auto rows = load_index();
    if (!rows) std::abort();
    for (auto _ : state) {
        if (!save_index(*rows)) std::abort();
    }
}
BENCHMARK(BM_SaveIndex10k)->Unit(benchmark::kMillisecond);

void BM_StatsOverview10k(benchmark::State& state) {
    env();
    // A fixed clock keeps the rows at the same distance from the present: the first is current,
    // the last 9,999 hours old, about 416 days.
    const FakeClock clock(kNow);
    for (auto _ : state) {
        auto o = build_stats_overview(clock);
        if (!o) std::abort();
        benchmark::DoNotOptimize(o->totalWords);
    }
}
BENCHMARK(BM_StatsOverview10k)->Unit(benchmark::kMillisecond);

}  // namespace
