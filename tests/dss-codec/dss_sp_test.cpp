/*
 * Checks the SP frame decoder, mostly by packing frames with chosen parameters, decoding them and
 * looking at the state left in DssSpDecoder. That state outlives a call: the mode bit decision,
 * the pulse decoding flags and the sample history carry over to the next frame, so each test
 * starts with a new decoder. Expected pulses are computed from the gain and pulse tables and
 * compared with the history rather than with the output samples.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

SpFrame zero_frame() { return SpFrame{}; }

TEST(DssSpDecoder, ZeroFrameGivesSilenceAndFailsSequentialDecoding) {
    DssSpDecoder d;
    DssSpSamples out = decode_dss_sp_frame(d, zero_frame());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_FALSE(d.mode_bit_present);
    EXPECT_TRUE(d.frame_mode);
    // Without a mode bit the frame counts as mode 1, so the failure on pulse index 0 shows in
    // sequential_failed and leaves decode_mode0_pulses set.
    EXPECT_TRUE(d.sequential_failed);
    EXPECT_TRUE(d.decode_mode0_pulses);
    // Index 0 of every row overflows the predictor: silence must survive the
    // half-scale filters too.
    EXPECT_TRUE(d.halved_coefficients);
    EXPECT_EQ(d.frames_decoded, 1u);
}

TEST(DssSpDecoder, ModeBitIsDecidedByTheFirstFrame) {
    struct Case {
        std::uint8_t first_byte0;
        bool present;
    };
    // Bits 7 and 0 of byte 0 must both be set: 0x81, 0x83 and 0xFF have both, while 0x80 and 0x01
    // have one each and do not count.
    for (Case c : {Case{0x81, true}, Case{0x83, true}, Case{0xFF, true}, Case{0x80, false}, Case{0x01, false},
                   Case{0x00, false}}) {
        DssSpDecoder d;
        SpFrame first = zero_frame();
        first[0] = c.first_byte0;
        first[1] = 0x80;
        decode_dss_sp_frame(d, first);
        EXPECT_EQ(d.mode_bit_present, c.present) << int(c.first_byte0);
        EXPECT_TRUE(d.frame_mode);
        // Later frames take bit 7 of byte 1 only when the first frame said so;
        // their own byte 0 no longer matters.
        SpFrame later = zero_frame();
        later[0] = 0x81;
        decode_dss_sp_frame(d, later);
        // Byte 1 is zero here, so a present mode bit reads 0 and frame_mode turns false; without a
        // mode bit it stays true.
        EXPECT_EQ(d.frame_mode, !c.present) << int(c.first_byte0);
    }
}

// A frame whose only pulses sit in subframe 3, so that they show unchanged in
// the history (history[72 - i] holds sample i of the last subframe).
// Earlier subframes share the pulse index (a failed sequential decoding
// sticks) but carry no pulses.
SpFrameParams last_subframe_pulses(std::uint32_t pulse_index, std::uint32_t fixed_gain, std::uint8_t pulse) {
    SpFrameParams p;
    p.filter[0] = 16;  // top bit set: the mode bit, when present, reads 1
    for (auto& s : p.subframes) s.pulse_index = pulse_index;
    auto& s = p.subframes[3];
    s.pulse_index = pulse_index;
    s.fixed_gain = fixed_gain;
    s.pulse.fill(pulse);
    return p;
}

// The product is rounded to nearest: 16384 is half of 32768, so a product of 49152 gives 2 and one
// of 16383 gives 0.
std::int64_t pulse_value(std::uint32_t fixed_gain, std::uint8_t pulse) {
    return (DSS_SP_FIXED_GAIN[fixed_gain] * DSS_SP_PULSE[pulse] + 16384) >> 15;
}

TEST(DssSpDecoder, SequentialDecodingShiftsPositionsDown) {
    DssSpDecoder d;
    const std::uint32_t index = 1000;
    PulsePositions table = decode_combination_clamped(index);
    // Expected positions lie one below the table's, so entry 6 must be at least 1 for its pulse to
    // land on a sample.
    ASSERT_GE(table.p[6], 1u);
    decode_dss_sp_frame(d, encoder::pack_sp_frame(last_subframe_pulses(index, 63, 7)));
    for (unsigned i = 0; i < 72; ++i) {
        bool pulse = std::find(table.p.begin(), table.p.begin() + 7, i + 1) != table.p.begin() + 7;
        EXPECT_EQ(d.history[72 - i], pulse ? pulse_value(63, 7) : 0) << i;
    }
    EXPECT_FALSE(d.sequential_failed);
}

TEST(DssSpDecoder, OutOfRangePulseIndexEndsModeZeroPulses) {
    DssSpDecoder d;
    SpFrame first = encoder::pack_sp_frame(last_subframe_pulses(SP_COMBINATIONS, 63, 7));
    first[0] |= 0x81;  // mode bit present; byte 1 bit 7 (filter[0] top bit) = mode 1
    ASSERT_EQ(first[1] & 0x80, 0x80);
    decode_dss_sp_frame(d, first);
    ASSERT_TRUE(d.mode_bit_present);
    EXPECT_FALSE(d.decode_mode0_pulses);
    EXPECT_FALSE(d.sequential_failed);
    // With the index out of range, a mode-1 frame puts its pulses on samples 64 to 70.
    for (unsigned i = 0; i < 72; ++i) EXPECT_EQ(d.history[72 - i] != 0, i >= 64 && i <= 70) << i;

    // A mode-0 frame now puts all seven pulses at position 0.
    SpFrameParams p = last_subframe_pulses(12345, 63, 7);
    p.filter[0] = 0;
    // The copy keeps decode_mode0_pulses false from the first frame, while the cleared history
    // keeps that frame's pulses out of this one.
    DssSpDecoder fresh_history = d;
    fresh_history.history.assign(187, 0);
    decode_dss_sp_frame(fresh_history, encoder::pack_sp_frame(p));
    EXPECT_FALSE(fresh_history.frame_mode);
    EXPECT_EQ(fresh_history.history[72], 7 * pulse_value(63, 7));
    for (unsigned i = 1; i < 72; ++i) EXPECT_EQ(fresh_history.history[72 - i], 0) << i;
}

TEST(DssSpDecoder, FinalLimitDependsOnTheFrameMode) {
    // The shift rounds down, so -67108865 >> 11 is -32769. That becomes -32767 in mode 1 and
    // -32768 in mode 0, while an exact -32768 passes unchanged.
    EXPECT_EQ(dss_sp_limit(-67108865 >> 11, true), -32767);
    EXPECT_EQ(dss_sp_limit(-67108865 >> 11, false), -32768);
    EXPECT_EQ(dss_sp_limit(-32768, true), -32768);
    EXPECT_EQ(dss_sp_limit(40000, true), 32767);
    EXPECT_EQ(dss_sp_limit(40000, false), 32767);
}

TEST(DssSpDecoder, OverflowingPredictorIsRebuiltAtHalfScaleForThatFrameOnly) {
    SpFrameParams p;
    p.filter = {8, 31, 0, 5, 2, 12, 7, 14, 2, 6, 1, 4, 5, 3};
    DssSpDecoder d;
    decode_dss_sp_frame(d, encoder::pack_sp_frame(p));
    EXPECT_TRUE(d.halved_coefficients);
    // Half scale is one more right shift: 3 instead of 2 for the codebook entry, and 4096 instead
    // of 8192 for coeffs[0].
    EXPECT_EQ(d.coeffs[0], 4096);
    EXPECT_EQ(d.coeffs[14], DSS_SP_FILTER_CODEBOOK[13][3] >> 3);
    SpFrameParams mild;
    mild.filter = {16, 16, 8, 8, 8, 8, 8, 8, 4, 4, 4, 4, 4, 4};
    decode_dss_sp_frame(d, encoder::pack_sp_frame(mild));
    EXPECT_FALSE(d.halved_coefficients);
    EXPECT_EQ(d.coeffs[0], 8192);
    EXPECT_EQ(d.coeffs[14], DSS_SP_FILTER_CODEBOOK[13][4] >> 2);
}

TEST(DssSpDecoder, RandomFramesStayInRangeAndAreDeterministic) {
    std::mt19937_64 rng(11);
    auto frames = encoder::random_frames(rng, 200);
    DssSpDecoder a;
    DssSpDecoder b;
    bool loud = false;
    for (const auto& p : frames) {
        SpFrame f = encoder::pack_sp_frame(p);
        DssSpSamples x = decode_dss_sp_frame(a, f);
        DssSpSamples y = decode_dss_sp_frame(b, f);
        ASSERT_EQ(x, y);
        // Two silent decoders would agree as well, so some sample has to exceed 1000 in magnitude.
        loud = loud || std::any_of(x.begin(), x.end(), [](std::int16_t s) { return s > 1000 || s < -1000; });
    }
    EXPECT_TRUE(loud);
}

TEST(DssSpDecoder, ShortFramesReadMissingBytesAsZero) {
    std::mt19937_64 rng(5);
    SpFrame f = encoder::pack_sp_frame(encoder::random_sp_params(rng));
    SpFrame zero_tail = f;
    std::fill(zero_tail.begin() + 20, zero_tail.end(), 0);
    DssSpDecoder a;
    DssSpDecoder b;
    EXPECT_EQ(decode_dss_sp_frame(a, std::span<const std::uint8_t>(f).first(20)), decode_dss_sp_frame(b, zero_tail));
    DssSpDecoder c;
    decode_dss_sp_frame(c, std::span<const std::uint8_t>());
    // Even an empty input is decoded as a frame and counted, not rejected.
    EXPECT_EQ(c.frames_decoded, 1u);
}

}  // namespace
}  // namespace dovar::dss
