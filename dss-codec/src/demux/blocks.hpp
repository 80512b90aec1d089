#pragma once
// Block layout shared by the DSS, DS2 and Grundig demultiplexers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovar/dss/dss.hpp"

namespace dovar::dss {

inline constexpr std::size_t BLOCK_BYTES = 512;
inline constexpr std::size_t BLOCK_HEADER_BYTES = 6;
inline constexpr std::size_t PAYLOAD_BYTES = 506;

// More SP frames (40 bytes at least) or 328-bit Grundig frames than this
// cannot start in one payload; a block that declares more is damaged.
inline constexpr unsigned MAX_BLOCK_FRAMES = 13;

using SpFrame = std::array<std::uint8_t, 42>;

// The frames of a damaged block are not read: silent frames of the same
// length stand in for them, and the demultiplexer picks up again at the
// first frame of the next good block. The payload of a damaged block reads
// as zeros for a frame that runs into it from the block before.
constexpr bool block_is_damaged(unsigned frames) noexcept { return frames > MAX_BLOCK_FRAMES; }

// `frames` silent frames before the demultiplexer's frame `before`.
struct FrameGap {
    std::size_t before = 0;
    std::uint64_t frames = 0;

    bool operator==(const FrameGap&) const = default;
};

// Appends a gap; one that follows the last with no frame in between joins it.
inline void add_gap(std::vector<FrameGap>& gaps, std::size_t before, std::uint64_t frames) {
    if (frames == 0) return;
    if (!gaps.empty() && gaps.back().before == before) {
        gaps.back().frames += frames;
        return;
    }
    gaps.push_back({before, frames});
}

struct GapCount {
    std::uint64_t frames = 0;
    // Where the counted frames end.
    std::size_t end = 0;
};

// How many frames stood in a damaged stretch: they run back to back from
// `from` (where the frames before it end), each starting before `limit` (the
// end of the damaged payload) and ending by `next`, where the first frame of
// the next good block begins; with no good block after it, ending by
// `limit`. `size_of(i)` is the length of the i-th of them; at most `cap`.
template <class SizeOf>
GapCount count_gap_frames(std::size_t from, std::size_t limit, std::optional<std::size_t> next, std::uint64_t cap,
                          SizeOf size_of) {
    const std::size_t bound = next.value_or(limit);
    GapCount c{0, from};
    while (c.frames < cap && c.end < limit) {
        const std::size_t size = size_of(c.frames);
        if (c.end + size > bound) break;
        c.end += size;
        ++c.frames;
    }
    return c;
}

// A damaged stretch: damaged blocks from block `k` on, with any blocks
// without frames among them, up to the next good block that has frames.
struct DamagedStretch {
    // The first block after it (the block count when none follows).
    std::size_t next = 0;
    // How many frames stood in it.
    std::uint64_t frames = 0;
};

// Positions count `unit`s (bytes or bits) per payload over all payloads;
// `good_end` is where the frames of the last good block end (0 before any).
// `damaged(j)` tells the damaged blocks, `start_of(j)` where the first frame
// of block j begins and `size_of(i)` the length of the i-th lost frame.
template <class Block, class Damaged, class StartOf, class SizeOf>
DamagedStretch scan_damaged_stretch(std::span<const Block> blocks, std::size_t k, std::size_t unit,
                                    std::size_t good_end, Damaged damaged, StartOf start_of, SizeOf size_of) {
    std::size_t last_damaged = k;
    std::uint64_t damaged_blocks = 0;
    std::size_t next = k;
    while (next < blocks.size() && (damaged(next) || blocks[next].frames == 0)) {
        if (damaged(next)) {
            last_damaged = next;
            ++damaged_blocks;
        }
        ++next;
    }
    std::optional<std::size_t> resync;
    if (next < blocks.size()) resync = start_of(next);
    const GapCount gap = count_gap_frames(std::max(good_end, k * unit), (last_damaged + 1) * unit, resync,
                                          MAX_BLOCK_FRAMES * damaged_blocks, size_of);
    return {next, gap.frames};
}

// The silent frames among all gaps.
inline std::uint64_t silent_frames(std::span<const FrameGap> gaps) noexcept {
    std::uint64_t n = 0;
    for (const FrameGap& gap : gaps) n += gap.frames;
    return n;
}

// Goes through `count` frames in order with the silent frames of `gaps` in
// their places: `silence(n)` for n silent frames, `frame(i)` for frame i.
// Stops at the first frame for which `frame` answers false, and answers
// false then.
template <class Silence, class Frame>
bool walk_with_gaps(std::size_t count, std::span<const FrameGap> gaps, Silence silence, Frame frame) {
    std::size_t gap = 0;
    for (std::size_t i = 0;; ++i) {
        for (; gap < gaps.size() && gaps[gap].before <= i; ++gap) silence(gaps[gap].frames);
        if (i == count) return true;
        if (!frame(i)) return false;
    }
}

// Adds the output spans of a batch to `spans`: `frames` decoded frames with
// the silent frames of `gaps` among them, after `slots` frames (decoded or
// silent) of `samples_per_frame` samples each; advances `slots`.
void note_damaged_spans(std::span<const FrameGap> gaps, std::size_t frames, std::uint64_t samples_per_frame,
                        std::uint64_t& slots, std::vector<DamagedSpan>& spans);

inline std::span<const std::uint8_t> block_at(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return bytes.subspan(offset, BLOCK_BYTES);
}

// Rebuilds a 42-byte frame from its stored form: 42 bytes at parity 0 (byte
// 40 then carries a byte of the next frame), 40 bytes at parity 1. Missing
// stored bytes read as zero.
SpFrame unswap_sp_frame(std::span<const std::uint8_t> stored, unsigned parity, std::uint8_t& carry) noexcept;

inline constexpr std::size_t stored_sp_size(unsigned parity) noexcept { return parity == 0 ? 42 : 40; }

}  // namespace dovar::dss
