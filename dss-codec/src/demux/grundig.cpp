#include "demux/grundig.hpp"

#include <algorithm>

#include "codec/grundig_sp.hpp"

namespace dovar::dss {

bool grundig_bit(std::span<const std::uint8_t> payload, std::size_t i) noexcept {
    const std::size_t lo = 2 * (i / 16);
    const unsigned bit = 15 - static_cast<unsigned>(i % 16);
    const unsigned word = payload[lo] | (static_cast<unsigned>(payload[lo + 1]) << 8);
    return ((word >> bit) & 1u) != 0;
}

long grundig_start(std::span<const std::uint8_t> block) noexcept {
    return 16 * static_cast<long>(block[1]) + (block[0] >> 4) - 48;
}

namespace {

struct GrundigBlock {
    std::span<const std::uint8_t> payload;
    unsigned frames = 0;
    long start = 0;
    bool damaged = false;
};

// More frames than a payload can start, a first frame outside the payload,
// or a frame other than the last running into the next block.
bool grundig_damaged(unsigned frames, long start) noexcept {
    if (block_is_damaged(frames)) return true;
    return frames > 0 && (start < 0 || start + 328L * (frames - 1) >= static_cast<long>(GRUNDIG_PAYLOAD_BITS));
}

}  // namespace

Result<std::vector<GrundigFrame>> grundig_frames(std::span<const std::uint8_t> file, std::vector<FrameGap>* gaps) {
    std::vector<GrundigFrame> frames;
    if (file.empty()) return frames;
    const std::size_t header = static_cast<std::size_t>(file[0]) * 512;
    const std::size_t count = file.size() > header ? (file.size() - header) / BLOCK_BYTES : 0;

    // Every block is looked at before anything is built, so the output is
    // sized from counts that a payload can actually hold.
    std::vector<GrundigBlock> blocks(count);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        auto block = block_at(file, header + k * BLOCK_BYTES);
        GrundigBlock& b = blocks[k];
        b.payload = block.subspan(BLOCK_HEADER_BYTES);
        b.frames = block[2];
        b.start = grundig_start(block);
        b.damaged = grundig_damaged(b.frames, b.start);
        if (!b.damaged) total += b.frames;
    }
    frames.reserve(total);
    auto first_bit = [&](std::size_t k) { return k * GRUNDIG_PAYLOAD_BITS + static_cast<std::size_t>(blocks[k].start); };

    // Where the frames of the last good block with frames end; the first
    // frame of the file starts at bit 0.
    std::size_t good_end = 0;
    std::size_t k = 0;
    while (k < count) {
        const GrundigBlock& b = blocks[k];
        if (b.damaged) {
            const DamagedStretch stretch = scan_damaged_stretch(
                std::span<const GrundigBlock>(blocks), k, GRUNDIG_PAYLOAD_BITS, good_end,
                [&](std::size_t j) { return blocks[j].damaged; }, first_bit,
                [](std::uint64_t) { return GRUNDIG_FRAME_BITS; });
            if (gaps != nullptr) add_gap(*gaps, frames.size(), stretch.frames);
            k = stretch.next;
            continue;
        }
        if (b.frames == 0) {
            ++k;
            continue;
        }
        // The last frame runs on into the next payload, unless that block
        // is missing or damaged.
        std::span<const std::uint8_t> next;
        if (k + 1 < count && !blocks[k + 1].damaged) next = blocks[k + 1].payload;
        std::size_t bit = static_cast<std::size_t>(b.start);
        for (unsigned f = 0; f < b.frames; ++f) {
            GrundigFrame frame{};
            for (std::size_t m = 0; m < GRUNDIG_FRAME_BITS; ++m, ++bit) {
                bool value;
                if (bit < GRUNDIG_PAYLOAD_BITS) {
                    value = grundig_bit(b.payload, bit);
                } else if (!next.empty()) {
                    value = grundig_bit(next, bit - GRUNDIG_PAYLOAD_BITS);
                } else {
                    value = false;
                }
                if (value) frame[m / 8] |= static_cast<std::uint8_t>(0x80u >> (m % 8));
            }
            frames.push_back(frame);
        }
        good_end = first_bit(k) + GRUNDIG_FRAME_BITS * b.frames;
        ++k;
    }
    return frames;
}

}  // namespace dovar::dss
