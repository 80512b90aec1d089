// A snapshot body of a library of 500 recordings with 2 hours of 16 kHz
// audio in all, built object by object and sealed piece by piece into its
// temporary file, against its floor in the same run: reading and splitting
// every object plus sealing as many bytes with bare EVP AES-256-GCM in
// 4 MiB pieces. Counters:
//   "vs_reference"  ours / floor (target: at most 1.5);
//   "rss_growth_mb" growth of peak RSS while the body is built, against
//   "rss_allowed_mb" 3 x the largest object's payload text + 64 MiB;
//   "body_only_s"   the body written to no sink, for where the time goes.
// The chunks go to a file in the temporary folder, on disk as the data
// folder is; DOVAR_BENCH_PART_DIR=/dev/shm leaves the disk out.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/common/random.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/engine/snapshot.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/payload.hpp"
#include "dovar/sync/state.hpp"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;
using storage::ObjectKind;

constexpr int kRecordings = 500;
constexpr std::size_t kSamplesEach = 16000ull * 7200 / kRecordings;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

std::size_t status_kb(const char* name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name)) return std::strtoull(line.c_str() + std::strlen(name), nullptr, 10);
    }
    return 0;
}

// The temporary file of sealed chunks: in the temporary folder, or in the
// folder DOVAR_BENCH_PART_DIR names (e.g. /dev/shm, to set the disk aside).
std::FILE* part_file() {
    if (const char* dir = std::getenv("DOVAR_BENCH_PART_DIR")) {
        const std::string path = std::string(dir) + "/sync-snapshot-bench.part";
        std::FILE* f = std::fopen(path.c_str(), "w+b");
        std::remove(path.c_str());  // gone once closed
        return f;
    }
    return std::tmpfile();
}

// Peak RSS starts again from the current RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool make_library(std::vector<std::string>& keys) {
    std::vector<float> samples(kSamplesEach);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 37) % 255) / 255.0F - 0.5F;
    auto access = sync::lock_shadow_store();
    if (!access) return false;
    for (int r = 0; r < kRecordings; ++r) {
        Vorgang v = new_vorgang(VorgangKind::Recording, std::nullopt, "microphone");
        v.status = VorgangStatus::Done;
        v.title = "Besprechung " + std::to_string(r);
        for (int i = 0; i < 40; ++i) {
            Segment s;
            s.start = i * 2.5;
            s.end = s.start + 2.25;
            s.text = "Satz " + std::to_string(i) + " der Besprechung " + std::to_string(r) + ".";
            v.segments.push_back(s);
            v.text += s.text + " ";
        }
        v.hasAudio = true;
        if (!save_vorgang(v) || !store_recording_audio(v.id, samples)) return false;
        for (ObjectKind kind : {ObjectKind::Recording, ObjectKind::Audio}) {
            auto local = sync::read_local_object_fields(kind, v.id);
            if (!local || local->state != sync::LocalObject::State::Present) return false;
            sync::Shadow shadow;
            for (const auto& [path, value] : sync::split_object_fields(kind, local->value)) {
                shadow.fields.emplace(path, sync::FieldMark{"0001766000000000-00000-BENCH", sync::field_hash(value)});
            }
            const std::string key = sync::object_key(kind, v.id);
            access->map().insert_or_assign(key, std::move(shadow));
            keys.push_back(key);
        }
    }
    return static_cast<bool>(access->save());
}

// The floor: every object read and split, then the body's length sealed.
double reference_seconds(const std::vector<std::string>& keys, std::size_t body_bytes) {
    const auto t0 = Clock::now();
    for (const std::string& key : keys) {
        const auto colon = key.find(':');
        const auto kind = storage::object_kind_from_name(std::string_view(key).substr(0, colon));
        auto local = sync::read_local_object_fields(*kind, key.substr(colon + 1));
        const sync::FieldMap split = sync::split_object_fields(*kind, local->value);
        std::size_t size = 0;
        for (const auto& [path, value] : split) size += path.size();
        benchmark::DoNotOptimize(size);
    }
    std::vector<std::uint8_t> piece(sync::kChunkPiece, 0x5A);
    std::vector<std::uint8_t> out(sync::kChunkPiece + 16);
    const Key32 key = random_key32();
    const sync::Nonce12 nonce = sync::random_nonce12();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (std::size_t done = 0; done < body_bytes; done += piece.size()) {
        const int n = static_cast<int>(std::min(piece.size(), body_bytes - done));
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
        EVP_EncryptUpdate(ctx, out.data(), &len, piece.data(), n);
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    return seconds_since(t0);
}

void BM_SnapshotBody(benchmark::State& state) {
    bench_support::keep_heap_mapped();
    bench_support::BenchDataFolder folder("sync-snapshot-bench", {"vorgaenge", "sync"});
    if (!folder.ok()) return state.SkipWithError("no data folder");
    folder.make_data_key();
    (void)sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.device = "BENCH";
        return sync::StateChange::Save;
    });
    std::vector<std::string> keys;
    if (!make_library(keys)) return state.SkipWithError("no library");
    const Key32 block_key = random_key32();

    double ours = 0;
    double floor = 0;
    double growth_mb = 0;
    std::size_t body_bytes = 0;
    std::size_t largest = 0;
    for (auto _ : state) {
        std::FILE* file = part_file();
        const std::size_t rss_before = status_kb("VmRSS:");
        reset_peak_rss();
        const auto t0 = Clock::now();
        sync::SnapshotChunkWriter writer(block_key, "bench-block", 1, file);
        body_bytes = 0;
        auto written = sync::write_snapshot_body({}, [&](std::string_view piece) {
            body_bytes += piece.size();
            largest = std::max(largest, piece.size());
            return writer.append(piece);
        });
        if (!written || !writer.finish()) return state.SkipWithError("snapshot failed");
        ours = seconds_since(t0);
        growth_mb = static_cast<double>(status_kb("VmHWM:") - rss_before) / 1024.0;
        std::fclose(file);
        floor = reference_seconds(keys, body_bytes);
        // The body alone, sealed nowhere: what the sealing and the file add.
        const auto t1 = Clock::now();
        (void)sync::write_snapshot_body({}, [](std::string_view) -> Status { return {}; });
        state.counters["body_only_s"] = seconds_since(t1);
    }
    state.counters["vs_reference"] = ours / floor;
    state.counters["ours_s"] = ours;
    state.counters["floor_s"] = floor;
    state.counters["body_mb"] = static_cast<double>(body_bytes) / (1 << 20);
    state.counters["rss_growth_mb"] = growth_mb;
    state.counters["rss_allowed_mb"] = 3.0 * static_cast<double>(largest) / (1 << 20) + 64.0;
}
BENCHMARK(BM_SnapshotBody)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
