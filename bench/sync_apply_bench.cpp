// Applying remote payloads, measured in the same run:
//   BM_ApplyPayloads  500 one-field payloads against a shadow map of 1,000
//                     recordings with about 50 marks each.
//     "vs_shadow_write": the mean apply over one write_sealed_file of the
//                        serialised shadow map (at most 1.5);
//     "late_vs_early":   the last 100 applies over the first 100, each side
//                        against its reference writes (at most 1.2);
//                        "late_vs_early_raw" without that correction.
// The local store write is replaced by one that only takes the value, so
// that what is measured is the apply's own work: read, merge, shadow save.
//   BM_ApplyNewRecordings  1,000 payloads of recordings new to this device,
//                          each applied as a pull round applies it (merge,
//                          shadow save, the record saved into a real store).
//     "ms_per_recording":     the mean apply;
//     "index_writes":         index writes of the round (one per chunk is
//                             what a batch would make of it);
//     "vs_index_round_trip":  the round over one load_index + save_index of
//                             the rows it ends with;
//     "index_round_trip_ms", "shadow_write_ms": one index round trip and one
//                             sealed write of the shadow map, as the round
//                             ends: the apply writes both for each recording.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/state.hpp"
#include "bench_data_folder.h"
#include "store_internal.h"
#include "store_labels.h"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

constexpr int kRecordings = 1000;
constexpr int kPayloads = 500;

Vorgang recording_with_segments() {
    Vorgang v = new_vorgang(VorgangKind::Recording, std::nullopt, "microphone");
    v.status = VorgangStatus::Done;
    v.title = "Besprechung";
    for (int i = 0; i < 10; ++i) {
        Segment s;
        s.text = "Satz " + std::to_string(i);
        v.segments.push_back(std::move(s));
    }
    return v;
}

void BM_ApplyPayloads(benchmark::State& state) {
    bench_support::BenchDataFolder folder("sync-apply-bench", {"vorgaenge", "profil", "sync"});
    if (!folder.ok()) return state.SkipWithError("no data folder");
    folder.make_data_key();
    const std::string mark_clock = sync::format_hlc(1'700'000'000'000, 0, "TV-LOCA-L000");
    std::vector<std::string> ids;
    {
        auto access = sync::lock_shadow_store();
        if (!access) return state.SkipWithError("no shadow store");
        for (int r = 0; r < kRecordings; ++r) {
            const Vorgang v = recording_with_segments();
            // Only the recordings that receive payloads need a record.
            if (r < kPayloads && !save_vorgang(v)) return state.SkipWithError("no recording");
            ids.push_back(v.id);
            sync::Shadow& s = access->map()[sync::object_key(storage::ObjectKind::Recording, v.id)];
            for (const auto& [path, value] : sync::split_object_fields(storage::ObjectKind::Recording, json::to_value(v))) {
                s.fields[path] = {mark_clock, sync::field_hash(value)};
            }
        }
        if (!access->save()) return state.SkipWithError("no shadow save");
    }
    std::size_t marks = 0;
    std::string plain;
    {
        auto access = sync::lock_shadow_store();
        for (const auto& [key, s] : access->map()) marks += s.fields.size();
        plain = sync::serialize_shadow_store(access->map());
    }
    sync::testing::set_apply_local_writer(
        [](storage::ObjectKind, std::string_view, std::optional<json::Value> v) -> Status {
            benchmark::DoNotOptimize(v);
            return {};
        });
    const auto reference_path = folder.root() / "sync" / "reference.bin";
    double apply_s = 0, write_s = 0, early_s = 0, late_s = 0, early_ref_s = 0, late_ref_s = 0;
    std::uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < kPayloads; ++i) {
            sync::Payload p;
            p.kind = "recording";
            p.id = ids[static_cast<std::size_t>(i)];
            p.hlc = sync::format_hlc(1'700'000'100'000 + round * 1000 + static_cast<std::uint64_t>(i), 0, "TV-REMO-TE00");
            p.device = "TV-REMO-TE00";
            p.fields.emplace("title", sync::Versioned{p.hlc, json::Value("Titel " + std::to_string(round))});
            auto t0 = Clock::now();
            if (!sync::apply_remote_payload(nullptr, std::move(p))) return state.SkipWithError("apply failed");
            const double took = seconds_since(t0);
            apply_s += took;
            if (i < 100) early_s += took;
            if (i >= kPayloads - 100) late_s += took;
            t0 = Clock::now();
            if (!storage::write_sealed_file(reference_path, as_bytes(plain), storage::labels::kSyncShadow)) {
                return state.SkipWithError("reference failed");
            }
            const double wrote = seconds_since(t0);
            write_s += wrote;
            if (i < 100) early_ref_s += wrote;
            if (i >= kPayloads - 100) late_ref_s += wrote;
        }
    }
    sync::testing::set_apply_local_writer({});
    state.counters["vs_shadow_write"] = write_s > 0 ? apply_s / write_s : 0;
    // The disk slows down as hundreds of MB are written and synced; the apply's
    // own growth is its time against the reference write beside it.
    state.counters["late_vs_early"] =
        early_s > 0 && late_ref_s > 0 ? (late_s / late_ref_s) / (early_s / early_ref_s) : 0;
    state.counters["late_vs_early_raw"] = early_s > 0 ? late_s / early_s : 0;
    state.counters["marks"] = static_cast<double>(marks);
    state.counters["shadow_mb"] = static_cast<double>(plain.size()) / 1e6;
}
BENCHMARK(BM_ApplyPayloads)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ApplyNewRecordings(benchmark::State& state) {
    constexpr int kNew = 1000;
    double apply_s = 0, reference_s = 0, shadow_s = 0;
    std::uint64_t index_writes = 0;
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_support::BenchDataFolder folder("sync-apply-new-bench", {"vorgaenge", "profil", "sync"});
        if (!folder.ok()) return state.SkipWithError("no data folder");
        folder.make_data_key();
        // What an earlier run held is another folder's.
        sync::drop_shadow_cache();
        sync::drop_sync_state();
        std::vector<sync::Payload> payloads;
        for (int i = 0; i < kNew; ++i) {
            Vorgang v = recording_with_segments();
            v.title = "Besprechung " + std::to_string(i);
            v.text = "Wir haben über den Zeitplan im Projekt " + std::to_string(i) + " gesprochen.";
            v.createdMs = 1'700'000'000'000 - static_cast<std::uint64_t>(i) * 60'000;
            sync::Payload p;
            p.kind = "recording";
            p.id = v.id;
            p.hlc = sync::format_hlc(1'700'000'100'000 + ++round, 0, "TV-REMO-TE00");
            p.device = "TV-REMO-TE00";
            for (auto& [path, value] : sync::split_object_fields(storage::ObjectKind::Recording, json::to_value(v))) {
                p.fields.emplace(path, sync::Versioned{p.hlc, std::move(value)});
            }
            payloads.push_back(std::move(p));
        }
        const std::uint64_t writes_before = library_detail::index_write_count();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        for (sync::Payload& p : payloads) {
            if (!sync::apply_remote_payload(nullptr, std::move(p))) return state.SkipWithError("apply failed");
        }
        apply_s += seconds_since(t0);
        state.PauseTiming();
        index_writes += library_detail::index_write_count() - writes_before;
        const auto t1 = Clock::now();
        auto rows = load_index();
        if (!rows || rows->size() != kNew || !save_index(*rows)) return state.SkipWithError("index round trip failed");
        reference_s += seconds_since(t1);
        std::string plain;
        {
            auto access = sync::lock_shadow_store();
            if (!access) return state.SkipWithError("no shadow store");
            plain = sync::serialize_shadow_store(access->map());
        }
        const auto t2 = Clock::now();
        if (!storage::write_sealed_file(folder.root() / "sync" / "reference.bin", as_bytes(plain),
                                        storage::labels::kSyncShadow)) {
            return state.SkipWithError("reference failed");
        }
        shadow_s += seconds_since(t2);
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms_per_recording"] = apply_s * 1000 / (n * kNew);
    state.counters["index_writes"] = static_cast<double>(index_writes) / n;
    state.counters["vs_index_round_trip"] = reference_s > 0 ? apply_s / reference_s : 0;
    state.counters["index_round_trip_ms"] = reference_s * 1000 / n;
    state.counters["shadow_write_ms"] = shadow_s * 1000 / n;
}
BENCHMARK(BM_ApplyNewRecordings)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

