#pragma once
// Block layout shared by the DSS, DS2 and Grundig demultiplexers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dovar/dss/dss.hpp"

namespace dovar::dss {

inline constexpr std::size_t BLOCK_BYTES = 512;
inline constexpr std::size_t BLOCK_HEADER_BYTES = 6;
inline constexpr std::size_t PAYLOAD_BYTES = 506;

// More SP frames (40 bytes at least) or 328-bit Grundig frames than this
// cannot start in one payload; a block that declares more is malformed.
inline constexpr unsigned MAX_BLOCK_FRAMES = 13;

using SpFrame = std::array<std::uint8_t, 42>;

// InvalidFrame for a block whose count no payload can hold; `first_frame` is
// the index of the first frame it declares.
inline Result<void> check_block_frames(unsigned frames, std::uint64_t first_frame) {
    if (frames <= MAX_BLOCK_FRAMES) return {};
    return fail(DssError::invalid_frame(first_frame, "block declares " + std::to_string(frames) + " frames"));
}

inline std::span<const std::uint8_t> block_at(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return bytes.subspan(offset, BLOCK_BYTES);
}

// Rebuilds a 42-byte frame from its stored form: 42 bytes at parity 0 (byte
// 40 then carries a byte of the next frame), 40 bytes at parity 1. Missing
// stored bytes read as zero.
SpFrame unswap_sp_frame(std::span<const std::uint8_t> stored, unsigned parity, std::uint8_t& carry) noexcept;

inline constexpr std::size_t stored_sp_size(unsigned parity) noexcept { return parity == 0 ? 42 : 40; }

}  // namespace dovar::dss
