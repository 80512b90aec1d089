// A long recording through the sync codec (value tree in, value tree out)
// against the store's own text reader and writer of the same record.
//
// Counter "vs_store": the store round trip's time divided by the sync round
// trip's, both measured in the same run (at least 0.5 is the goal).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/sync/codecs/library_records.hpp"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

// 3,000 segments with 10 word times each.
Vorgang long_recording() {
    Vorgang v;
    v.id = "0190f0c2-6d2b-7cc0-8d3e-1a2b3c4d5e6f";
    v.kind = VorgangKind::Recording;
    v.status = VorgangStatus::Done;
    v.title = "Besprechung";
    v.promptVersion = "p";
    v.mode = "offline";
    for (int i = 0; i < 3000; ++i) {
        Segment s;
        s.start = i * 2.5;
        s.end = s.start + 2.25;
        s.text = "Das ist der Satz Nummer " + std::to_string(i) + " der Besprechung über das Projekt.";
        for (int w = 0; w < 10; ++w) s.words.push_back(static_cast<float>(s.start + w * 0.21));
        s.speaker = static_cast<std::uint32_t>(i % 3);
        v.segments.push_back(std::move(s));
        v.text += v.segments.back().text;
        v.text += ' ';
    }
    v.rawText = v.text;
    v.rulesText = v.text;
    return v;
}

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

void BM_SyncAgainstStoreRoundTrip(benchmark::State& state) {
    const Vorgang v = long_recording();
    std::string store_text;
    write_vorgang_json(v, store_text);
    const json::Value tree = json::to_value(v);
    double sync_s = 0;
    double store_s = 0;
    for (auto _ : state) {
        json::Value payload = tree;  // the reader takes its tree over; copying it is not measured
        auto t0 = Clock::now();
        auto read = sync::read_vorgang_value(std::move(payload));
        json::Value out = json::to_value(*read);
        benchmark::DoNotOptimize(out);
        sync_s += seconds_since(t0);

        t0 = Clock::now();
        auto parsed = read_vorgang_json(store_text);
        std::string written;
        write_vorgang_json(*parsed, written);
        benchmark::DoNotOptimize(written);
        store_s += seconds_since(t0);
    }
    state.counters["vs_store"] = sync_s > 0 ? store_s / sync_s : 0;
}
BENCHMARK(BM_SyncAgainstStoreRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
