#pragma once
// Floating-point tables of the DS2 QP decoder, all in one place.

#include <array>
#include <cstddef>

namespace dovar::dss {

// Reflection-coefficient tables, one per lattice stage; table i has
// DS2_QP_CODEBOOK_SIZES[i] entries, the rest of its row is zero.
inline constexpr std::array<std::size_t, 16> DS2_QP_CODEBOOK_SIZES{128, 128, 64, 64, 32, 32, 32, 32,
                                                                   32,  16,  16, 16, 16, 8,  8,  8};
extern const std::array<std::array<double, 128>, 16> DS2_QP_CODEBOOK;
extern const std::array<double, 64> DS2_QP_ADAPTIVE_GAIN;
extern const std::array<double, 64> DS2_QP_FIXED_GAIN;
extern const std::array<double, 8> DS2_QP_PULSE;
// Gains of the noise records of format 7.
extern const std::array<double, 32> DS2_QP_NOISE_GAIN;

}  // namespace dovar::dss
