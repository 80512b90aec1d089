/*
 * Pins the numeric behaviour of the level functions on small in-memory chunks: soft limiter,
 * automatic gain, capture measurement, microphone zone and JSON texts. The gain lives in a float
 * owned by the caller and updated by reference, so each expected value depends on how many calls
 * came before it. level_chunk joins gain and limiter, and its test therefore uses soft_limit
 * itself as the reference. Boundary values sit on both sides of each threshold, so moving a
 * constant breaks a specific row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dovar/audio/level.hpp"

namespace dovar {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A chunk whose mean square is `dbfs` (alternating signs, so it is no DC).
std::vector<float> steady(float dbfs, std::size_t n = 480) {
    // Both signs square to the same value, so the RMS equals this amplitude: -40 dBFS gives 0.01,
    // and 12 dBFS gives about 3.98, beyond full scale.
    const float a = std::pow(10.0f, dbfs / 20.0f);
    std::vector<float> chunk(n);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = (i % 2 == 0) ? a : -a;
    return chunk;
}

TEST(audio_soft_limit, BendsOnlyAboveTheKnee) {
    struct Case {
        float in;
        float out;
        float tolerance;
    };
    // A zero tolerance demands exact equality: samples up to 0.89 must pass unchanged, while 0.9
    // already loses about 0.00003. Large inputs must land on exactly one, with the sign kept.
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},       {0.5f, 0.5f, 0.0f},        {-0.5f, -0.5f, 0.0f},
        {0.89f, 0.89f, 0.0f},     {-0.89f, -0.89f, 0.0f},    {0.9f, 0.89997f, 1e-5f},
        {1.0f, 0.97378f, 1e-5f},  {-1.0f, -0.97378f, 1e-5f}, {-2.0f, -1.0f, 0.0f},
        {100.0f, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const float y = soft_limit(c.in);
        if (c.tolerance == 0.0f) {
            EXPECT_EQ(y, c.out);
        } else {
            EXPECT_NEAR(y, c.out, c.tolerance);
        }
        EXPECT_LE(std::fabs(y), 1.0f);
    }
    // Not-a-number passes through instead of turning into a plausible sample, while infinity is
    // limited like any large value.
    EXPECT_TRUE(std::isnan(soft_limit(kNaN)));
    EXPECT_EQ(soft_limit(std::numeric_limits<float>::infinity()), 1.0f);
}

TEST(audio_auto_gain, RisesSlowlyTowardEightOnQuietSpeech) {
    float gain = 1.0f;
    apply_auto_gain(steady(-40.0f), gain);
    // The chunk asks for more than the ceiling of 8, and a rise covers 3% of the distance: 1 + (8
    // - 1) * 0.03 = 1.21.
    EXPECT_NEAR(gain, 1.21f, 1e-4f);
    float previous = gain;
    // Counting starts at 2 because the call above was the first; the closed form at i == 10 relies
    // on exactly ten calls.
    for (int i = 2; i <= 200; ++i) {
        apply_auto_gain(steady(-40.0f), gain);
        EXPECT_GT(gain, previous);
        EXPECT_LE(gain, 8.0f);
        previous = gain;
        if (i == 10) {
            EXPECT_NEAR(gain, 8.0f - 7.0f * std::pow(0.97f, 10.0f), 1e-3f);
        }
    }
    // After 200 calls the remaining distance is 7 * 0.97^200, about 0.016, hence the tolerance of
    // 0.02.
    EXPECT_NEAR(gain, 8.0f, 0.02f);
}

TEST(audio_auto_gain, FallsQuicklyOnLoudSpeechDownToTheFloor) {
    // -10 dBFS asks for 0.316, which the floor holds at 0.5.
    float gain = 1.0f;
    apply_auto_gain(steady(-10.0f), gain);
    // A fall covers 30% of the distance, ten times the share of a rise: 1 + (0.5 - 1) * 0.3 =
    // 0.85.
    EXPECT_NEAR(gain, 0.85f, 1e-5f);
    apply_auto_gain(steady(-10.0f), gain);
    EXPECT_NEAR(gain, 0.85f + (0.5f - 0.85f) * 0.3f, 1e-5f);
    for (int i = 0; i < 100; ++i) apply_auto_gain(steady(-10.0f), gain);
    EXPECT_NEAR(gain, 0.5f, 1e-5f);
    // Both levels ask for less than the floor, so they give the same step from 4: 4 - 3.5 * 0.3 =
    // 2.95.
    for (float dbfs : {0.0f, 12.0f}) {
        float loud = 4.0f;
        apply_auto_gain(steady(dbfs), loud);
        EXPECT_NEAR(loud, 4.0f + (0.5f - 4.0f) * 0.3f, 1e-5f) << dbfs;
    }
}

TEST(audio_auto_gain, QuietSilentAndBrokenChunksLeaveTheGain) {
    const std::vector<std::vector<float>> chunks = {
        steady(-56.0f),
        steady(-60.0f),
        std::vector<float>(480, 0.0f),
        {},
        {0.5f, kNaN, 0.5f},
    };
    for (const auto& chunk : chunks) {
        // Starts afresh for each chunk, so a change caused by one cannot hide in the next. A
        // single not-a-number sample is enough to leave the gain alone.
        float gain = 3.25f;
        apply_auto_gain(chunk, gain);
        EXPECT_EQ(gain, 3.25f) << "chunk of " << chunk.size();
    }
    // Just above the threshold it moves.
    float gain = 3.25f;
    apply_auto_gain(steady(-54.0f), gain);
    EXPECT_NE(gain, 3.25f);
}

TEST(audio_auto_gain, TheNewGainAppliesToTheChunkThatCausedIt) {
    auto chunk = steady(-40.0f, 4);
    // Copied first because level_chunk overwrites the samples in place.
    const float a = chunk[0];
    float gain = 1.0f;
    level_chunk(chunk, gain);
    EXPECT_NEAR(gain, 1.21f, 1e-4f);
    EXPECT_EQ(chunk[0], soft_limit(gain * a));
    EXPECT_EQ(chunk[1], soft_limit(gain * -a));
}

TEST(audio_capture_level, RawLevelsAndGainedMeter) {
    struct Case {
        const char* what;
        std::vector<float> raw;
        std::vector<float> gained;
        CaptureLevel expected;
        float tolerance;
    };
    // The meter values fit a line from -60 dBFS at 0 to -10 dBFS at 1, so -35 gives 25 / 50 = 0.5.
    // In the peak row the raw RMS is sqrt(0.25 / 4) = 0.25, or -12.04 dBFS, while the meter
    // follows only the gained chunk.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {-120.0f, -120.0f, 0.0f}, 0.0f},
        {"zeros", std::vector<float>(100, 0.0f), std::vector<float>(100, 0.0f), {-120.0f, -120.0f, 0.0f}, 0.0f},
        {"steady -20 dBFS", steady(-20.0f), steady(-20.0f), {-20.0f, -20.0f, 0.8f}, 1e-4f},
        {"peak of a louder sample", {0.5f, 0.0f, 0.0f, 0.0f}, steady(-35.0f), {-12.041f, -6.0206f, 0.5f}, 1e-3f},
        {"meter clamps at one", steady(-20.0f), steady(0.0f), {-20.0f, -20.0f, 1.0f}, 1e-4f},
        {"meter clamps at zero", steady(-20.0f), steady(-70.0f), {-20.0f, -20.0f, 0.0f}, 1e-4f},
        {"not-a-number reads as silence but keeps the peak", {kNaN, 0.25f}, {kNaN, 0.25f},
         {-120.0f, -12.0412f, 0.0f}, 1e-3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CaptureLevel level = measure_capture_level(c.raw, c.gained);
        EXPECT_NEAR(level.rms_dbfs, c.expected.rms_dbfs, c.tolerance);
        EXPECT_NEAR(level.peak_dbfs, c.expected.peak_dbfs, c.tolerance);
        EXPECT_NEAR(level.meter, c.expected.meter, c.tolerance);
    }
}

TEST(audio_mic_test_zone, RedGreenOrange) {
    struct Case {
        float rms;
        float peak;
        const char* zone;
    };
    // Green needs an RMS from -30 to -12, both ends included, and a peak of at most -3. Red wins
    // when the peak is above -3 or the RMS is below -70; the rest is orange.
    const Case cases[] = {
        {-30.0f, -27.0f, "green"},  {-12.0f, -9.0f, "green"},   {-20.0f, -17.0f, "green"},
        {-20.0f, -3.0f, "green"},   {-30.1f, -27.0f, "orange"}, {-11.9f, -9.0f, "orange"},
        {-40.0f, -37.0f, "orange"}, {-70.0f, -60.0f, "orange"}, {-70.1f, -60.0f, "red"},
        {-20.0f, -2.9f, "red"},     {-120.0f, -120.0f, "red"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mic_level_zone(c.rms, c.peak), c.zone) << "rms " << c.rms << " peak " << c.peak;
    }
}

TEST(audio_level_json, ExactEventTexts) {
    EXPECT_EQ(mic_level_json({-120.0f, -120.0f, 0.0f}),
              R"({"meter":0.0,"zone":"red","rmsDbfs":-120.0,"peakDbfs":-120.0})");
    EXPECT_EQ(mic_level_json({-20.5f, -17.25f, 0.79f}),
              R"({"meter":0.79,"zone":"green","rmsDbfs":-20.5,"peakDbfs":-17.25})");
    // Values that are not finite become null, which keeps the text valid JSON. The zone is still
    // red here because the peak of -1 is above -3.
    EXPECT_EQ(mic_level_json({kNaN, -1.0f, std::numeric_limits<float>::infinity()}),
              R"({"meter":null,"zone":"red","rmsDbfs":null,"peakDbfs":-1.0})");
    EXPECT_EQ(enroll_level_json(0.0f), "0.0");
    EXPECT_EQ(enroll_level_json(0.1f), "0.1");
    EXPECT_EQ(enroll_level_json(1.0f), "1.0");
    EXPECT_EQ(enroll_level_json(kNaN), "null");
}

}  // namespace
}  // namespace dovar
