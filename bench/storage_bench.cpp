// Sealing, blob reading and blob writing against their baselines:
//   SealOpen/1MiB          vs RawEvpGcm/1MiB           (target: at least 90%)
//   BlobReadRange/64KiB    vs ChunkFilesDirect          (target: at least 80%)
//   BlobWriteHourOfWav     one hour of 16 kHz mono 16-bit WAV, durability included (target: under 2 s)

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <malloc.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "blob_internal.h"
#include "dovar/common/random.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"

namespace {

using namespace dovar;
using namespace dovar::storage;

// Measures the storage layer's sealing and blob reading beside lower-level loops that do
// comparable work, and times the writing of a long recording on its own. Everything runs in one
// Environment, built by the first env() call, which makes the data key before anything is sealed.
// The two read benchmarks share a blob that ensure_blob writes once per process. The write
// benchmark uses the same directory and kId, so it is registered after them: they count on the
// content and size ensure_blob stored.
constexpr std::string_view kLabel = "Dovar Ziror bench store v1";
constexpr const char* kId = "3e0f1a2b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";

// A data folder in the temporary folder and an in-memory key store, once per run.
struct Environment {
    // Members are built before the constructor body runs, so the folder exists by the time
    // make_data_key is called on it.
    bench_support::BenchDataFolder folder{"dovar-bench"};
    Environment() {
        bench_support::keep_heap_mapped();
        folder.make_data_key();
    }
};

// The local static is built on the first call only, so a benchmark calls this, directly or through
// ensure_blob, before it touches the store.
Environment& env() {
    static Environment e;
    return e;
}

std::vector<std::uint8_t> random_buffer(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    random_bytes(std::span<std::uint8_t>(b));
    return b;
}

void SealOpen(benchmark::State& state) {
    env();
    const auto plain = random_buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Sealing and opening must be given the same label. Both results are new objects in each
        // round, so their allocation is part of the measured time.
        auto sealed = seal_with_data_key(plain, kLabel);
        auto opened = open_sealed(*sealed, kLabel);
        benchmark::DoNotOptimize(opened->data());
    }
    // Counts the plaintext once although each round both seals and opens it. RawEvpGcm counts the
    // same way, which keeps the two rates comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SealOpen)->Arg(1 << 20)->Name("SealOpen/1MiB");

// The same work straight on EVP: one context per direction, buffers reused.
void RawEvpGcm(benchmark::State& state) {
    env();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto plain = random_buffer(n);
    const auto key = random_buffer(32);
    // Laid out as 12 bytes of nonce, n of ciphertext and 16 of tag. For 1 MiB that is 1,048,604
    // bytes, with the tag starting at 1,048,588.
    std::vector<std::uint8_t> sealed(n + 28), opened(n);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Cipher and key are set once here; the init calls in the loop pass null for both and change
    // only the nonce.
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    const auto* aad = reinterpret_cast<const unsigned char*>(kLabel.data());
    for (auto _ : state) {
        int len = 0;
        // GCM must not see a nonce twice under one key, and the key stays the same for the whole
        // run, so each round draws a new one.
        random_bytes(std::span<std::uint8_t>(sealed.data(), 12));
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, sealed.data());
        // A null output buffer marks the input as additional authenticated data. It has to go in
        // before the payload, and decryption must feed the same bytes or the tag will not match.
        EVP_EncryptUpdate(enc, nullptr, &len, aad, static_cast<int>(kLabel.size()));
        EVP_EncryptUpdate(enc, sealed.data() + 12, &len, plain.data(), static_cast<int>(n));
        // Adds no ciphertext in GCM but completes the tag, which can be fetched only afterwards.
        EVP_EncryptFinal_ex(enc, sealed.data() + 12 + n, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + n);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, sealed.data());
        EVP_DecryptUpdate(dec, nullptr, &len, aad, static_cast<int>(kLabel.size()));
        EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data() + 12, static_cast<int>(n));
        // The expected tag has to be in place before the final call, because that call does the
        // comparison and returns 1 only on a match.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + 12 + n);
        if (EVP_DecryptFinal_ex(dec, opened.data() + n, &len) != 1) state.SkipWithError("tag mismatch");
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(RawEvpGcm)->Arg(1 << 20)->Name("RawEvpGcm/1MiB");

// Keep this a multiple of kBlobChunkSize: ChunkFilesDirect gets its chunk count by integer
// division, and a remainder would be counted as processed without being read.
constexpr std::uint64_t kBlobSize = 16u << 20;

void ensure_blob() {
    // The static's initialiser does the writing, so later calls return at once. A failure aborts,
    // as neither read benchmark has anything to measure without the blob.
    static bool done = [] {
        env();
        const auto content = random_buffer(kBlobSize);
        auto w = blob_writer_create(*stored_blob_dir(BlobKind::Audio, kId), BlobKind::Audio, kId, "audio/wav", "wav");
        if (!w || !blob_writer_write(*w, content) || !blob_writer_finish(std::move(*w), {})) std::abort();
        return true;
    }();
    (void)done;
}

void BlobReadRange(benchmark::State& state) {
    ensure_blob();
    const std::uint64_t step = 64 * 1024;
    for (auto _ : state) {
        // Opening lies inside the timed loop, so each iteration pays for one open and 256 reads of
        // 64 KiB.
        auto r = open_stored_blob(BlobKind::Audio, kId);
        if (!r) return state.SkipWithError("open failed");
        for (std::uint64_t pos = 0; pos < kBlobSize; pos += step) {
            auto b = blob_read_range(*r, pos, pos + step);
            benchmark::DoNotOptimize(b->data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobSize));
}
BENCHMARK(BlobReadRange)->Name("BlobReadRange/64KiB")->Unit(benchmark::kMillisecond);

// Baseline: every chunk file read and opened directly, nothing else.
void ChunkFilesDirect(benchmark::State& state) {
    ensure_blob();
    const auto folder = *stored_blob_dir(BlobKind::Audio, kId);
    const auto chunks = static_cast<std::uint32_t>(kBlobSize / kBlobChunkSize);
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < chunks; ++i) {
            // File name and label both depend on the chunk's index and come from the store's own
            // helpers, so this loop follows its layout.
            auto plain = read_sealed_file(folder / blob_internal::chunk_file_name(i),
                                          blob_internal::chunk_label(BlobKind::Audio, kId, i));
            benchmark::DoNotOptimize(plain->data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobSize));
}
BENCHMARK(ChunkFilesDirect)->Unit(benchmark::kMillisecond);

void BlobWriteHourOfWav(benchmark::State& state) {
    env();
    // The mode outlives this function, which is why it is put back to FileSystem after the loop.
    blob_internal::set_sync_mode(static_cast<blob_internal::SyncMode>(state.range(0)));
    constexpr std::size_t kSamples = 3600u * 16000u;
    // 57,600,000 samples of two bytes plus 44 bytes for a header, 115,200,044 in all. The header
    // bytes stay zero; only the samples are filled in.
    std::vector<std::uint8_t> wav(44 + 2 * kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const auto s = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(static_cast<double>(i) * 0.05)));
        wav[44 + 2 * i] = static_cast<std::uint8_t>(s);
        // Samples are stored low byte first. Sample 1 is 400, or 0x0190, giving 0x90 then 0x01.
        // Going through uint16_t keeps the shift on a non-negative value for negative samples.
        wav[45 + 2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
    }
    const auto dir = *stored_blob_dir(BlobKind::Audio, kId);
    const std::vector<float> peaks(200, 0.5f);
    for (auto _ : state) {
        auto w = blob_writer_create(dir, BlobKind::Audio, kId, "audio/wav", "wav");
        if (!w) return state.SkipWithError("create failed");
        for (std::size_t pos = 0; pos < wav.size(); pos += 1 << 16) {
            // The last piece is shorter: after 1,757 full pieces of 65,536 bytes, 53,292 remain.
            const std::size_t n = std::min<std::size_t>(1 << 16, wav.size() - pos);
            if (!blob_writer_write(*w, std::span<const std::uint8_t>(wav.data() + pos, n)))
                return state.SkipWithError("write failed");
        }
        // Finishing is timed with the writes. It takes the writer by move, so each iteration
        // creates its own.
        if (!blob_writer_finish(std::move(*w), peaks)) return state.SkipWithError("finish failed");
    }
    blob_internal::set_sync_mode(blob_internal::SyncMode::FileSystem);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
}
// Each Arg is a SyncMode as an integer, which the function casts back from range(0). The count is
// fixed at three because one iteration writes about 115 MB.
BENCHMARK(BlobWriteHourOfWav)
    ->ArgName("syncfs")
    ->Arg(static_cast<int>(blob_internal::SyncMode::FileSystem))  // syncfs:1, the one in use
    ->Arg(static_cast<int>(blob_internal::SyncMode::PerChunk))    // syncfs:0, fdatasync per chunk
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
