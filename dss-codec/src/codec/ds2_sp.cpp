/*
 * Turns one packed frame into samples by building an excitation for each of four 72-sample
 * subframes and passing it through the lattice filter. The excitation is a scaled repeat of
 * earlier excitation plus seven pulses. History and filter memory carry over from one subframe and
 * frame to the next, so frames must be decoded in stream order.
 */
#include "codec/ds2_sp.hpp"

#include <algorithm>

#include "tables/ds2_sp.hpp"

namespace dovar::dss {

SpSamples decode_ds2_sp_frame(Ds2SpDecoder& d, std::span<const std::uint8_t> frame) noexcept {
    WordBitReader reader(frame);
    SpFrameParams params = read_sp_params(reader);
    std::array<unsigned, 4> lags = pitch_lags(params.pitch_code, 140, LastDelta::Limited);

    std::array<double, 14> k{};
    for (std::size_t i = 0; i < 14; ++i) k[i] = DS2_SP_FILTER_CODEBOOK[i][params.filter[i]];

    SpSamples out{};
    const std::size_t n = d.history.size();
    std::array<double, 72> e{};
    for (std::size_t s = 0; s < 4; ++s) {
        const SpSubframeParams& sp = params.subframes[s];
        const std::size_t lag = lags[s];
        PulsePositions positions = decode_combination(sp.pulse_index, 72, 7);

        std::array<double, 72> fixed{};
        const double fixed_gain = DS2_SP_FIXED_GAIN[sp.fixed_gain];
        // An index of SP_COMBINATIONS or more puts several pulses on position 71, so they must add
        // up, not overwrite.
        for (std::size_t j = 0; j < 7; ++j) fixed[positions.p[j]] += fixed_gain * DS2_SP_PULSE[sp.pulse[j]];

        const double gain = DS2_SP_ADAPTIVE_GAIN[sp.adaptive_gain];
        for (std::size_t j = 0; j < 72; ++j) {
            // A short lag repeats the last lag values: with lag 40, j = 40 reads the same value as
            // j = 0.
            double a = lag < 72 ? d.history[n - lag + j % lag] : d.history[n - lag + j];
            e[j] = gain * a + fixed[j];
        }
        for (std::size_t j = 0; j < 72; ++j) out[72 * s + j] = d.lattice.filter(k, e[j]);

        std::copy(d.history.begin() + 72, d.history.end(), d.history.begin());
        std::copy(e.begin(), e.end(), d.history.end() - 72);
    }
    return out;
}

}  // namespace dovar::dss
