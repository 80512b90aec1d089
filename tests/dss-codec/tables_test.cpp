/*
 * Checks the constant SP filter codebooks and the Grundig resampling taps against each other,
 * against a few literal entries and against properties they must keep, such as ascending rows and
 * symmetry. Nothing is decoded here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal.hpp"

namespace dovar::dss {
namespace {

TEST(Ds2SpTables, RowsRoundToTheDssRowsAndAscend) {
    for (std::size_t r = 0; r < 13; ++r) {
        for (std::size_t i = 0; i < SP_ROW_SIZES[r]; ++i) {
            EXPECT_EQ(std::lround(DS2_SP_FILTER_CODEBOOK[r][i] * 32768.0), DSS_SP_FILTER_CODEBOOK[r][i])
                << "row " << r << " entry " << i;
            if (i > 0) {
                EXPECT_LT(DS2_SP_FILTER_CODEBOOK[r][i - 1], DS2_SP_FILTER_CODEBOOK[r][i]);
            }
            // The Grundig table is flat with 32 slots to a row, so row r starts at 32 × r whatever
            // the row's own size.
            EXPECT_EQ(GRUNDIG_SP_FILTER_CODEBOOK[32 * r + i], DS2_SP_FILTER_CODEBOOK[r][i]);
        }
    }
    EXPECT_EQ(DS2_SP_FILTER_CODEBOOK[0][0], -0.996489644050598);
    EXPECT_EQ(DS2_SP_FILTER_CODEBOOK[0][1], -0.9944748282432558);
    EXPECT_EQ(DS2_SP_FILTER_CODEBOOK[0][2], -0.9922735691070556);
}

// DS2 row 13 holds whole multiples of 1/32768 and so compares exactly. Grundig's first entry times
// 32768 is about -11239.02 and rounds to -11239, where DS2 has -11238.
TEST(Ds2SpTables, Row13DiffersFromDssAndGrundigRoundsToIt) {
    const std::array<std::int64_t, 8> ds2{-11238, -7222, -4040, -1406, 971, 3322, 6008, 9697};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(DS2_SP_FILTER_CODEBOOK[13][i] * 32768.0, static_cast<double>(ds2[i]));
        EXPECT_EQ(std::lround(GRUNDIG_SP_FILTER_CODEBOOK[32 * 13 + i] * 32768.0), DSS_SP_FILTER_CODEBOOK[13][i]);
        if (i > 0) {
            EXPECT_LT(DS2_SP_FILTER_CODEBOOK[13][i - 1], DS2_SP_FILTER_CODEBOOK[13][i]);
        }
    }
    EXPECT_EQ(GRUNDIG_SP_FILTER_CODEBOOK[32 * 13], -0.3429877161979676);
}

TEST(GrundigResample, SymmetricWithGivenTapsZerosAndUnitPhases) {
    const auto& h = GRUNDIG_RESAMPLE;
    for (std::size_t n = 0; n < 401; ++n) EXPECT_EQ(h[n], h[400 - n]) << n;
    EXPECT_EQ(h[200], 0.999999999995735);
    EXPECT_EQ(h[199], 0.9000548168596281);
    EXPECT_EQ(h[198], 0.6363785346245208);
    EXPECT_EQ(h[197], 0.300025758010821);
    EXPECT_EQ(h[0], 2.767959472738113e-13);
    for (std::size_t n = 0; n < 401; n += 4) {
        if (n != 200) {
            EXPECT_LT(std::fabs(h[n]), 1e-11) << n;
        }
    }
    // A phase is every fourth tap. A sum of 1 keeps the level of a constant signal equal in all
    // four; in phase 0 tap 200 carries nearly all of it.
    for (std::size_t phase = 0; phase < 4; ++phase) {
        double sum = 0;
        for (std::size_t n = phase; n < 401; n += 4) sum += h[n];
        EXPECT_NEAR(sum, 1.0, 2e-5) << "phase " << phase;
    }
}

}  // namespace
}  // namespace dovar::dss
