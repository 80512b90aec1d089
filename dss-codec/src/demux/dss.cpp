/*
 * Cuts a DSS file held in memory into 42-byte frames and counts the silent ones that replace
 * damaged blocks. demux_dss reads all block headers first, then walks them in file order: a run of
 * good blocks goes to demux_run, which joins the payloads and cuts them up, while a damaged
 * stretch adds no frames and is only counted into a gap. Stored frames alternate between 42 and 40
 * bytes, so parity and the carry byte have to follow the frames in order. note_damaged_spans turns
 * gaps into sample ranges of the output.
 */
#include "demux/dss.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace dovar::dss {

// A parity 0 frame takes 42 stored bytes; its byte 40 moves into `carry` and returns as byte 1 of
// the next parity 1 frame. That one takes 40 bytes with pairs swapped: stored bytes 0 and 1 land
// in f[3] and f[0]. Calls must follow frame order and share one `carry`. Bytes past the end of
// `stored` read as 0.
SpFrame unswap_sp_frame(std::span<const std::uint8_t> stored, unsigned parity, std::uint8_t& carry) noexcept {
    auto s = [&](std::size_t i) -> std::uint8_t { return i < stored.size() ? stored[i] : 0; };
    SpFrame f{};
    if (parity == 0) {
        for (std::size_t i = 0; i < 42; ++i) f[i] = s(i);
        carry = f[40];
        f[40] = 0;
    } else {
        for (std::size_t i = 3; i <= 41; i += 2) f[i] = s(i - 3);
        for (std::size_t i = 0; i <= 38; i += 2) f[i] = s(i + 1);
        f[1] = carry;
        f[40] = 0;
    }
    return f;
}

DssBlock read_dss_block(std::span<const std::uint8_t> block) noexcept {
    DssBlock b;
    b.payload = block.subspan(BLOCK_HEADER_BYTES, PAYLOAD_BYTES);
    b.frames = block[2];
    b.parity = block[0] >> 7;
    // Signed, because a small byte 1 gives a negative value, which becomes 0. With parity 1, a
    // byte 1 of 5 gives 2 * (5 + 1) - 6 = 6. The result is not checked against the payload length
    // here, so its users cap it.
    long first = 2 * (static_cast<long>(block[1]) + b.parity) - 6;
    b.first = first < 0 ? 0 : static_cast<std::size_t>(first);
    return b;
}

// `gap.before` counts this batch's frames ahead of the gap, `slots` all frames of earlier batches.
// With 100 samples per frame and `slots` at 20, a gap of 3 after 10 frames covers samples 3000 to
// 3299. A span that starts where the last one ends is merged into it, also across calls.
void note_damaged_spans(std::span<const FrameGap> gaps, std::size_t frames, std::uint64_t samples_per_frame,
                        std::uint64_t& slots, std::vector<DamagedSpan>& spans) {
    std::uint64_t silent = 0;
    for (const FrameGap& gap : gaps) {
        const std::uint64_t first = (slots + gap.before + silent) * samples_per_frame;
        const std::uint64_t length = gap.frames * samples_per_frame;
        if (!spans.empty() && spans.back().first_sample + spans.back().samples == first) {
            spans.back().samples += length;
        } else {
            spans.push_back({first, length});
        }
        silent += gap.frames;
    }
    slots += frames + silent;
}

namespace {

struct FrameStart {
    unsigned parity = 0;
    bool reset_carry = false;
};

// The frames of a run of good blocks. `resume`: the run follows damaged
// blocks, so its first block's bytes before its own first frame belong to a
// frame that is lost.
void demux_run(std::span<const DssBlock> blocks, bool resume, std::vector<SpFrame>& frames) {
    const std::size_t count = blocks.size();
    std::uint64_t total = 0;
    for (const DssBlock& b : blocks) total += b.frames;
    if (count == 0 || total == 0) return;

    std::vector<std::uint8_t> stream;
    stream.reserve(count * PAYLOAD_BYTES);
    // Keyed by offset in `stream`; an entry takes effect only when a frame begins at exactly that
    // offset.
    std::map<std::size_t, FrameStart> starts;
    auto append = [&](std::span<const std::uint8_t> p, std::size_t from, std::size_t to) {
        stream.insert(stream.end(), p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(to));
    };
    bool skip_lead = resume;
    for (std::size_t k = 0; k < count; ++k) {
        const DssBlock& b = blocks[k];
        const std::size_t f = std::min(b.first, PAYLOAD_BYTES);
        // No frame starts here, so only the bytes before `f` are kept, as the tail of an earlier
        // frame. The next block with frames supplies the parity, with a zero carry.
        if (b.frames == 0) {
            append(b.payload, 0, f);
            for (std::size_t next = k + 1; next < count; ++next) {
                if (blocks[next].frames != 0) {
                    starts[stream.size()] = {blocks[next].parity, true};
                    break;
                }
            }
            skip_lead = false;
        } else if (k + 1 < count && f + 42 * b.frames <= PAYLOAD_BYTES) {
            // Every frame that starts here also ends here; the rest is filler.
            std::size_t t = 0;
            // The test above took 42 bytes for each frame as an upper bound; this is the exact
            // length. Three frames from parity 0 take 42 + 40 + 42 = 124 bytes.
            for (unsigned l = 0; l < b.frames; ++l) t += (l % 2 == b.parity) ? 42 : 40;
            const std::size_t e = std::min(f + t, PAYLOAD_BYTES);
            if (skip_lead) {
                starts[stream.size()] = {b.parity, false};
                append(b.payload, f, e);
            } else {
                starts[stream.size() + f] = {b.parity, false};
                append(b.payload, 0, e);
            }
            starts[stream.size()] = {blocks[k + 1].parity, false};
            skip_lead = true;
        } else {
            // The last frame here may run on, so the payload is kept to its end and the next
            // block's lead bytes stay too.
            if (skip_lead) {
                starts[stream.size()] = {b.parity, false};
                append(b.payload, f, PAYLOAD_BYTES);
            } else {
                append(b.payload, 0, PAYLOAD_BYTES);
            }
            skip_lead = false;
        }
    }

    std::span<const std::uint8_t> s(stream);
    std::size_t pos = 0;
    unsigned parity = blocks.front().parity;
    std::uint8_t carry = 0;
    // The declared counts decide how many frames come out. Once `pos` nears or passes the end of
    // the stream, the slice is short or empty and the missing bytes become zeros.
    for (std::uint64_t i = 0; i < total; ++i) {
        if (auto it = starts.find(pos); it != starts.end()) {
            parity = it->second.parity;
            if (it->second.reset_carry) carry = 0;
        }
        const std::size_t size = stored_sp_size(parity);
        const std::size_t from = std::min(pos, s.size());
        frames.push_back(unswap_sp_frame(s.subspan(from, std::min(size, s.size() - from)), parity, carry));
        pos += size;
        parity ^= 1u;
    }
}

// Payload position of the first frame of block k, counted over all payloads.
std::size_t frame_start(const DssBlock& b, std::size_t k) { return k * PAYLOAD_BYTES + std::min(b.first, PAYLOAD_BYTES); }

}  // namespace

Result<std::vector<SpFrame>> demux_dss(std::span<const std::uint8_t> file, std::vector<FrameGap>* gaps) {
    std::vector<SpFrame> frames;
    if (file.empty()) return frames;
    const std::size_t header = static_cast<std::size_t>(file[0]) * 512;
    const std::size_t count = file.size() > header ? (file.size() - header) / BLOCK_BYTES : 0;
    if (count == 0) return frames;

    std::vector<DssBlock> blocks;
    blocks.reserve(count);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        blocks.push_back(read_dss_block(block_at(file, header + k * BLOCK_BYTES)));
        // Counts of damaged blocks stay out, so they cannot inflate the reservation.
        if (!block_is_damaged(blocks.back().frames)) total += blocks.back().frames;
    }
    frames.reserve(total);
    auto damaged = [&](std::size_t k) { return block_is_damaged(blocks[k].frames); };

    // Where the frames of the last good block with frames end, and the
    // parity after them; the first frame of the file starts at 0.
    std::size_t good_end = 0;
    unsigned good_parity = blocks.front().parity;
    bool seen_good = false;
    bool resume = false;
    std::size_t k = 0;
    while (k < count) {
        if (!damaged(k)) {
            std::size_t e = k;
            while (e < count && !damaged(e)) ++e;
            demux_run(std::span<const DssBlock>(blocks).subspan(k, e - k), resume, frames);
            for (std::size_t j = k; j < e; ++j) {
                const DssBlock& b = blocks[j];
                if (b.frames == 0) continue;
                std::size_t t = 0;
                for (unsigned l = 0; l < b.frames; ++l) t += stored_sp_size(b.parity ^ (l & 1u));
                // Positions count over the payloads of the whole file, damaged ones included, so a
                // later stretch can be measured from here. An odd count flips the parity: 3 frames
                // from parity 1 leave 0.
                good_end = frame_start(b, j) + t;
                good_parity = b.parity ^ (b.frames & 1u);
                seen_good = true;
            }
            k = e;
            continue;
        }
        const unsigned parity = seen_good ? good_parity : blocks[k].parity;
        const DamagedStretch stretch = scan_damaged_stretch(
            std::span<const DssBlock>(blocks), k, PAYLOAD_BYTES, good_end, damaged,
            [&](std::size_t j) { return frame_start(blocks[j], j); },
            [&](std::uint64_t i) { return stored_sp_size(parity ^ (i & 1u)); });
        // The frames before this stretch are already in `frames`, so its size is the gap's place.
        if (gaps != nullptr) add_gap(*gaps, frames.size(), stretch.frames);
        k = stretch.next;
        resume = true;
    }
    return frames;
}

}  // namespace dovar::dss
