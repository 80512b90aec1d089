/*
 * Holds the bit readers, the pitch-lag and pulse-position decoders and the lattice filter to fixed
 * values, and checks the readers and the pulse decoder by round trips as well. Both readers feed
 * the same read_sp_params, so frames packed in either layout must give equal parameters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

TEST(WordBitReader, PitchLowByteComesFromByte41) {
    SpFrameParams p;
    p.pitch_code = 0xABCDEF;
    SpFrame f = encoder::pack_sp_frame(p);
    EXPECT_EQ(f[41], 0xEF);
    EXPECT_EQ(f[40], 0);

    WordBitReader full(f);
    EXPECT_EQ(read_sp_params(full).pitch_code, 0xABCDEFu);

    // With 41 bytes word 20 is incomplete and reads as zero, byte 40 or not.
    std::vector<std::uint8_t> cut(f.begin(), f.begin() + 41);
    cut[40] = 0xFF;
    WordBitReader short_reader(cut);
    EXPECT_EQ(read_sp_params(short_reader).pitch_code, 0xABCD00u);
}

TEST(WordBitReader, FieldsRoundTripThroughTheEncoder) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50; ++i) {
        SpFrameParams p = encoder::random_sp_params(rng);
        SpFrame f = encoder::pack_sp_frame(p);
        WordBitReader r(f);
        EXPECT_EQ(read_sp_params(r), p);
        GrundigFrame g = encoder::pack_grundig_frame(p);
        ByteBitReader b(g);
        EXPECT_EQ(read_sp_params(b), p);
    }
}

// A word is two bytes, low byte first, and its bits are read from the top, so 0x34, 0x12 comes out
// as 1, 2, 3, 4.
TEST(WordBitReader, ReadsAcrossWordsAndPastTheEnd) {
    const std::vector<std::uint8_t> data{0x34, 0x12, 0x78};  // word 0 = 0x1234, word 1 incomplete
    WordBitReader r(data);
    EXPECT_EQ(r.read(4), 0x1u);
    EXPECT_EQ(r.read(8), 0x23u);
    EXPECT_EQ(r.read(8), 0x40u);  // 0x4 then four zero bits of the missing word
    EXPECT_EQ(r.word_index, 2u);
    EXPECT_EQ(r.read(40), 0u);
}

struct LagCase {
    std::uint32_t code;
    unsigned base_max;
    LastDelta last;
    std::array<unsigned, 4> lags;
};

// The first lag is 36 + code % 151. The quotient holds the deltas in base 48, each added to the
// previous lag less 23, held between 36 and base_max. 16699392 is 151 × 48 × 48 × 48, so its last
// delta comes out as 48: Limited caps it at 47 and gives 83, Modular wraps it to 0 and gives 36.
TEST(PitchLags, Table) {
    const LagCase cases[] = {
        {0, 139, LastDelta::Limited, {36, 36, 36, 36}},
        {150, 139, LastDelta::Limited, {186, 139, 116, 93}},
        {150, 140, LastDelta::Limited, {186, 140, 117, 94}},
        {16699392, 139, LastDelta::Limited, {36, 36, 36, 83}},
        {16699392, 139, LastDelta::Modular, {36, 36, 36, 36}},
        {16777215, 139, LastDelta::Modular, {94, 106, 93, 70}},
        {16777215, 139, LastDelta::Limited, {94, 106, 93, 117}},
    };
    for (const auto& c : cases) EXPECT_EQ(pitch_lags(c.code, c.base_max, c.last), c.lags) << c.code;
}

std::vector<unsigned> positions(const PulsePositions& p) { return {p.p.begin(), p.p.begin() + p.count}; }

// An index is the sum of binomial(position, 7 - j) over descending positions, so 0 gives 6 down to
// 0 and binomial(72, 7) - 1 gives 71 down to 65. One more is out of range: the first pulse stops
// at 71, the remainder binomial(71, 6) puts the second at 71 too, and nothing is left for the
// others.
TEST(DecodeCombination, Table) {
    EXPECT_EQ(positions(decode_combination(0, 72, 7)), (std::vector<unsigned>{6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(positions(decode_combination(1473109703, 72, 7)), (std::vector<unsigned>{71, 70, 69, 68, 67, 66, 65}));
    EXPECT_EQ(positions(decode_combination(1473109704, 72, 7)), (std::vector<unsigned>{71, 71, 4, 3, 2, 1, 0}));
    EXPECT_EQ(positions(decode_combination(743595781823, 64, 11)),
              (std::vector<unsigned>{63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53}));
    EXPECT_EQ(positions(decode_combination_clamped(2147483647)), (std::vector<unsigned>{71, 70, 69, 68, 67, 66, 65}));
    EXPECT_EQ(binomial(72, 7), 1473109704u);
    EXPECT_EQ(binomial(3, 5), 0u);
}

TEST(DecodeCombination, InverseOfTheCombinationIndex) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; ++i) {
        std::uint64_t v = rng() % SP_COMBINATIONS;
        PulsePositions p = decode_combination(v, 72, 7);
        std::uint64_t back = 0;
        for (unsigned j = 0; j < 7; ++j) {
            if (j > 0) {
                EXPECT_LT(p.p[j], p.p[j - 1]);
            }
            back += binomial(p.p[j], 7 - j);
        }
        EXPECT_EQ(back, v);
    }
}

TEST(LatticeFilter, ZeroCoefficientsPassThrough) {
    LatticeFilter<14> f;
    std::array<double, 14> k{};
    for (double x : {1.0, -2.5, 1e6, 0.0}) EXPECT_EQ(f.filter(k, x), x);
}

TEST(LatticeFilter, OneStageIsAFirstOrderRecursion) {
    // With only k[0] set the filter is y[n] = x[n] - k0 * y[n-1].
    LatticeFilter<16> f;
    std::array<double, 16> k{};
    k[0] = 0.5;
    EXPECT_EQ(f.filter(k, 1.0), 1.0);
    // The filter keeps its state between calls: 0 - 0.5 × 1 = -0.5, then 0 - 0.5 × -0.5 = 0.25,
    // both exact in binary.
    EXPECT_EQ(f.filter(k, 0.0), -0.5);
    EXPECT_EQ(f.filter(k, 0.0), 0.25);
}

}  // namespace
}  // namespace dovar::dss
