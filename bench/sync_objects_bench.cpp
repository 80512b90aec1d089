// Sync objects against their references, measured in the same run:
//   BM_FieldHash      "vs_reference": field_hash of a 1 MB recording value over
//                     compact text plus BLAKE3 of it (at most 1.3);
//   BM_ShadowSave     "vs_reference": saving 50,000 marks through the shadow
//                     cache, one object changed as an apply changes it, over
//                     write_sealed_file of the same plaintext (at most 1.3);
//                     "text_ms": one whole serialisation, for comparison;
//   BM_AudioObject    "peak_per_wav": peak heap while one hour of 16 kHz audio
//                     is read and written as an audio object, per WAV byte (at most 4).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

#include "dovar/common/blake3.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/objects.hpp"
#include "bench_data_folder.h"
#include "store_labels.h"

#include "heap_peak.h"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

// Seconds as a double, taken from the steady clock, which does not jump when the system time is
// adjusted, so a sum of these differences cannot be thrown off.
double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// About 1 MB of compact text: segments with word times, the texts.
json::Value megabyte_recording() {
    Vorgang v = new_vorgang(VorgangKind::Recording, std::nullopt, "microphone");
    v.status = VorgangStatus::Done;
    for (int i = 0; i < 4000; ++i) {
        Segment s;
        // Segments start every 2.5 s and last 2.25 s: number 4 runs from 10.0 to 12.25.
        s.start = i * 2.5;
        s.end = s.start + 2.25;
        s.text = "Das ist der Satz Nummer " + std::to_string(i) + " der Besprechung.";
        for (int w = 0; w < 12; ++w) s.words.push_back(static_cast<float>(s.start + w * 0.21));
        v.segments.push_back(std::move(s));
        // Read back from the vector, because s was moved into it on the line before and its text
        // can no longer be relied on.
        v.text += v.segments.back().text;
    }
    return json::to_value(v);
}

// Both sides run once in each iteration on the same value and add to their own sums, so the ratio
// of the sums is also the ratio of the mean times.
void BM_FieldHash(benchmark::State& state) {
    const json::Value value = megabyte_recording();
    double hash_s = 0;
    double ref_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(sync::field_hash(value));
        hash_s += seconds_since(t0);
        t0 = Clock::now();
        // Serialising belongs inside the timed part: field_hash starts from the value too, not
        // from finished text.
        const std::string text = json::to_json(value);
        benchmark::DoNotOptimize(blake3_hex(text));
        ref_s += seconds_since(t0);
    }
    state.counters["bytes"] = static_cast<double>(json::to_json(value).size());
    state.counters["vs_reference"] = ref_s > 0 ? hash_s / ref_s : 0;
}
BENCHMARK(BM_FieldHash)->Unit(benchmark::kMillisecond);

void BM_ShadowSave(benchmark::State& state) {
    bench_support::BenchDataFolder folder("sync-objects-bench", {"sync"});
    if (!folder.ok()) return state.SkipWithError("no data folder");
    folder.make_data_key();
    // The benchmark library may call this function several times while it looks for an iteration
    // count, each time with a new folder. Marks cached from an earlier call must not carry over.
    sync::drop_shadow_cache();
    std::string plain;
    {
        auto access = sync::lock_shadow_store();
        if (!access) return state.SkipWithError("no shadow store");
        for (int o = 0; o < 5000; ++o) {
            // Adding o to a twelve-digit number keeps every key the same length: o = 4999 ends in
            // 100000004999.
            sync::Shadow& s = access->map()["recording:0190f0c2-6d2b-7cc0-8d3e-" + std::to_string(100000000000 + o)];
            for (int f = 0; f < 10; ++f) {
                s.fields["segments/" + std::to_string(10000 + f)] = {"0001733000000000-00000-TV-ABCD-EFGH",
                                                                      sync::field_hash(json::Value(std::to_string(o * f)))};
            }
        }
        // The first save of the whole store stays outside the timing; the loop measures only saves
        // that follow a small change.
        if (!access->save()) return state.SkipWithError("save failed");
        plain = sync::serialize_shadow_store(access->view());
    }
    const auto reference_path = folder.root() / "sync" / "reference.bin";
    double save_s = 0;
    double ref_s = 0;
    bool save_first = true;
    int round = 0;
    for (auto _ : state) {
        // Alternating the order spreads the disk's own drift over both sides.
        for (int side = 0; side < 2; ++side) {
            const auto t0 = Clock::now();
            // With save_first true, side 0 saves and side 1 writes the reference. With it false,
            // side 0 gives false and side 1 gives true, so the reference comes first. Either way
            // each side runs exactly once per iteration.
            if ((side == 0) == save_first) {
                // As an apply does: one object's mark changes (to a value of
                // the same length, so that the plaintext keeps its size).
                auto held = sync::lock_shadow_store();
                // Taking the lock falls after t0, so its cost counts towards the save.
                if (!held) return state.SkipWithError("no shadow store");
                const std::string key = "recording:0190f0c2-6d2b-7cc0-8d3e-" + std::to_string(100000000000 + round % 5000);
                // Only the last character differs from the mark set above: H becomes a digit, 7 in
                // round 17, which goes to object 17.
                held->entry(key).fields["segments/10000"].hlc = "0001733000000000-00000-TV-ABCD-EFG" + std::to_string(round % 10);
                ++round;
                if (!held->save()) return state.SkipWithError("save failed");
                save_s += seconds_since(t0);
            } else {
                // Writes the text captured before the loop; it still matches the store in size,
                // though not in every mark.
                if (!storage::write_sealed_file(reference_path, as_bytes(plain), storage::labels::kSyncShadow)) {
                    return state.SkipWithError("reference failed");
                }
                ref_s += seconds_since(t0);
            }
        }
        save_first = !save_first;
    }
    state.counters["vs_reference"] = ref_s > 0 ? save_s / ref_s : 0;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(sync::serialize_shadow_store(sync::lock_shadow_store()->view()));
    state.counters["text_ms"] = seconds_since(t0) * 1000;
    state.counters["text_mb"] = static_cast<double>(plain.size()) / 1e6;
}
BENCHMARK(BM_ShadowSave)->Unit(benchmark::kMillisecond);

void BM_AudioObject(benchmark::State& state) {
    bench_support::keep_heap_mapped();
    bench_support::BenchDataFolder folder("sync-objects-bench", {"vorgaenge"});
    if (!folder.ok()) return state.SkipWithError("no data folder");
    folder.make_data_key();
    // 57,600,000 samples, which is 230.4 MB as floats and 115.2 MB as 16-bit audio.
    constexpr std::size_t kSamples = 16000 * 3600;
    Vorgang v = new_vorgang(VorgangKind::Recording, std::nullopt, "microphone");
    v.status = VorgangStatus::Done;
    v.hasAudio = true;
    if (!save_vorgang(v)) return state.SkipWithError("no recording");
    {
        // The block frees this buffer before the loop reads its base, so it counts neither there
        // nor in the peak.
        std::vector<float> samples(kSamples);
        for (std::size_t i = 0; i < kSamples; ++i) samples[i] = static_cast<float>((i % 200) - 100) / 128.0F;
        if (!store_recording_audio(v.id, samples)) return state.SkipWithError("no audio");
    }
    // A 44-byte header and two bytes per sample: 115,200,044 bytes.
    const double wav_bytes = 44.0 + 2.0 * kSamples;
    double peak = 0;
    for (auto _ : state) {
        const std::int64_t base = g_heap_now.load();
        // Lowering the peak to the current level discards the set-up's high point; what is
        // subtracted later is growth within this iteration alone.
        g_heap_peak.store(base);
        auto object = sync::read_local_object_fields(storage::ObjectKind::Audio, v.id);
        if (!object || object->state != sync::LocalObject::State::Present) return state.SkipWithError("no object");
        // Moved rather than copied, since a second copy of the audio value would raise the very
        // peak being measured.
        if (!sync::write_local_object(storage::ObjectKind::Audio, v.id, std::move(object->value))) {
            return state.SkipWithError("write failed");
        }
        peak = std::max(peak, static_cast<double>(g_heap_peak.load() - base));
    }
    state.counters["peak_per_wav"] = peak / wav_bytes;
}
// A fixed count of one also spares the search for an iteration count, which would repeat the
// costly set-up.
BENCHMARK(BM_AudioObject)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
