#pragma once
// Pieces shared by the speech decoders: the word bit reader, the SP frame
// parameter layout with its pitch lags, combination decoding of pulse
// positions and the lattice synthesis filter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dovar::dss {

// Reads 16-bit little-endian words from bit 15 down. A word whose two bytes
// are not both present reads as zero, so short frames never fail.
class WordBitReader {
public:
    explicit WordBitReader(std::span<const std::uint8_t> data) noexcept : data(data) {}

    // The next n bits (1 ≤ n ≤ 40), first bit read most significant.
    std::uint64_t read(unsigned n) noexcept;

    std::span<const std::uint8_t> data;
    std::size_t word_index = 0;
    std::uint16_t word = 0;
    std::uint16_t mask = 0;
};

// A plain bit string, most significant bit of byte 0 first; bits past the
// end are zero. Grundig frames are stored this way.
class ByteBitReader {
public:
    explicit ByteBitReader(std::span<const std::uint8_t> data) noexcept : data(data) {}

    std::uint64_t read(unsigned n) noexcept;

    std::span<const std::uint8_t> data;
    std::size_t bit = 0;
};

struct SpSubframeParams {
    std::uint32_t adaptive_gain = 0;
    std::uint32_t pulse_index = 0;
    std::uint32_t fixed_gain = 0;
    std::array<std::uint8_t, 7> pulse{};

    bool operator==(const SpSubframeParams&) const = default;
};

inline constexpr std::array<unsigned, 14> SP_FILTER_BITS{5, 5, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3};

struct SpFrameParams {
    std::array<std::uint8_t, 14> filter{};
    std::array<SpSubframeParams, 4> subframes{};
    std::uint32_t pitch_code = 0;

    bool operator==(const SpFrameParams&) const = default;
};

template <class Reader>
SpFrameParams read_sp_params(Reader& reader) noexcept {
    SpFrameParams p;
    for (std::size_t i = 0; i < 14; ++i) p.filter[i] = static_cast<std::uint8_t>(reader.read(SP_FILTER_BITS[i]));
    for (auto& s : p.subframes) {
        s.adaptive_gain = static_cast<std::uint32_t>(reader.read(5));
        s.pulse_index = static_cast<std::uint32_t>(reader.read(31));
        s.fixed_gain = static_cast<std::uint32_t>(reader.read(6));
        for (auto& v : s.pulse) v = static_cast<std::uint8_t>(reader.read(3));
    }
    p.pitch_code = static_cast<std::uint32_t>(reader.read(24));
    return p;
}

enum class LastDelta : std::uint8_t { Limited, Modular };

std::array<unsigned, 4> pitch_lags(std::uint32_t pitch_code, unsigned lag_base_max, LastDelta last) noexcept;

// C(72, 7): pulse indices from here on lie outside the combination range.
inline constexpr std::uint64_t SP_COMBINATIONS = 1473109704;

struct PulsePositions {
    std::array<unsigned, 11> p{};
    unsigned count = 0;
};

// Binomial coefficient for m ≤ 72, j ≤ 11 (0 when m < j).
std::uint64_t binomial(unsigned m, unsigned j) noexcept;

// Combinatorial number system, largest position first. n ≤ 72, k ≤ 11.
PulsePositions decode_combination(std::uint64_t v, unsigned n, unsigned k) noexcept;

// The SP table decoding: indices past the range decode as its last one.
inline PulsePositions decode_combination_clamped(std::uint64_t v) noexcept {
    return decode_combination(v < SP_COMBINATIONS ? v : SP_COMBINATIONS - 1, 72, 7);
}

// All-pole lattice synthesis; b[0] holds the previous output.
template <std::size_t M>
struct LatticeFilter {
    std::array<double, M> b{};

    double filter(const std::array<double, M>& k, double x) noexcept {
        double f = x - k[M - 1] * b[M - 1];
        for (std::size_t m = M - 1; m-- > 0;) {
            f = f - k[m] * b[m];
            b[m + 1] = b[m] + k[m] * f;
        }
        b[0] = f;
        return f;
    }
};

}  // namespace dovar::dss
