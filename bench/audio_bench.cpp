// Capture chain and 16 kHz resampler throughput.
//
// Targets: the capture chain handles 1 s of 48 kHz audio in 480-frame chunks
// in at most 5 ms on one core; Resampler16k with steps of 1024 reaches at
// least half the throughput of the bare FFTW transforms of its block sizes
// (the "vs_bare" counter, measured in the same run).

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "dovar/audio/capture.hpp"
#include "dovar/audio/level.hpp"
#include "dovar/audio/resampler.hpp"
#include "dovar/platform/audio_input_scripted.hpp"

namespace {

using namespace dovar;

std::vector<float> speech_like(std::uint32_t rate, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * 220 * t) +
                                  0.02 * std::sin(2 * std::numbers::pi * 1870 * t) *
                                      std::sin(2 * std::numbers::pi * 3 * t));
    }
    return x;
}

// One second at 48 kHz through gain, limiter, resampler and the 50 ms levels,
// exactly the per-chunk work of the dictation thread.
void BM_CaptureChain48k(benchmark::State& state) {
    constexpr std::uint32_t rate = 48000;
    const auto second = speech_like(rate, rate);
    auto resampler = make_resampler_16k(rate, kCaptureStep);
    std::vector<float> chunk(kCaptureStep);
    std::vector<float> raw;
    std::vector<float> gained;
    raw.reserve(rate / 10);
    gained.reserve(rate / 10);
    float gain = 1.0f;
    std::size_t out = 0;
    for (auto _ : state) {
        for (std::size_t c = 0; c < rate / kCaptureStep; ++c) {
            std::copy_n(second.begin() + static_cast<std::ptrdiff_t>(c * kCaptureStep), kCaptureStep, chunk.begin());
            raw.insert(raw.end(), chunk.begin(), chunk.end());
            level_chunk(chunk, gain);
            gained.insert(gained.end(), chunk.begin(), chunk.end());
            auto samples = resample_chunk(*resampler, chunk);
            out += samples->size();
            if (c % 5 == 4) {
                benchmark::DoNotOptimize(measure_capture_level(raw, gained));
                raw.clear();
                gained.clear();
            }
        }
    }
    benchmark::DoNotOptimize(out);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rate);
}
BENCHMARK(BM_CaptureChain48k)->Unit(benchmark::kMillisecond);

// The whole dictation thread over one second of queued 48 kHz audio, from the
// start report to the flushed tail (thread start and converter set-up included).
void BM_DictationThread1s(benchmark::State& state) {
    constexpr std::uint32_t rate = 48000;
    const auto second = speech_like(rate, rate);
    ScriptedDevice device;
    device.name = "Mic";
    device.format = InputFormat{rate, 1, SampleFormat::F32};
    for (std::size_t at = 0; at < second.size(); at += kCaptureStep) {
        device.chunks.push_back(ScriptedChunk::f32(
            std::vector<float>(second.begin() + static_cast<std::ptrdiff_t>(at),
                               second.begin() + static_cast<std::ptrdiff_t>(at + kCaptureStep))));
    }
    ScriptedAudioSource source({device}, 0, ScriptedPace::AtOnce);
    for (auto _ : state) {
        auto [tx, rx] = make_channel<LiveAudioMessage>();
        DictationCaptureStart start;
        start.backend = &source;
        start.live_audio = std::move(tx);
        auto session = start_capture_thread(&capture_dictation_audio, std::move(start));
        if (!session) {
            state.SkipWithError("capture did not start");
            break;
        }
        stop_capture(std::move(*session));
        std::size_t n = 0;
        while (auto m = rx.try_recv()) n += std::get<LiveAudioMessage::Samples>(m->content).samples.size();
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rate);
}
BENCHMARK(BM_DictationThread1s)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds for `blocks` runs of the two transforms one block of the resampler needs.
double bare_fftw_seconds(std::size_t n_in, std::size_t n_out, std::size_t blocks) {
    const int fin = static_cast<int>(2 * n_in);
    const int fout = static_cast<int>(2 * n_out);
    float* in = fftwf_alloc_real(fin);
    fftwf_complex* spec = fftwf_alloc_complex(fin / 2 + 1);
    fftwf_complex* spec_out = fftwf_alloc_complex(fout / 2 + 1);
    float* out = fftwf_alloc_real(fout);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(fin, in, spec, FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(fout, spec_out, out, FFTW_ESTIMATE);
    const auto x = speech_like(48000, static_cast<std::size_t>(fin));
    std::copy(x.begin(), x.end(), in);
    std::fill_n(reinterpret_cast<float*>(spec_out), 2 * (fout / 2 + 1), 0.0f);
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
        fftwf_execute(forward);
        std::copy_n(reinterpret_cast<float*>(spec), 2 * std::min(fin / 2 + 1, fout / 2 + 1),
                    reinterpret_cast<float*>(spec_out));
        fftwf_execute(inverse);
        benchmark::DoNotOptimize(out[0]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(in);
    fftwf_free(spec);
    fftwf_free(spec_out);
    fftwf_free(out);
    return seconds;
}

void BM_Resampler16k(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    constexpr std::size_t step = 1024;
    constexpr std::size_t steps = 1000;
    const auto input = speech_like(rate, step * steps);
    auto resampler = make_resampler_16k(rate, step);
    std::size_t out = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::size_t s = 0; s < steps; ++s) {
            out += resample_chunk(*resampler, std::span<const float>(input).subspan(s * step, step))->size();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    benchmark::DoNotOptimize(out);
    const auto frames = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(step * steps);
    state.SetItemsProcessed(frames);

    // The same number of blocks through bare FFTW, measured now.
    const auto blocks = static_cast<std::size_t>(frames) / resampler->block_input();
    const double bare = bare_fftw_seconds(resampler->block_input(), resampler->block_output(), blocks);
    state.counters["vs_bare"] = bare / seconds;
    state.counters["block"] = static_cast<double>(resampler->block_input());
}
BENCHMARK(BM_Resampler16k)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
