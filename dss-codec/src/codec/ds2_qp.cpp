/*
 * Turns the bits of a DS2 QP frame or format-7 record into 256 samples: reflection indices come
 * first, then four subframes, each giving 64 excitation values that drive the lattice filter. The
 * excitation is a gain-scaled stretch of earlier excitation plus pulses, or noise in the short
 * records. History and filter state live in the decoder and carry over, so a stream's frames must
 * pass through one decoder in order. De-emphasis is a separate last step on the samples, with its
 * own memory there.
 */
#include "codec/ds2_qp.hpp"

#include <algorithm>

#include "tables/ds2_qp.hpp"

namespace dovar::dss {

namespace {

constexpr std::size_t kSubframe = 64;

// Drops the oldest 64 values, moves the other 300 down and puts the new ones at the end, so the
// newest is always last. The forward copy may overlap because it moves towards the front.
void push_history(Ds2QpDecoder& d, const std::array<double, kSubframe>& e) noexcept {
    std::copy(d.history.begin() + kSubframe, d.history.end(), d.history.begin());
    std::copy(e.begin(), e.end(), d.history.end() - kSubframe);
}

}  // namespace

std::array<std::uint8_t, 16> read_qp_reflection_indices(WordBitReader& reader, unsigned last_bits) noexcept {
    std::array<std::uint8_t, 16> indices{};
    for (std::size_t i = 0; i < 16; ++i)
        indices[i] = static_cast<std::uint8_t>(reader.read(i == 15 ? last_bits : QP_REFLECTION_BITS[i]));
    return indices;
}

// Fields are read in stream order, 93 bits in all. Four subframes and the 76 bits of reflection
// indices make 448 bits, exactly the 56-byte frame.
QpSubframeParams read_qp_subframe(WordBitReader& reader) noexcept {
    QpSubframeParams s;
    s.lag_code = static_cast<std::uint32_t>(reader.read(8));
    s.adaptive_gain = static_cast<std::uint32_t>(reader.read(6));
    s.pulse_index = reader.read(40);
    s.fixed_gain = static_cast<std::uint32_t>(reader.read(6));
    for (auto& p : s.pulse) p = static_cast<std::uint8_t>(reader.read(3));
    return s;
}

std::array<double, 16> qp_reflection_coefficients(const std::array<std::uint8_t, 16>& indices) noexcept {
    std::array<double, 16> k{};
    // Indices are bounded by their widths; the mask only guards a caller
    // that passes wider values.
    for (std::size_t i = 0; i < 16; ++i) k[i] = DS2_QP_CODEBOOK[i][indices[i] % DS2_QP_CODEBOOK_SIZES[i]];
    return k;
}

QpSamples decode_qp_subframes(Ds2QpDecoder& d, WordBitReader& reader, const std::array<std::uint8_t, 16>& indices) noexcept {
    std::array<QpSubframeParams, 4> params;
    for (auto& p : params) p = read_qp_subframe(reader);
    const std::array<double, 16> k = qp_reflection_coefficients(indices);

    QpSamples out{};
    constexpr std::size_t n = QP_HISTORY;
    for (std::size_t s = 0; s < 4; ++s) {
        const QpSubframeParams& sp = params[s];
        // An 8-bit code gives lags of 45 to 300, all within the 364 values of history.
        const std::size_t lag = sp.lag_code + 45;

        PulsePositions positions;
        // 40 bits can hold values beyond the last combination. The fallback's first position, 64,
        // lies outside the subframe, so the check below skips that pulse and ten remain.
        if (sp.pulse_index < QP_COMBINATIONS) {
            positions = decode_combination(sp.pulse_index, 64, 11);
        } else {
            positions.p = {64, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
            positions.count = 11;
        }
        std::array<double, kSubframe> fixed{};
        const double fixed_gain = DS2_QP_FIXED_GAIN[sp.fixed_gain % 64];
        for (std::size_t j = 0; j < 11; ++j)
            if (positions.p[j] < kSubframe) fixed[positions.p[j]] += fixed_gain * DS2_QP_PULSE[sp.pulse[j] % 8];

        const double gain = DS2_QP_ADAPTIVE_GAIN[sp.adaptive_gain % 64];
        std::array<double, kSubframe> e{};
        for (std::size_t j = 0; j < kSubframe; ++j) {
            // A lag below 64 repeats its last `lag` values: with lag 45, j = 45 starts again at
            // history[319], where plain n - lag + j would be 364, past the end.
            const double a = lag < kSubframe ? d.history[n - lag + j % lag] : d.history[n - lag + j];
            e[j] = gain * a + fixed[j];
        }
        for (std::size_t j = 0; j < kSubframe; ++j) out[kSubframe * s + j] = d.lattice.filter(k, e[j]);
        // History takes the excitation, not the filtered output, and only after the whole subframe
        // is built from the old values.
        push_history(d, e);
    }
    return out;
}

QpSamples decode_qp_frame(Ds2QpDecoder& d, std::span<const std::uint8_t> frame) noexcept {
    WordBitReader reader(frame);
    const auto indices = read_qp_reflection_indices(reader);
    return decode_qp_subframes(d, reader, indices);
}

QpSamples decode_format7_record(Ds2QpDecoder& d, std::span<const std::uint8_t> record, std::uint16_t& noise) noexcept {
    WordBitReader reader(record);
    // Word 0 is loaded already: its bit 15 is the selector, the parameters
    // start at bit 14.
    reader.word = record.size() >= 2 ? static_cast<std::uint16_t>(record[0] | (unsigned{record[1]} << 8)) : 0;
    reader.word_index = 1;
    reader.mask = 0x4000;
    const bool full = (reader.word & 0x8000) != 0;
    // The 2-bit last index makes up for the selector bit: 1 + 75 + 372 bits fill 56 bytes, and
    // with four 5-bit gains 1 + 75 + 20 fill 12.
    const auto indices = read_qp_reflection_indices(reader, 2);
    if (full) return decode_qp_subframes(d, reader, indices);

    const std::array<double, 16> k = qp_reflection_coefficients(indices);
    QpSamples out{};
    for (std::size_t s = 0; s < 4; ++s) {
        const double gain = DS2_QP_NOISE_GAIN[reader.read(5)];
        std::array<double, kSubframe> e{};
        for (std::size_t j = 0; j < kSubframe; ++j) {
            // Wraps at 16 bits: from 0 it steps to 259, then 4126. The state belongs to the caller
            // and runs on across records.
            noise = static_cast<std::uint16_t>(noise * 521u + 259u);
            e[j] = gain * static_cast<double>(static_cast<std::int16_t>(noise));
        }
        for (std::size_t j = 0; j < kSubframe; ++j) out[kSubframe * s + j] = d.lattice.filter(k, e[j]);
        // Noise enters the history too, so a full record that follows can draw on it.
        push_history(d, e);
    }
    return out;
}

// The memory is the previous output, kept across calls: from 0, the inputs 100, 0, 0 become 100,
// 10, 1. Samples must therefore pass once and in order.
void qp_deemphasise(Ds2QpDecoder& d, std::span<double> samples) noexcept {
    double m = d.deemphasis;
    for (double& x : samples) {
        x += 0.1 * m;
        m = x;
    }
    d.deemphasis = m;
}

}  // namespace dovar::dss
