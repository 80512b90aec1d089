// Dictation-device decoding: one hour of encoder-made audio per mode must
// decode at 200× real time or more on one core; password-protected files must
// decode at 60 % of the speed of their plain forms or more; and the streaming
// DS2 SP decoder, also behind the decryption, must hold about the same memory
// for one minute as for ten hours.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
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

// Mode 6 with a gap every 1000 frames; format 7 with one full record in
// three and a group break every 1000 records.
Bytes qp_hour(std::uint8_t mode) {
    std::mt19937_64 rng(2025);
    encoder::QpWriter w(mode, 0);
    const std::size_t count = 3600 * 16000 / 256;
    for (std::size_t i = 0; i < count; ++i) {
        if (mode == 6) {
            w.add(encoder::pack_qp_frame(encoder::random_qp_params(rng, 43)));
        } else {
            w.add(encoder::pack_format7_record(encoder::random_format7_record(rng, i % 3 == 0, 43)));
        }
        if (i % 1000 == 999) w.gap(0);
    }
    return w.build().file;
}

const Bytes& hour_file(DssFormat format) {
    static const Bytes dss = encoder::dss_file(frames_for(3600, 11025, 264)).file;
    static const Bytes ds2 = encoder::ds2_sp_file(frames_for(3600, 12000, 288)).file;
    static const Bytes grundig = encoder::grundig_file(frames_for(3600, 12000, 288)).file;
    static const Bytes qp = qp_hour(6);
    static const Bytes format7 = qp_hour(7);
    switch (format) {
        case DssFormat::DssSp: return dss;
        case DssFormat::Ds2Sp: return ds2;
        case DssFormat::Ds2Qp: return qp;
        case DssFormat::Ds2QpFormat7: return format7;
        default: return grundig;
    }
}

const Bytes kPassword{'b', 'e', 'n', 'c', 'h'};
constexpr std::array<std::uint8_t, 16> kMask{7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2};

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
    ->Arg(static_cast<int>(DssFormat::Ds2Qp))
    ->Arg(static_cast<int>(DssFormat::Ds2QpFormat7))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

double seconds_to_decode(const Bytes& file, std::optional<std::span<const std::uint8_t>> password) {
    const auto start = std::chrono::steady_clock::now();
    auto decoded = dss_decode_bytes(file, password);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!decoded) std::abort();
    benchmark::DoNotOptimize(decoded->samples.data());
    return elapsed;
}

// The same hour of audio plain and encrypted (key mode 2, the slower chain),
// decoded through the entry over bytes; the encrypted speed relative to the
// plain one must be 0.6 or more.
void BM_EncryptedRelativeSpeed(benchmark::State& state) {
    const auto format = static_cast<DssFormat>(state.range(0));
    const Bytes& plain = hour_file(format);
    const Bytes encrypted = encoder::encrypt_ds2(plain, kPassword, 2, kMask).file;
    double relative = 0;
    for (auto _ : state) {
        // Best of two each, so that one slow run does not decide.
        double plain_s = 1e9;
        double encrypted_s = 1e9;
        for (int i = 0; i < 2; ++i) {
            plain_s = std::min(plain_s, seconds_to_decode(plain, std::nullopt));
            encrypted_s = std::min(encrypted_s, seconds_to_decode(encrypted, std::span<const std::uint8_t>(kPassword)));
        }
        relative = plain_s / encrypted_s;
        state.counters["plain_s"] = plain_s;
        state.counters["encrypted_s"] = encrypted_s;
    }
    state.counters["relative_speed"] = relative;
    if (relative < 0.6) state.SkipWithError(("encrypted below 60 % of plain: " + std::to_string(relative)).c_str());
}
BENCHMARK(BM_EncryptedRelativeSpeed)
    ->Arg(static_cast<int>(DssFormat::Ds2Sp))
    ->Arg(static_cast<int>(DssFormat::Ds2Qp))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Peak bytes the streaming decoder (behind the decryption when a password is
// given) allocates beyond what was held before it started, feeding 4 KiB
// pieces and dropping the samples of each feed.
std::size_t streaming_peak(const Bytes& file, const Bytes* password = nullptr) {
    const std::size_t base = g_held.load();
    g_peak.store(base);
    {
        std::optional<EncryptedDs2Input> input;
        if (password != nullptr) input.emplace(*password);
        StreamingDecoder decoder;
        for (std::size_t at = 0; at < file.size(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, file.size() - at);
            auto piece = std::span<const std::uint8_t>(file).subspan(at, n);
            if (input) {
                auto plain = feed_encrypted(*input, piece);
                if (!plain) std::abort();
                auto out = decoder.feed(*plain);
                if (!out) std::abort();
            } else {
                auto out = decoder.feed(piece);
                if (!out) std::abort();
            }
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

void BM_EncryptedStreamingPeakBytes(benchmark::State& state) {
    const Bytes minute =
        encoder::encrypt_ds2(encoder::ds2_sp_file(frames_for(60, 12000, 288)).file, kPassword, 2, kMask).file;
    const Bytes ten_hours =
        encoder::encrypt_ds2(encoder::ds2_sp_file(frames_for(36000, 12000, 288)).file, kPassword, 2, kMask).file;
    std::size_t short_peak = 0;
    std::size_t long_peak = 0;
    for (auto _ : state) {
        short_peak = streaming_peak(minute, &kPassword);
        long_peak = streaming_peak(ten_hours, &kPassword);
    }
    state.counters["peak_1min_bytes"] = static_cast<double>(short_peak);
    state.counters["peak_10h_bytes"] = static_cast<double>(long_peak);
    const std::size_t diff = long_peak > short_peak ? long_peak - short_peak : short_peak - long_peak;
    state.counters["difference_bytes"] = static_cast<double>(diff);
    if (diff > 64 * 1024) state.SkipWithError("peak bytes grow with the file");
}
BENCHMARK(BM_EncryptedStreamingPeakBytes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
