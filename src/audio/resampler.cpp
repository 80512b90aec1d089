#include "dovar/audio/resampler.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <numeric>

namespace dovar {
namespace {

constexpr std::uint32_t kOutputRate = 16000;

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

template <class T>
struct FftwBuffer {
    T* data = nullptr;
    FftwBuffer() = default;
    explicit FftwBuffer(std::size_t n) : data(static_cast<T*>(fftwf_malloc(sizeof(T) * std::max<std::size_t>(n, 1)))) {
        if (data != nullptr) std::fill_n(reinterpret_cast<float*>(data), sizeof(T) / sizeof(float) * n, 0.0f);
    }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    FftwBuffer& operator=(FftwBuffer&& other) noexcept {
        std::swap(data, other.data);
        return *this;
    }
    ~FftwBuffer() {
        if (data != nullptr) fftwf_free(data);
    }
};

// Windowed-sinc low-pass (Blackman), `taps` long, cutoff as a fraction of
// the sample rate, normalised to unity gain at DC.
std::vector<double> low_pass(std::size_t taps, double cutoff) {
    std::vector<double> h(taps);
    const double centre = static_cast<double>(taps - 1) / 2.0;
    const double span = static_cast<double>(taps - 1);
    double sum = 0.0;
    for (std::size_t n = 0; n < taps; ++n) {
        const double t = static_cast<double>(n) - centre;
        const double x = 2.0 * cutoff * t;
        const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double phase = span > 0 ? 2.0 * std::numbers::pi * static_cast<double>(n) / span : 0.0;
        const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
        h[n] = sinc * window;
        sum += h[n];
    }
    for (double& v : h) v /= sum;
    return h;
}

}  // namespace

// Blocks are converted two at a time: one complex transform carries one block
// in its real part and the next in its imaginary part, and the two spectra
// are separated by symmetry. For the odd block sizes the rates lead to, that
// costs about what one real transform does.
struct Resampler16k::Impl {
    std::uint32_t rate = 0;
    std::size_t step = 0;
    std::size_t n_in = 0;   // input frames per block
    std::size_t n_out = 0;  // output samples per block
    std::size_t fft_in = 0;
    std::size_t fft_out = 0;
    std::size_t bins = 0;   // spectrum bins carried over to the output
    std::size_t filled = 0; // frames waiting in lane `lane` of `in`
    int lane = 0;           // 0: real part, 1: imaginary part
    bool imag_dirty = false;

    FftwBuffer<fftwf_complex> in;    // fft_in: two blocks, then zeros
    FftwBuffer<fftwf_complex> spec;  // fft_in
    FftwBuffer<fftwf_complex> spec_out;  // fft_out
    FftwBuffer<fftwf_complex> out;   // fft_out: two blocks' output
    std::vector<float> filter;       // interleaved re/im, scaled by 1 / (2 fft_in)
    std::vector<float> overlap;      // n_out samples carried into the next block
    std::vector<float> padded;       // one step for the tail
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    ~Impl() {
        std::lock_guard lock(planner_mutex());
        if (forward != nullptr) fftwf_destroy_plan(forward);
        if (inverse != nullptr) fftwf_destroy_plan(inverse);
    }

    // Converts the block in the real lane and, with `both`, the one in the
    // imaginary lane after it; writes n_out (or 2 n_out) samples to dst.
    void run_blocks(float* dst, bool both) {
        if (!both && imag_dirty) {
            for (std::size_t n = 0; n < n_in; ++n) in.data[n][1] = 0.0f;
            imag_dirty = false;
        }
        fftwf_execute(forward);  // out of place: the zero half of `in` stays zero
        const float* h = filter.data();
        const fftwf_complex* z = spec.data;
        fftwf_complex* w = spec_out.data;
        const std::size_t half = fft_out / 2;
        // Bin k of both lanes' filtered spectra, twice over: y1 of the real
        // lane, y2 of the imaginary one.
        auto filtered = [&](std::size_t k, float& y1r, float& y1i, float& y2r, float& y2i) {
            const std::size_t m = k == 0 ? 0 : fft_in - k;
            const float ar = z[k][0] + z[m][0];
            const float ai = z[k][1] - z[m][1];
            const float br = z[k][1] + z[m][1];
            const float bi = z[m][0] - z[k][0];
            const float hr = h[2 * k];
            const float hi = h[2 * k + 1];
            y1r = ar * hr - ai * hi;
            y1i = ar * hi + ai * hr;
            y2r = br * hr - bi * hi;
            y2i = br * hi + bi * hr;
        };
        float y1r, y1i, y2r, y2i;
        // A real inverse transform reads only the real part of DC and Nyquist.
        filtered(0, y1r, y1i, y2r, y2i);
        w[0][0] = y1r;
        w[0][1] = y2r;
        const std::size_t inner = std::min(bins, half);
        for (std::size_t k = 1; k < inner; ++k) {
            const std::size_t m = fft_in - k;
            const float ar = z[k][0] + z[m][0];
            const float ai = z[k][1] - z[m][1];
            const float br = z[k][1] + z[m][1];
            const float bi = z[m][0] - z[k][0];
            const float hr = h[2 * k];
            const float hi = h[2 * k + 1];
            const float p1r = ar * hr - ai * hi;
            const float p1i = ar * hi + ai * hr;
            const float p2r = br * hr - bi * hi;
            const float p2i = br * hi + bi * hr;
            w[k][0] = p1r - p2i;
            w[k][1] = p1i + p2r;
            w[fft_out - k][0] = p1r + p2i;
            w[fft_out - k][1] = p2r - p1i;
        }
        if (bins > half) {
            filtered(half, y1r, y1i, y2r, y2i);
            w[half][0] = y1r;
            w[half][1] = y2r;
        }
        // Out of place, the inverse keeps its input: the bins above the input
        // band stay as zero as they were allocated.
        fftwf_execute(inverse);
        const fftwf_complex* y = out.data;
        float* keep = overlap.data();
        for (std::size_t i = 0; i < n_out; ++i) dst[i] = y[i][0] + keep[i];
        if (both) {
            float* second = dst + n_out;
            for (std::size_t i = 0; i < n_out; ++i) second[i] = y[i][1] + y[n_out + i][0];
            for (std::size_t i = 0; i < n_out; ++i) keep[i] = y[n_out + i][1];
        } else {
            for (std::size_t i = 0; i < n_out; ++i) keep[i] = y[n_out + i][0];
        }
    }

    std::vector<float> convert(std::span<const float> frames) {
        std::size_t blocks = (filled + frames.size()) / n_in;
        std::vector<float> result(blocks * n_out);
        float* dst = result.data();
        std::size_t at = 0;
        while (at < frames.size()) {
            const std::size_t take = std::min(n_in - filled, frames.size() - at);
            const float* src = frames.data() + at;
            float* slot = &in.data[filled][lane];
            for (std::size_t i = 0; i < take; ++i) slot[2 * i] = src[i];
            filled += take;
            at += take;
            if (filled < n_in) continue;
            filled = 0;
            --blocks;
            if (lane == 1) {
                run_blocks(dst, true);
                dst += 2 * n_out;
                lane = 0;
            } else if (blocks > 0) {
                lane = 1;  // pair it with the next block of this call
                imag_dirty = true;
            } else {
                run_blocks(dst, false);
                dst += n_out;
            }
        }
        return result;
    }
};

Resampler16k::Resampler16k(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Resampler16k::Resampler16k(Resampler16k&&) noexcept = default;
Resampler16k& Resampler16k::operator=(Resampler16k&&) noexcept = default;
Resampler16k::~Resampler16k() = default;

std::uint32_t Resampler16k::input_rate() const noexcept { return impl_ ? impl_->rate : 0; }
std::size_t Resampler16k::step() const noexcept { return impl_ ? impl_->step : 0; }
std::size_t Resampler16k::block_input() const noexcept { return impl_ ? impl_->n_in : 0; }
std::size_t Resampler16k::block_output() const noexcept { return impl_ ? impl_->n_out : 0; }

Result<Resampler16k> make_resampler_16k(std::uint32_t input_rate, std::size_t step) {
    if (input_rate == 0) return fail(ErrorCode::E_AUDIO_01);
    if (step == 0) return fail(ErrorCode::E_APP_01);

    // Blocks map a whole number of input frames onto a whole number of
    // output samples; about two of them make one step.
    const std::uint32_t g = std::gcd(input_rate, kOutputRate);
    const std::size_t a = input_rate / g;
    const std::size_t b = kOutputRate / g;
    const auto k = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::llround(static_cast<double>(step) / (2.0 * static_cast<double>(a)))));

    auto impl = std::make_unique<Resampler16k::Impl>();
    impl->rate = input_rate;
    impl->step = step;
    impl->n_in = k * a;
    impl->n_out = k * b;
    impl->fft_in = 2 * impl->n_in;
    impl->fft_out = 2 * impl->n_out;
    impl->bins = std::min(impl->fft_in / 2 + 1, impl->fft_out / 2 + 1);

    impl->in = FftwBuffer<fftwf_complex>(impl->fft_in);
    impl->spec = FftwBuffer<fftwf_complex>(impl->fft_in);
    impl->spec_out = FftwBuffer<fftwf_complex>(impl->fft_out);
    impl->out = FftwBuffer<fftwf_complex>(impl->fft_out);
    if (impl->in.data == nullptr || impl->spec.data == nullptr || impl->spec_out.data == nullptr ||
        impl->out.data == nullptr) {
        return fail(ErrorCode::E_APP_01);
    }
    impl->overlap.assign(impl->n_out, 0.0f);
    impl->padded.assign(step, 0.0f);

    // The filter is one block long plus one tap, so a block's linear
    // convolution exactly fills the transform and never wraps. Its cutoff
    // sits half a transition band below the narrower Nyquist frequency.
    const std::size_t taps = impl->n_in + 1;
    const double rate = static_cast<double>(input_rate);
    const double nyquist = 0.5 * static_cast<double>(std::min(input_rate, kOutputRate));
    const double transition = 5.5 * rate / static_cast<double>(taps);
    const double cutoff_hz = std::max(nyquist - 0.5 * transition, 0.6 * nyquist);
    const std::vector<double> h = low_pass(taps, cutoff_hz / rate);

    {
        std::lock_guard lock(planner_mutex());
        impl->forward = fftwf_plan_dft_1d(static_cast<int>(impl->fft_in), impl->in.data, impl->spec.data,
                                          FFTW_FORWARD, FFTW_ESTIMATE);
        impl->inverse = fftwf_plan_dft_1d(static_cast<int>(impl->fft_out), impl->spec_out.data, impl->out.data,
                                          FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    if (impl->forward == nullptr || impl->inverse == nullptr) return fail(ErrorCode::E_APP_01);

    // The filter's spectrum, through the planned transform so it needs no
    // plan of its own. The half folds in the lane separation's factor 2.
    std::fill_n(reinterpret_cast<float*>(impl->in.data), 2 * impl->fft_in, 0.0f);
    for (std::size_t n = 0; n < taps; ++n) impl->in.data[n][0] = static_cast<float>(h[n]);
    fftwf_execute(impl->forward);
    const float scale = 0.5f / static_cast<float>(impl->fft_in);
    impl->filter.resize(2 * impl->bins);
    for (std::size_t k2 = 0; k2 < impl->bins; ++k2) {
        impl->filter[2 * k2] = impl->spec.data[k2][0] * scale;
        impl->filter[2 * k2 + 1] = impl->spec.data[k2][1] * scale;
    }
    std::fill_n(reinterpret_cast<float*>(impl->in.data), 2 * impl->fft_in, 0.0f);

    return Resampler16k(std::move(impl));
}

Result<std::vector<float>> resample_chunk(Resampler16k& resampler, std::span<const float> frames) {
    auto* impl = resampler.impl_.get();
    if (impl == nullptr || frames.size() < impl->step) return fail(ErrorCode::E_APP_01);
    return impl->convert(frames.first(impl->step));
}

Result<std::vector<float>> resample_tail(Resampler16k& resampler, std::span<const float> frames) {
    auto* impl = resampler.impl_.get();
    if (impl == nullptr) return fail(ErrorCode::E_APP_01);
    const std::size_t n = std::min(frames.size(), impl->step);
    std::copy_n(frames.data(), n, impl->padded.data());
    std::fill(impl->padded.begin() + static_cast<std::ptrdiff_t>(n), impl->padded.end(), 0.0f);
    return impl->convert(impl->padded);
}

}  // namespace dovar
