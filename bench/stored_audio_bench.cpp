// One 2 MiB window of a 115 MB stored recording, answered by the stored-audio
// scheme, against decrypting the same eight chunk files straight with
// OpenSSL's AES-256-GCM (file reads included, buffers and cipher reused):
//   ServeStoredAudioWindow  vs  DecryptWindowChunksDirect  (target: at least 70%)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "blob_internal.h"
#include "dovar/audio/stored_audio.hpp"
#include "dovar/common/random.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"

namespace {

using namespace dovar;
using namespace dovar::storage;

// This id ties the fixture together: it names the blob folder, is the request path in one
// benchmark and goes into every chunk label in the other, so all of them must use the same value.
constexpr const char* kId = "9d4e2f1a-3b5c-4d6e-8f70-a1b2c3d4e5f6";
constexpr std::uint64_t kRecordingBytes = 115'000'000;
constexpr std::uint32_t kFirstChunk = 200;  // mid-file, on a chunk boundary
constexpr std::uint32_t kWindowChunks = static_cast<std::uint32_t>(kStoredAudioWindowBytes / kBlobChunkSize);

// A data folder in the temporary folder, an in-memory key store and the
// stored recording, once per run.
struct Environment {
    bench_support::BenchDataFolder folder{"dovar-bench", {"audio"}};
    // Runs after the folder member is built, since the key and the blob need that folder. The data
    // key has to exist before the writer seals its first chunk, and the direct benchmark later
    // fetches the same key to open them. A failed step aborts the process, as neither benchmark
    // has anything to measure without the recording.
    Environment() {
        bench_support::keep_heap_mapped();
        folder.make_data_key();
        auto dir = stored_blob_dir(BlobKind::Audio, kId);
        auto w = blob_writer_create(*dir, BlobKind::Audio, kId, "audio/wav", "wav");
        if (!w) std::abort();
        std::vector<std::uint8_t> piece(4 << 20);
        for (std::uint64_t done = 0; done < kRecordingBytes;) {
            // The last piece is cut to what remains: 115,000,000 bytes make 27 pieces of 4,194,304
            // and a final one of 1,753,792.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), kRecordingBytes - done));
            random_bytes(std::span<std::uint8_t>(piece.data(), n));
            if (!blob_writer_write(*w, std::span<const std::uint8_t>(piece.data(), n))) std::abort();
            done += n;
        }
        if (!blob_writer_finish(std::move(*w), {})) std::abort();
        if (is_app_locked()) std::abort();
    }
};

Environment& env() {
    // Built on the first call and kept until the process exits, so repeated calls of the benchmark
    // functions share one recording. Both call it before their timed loop, which keeps the setup
    // out of the figures.
    static Environment e;
    return e;
}

void ServeStoredAudioWindow(benchmark::State& state) {
    env();
    const std::string path = std::string("/") + kId;
    // An open-ended range, here "bytes=52428800-" (200 * 262,144). It leaves the length of the
    // answer to the server code, and the check in the loop expects exactly one window back.
    const std::string range = "bytes=" + std::to_string(std::uint64_t{kFirstChunk} * kBlobChunkSize) + "-";
    for (auto _ : state) {
        auto r = serve_stored_audio(path, range, "main");
        if (r.status != 206 || r.body.size() != kStoredAudioWindowBytes) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(r.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStoredAudioWindowBytes));
}
BENCHMARK(ServeStoredAudioWindow)->Unit(benchmark::kMicrosecond);

void DecryptWindowChunksDirect(benchmark::State& state) {
    env();
    const auto folder = *stored_blob_dir(BlobKind::Audio, kId);
    std::vector<std::string> files, labels;
    // Names and labels are prepared ahead of the loop so that only file reads and decryption are
    // timed. Index 0 of both lists stands for chunk 200.
    for (std::uint32_t i = kFirstChunk; i < kFirstChunk + kWindowChunks; ++i) {
        files.push_back((folder / blob_internal::chunk_file_name(i)).string());
        labels.push_back(blob_internal::chunk_label(BlobKind::Audio, kId, i));
    }
    auto key = keychain_secret_32(KeychainItem::DataKey);
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Sets cipher and key once. The call inside the loop passes null for both and changes only the
    // nonce, so the key setup is not repeated for each chunk.
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key->data(), nullptr);
    std::vector<std::uint8_t> sealed(kBlobChunkSize + kSealOverhead);
    std::vector<std::uint8_t> plain(kStoredAudioWindowBytes);
    for (auto _ : state) {
        std::uint8_t* out = plain.data();
        for (std::uint32_t i = 0; i < kWindowChunks; ++i) {
            const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            // One read has to deliver the whole sealed chunk: nonce, ciphertext, then the 16-byte
            // tag. A failed open becomes -1 and ends in the same error as a short read.
            const ssize_t got = fd < 0 ? -1 : ::read(fd, sealed.data(), sealed.size());
            if (fd >= 0) ::close(fd);
            if (got != static_cast<ssize_t>(sealed.size())) return state.SkipWithError("short read");
            int len = 0;
            const std::size_t n = kBlobChunkSize;
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, sealed.data());
            // With a null output pointer the label is authenticated but not decrypted. It must go
            // in before the ciphertext and match the label used at sealing, or the tag check
            // fails.
            EVP_DecryptUpdate(dec, nullptr, &len, reinterpret_cast<const unsigned char*>(labels[i].data()),
                              static_cast<int>(labels[i].size()));
            EVP_DecryptUpdate(dec, out, &len, sealed.data() + kSealNonceSize, static_cast<int>(n));
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kSealNonceSize + n);
            // GCM has already written the whole plaintext by now, so this call adds no bytes and
            // only compares the tag set just above.
            if (EVP_DecryptFinal_ex(dec, out + n, &len) != 1) return state.SkipWithError("tag mismatch");
            out += n;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStoredAudioWindowBytes));
}
BENCHMARK(DecryptWindowChunksDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
