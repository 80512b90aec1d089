/*
 * Checks the Grundig decoder in its two stages. decode_grundig_frame appends 288 rounded samples
 * per frame to `pending`, and finish_grundig resamples what has gathered there, four samples for
 * every three. Some tests fill `pending` by hand to examine the resampler alone, others look at
 * the decoder's state after real frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

TEST(GrundigRound, Table) {
    struct Case {
        double in;
        double out;
    };
    // Halves round upwards: 2.5 gives 3 and -2.5 gives -2. Exactly 32767.5 still rounds to 32768,
    // while anything above it is cut to 32767.
    const Case cases[] = {{32767.5, 32768}, {32767.6, 32767}, {-32767.5, -32767}, {-32767.6, -32767},
                          {-2.5, -2},       {2.5, 3},         {-0.4, 0},          {1e300, 32767}};
    for (const auto& c : cases) EXPECT_EQ(grundig_round(c.in), c.out) << c.in;
}

TEST(GrundigSpDecoder, NoFramesGiveNoSamples) { EXPECT_TRUE(finish_grundig(GrundigSpDecoder{}).empty()); }

TEST(GrundigSpDecoder, ResamplesFourForEveryThree) {
    GrundigSpDecoder d;
    ASSERT_TRUE(decode_grundig_frame(d, GrundigFrame{}));
    EXPECT_EQ(d.pending.size(), 288u);
    EXPECT_EQ(finish_grundig(d).size(), 384u);
    d.pending.assign(12000, 0.0);
    EXPECT_EQ(finish_grundig(d).size(), 16000u);
    // A count that is not a multiple of three rounds up: 1 + (1 + 2) / 3 = 2.
    d.pending.assign(1, 0.0);
    EXPECT_EQ(finish_grundig(d).size(), 2u);
}

TEST(GrundigSpDecoder, ResamplerPassesAConstantAfterItsDelay) {
    GrundigSpDecoder d;
    d.pending.assign(3000, 1000.0);
    std::vector<double> out = finish_grundig(d);
    ASSERT_EQ(out.size(), 4000u);
    EXPECT_EQ(out[0], 0.0);
    // The filter reaches back 100 inputs. Output 200 lies at input 150, well past the leading
    // zeros, so the constant must come out exactly.
    for (std::size_t i = 200; i < out.size(); ++i) ASSERT_EQ(out[i], 1000.0) << i;
}

TEST(GrundigSpDecoder, ResamplerIsTheFilterSumTermByTerm) {
    // The filter written out as stated: 206 zeros before the signal, phase
    // p summing x[i - t]·H[p + 4t] in order, tap 400 last in phase 0.
    std::mt19937_64 rng(12);
    GrundigSpDecoder d;
    // Gives whole values from -32767 to 32767.
    for (int i = 0; i < 1000; ++i) d.pending.push_back(static_cast<double>(static_cast<int>(rng() % 65535) - 32767));
    std::vector<double> x(206, 0.0);
    x.insert(x.end(), d.pending.begin(), d.pending.end());
    std::vector<double> want;
    // Phases run 0, 3, 2, 1. Phase 0 stays on the same input and the others step forward, which
    // makes four outputs for three inputs.
    for (std::size_t i = 206, phase = 0; i < x.size();) {
        double acc = 0.0;
        // The order of the additions matters, since floating-point sums depend on it and the
        // comparison is exact.
        for (std::size_t t = 0; t < 100; ++t) acc += x[i - t] * GRUNDIG_RESAMPLE[phase + 4 * t];
        if (phase == 0) acc += x[i - 100] * GRUNDIG_RESAMPLE[400];
        want.push_back(grundig_round(acc));
        if (phase > 0) {
            --phase;
            ++i;
        } else {
            phase = 3;
        }
    }
    EXPECT_EQ(finish_grundig(d), want);
}

TEST(GrundigSpDecoder, OutOfRangePulseIndexIsClamped) {
    SpFrameParams p;
    auto& s = p.subframes[3];
    s.pulse_index = 2147483647;
    s.fixed_gain = 63;
    s.pulse.fill(7);
    GrundigSpDecoder d;
    decode_grundig_frame(d, encoder::pack_grundig_frame(p));
    const double pulse = 5000.0 * (31182.0 / 32768.0);
    // The clamped index puts the seven pulses at 65 to 71, the highest positions. The fourth
    // subframe's 72 samples start at 115 in the history.
    for (std::size_t j = 0; j < 72; ++j) EXPECT_EQ(d.history[115 + j], j >= 65 ? pulse : 0.0) << j;
}

TEST(GrundigSpDecoder, FortyByteFrameReadsTheLastPitchByteAsZero) {
    std::mt19937_64 rng(9);
    GrundigFrame full = encoder::pack_grundig_frame(encoder::random_sp_params(rng));
    GrundigFrame zeroed = full;
    zeroed[40] = 0;
    GrundigSpDecoder a;
    GrundigSpDecoder b;
    // Only 40 bytes are passed, so the decoder must supply the missing one as zero.
    decode_grundig_frame(a, std::span<const std::uint8_t>(full).first(40));
    decode_grundig_frame(b, zeroed);
    EXPECT_EQ(a.pending, b.pending);
    ByteBitReader r(std::span<const std::uint8_t>(full).first(40));
    EXPECT_EQ(read_sp_params(r).pitch_code & 0xFF, 0u);
}

TEST(GrundigSpDecoder, DeEmphasisCarriesAcrossFrames) {
    std::mt19937_64 rng(2);
    auto frames = encoder::random_frames(rng, 3, 15);
    GrundigSpDecoder d;
    for (const auto& p : frames) ASSERT_TRUE(decode_grundig_frame(d, encoder::pack_grundig_frame(p)));
    ASSERT_EQ(d.pending.size(), 3 * 288u);
    // The carried value is kept unrounded; only the stored sample is rounded.
    EXPECT_EQ(d.pending.back(), grundig_round(d.deemphasis));
    for (double v : d.pending) {
        ASSERT_EQ(v, std::floor(v));
        ASSERT_LE(std::fabs(v), 32768.0);
    }
}

}  // namespace
}  // namespace dovar::dss
