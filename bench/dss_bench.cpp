// Dictation-device decoding: one hour of encoder-made audio per mode must
// decode at 200× real time or more on one core, and the streaming DS2 SP
// decoder must hold about the same memory for one minute as for ten hours.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "encoder.hpp"
#include "internal.hpp"

// --- allocation hook: bytes currently held and the peak since a reset -------

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

// Every block carries its size in front, padded to the strictest alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
    void* raw = std::malloc(size + kHeader);
    if (raw == nullptr) return nullptr;
    *static_cast<std::size_t*>(raw) = size;
    const std::size_t now = g_held.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - kHeader;
    g_held.fetch_sub(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using namespace dovar::dss;
using encoder::Bytes;

constexpr double kTarget = 200.0;

// One hour of frames with random parameters, adaptive gains below 1.0.
std::vector<SpFrameParams> frames_for(double seconds, double rate, std::size_t samples_per_frame) {
    std::mt19937_64 rng(2024);
    const auto count = static_cast<std::size_t>(seconds * rate / static_cast<double>(samples_per_frame));
    return encoder::random_frames(rng, count, 15);
}

const Bytes& hour_file(DssFormat format) {
    static const Bytes dss = encoder::dss_file(frames_for(3600, 11025, 264)).file;
    static const Bytes ds2 = encoder::ds2_sp_file(frames_for(3600, 12000, 288)).file;
    static const Bytes grundig = encoder::grundig_file(frames_for(3600, 12000, 288)).file;
    return format == DssFormat::DssSp ? dss : format == DssFormat::Ds2Sp ? ds2 : grundig;
}

void BM_DecodeOneHour(benchmark::State& state) {
    const auto format = static_cast<DssFormat>(state.range(0));
    const Bytes& file = hour_file(format);
    double factor = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto decoded = dss_decode_bytes(file, std::nullopt);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!decoded || decoded->format != format) {
            state.SkipWithError("decode failed");
            return;
        }
        const double audio = static_cast<double>(decoded->samples.size()) / decoded->sample_rate;
        factor = audio / elapsed;
        benchmark::DoNotOptimize(decoded->samples.data());
    }
    state.counters["x_realtime"] = factor;
    if (factor < kTarget) state.SkipWithError(("below 200x real time: " + std::to_string(factor)).c_str());
}
BENCHMARK(BM_DecodeOneHour)
    ->Arg(static_cast<int>(DssFormat::DssSp))
    ->Arg(static_cast<int>(DssFormat::Ds2Sp))
    ->Arg(static_cast<int>(DssFormat::GrundigSp))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Peak bytes the streaming decoder allocates beyond what was held before it
// started, feeding 4 KiB pieces and dropping the samples of each feed.
std::size_t streaming_peak(const Bytes& file) {
    const std::size_t base = g_held.load();
    g_peak.store(base);
    {
        StreamingDecoder decoder;
        for (std::size_t at = 0; at < file.size(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, file.size() - at);
            auto out = decoder.feed(std::span<const std::uint8_t>(file).subspan(at, n));
            if (!out) std::abort();
        }
        auto rest = decoder.finish();
        if (!rest) std::abort();
    }
    return g_peak.load() - base;
}

void BM_StreamingPeakBytes(benchmark::State& state) {
    const Bytes minute = encoder::ds2_sp_file(frames_for(60, 12000, 288)).file;
    const Bytes ten_hours = encoder::ds2_sp_file(frames_for(36000, 12000, 288)).file;
    std::size_t short_peak = 0;
    std::size_t long_peak = 0;
    for (auto _ : state) {
        short_peak = streaming_peak(minute);
        long_peak = streaming_peak(ten_hours);
    }
    state.counters["peak_1min_bytes"] = static_cast<double>(short_peak);
    state.counters["peak_10h_bytes"] = static_cast<double>(long_peak);
    const std::size_t diff = long_peak > short_peak ? long_peak - short_peak : short_peak - long_peak;
    state.counters["difference_bytes"] = static_cast<double>(diff);
    if (diff > 64 * 1024) state.SkipWithError("peak bytes grow with the file");
}
BENCHMARK(BM_StreamingPeakBytes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
