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

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "dovar/library/record_store.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "bench_data_folder.h"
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

}  // namespace

