#pragma once
// DS2 SP: floating-point CELP decoder, 42-byte frames into 288 samples at
// 12000 Hz on the 16-bit scale, neither rounded nor limited.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/shared.hpp"

namespace dovar::dss {

inline constexpr std::size_t SP_FRAME_SAMPLES = 288;

struct Ds2SpDecoder {
    std::vector<double> history = std::vector<double>(258, 0.0);
    LatticeFilter<14> lattice;
};

using SpSamples = std::array<double, SP_FRAME_SAMPLES>;

SpSamples decode_ds2_sp_frame(Ds2SpDecoder& decoder, std::span<const std::uint8_t> frame) noexcept;

}  // namespace dovar::dss
