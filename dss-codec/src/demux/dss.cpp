#include "demux/dss.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace dovar::dss {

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
    long first = 2 * (static_cast<long>(block[1]) + b.parity) - 6;
    b.first = first < 0 ? 0 : static_cast<std::size_t>(first);
    return b;
}

namespace {

struct FrameStart {
    unsigned parity = 0;
    bool reset_carry = false;
};

}  // namespace

Result<std::vector<SpFrame>> demux_dss(std::span<const std::uint8_t> file) {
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
        if (auto ok = check_block_frames(blocks.back().frames, total); !ok) return fail(ok.error());
        total += blocks.back().frames;
    }

    std::vector<std::uint8_t> stream;
    stream.reserve(count * PAYLOAD_BYTES);
    std::map<std::size_t, FrameStart> starts;
    auto append = [&](std::span<const std::uint8_t> p, std::size_t from, std::size_t to) {
        stream.insert(stream.end(), p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(to));
    };
    bool skip_lead = false;
    for (std::size_t k = 0; k < count; ++k) {
        const DssBlock& b = blocks[k];
        const std::size_t f = std::min(b.first, PAYLOAD_BYTES);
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
            if (skip_lead) {
                starts[stream.size()] = {b.parity, false};
                append(b.payload, f, PAYLOAD_BYTES);
            } else {
                append(b.payload, 0, PAYLOAD_BYTES);
            }
            skip_lead = false;
        }
    }

    frames.reserve(total);
    std::span<const std::uint8_t> s(stream);
    std::size_t pos = 0;
    unsigned parity = blocks.front().parity;
    std::uint8_t carry = 0;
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
    return frames;
}

}  // namespace dovar::dss
