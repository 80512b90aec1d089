#pragma once
// Grundig SP: the DS2 SP decoder with its own tables, the DSS lag rule with a
// modular last delta, clamped pulse positions, de-emphasis with rounding, and
// a final 12 → 16 kHz conversion over the whole file.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/shared.hpp"

namespace dovar::dss {

inline constexpr std::size_t GRUNDIG_FRAME_BYTES = 41;
inline constexpr std::size_t GRUNDIG_FRAME_BITS = 328;
// Samples a frame adds to the 16 kHz output (288 at 12 kHz).
inline constexpr std::size_t GRUNDIG_OUTPUT_FRAME_SAMPLES = 384;

struct GrundigSpDecoder {
    std::vector<double> pending;
    std::vector<double> history = std::vector<double>(188, 0.0);
    LatticeFilter<14> lattice;
    double deemphasis = 0.0;
};

// Rounds half up, limited to −32767 … 32768 as the device does.
double grundig_round(double y) noexcept;

// Decodes one frame into `pending`. Answers false when a de-emphasised value
// was not finite; `pending` then holds the frame's rounded values anyway.
bool decode_grundig_frame(GrundigSpDecoder& decoder, std::span<const std::uint8_t> frame) noexcept;

// The 16 kHz samples of everything in `pending` (which stays as it is).
std::vector<double> finish_grundig(const GrundigSpDecoder& decoder);

}  // namespace dovar::dss
