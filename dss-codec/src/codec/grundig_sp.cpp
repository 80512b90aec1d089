#include "codec/grundig_sp.hpp"

#include <algorithm>
#include <cmath>

#include "tables/ds2_sp.hpp"

namespace dovar::dss {

double grundig_round(double y) noexcept {
    if (y > 32767.5) return 32767.0;
    if (y < -32767.5) return -32767.0;
    return std::floor(y + 0.5);
}

bool decode_grundig_frame(GrundigSpDecoder& d, std::span<const std::uint8_t> frame) noexcept {
    ByteBitReader reader(frame.first(std::min(frame.size(), GRUNDIG_FRAME_BYTES)));
    SpFrameParams params = read_sp_params(reader);
    std::array<unsigned, 4> lags = pitch_lags(params.pitch_code, 139, LastDelta::Modular);

    std::array<double, 14> k{};
    for (std::size_t i = 0; i < 14; ++i) k[i] = GRUNDIG_SP_FILTER_CODEBOOK[32 * i + params.filter[i]];

    bool finite = true;
    std::array<double, 72> e{};
    for (std::size_t s = 0; s < 4; ++s) {
        const SpSubframeParams& sp = params.subframes[s];
        const std::size_t lag = lags[s];
        const double gain = GRUNDIG_SP_ADAPTIVE_GAIN[sp.adaptive_gain];
        for (std::size_t j = 0; j < 72; ++j) e[j] = gain * d.history[187 - lag + j % lag];
        PulsePositions positions = decode_combination_clamped(sp.pulse_index);
        const double fixed_gain = DS2_SP_FIXED_GAIN[sp.fixed_gain];
        for (std::size_t j = 0; j < 7; ++j) e[positions.p[j]] += fixed_gain * GRUNDIG_SP_PULSE[sp.pulse[j]];

        std::copy(d.history.begin() + 72, d.history.begin() + 187, d.history.begin());
        std::copy(e.begin(), e.end(), d.history.begin() + 115);

        for (std::size_t j = 0; j < 72; ++j) {
            double x = d.lattice.filter(k, e[j]);
            double y = x + 0.1 * d.deemphasis;
            d.deemphasis = y;
            if (!std::isfinite(y)) finite = false;
            d.pending.push_back(grundig_round(y));
        }
    }
    return finite;
}

namespace {

// Phase p of the filter, newest input first: taps p, p+4, …; phase 0 also
// has tap 400 on the oldest input. Inputs before the signal are zeros.
double phase_sum(const std::vector<double>& pending, std::size_t i, std::size_t phase) noexcept {
    const auto& h = GRUNDIG_RESAMPLE;
    auto x = [&](std::size_t idx) { return idx < 206 ? 0.0 : pending[idx - 206]; };
    double acc = 0.0;
    for (std::size_t t = 0; t < 100; ++t) acc += x(i - t) * h[phase + 4 * t];
    if (phase == 0) acc += x(i - 100) * h[400];
    return acc;
}

// The four outputs of one input step (phases 0 and 3 at i, 2 at i + 1, 1 at
// i + 2) in one pass. Each sum keeps its own term order, so the results
// equal phase_sum's; the four chains just run side by side.
void phase_sums4(const double* x_i, double out[4]) noexcept {
    const auto& h = GRUNDIG_RESAMPLE;
    double a0 = 0.0, a3 = 0.0, a2 = 0.0, a1 = 0.0;
    for (std::size_t t = 0; t < 100; ++t) {
        const double* x = x_i - static_cast<std::ptrdiff_t>(t);
        a0 += x[0] * h[4 * t];
        a3 += x[0] * h[3 + 4 * t];
        a2 += x[1] * h[2 + 4 * t];
        a1 += x[2] * h[1 + 4 * t];
    }
    a0 += x_i[-100] * h[400];
    out[0] = a0;
    out[1] = a3;
    out[2] = a2;
    out[3] = a1;
}

}  // namespace

std::vector<double> finish_grundig(const GrundigSpDecoder& d) {
    const std::size_t n = d.pending.size();
    std::vector<double> out;
    if (n == 0) return out;
    out.reserve(n + (n + 2) / 3);
    std::size_t i = 206;
    std::size_t phase = 0;
    const std::size_t end = n + 206;
    while (i < end) {
        // Whole input steps with all their inputs inside the signal.
        if (phase == 0 && i >= 306 && i + 2 < end) {
            double sums[4];
            phase_sums4(d.pending.data() + (i - 206), sums);
            for (double v : sums) out.push_back(grundig_round(v));
            i += 3;
            continue;
        }
        out.push_back(grundig_round(phase_sum(d.pending, i, phase)));
        if (phase > 0) {
            --phase;
            ++i;
        } else {
            phase = 3;
        }
    }
    return out;
}

}  // namespace dovar::dss
