#pragma once
// Whole-buffer demultiplexer of DSS SP files.

#include <cstdint>
#include <span>
#include <vector>

#include "demux/blocks.hpp"

namespace dovar::dss {

struct DssBlock {
    std::span<const std::uint8_t> payload;
    unsigned frames = 0;
    unsigned parity = 0;
    std::size_t first = 0;
};

DssBlock read_dss_block(std::span<const std::uint8_t> block) noexcept;

// The 42-byte frames of a DSS file, in order. The silent frames that stand
// in for damaged blocks go to `gaps`.
Result<std::vector<SpFrame>> demux_dss(std::span<const std::uint8_t> file, std::vector<FrameGap>* gaps = nullptr);

}  // namespace dovar::dss
