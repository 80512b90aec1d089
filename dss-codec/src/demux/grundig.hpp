#pragma once
// Grundig SP: 328-bit frames read across 512-byte blocks.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "demux/blocks.hpp"

namespace dovar::dss {

using GrundigFrame = std::array<std::uint8_t, 41>;

inline constexpr std::size_t GRUNDIG_PAYLOAD_BITS = 4048;

// Bit i of a payload: bit 15 − (i mod 16) of its i div 16-th little-endian word.
bool grundig_bit(std::span<const std::uint8_t> payload, std::size_t i) noexcept;

// The first-frame bit position of a block header (may be negative).
long grundig_start(std::span<const std::uint8_t> block) noexcept;

// The frames of a whole Grundig file (header of byte 0 × 512 bytes). The
// silent frames that stand in for damaged blocks go to `gaps`.
Result<std::vector<GrundigFrame>> grundig_frames(std::span<const std::uint8_t> file,
                                                 std::vector<FrameGap>* gaps = nullptr);

}  // namespace dovar::dss
