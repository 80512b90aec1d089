// Sync journal and cryptography costs against their floors, measured in the
// same run:
// - recording one change in a journal of 1,000 entries, against a sealed
//   write of the same plaintext (target: ratio at most 1.3);
// - sealing and opening 1 MiB, against raw EVP over the same buffer
//   (target: ratio at least 0.9 of the raw throughput).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/common/random.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/service.hpp"
#include "store_labels.h"

namespace {

using namespace dovar;
using BenchClock = std::chrono::steady_clock;

double seconds_since(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Times one journal change against one sealed write of equal content. Services are installed and
// the journal switched on before the first change is recorded, and both are undone at the end,
// while the temporary folder still exists, because this state outlives the function.
void BM_RecordChangeAgainstSealedWrite(benchmark::State& state) {
    bench_support::BenchDataFolder folder("dovar-sync-bench", {"sync"});
    folder.make_data_key();
    sync::install_sync_services();
    sync::set_sync_journal_enabled(true, "TV-BNCH-0001");
    // Each entry gets a fresh id, so the thousand changes concern different objects and do not
    // fall under one journal key.
    for (int i = 0; i < 1'000; ++i) sync::record_sync_change(storage::ObjectKind::Recording, new_uuid_v7_text());
    const auto target = folder.root() / "sync" / "plain.bin";
    double record_s = 0;
    double write_s = 0;
    for (auto _ : state) {
        const auto a = BenchClock::now();
        sync::record_sync_change(storage::ObjectKind::Person);
        record_s += seconds_since(a);
        // The same plaintext as the journal just wrote.
        sync::JournalBook book;
        // Rebuilds the book from a snapshot taken after the change, so the reference write carries
        // the new entry too. This and the serialising below lie between the two timers and count
        // towards neither sum.
        for (auto& e : sync::snapshot_sync_journal()) book.entries.emplace(sync::journal_key(e.kind, e.object), e);
        const SecureBytes plain = sync::write_journal_json(book);
        const auto b = BenchClock::now();
        if (!storage::write_sealed_file(target, plain, storage::labels::kSyncJournal)) state.SkipWithError("write");
        write_s += seconds_since(b);
        // Spans the whole round, rebuilding included. With 3 ms to record, 1 ms to rebuild and 2.5
        // ms to write, the reported time is 6.5 ms, while the ratio counter gives 3 / 2.5 = 1.2.
        state.SetIterationTime(seconds_since(a));
    }
    state.counters["record_ms"] = benchmark::Counter(record_s * 1e3 / state.iterations());
    state.counters["sealed_write_ms"] = benchmark::Counter(write_s * 1e3 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(record_s / write_s);
    sync::set_sync_journal_enabled(false, "");
    sync::uninstall_sync_services();
}
// Manual timing needs the iteration time set in each round. The fixed count spares the library its
// trial runs, which would fill the journal again each time.
BENCHMARK(BM_RecordChangeAgainstSealedWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Seals and opens once with bare EVP calls. The caller supplies the buffers: sealed needs room for
// the plaintext plus 16 tag bytes, opened for the plaintext alone. The first failing call stops
// the chain, and the context is freed either way.
bool raw_evp_round(const Key32& key, const sync::Nonce12& nonce, const std::vector<std::uint8_t>& plain,
                   std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& opened) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    // The order is fixed by GCM: key and nonce, associated data, plaintext, final, and only then
    // the tag, which is stored right behind the ciphertext. The final call writes nothing, so it
    // cannot disturb that place.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &outl, reinterpret_cast<const unsigned char*>("aad"), 3) == 1 &&
              EVP_EncryptUpdate(ctx, sealed.data(), &outl, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, sealed.data() + outl, &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size()) == 1;
    // Skipped when sealing failed. The expected tag must be set before the final call, which
    // returns 1 only if ciphertext, associated data and tag belong together.
    ok = ok && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &outl, reinterpret_cast<const unsigned char*>("aad"), 3) == 1 &&
         EVP_DecryptUpdate(ctx, opened.data(), &outl, sealed.data(), static_cast<int>(plain.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + plain.size()) == 1 &&
         EVP_DecryptFinal_ex(ctx, opened.data() + outl, &outl) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Both sides work on the same key, nonce, plaintext and associated data in every round, so the
// difference between the sums is what the sync functions add around the cipher.
void BM_SealOpenAgainstRawEvp(benchmark::State& state) {
    bench_support::keep_heap_mapped();
    const Key32 key = random_key32();
    const sync::Nonce12 nonce = sync::random_nonce12();
    const std::vector<std::uint8_t> plain = random_vector(std::size_t{1} << 20);
    // Allocated once, at 1,048,592 and 1,048,576 bytes, so the raw side does not pay for buffers
    // inside the loop, whereas the sync calls return new results each round.
    std::vector<std::uint8_t> sealed(plain.size() + 16), opened(plain.size());
    const auto aad = as_bytes("aad");
    double ours_s = 0;
    double raw_s = 0;
    for (auto _ : state) {
        const auto a = BenchClock::now();
        auto s = sync::sync_aes_gcm_seal(key, nonce, plain, aad);
        // A failed seal is turned into an error of the same result type, so one check covers both
        // steps.
        auto o = s ? sync::sync_aes_gcm_open(key, nonce, *s, aad) : Result<SecureBytes>(std::unexpected(AppError{}));
        if (!o) state.SkipWithError("seal/open");
        benchmark::DoNotOptimize(o->data());
        ours_s += seconds_since(a);
        const auto b = BenchClock::now();
        if (!raw_evp_round(key, nonce, plain, sealed, opened)) state.SkipWithError("raw EVP");
        benchmark::DoNotOptimize(opened.data());
        raw_s += seconds_since(b);
        state.SetIterationTime(seconds_since(a));
    }
    state.counters["ours_ms"] = benchmark::Counter(ours_s * 1e3 / state.iterations());
    state.counters["raw_ms"] = benchmark::Counter(raw_s * 1e3 / state.iterations());
    // Throughput share of the raw calls: at least 0.9.
    state.counters["ratio"] = benchmark::Counter(raw_s / ours_s);
}
BENCHMARK(BM_SealOpenAgainstRawEvp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
