#include "demux/ds2.hpp"

#include <algorithm>

namespace dovar::dss {

namespace {

bool tail_is(std::span<const std::uint8_t> b, char c1, char c2, char c3) noexcept {
    return b.size() >= 4 && b[1] == static_cast<std::uint8_t>(c1) && b[2] == static_cast<std::uint8_t>(c2) &&
           b[3] == static_cast<std::uint8_t>(c3);
}

bool candidate_matches(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    if (at + BLOCK_HEADER_BYTES > b.size()) return false;
    const std::uint8_t mode = b[at + 4];
    return b[at] == 0x0F && b[at + 2] != 0 && b[at + 3] == 0xFF && b[at + 5] == 0xFF &&
           (mode <= 3 || mode == 6 || mode == 7);
}

}  // namespace

bool is_ds2_magic(std::span<const std::uint8_t> b) noexcept {
    return tail_is(b, 'd', 's', '2') && (b[0] == 1 || b[0] == 3 || b[0] == 7);
}

bool is_dss_magic(std::span<const std::uint8_t> b) noexcept {
    return tail_is(b, 'd', 's', 's') && (b[0] == 2 || b[0] == 3 || b[0] == 6);
}

bool is_encrypted_magic(std::span<const std::uint8_t> b) noexcept {
    return tail_is(b, 'e', 'n', 'c') && b[0] == 3;
}

Ds2HeaderSearch ds2_header_search(std::span<const std::uint8_t> b) noexcept {
    if (b.empty() || b[0] != 7) return {DS2_HEADER_BYTES, true};
    const std::size_t n = b.size();
    const std::size_t a = n >= 6 ? n - 6 : 0;
    constexpr std::size_t kLimit = 65536;
    const std::size_t limit = std::min(a, kLimit);
    if (a < 512) return {4096, false};

    std::size_t best = 0;
    unsigned best_count = 0;
    // A run cut off by the end of the bytes may still grow.
    bool open_run = false;
    for (std::size_t c = 512; c <= limit; c += 512) {
        if (!candidate_matches(b, c)) continue;
        unsigned count = 0;
        bool open = false;
        for (std::size_t at = c; count < 16; at += 512) {
            if (at + BLOCK_HEADER_BYTES > n) {
                open = true;
                break;
            }
            if (!candidate_matches(b, at)) break;
            ++count;
        }
        if (count >= 4) return {c, !open_run};
        open_run = open_run || open;
        if (count > best_count) {
            best = c;
            best_count = count;
        }
    }
    const bool final = !open_run && limit == kLimit;
    return {best_count > 0 ? best : 4096, final};
}

std::size_t ds2_header_len(std::span<const std::uint8_t> b) noexcept { return ds2_header_search(b).length; }

std::optional<std::uint8_t> ds2_first_mode_byte(std::span<const std::uint8_t> b, std::size_t header) noexcept {
    if (header >= b.size()) return std::nullopt;
    const std::size_t count = (b.size() - header) / BLOCK_BYTES;
    for (std::size_t i = 0; i < count; ++i) {
        auto block = block_at(b, header + i * BLOCK_BYTES);
        if (block[2] != 0) return block[4];
    }
    return std::nullopt;
}

std::uint8_t ds2_mode_byte(std::span<const std::uint8_t> b, std::size_t header) noexcept {
    return ds2_first_mode_byte(b, header).value_or(0);
}

Result<Ds2Frames> parse_ds2(std::span<const std::uint8_t> b) {
    if (!is_ds2_magic(b)) return fail(DssError::not_ds2("<bytes>"));
    const std::size_t h = ds2_header_len(b);
    const std::size_t g = b.size() > h ? (b.size() - h) / BLOCK_BYTES : 0;
    const std::uint8_t mode = ds2_mode_byte(b, h);
    if (mode == 6 || mode == 7) return fail(DssError::unsupported_format(b[0]));

    SpFrames out;
    if (g == 0) return Ds2Frames{std::move(out)};
    std::vector<std::uint8_t> stream;
    stream.reserve(g * PAYLOAD_BYTES);
    for (std::size_t i = 0; i < g; ++i) {
        auto block = block_at(b, h + i * BLOCK_BYTES);
        if (auto ok = check_block_frames(block[2], out.total); !ok) return fail(ok.error());
        out.total += block[2];
        stream.insert(stream.end(), block.begin() + BLOCK_HEADER_BYTES, block.end());
    }

    out.frames.reserve(out.total);
    unsigned parity = b[h] >> 7;
    std::uint8_t carry = 0;
    std::span<const std::uint8_t> s(stream);
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < out.total; ++i) {
        const std::size_t size = stored_sp_size(parity);
        const std::size_t from = std::min(pos, s.size());
        out.frames.push_back(unswap_sp_frame(s.subspan(from, std::min(size, s.size() - from)), parity, carry));
        pos += size;
        parity ^= 1u;
    }
    return Ds2Frames{std::move(out)};
}

}  // namespace dovar::dss
