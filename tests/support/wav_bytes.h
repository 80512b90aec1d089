#pragma once
// The bytes of a PCM WAV file with the plain 44-byte header.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dovar::test_support {

inline void put_le(std::vector<std::uint8_t>& b, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The header at this format, then `data`; the data chunk (and with it the
// RIFF size) claims `declared` bytes, by default the size of `data`.
inline std::vector<std::uint8_t> pcm_wav(std::uint16_t bits, std::uint16_t channels, std::uint32_t rate,
                                         std::span<const std::uint8_t> data,
                                         std::optional<std::uint32_t> declared = std::nullopt) {
    const std::uint32_t size = declared.value_or(static_cast<std::uint32_t>(data.size()));
    const std::uint32_t frame = channels * bits / 8u;
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F'};
    put_le(b, 36 + size, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(b, 16, 4);
    put_le(b, 1, 2);  // PCM
    put_le(b, channels, 2);
    put_le(b, rate, 4);
    put_le(b, rate * frame, 4);
    put_le(b, frame, 2);
    put_le(b, bits, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put_le(b, size, 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// 16-bit samples, little-endian.
inline std::vector<std::uint8_t> pcm16_bytes(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> b;
    for (const std::int16_t s : samples) put_le(b, static_cast<std::uint16_t>(s), 2);
    return b;
}

}  // namespace dovar::test_support
