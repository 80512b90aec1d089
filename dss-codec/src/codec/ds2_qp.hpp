#pragma once
// DS2 QP: floating-point CELP decoder with a 16-stage lattice, 56-byte frames
// (and the 12-byte noise records of format 7) into 256 samples at 16000 Hz on
// the 16-bit scale, neither rounded nor limited.

#include <array>
#include <cstdint>
#include <span>

#include "codec/shared.hpp"

namespace dovar::dss {

inline constexpr std::size_t QP_FRAME_BYTES = 56;
inline constexpr std::size_t QP_SHORT_RECORD_BYTES = 12;
inline constexpr std::size_t QP_FRAME_SAMPLES = 256;
inline constexpr std::size_t QP_HISTORY = 364;
// C(64, 11): pulse indices from here on take the fixed fallback positions.
inline constexpr std::uint64_t QP_COMBINATIONS = 743595781824;

// Widths of the 16 reflection indices; format-7 records read the last one
// with 2 bits instead of 3.
inline constexpr std::array<unsigned, 16> QP_REFLECTION_BITS{7, 7, 6, 6, 5, 5, 5, 5, 5, 4, 4, 4, 4, 3, 3, 3};

struct Ds2QpDecoder {
    std::array<double, QP_HISTORY> history{};
    LatticeFilter<16> lattice;
    double deemphasis = 0.0;

    void clear_state() noexcept { *this = Ds2QpDecoder{}; }
};

struct QpSubframeParams {
    std::uint32_t lag_code = 0;
    std::uint32_t adaptive_gain = 0;
    std::uint64_t pulse_index = 0;
    std::uint32_t fixed_gain = 0;
    std::array<std::uint8_t, 11> pulse{};

    bool operator==(const QpSubframeParams&) const = default;
};

struct QpFrameParams {
    std::array<std::uint8_t, 16> reflection_index{};
    std::array<QpSubframeParams, 4> subframes{};

    bool operator==(const QpFrameParams&) const = default;
};

using QpSamples = std::array<double, QP_FRAME_SAMPLES>;

std::array<std::uint8_t, 16> read_qp_reflection_indices(WordBitReader& reader, unsigned last_bits = 3) noexcept;
QpSubframeParams read_qp_subframe(WordBitReader& reader) noexcept;

std::array<double, 16> qp_reflection_coefficients(const std::array<std::uint8_t, 16>& indices) noexcept;

// Reads the four subframes from `reader` and synthesises them, before
// de-emphasis.
QpSamples decode_qp_subframes(Ds2QpDecoder& decoder, WordBitReader& reader,
                              const std::array<std::uint8_t, 16>& indices) noexcept;

// One mode-6 frame (missing bytes read as zero bits), before de-emphasis.
QpSamples decode_qp_frame(Ds2QpDecoder& decoder, std::span<const std::uint8_t> frame) noexcept;

// One format-7 record of 12 or 56 bytes, before de-emphasis; `noise` is the
// stream's noise generator, stepped by the short records.
QpSamples decode_format7_record(Ds2QpDecoder& decoder, std::span<const std::uint8_t> record,
                                std::uint16_t& noise) noexcept;

// y = x + 0.1·memory in place, carrying the memory on.
void qp_deemphasise(Ds2QpDecoder& decoder, std::span<double> samples) noexcept;

}  // namespace dovar::dss
