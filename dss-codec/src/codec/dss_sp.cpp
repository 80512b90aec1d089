/*
 * Decodes a frame in integer arithmetic, from unpacked parameters through excitation, synthesis,
 * post-filter and gain correction to a resampling from 288 to 264 samples. The predictor is built
 * once per frame and serves four subframes, which rewrite the shared vector in place stage by
 * stage. Filter memories, excitation history, the smoothed gain and the pulse-mode flags persist
 * in the decoder, so frames must come in order and one decoder serves one stream.
 */
#include "codec/dss_sp.hpp"

#include <algorithm>
#include <cstdlib>

#include "codec/shared.hpp"
#include "tables/dss_sp.hpp"

namespace dovar::dss {

namespace {

// 32768 >> m and 32768·0.8^m, m = 1 … 14 (index 0 unused).
constexpr std::array<std::int64_t, 15> kHalf{0, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2};
constexpr std::array<std::int64_t, 15> kTiltPole{0,    26214, 20972, 16777, 13422, 10737, 8590, 6872,
                                                 5498, 4398,  3518,  2815,  2252,  1801,  1441};

// Shifts left by a positive count, arithmetically right by a negative one.
// Left shifts multiply so negative values stay well defined.
inline std::int64_t shifted(std::int64_t v, int count) noexcept {
    return count >= 0 ? v * (std::int64_t{1} << count) : v >> (-count);
}

template <std::size_t N>
void rescale(std::array<std::int64_t, N>& values, int count) noexcept {
    for (auto& v : values) v = shifted(v, count);
}

// Step-up recursion; reports whether any value overflowed before saturation.
bool build_predictor(DssSpDecoder& d, int shift, bool note) noexcept {
    bool overflow = false;
    for (std::size_t a = 0; a < 14; ++a) {
        std::int64_t r = d.reflection[a];
        // With shift 2 the scale is 8192 for 1.0, with shift 3 it is 4096; coeffs[0], set by the
        // caller, must match.
        d.coeffs[a + 1] = r >> shift;
        // Updates the coefficients in mirrored pairs, reading both before either is written. At
        // the middle of an even order both indices coincide and lo equals hi, so the double write
        // does no harm.
        for (std::size_t i = 1; i <= (a + 1) / 2; ++i) {
            std::int64_t c1 = d.coeffs[i];
            std::int64_t c2 = d.coeffs[a + 1 - i];
            std::int64_t lo = (c2 * r + c1 * 32768 + 16384) >> 15;
            std::int64_t hi = (c1 * r + c2 * 32768 + 16384) >> 15;
            if (note && (lo != sat16(lo) || hi != sat16(hi))) overflow = true;
            d.coeffs[i] = sat16(lo);
            d.coeffs[a + 1 - i] = sat16(hi);
        }
    }
    return overflow;
}

// Turns a pulse index into seven positions, depending on flags that earlier subframes may have
// changed. Mode-0 frames decode the index, or put all seven pulses at position 0 once
// decode_mode0_pulses is off.
std::array<unsigned, 7> subframe_positions(DssSpDecoder& d, std::uint64_t v) noexcept {
    std::array<unsigned, 7> pos{};
    auto from = [&](const PulsePositions& p) {
        for (std::size_t j = 0; j < 7; ++j) pos[j] = p.p[j];
    };
    if (!d.frame_mode) {
        if (d.decode_mode0_pulses) from(decode_combination_clamped(v));
        return pos;
    }
    if (v >= SP_COMBINATIONS) {
        // An out-of-range index in a mode-1 frame also changes later subframes: mode-0 decoding
        // goes off and nothing here turns it on again, while the shift by one below is re-enabled.
        d.decode_mode0_pulses = false;
        d.sequential_failed = false;
        for (std::size_t j = 0; j < 7; ++j) pos[j] = 70 - static_cast<unsigned>(j);
        return pos;
    }
    PulsePositions p = decode_combination_clamped(v);
    if (d.sequential_failed) {
        from(p);
    } else if (p.p[6] >= 1) {
        // Positions normally move down by one, so the highest index gives 70 … 64 instead of 71 …
        // 65.
        for (std::size_t j = 0; j < 7; ++j) pos[j] = p.p[j] - 1;
    } else {
        // The smallest position is 0 and cannot move down. From here on positions stay unshifted
        // until an out-of-range index clears the flag.
        d.sequential_failed = true;
        from(p);
    }
    return pos;
}

void post_filter(DssSpDecoder& d, int shift) noexcept {
    auto& v = d.vector;
    std::int64_t bits = 0;
    for (std::int64_t x : v) bits |= std::llabs(x);
    // The OR of the magnitudes stands in for the peak, and the forced low bit lets the loop end on
    // silence. A value of 1001 doubles five times to 32032, so n = 5.
    std::int64_t m = bits | 1;
    int n = 0;
    while (m <= 16384) {
        m *= 2;
        ++n;
    }
    // The memories are stored at one eighth of the input scale, so shifting them by n and the
    // vector by n - 3 brings both to the same scale.
    rescale(v, n - 3);
    rescale(d.fir_memory, n);
    rescale(d.pole_memory, n);

    std::int64_t tilt = d.reflection[0] < 0 ? d.reflection[0] >> 1 : 0;
    const std::int64_t round = std::int64_t{1} << (shift - 1);
    // The last pole-filter output of the previous subframe, needed by the tilt step for v[0]. It
    // must be read after the rescaling and before the pole loop overwrites it.
    std::int64_t p = d.pole_memory[1];
    std::array<std::int64_t, 15> zero_w{};
    std::array<std::int64_t, 15> pole_w{};
    for (std::size_t k = 1; k < 15; ++k) {
        zero_w[k] = (d.coeffs[k] * kHalf[k] + 16384) >> 15;
        pole_w[k] = (d.coeffs[k] * kTiltPole[k] + 16384) >> 15;
    }
    for (auto& x : v) {
        d.fir_memory[0] = x;
        std::int64_t acc = d.coeffs[0] * x;
        for (std::size_t k = 1; k < 15; ++k) acc += zero_w[k] * d.fir_memory[k];
        std::int64_t y = (acc + round) >> shift;
        for (std::size_t k = 14; k >= 1; --k) d.fir_memory[k] = d.fir_memory[k - 1];
        x = clip16(y);
    }
    for (auto& x : v) {
        std::int64_t acc = d.coeffs[0] * x;
        for (std::size_t k = 1; k < 15; ++k) acc -= pole_w[k] * d.pole_memory[k];
        std::int64_t y = clip16((acc + round) >> shift);
        for (std::size_t k = 14; k >= 2; --k) d.pole_memory[k] = d.pole_memory[k - 1];
        d.pole_memory[1] = y;
        x = y;
    }
    // Runs from the end backwards so that v[i - 1] is still the untilted value.
    for (std::size_t i = 71; i >= 1; --i) v[i] = clip16((v[i] * 32768 + tilt * v[i - 1] + 16384) >> 15);
    v[0] = clip16((v[0] * 32768 + tilt * p + 16384) >> 15);
    // Together with the earlier shift by n - 3 this leaves the vector at one eighth scale; the
    // caller's gain makes up for it.
    rescale(v, -n);
    rescale(d.fir_memory, -n);
    rescale(d.pole_memory, -n);
}

}  // namespace

DssSpSamples decode_dss_sp_frame(DssSpDecoder& d, std::span<const std::uint8_t> frame) noexcept {
    std::uint8_t byte0 = frame.size() > 0 ? frame[0] : 0;
    std::uint8_t byte1 = frame.size() > 1 ? frame[1] : 0;
    // Decided on the first frame and then kept for the stream. The mode bit in byte 1 is also the
    // first bit WordBitReader delivers, so it is part of filter[0] as well.
    if (d.frames_decoded == 0) d.mode_bit_present = (byte0 & 0x81) == 0x81;
    d.frame_mode = d.mode_bit_present ? (byte1 & 0x80) != 0 : true;

    WordBitReader reader(frame);
    SpFrameParams params = read_sp_params(reader);
    std::array<unsigned, 4> lags = pitch_lags(params.pitch_code, 139, LastDelta::Limited);

    for (std::size_t i = 0; i < 14; ++i) d.reflection[i] = DSS_SP_FILTER_CODEBOOK[i][params.filter[i]];

    d.coeffs[0] = 8192;
    d.halved_coefficients = false;
    // If a coefficient does not fit 16 bits at scale 8192, the whole set is rebuilt at half scale,
    // which doubles the range. The second pass still saturates but no longer reports it.
    if (build_predictor(d, 2, true)) {
        d.halved_coefficients = true;
        d.coeffs[0] = 4096;
        build_predictor(d, 3, false);
    }
    // Rounding is half the divisor, also at half scale: a fixed 4096 there
    // would lift silence to a steady +1.
    const int shift = d.halved_coefficients ? 12 : 13;
    const std::int64_t round = std::int64_t{1} << (shift - 1);

    for (std::size_t s = 0; s < 4; ++s) {
        const SpSubframeParams& sp = params.subframes[s];
        const unsigned lag = lags[s];
        std::array<unsigned, 7> positions = subframe_positions(d, sp.pulse_index);
        auto& v = d.vector;

        const std::int64_t gain = DSS_SP_ADAPTIVE_GAIN[sp.adaptive_gain];
        for (std::size_t i = 0; i < 72; ++i) {
            // history[1] is the newest value and index 0 is not used. Lags run from 36 to 186, so
            // back stays within 1 … 186.
            std::size_t back = lag >= 72 ? lag - i : lag - (i % lag);
            v[i] = clip16((gain * d.history[back]) >> 11);
        }
        const std::int64_t fixed = DSS_SP_FIXED_GAIN[sp.fixed_gain];
        for (std::size_t j = 0; j < 7; ++j) v[positions[j]] += (fixed * DSS_SP_PULSE[sp.pulse[j]] + 16384) >> 15;

        // The excitation must be saved before synthesis overwrites v with its output.
        std::copy_backward(d.history.begin() + 1, d.history.begin() + 115, d.history.begin() + 187);
        for (std::size_t i = 0; i < 72; ++i) d.history[72 - i] = v[i];

        auto& sm = d.synthesis_memory;
        for (auto& x : v) {
            std::int64_t acc = d.coeffs[0] * x;
            for (std::size_t k = 1; k < 15; ++k) acc -= d.coeffs[k] * sm[k];
            std::int64_t y = clip16((acc + round) >> shift);
            for (std::size_t k = 14; k >= 2; --k) sm[k] = sm[k - 1];
            sm[1] = y;
            x = y;
        }

        std::int64_t sum1 = 0;
        for (std::int64_t x : v) sum1 += std::llabs(x);
        sum1 = std::min<std::int64_t>(sum1, 1048575);
        post_filter(d, shift);

        std::int64_t sum2 = 0;
        for (std::int64_t x : v) sum2 += std::llabs(x);
        // The gain that restores the level before the post-filter, where 2048 means 1.0. Without a
        // level change sum1 / sum2 is about 8, giving 16384 * 409, which the mask cuts to 204 *
        // 32768. Near silence the bias is 0, which also avoids dividing by zero.
        std::int64_t bias = sum2 >= 64 ? (((sum1 * 2048) / sum2) * 409) & ~std::int64_t{0x7FFF} : 0;
        std::int64_t noise = d.noise_state;
        for (std::size_t i = 0; i < 72; ++i) {
            // Moves the gain towards its target by about 1/80 per sample, so it does not jump
            // between subframes. In the example above it settles slightly below 16384, a factor of
            // almost 8.
            noise = clip16((bias + 32358 * noise) >> 15);
            d.work[72 * s + i] = dss_sp_limit((v[i] * noise) >> 11, d.frame_mode);
        }
        d.noise_state = noise;
    }

    // The last six values become the filter's past for this frame, so they are moved before the
    // new samples overwrite them.
    std::copy(d.excitation.begin() + 288, d.excitation.begin() + 294, d.excitation.begin());
    std::copy(d.work.begin(), d.work.end(), d.excitation.begin() + 6);
    DssSpSamples out{};
    std::size_t idx = 6;
    std::size_t phase = 0;
    for (std::size_t n = 0; n < DSS_SP_FRAME_SAMPLES; ++n) {
        std::int64_t acc = 0;
        for (std::size_t j = 0; j < 6; ++j) acc += d.excitation[idx - j] * DSS_SP_RESAMPLE[phase + 11 * j];
        out[n] = static_cast<std::int16_t>(dss_sp_limit(acc >> 15, d.frame_mode));
        phase = (phase + 1) % 11;
        // Eleven outputs consume twelve inputs, so the index skips one when the phase wraps. 264
        // outputs are 24 full rounds, which is why each frame can start at phase 0.
        idx += phase == 0 ? 2 : 1;
    }
    ++d.frames_decoded;
    return out;
}

}  // namespace dovar::dss
