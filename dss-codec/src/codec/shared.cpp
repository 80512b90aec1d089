/*
 * Supplies the bit readers, pitch lag decoding and pulse position decoding that the SP decoders
 * build on. Both readers yield zeros past the end of the data. Position decoding rests on a
 * binomial table built at compile time.
 */
#include "codec/shared.hpp"

#include <algorithm>

namespace dovar::dss {

std::uint64_t WordBitReader::read(unsigned n) noexcept {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        // An empty mask means the word is used up, and it is also the initial state. Bytes 34 12
        // form 0x1234, so the first four bits read give 1.
        if (mask == 0) {
            std::size_t lo = 2 * word_index;
            word = (lo + 1 < data.size())
                       ? static_cast<std::uint16_t>(data[lo] | (static_cast<unsigned>(data[lo + 1]) << 8))
                       : 0;
            ++word_index;
            mask = 0x8000;
        }
        value = (value << 1) | ((word & mask) != 0 ? 1u : 0u);
        mask = static_cast<std::uint16_t>(mask >> 1);
    }
    return value;
}

std::uint64_t ByteBitReader::read(unsigned n) noexcept {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) {
        std::size_t byte = bit / 8;
        unsigned b = byte < data.size() ? (data[byte] >> (7 - bit % 8)) & 1u : 0u;
        value = (value << 1) | b;
    }
    return value;
}

std::array<unsigned, 4> pitch_lags(std::uint32_t c, unsigned lag_base_max, LastDelta last) noexcept {
    std::array<unsigned, 4> d{};
    d[1] = (c / 151) % 48;
    d[2] = (c / 7248) % 48;
    // The 24-bit code can reach 16777215, where this quotient is 48: Limited gives 47, Modular
    // gives 0.
    d[3] = last == LastDelta::Modular ? (c / 347904) % 48 : std::min<unsigned>(c / 347904, 47);
    std::array<unsigned, 4> lag{};
    lag[0] = c % 151 + 36;
    for (std::size_t s = 1; s < 4; ++s) {
        // Later lags lie around the previous one: after 100 the base is 77 and the range 77 … 124.
        int base = std::clamp(static_cast<int>(lag[s - 1]) - 23, 36, static_cast<int>(lag_base_max));
        lag[s] = static_cast<unsigned>(base) + d[s];
    }
    return lag;
}

namespace {

struct BinomialTable {
    std::array<std::array<std::uint64_t, 12>, 73> c{};
    constexpr BinomialTable() {
        for (unsigned m = 0; m < 73; ++m) {
            c[m][0] = 1;
            for (unsigned j = 1; j < 12; ++j) c[m][j] = m == 0 ? 0 : c[m - 1][j - 1] + c[m - 1][j];
        }
    }
};

constexpr BinomialTable kBinomial;
static_assert(kBinomial.c[72][7] == SP_COMBINATIONS);

}  // namespace

std::uint64_t binomial(unsigned m, unsigned j) noexcept {
    return (m < 73 && j < 12) ? kBinomial.c[m][j] : 0;
}

PulsePositions decode_combination(std::uint64_t v, unsigned n, unsigned k) noexcept {
    PulsePositions out;
    n = std::min(n, 72u);
    k = std::min(k, 11u);
    if (n == 0) return out;
    out.count = k;
    for (unsigned j = k; j >= 1; --j) {
        // Finds the largest position whose binomial does not exceed v. For k = 7, v = 0 gives 6 …
        // 0 and v = 7 gives 7 … 1.
        unsigned m = j;
        while (m < n && kBinomial.c[m][j] <= v) ++m;
        unsigned position = m >= n ? n - 1 : m - 1;
        v -= kBinomial.c[position][j];
        out.p[k - j] = position;
    }
    return out;
}

}  // namespace dovar::dss
