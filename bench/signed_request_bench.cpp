// Preparing a signed 1 MiB POST (signing text with the body's SHA-256, the
// Ed25519 signature with the cached installation secret, the headers)
// against its floor in the same run: a bare OpenSSL SHA-256 of the same
// 1 MiB plus one Ed25519 signature over a text of the same length
// (target: ratio at most 1.3).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/account/cloud_request.hpp"
#include "dovar/account/signing.hpp"
#include "dovar/storage/signing_key.hpp"

namespace {

using namespace dovar;
using BenchClock = std::chrono::steady_clock;

double seconds_since(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

void BM_PrepareSignedPost(benchmark::State& state) {
    bench_support::keep_heap_mapped();
    bench_support::BenchDataFolder folder("dovar-signed-bench");
    if (!storage::load_installation_signing_key()) {  // fills the secret cache
        state.SkipWithError("key");
        return;
    }
    account::CloudRequest request{"POST", "/sync/push", std::string(1 << 20, 'x'), false};
    for (std::size_t i = 0; i < request.body.size(); ++i) request.body[i] = static_cast<char>('a' + i % 26);
    const SecureString token("access-token-of-typical-length-0123456789abcdef");

    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    const std::string text = account::build_request_signing_text(1'766'000'000, "POST", request.path, {});
    unsigned char digest[32];
    unsigned char signature[64];

    double prepare_s = 0;
    double floor_s = 0;
    for (auto _ : state) {
        const auto a = BenchClock::now();
        auto prepared = account::prepare_signed_request("https://api.example.org", token, request, 1'766'000'000);
        benchmark::DoNotOptimize(prepared);
        prepare_s += seconds_since(a);
        if (!prepared) state.SkipWithError("prepare");

        const auto b = BenchClock::now();
        unsigned int len = 0;
        EVP_Digest(request.body.data(), request.body.size(), digest, &len, EVP_sha256(), nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t sig_len = sizeof signature;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, signature, &sig_len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(signature);
        floor_s += seconds_since(b);
        state.SetIterationTime(seconds_since(a));
    }
    EVP_PKEY_free(key);
    state.counters["prepare_ms"] = benchmark::Counter(prepare_s * 1e3 / state.iterations());
    state.counters["floor_ms"] = benchmark::Counter(floor_s * 1e3 / state.iterations());
    state.counters["ratio"] = benchmark::Counter(prepare_s / floor_s);
}
BENCHMARK(BM_PrepareSignedPost)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
