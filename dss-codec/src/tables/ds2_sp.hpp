#pragma once
// Floating-point tables of the DS2 SP and Grundig SP decoders.

#include <array>
#include <cstddef>

namespace dovar::dss {

// Rows have 32, 32, 16 (×6) and 8 (×6) entries, padded with zeros.
extern const std::array<std::array<double, 32>, 14> DS2_SP_FILTER_CODEBOOK;
extern const std::array<double, 32> DS2_SP_ADAPTIVE_GAIN;
extern const std::array<double, 64> DS2_SP_FIXED_GAIN;
extern const std::array<double, 8> DS2_SP_PULSE;

// Row r occupies entries 32r … 32r+31.
extern const std::array<double, 14 * 32> GRUNDIG_SP_FILTER_CODEBOOK;
extern const std::array<double, 32> GRUNDIG_SP_ADAPTIVE_GAIN;
extern const std::array<double, 8> GRUNDIG_SP_PULSE;

// Interpolation taps for upsampling 12 kHz by 4 (then taking every third).
inline constexpr std::size_t GRUNDIG_RESAMPLE_TAPS = 401;
extern const std::array<double, GRUNDIG_RESAMPLE_TAPS> GRUNDIG_RESAMPLE;

inline constexpr std::array<std::size_t, 14> SP_ROW_SIZES{32, 32, 16, 16, 16, 16, 16, 16, 8, 8, 8, 8, 8, 8};

}  // namespace dovar::dss
