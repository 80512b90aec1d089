#include "demux/grundig.hpp"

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

Result<std::vector<GrundigFrame>> grundig_frames(std::span<const std::uint8_t> file) {
    std::vector<GrundigFrame> frames;
    if (file.empty()) return frames;
    const std::size_t header = static_cast<std::size_t>(file[0]) * 512;
    const std::size_t count = file.size() > header ? (file.size() - header) / BLOCK_BYTES : 0;

    // Check every block before anything is built, so the output is sized
    // from counts that a payload can actually hold.
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        auto block = block_at(file, header + k * BLOCK_BYTES);
        const unsigned n = block[2];
        if (n == 0) continue;
        if (auto ok = check_block_frames(n, total); !ok) return fail(ok.error());
        const long start = grundig_start(block);
        if (start < 0 || start + 328L * (n - 1) > 4047)
            return fail(DssError::invalid_frame(total, "frame start outside block"));
        total += n;
    }
    frames.reserve(total);

    for (std::size_t k = 0; k < count; ++k) {
        auto block = block_at(file, header + k * BLOCK_BYTES);
        const unsigned n = block[2];
        if (n == 0) continue;
        auto payload = block.subspan(BLOCK_HEADER_BYTES);
        std::span<const std::uint8_t> next;
        if (k + 1 < count) next = block_at(file, header + (k + 1) * BLOCK_BYTES).subspan(BLOCK_HEADER_BYTES);
        std::size_t bit = static_cast<std::size_t>(grundig_start(block));
        for (unsigned f = 0; f < n; ++f) {
            GrundigFrame frame{};
            for (std::size_t m = 0; m < 328; ++m, ++bit) {
                bool value;
                if (bit < GRUNDIG_PAYLOAD_BITS) {
                    value = grundig_bit(payload, bit);
                } else if (!next.empty()) {
                    value = grundig_bit(next, bit - GRUNDIG_PAYLOAD_BITS);
                } else {
                    value = false;
                }
                if (value) frame[m / 8] |= static_cast<std::uint8_t>(0x80u >> (m % 8));
            }
            frames.push_back(frame);
        }
    }
    return frames;
}

}  // namespace dovar::dss
