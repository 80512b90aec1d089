/*
 * Checks the converter to 16 kHz by feeding it synthetic signals in fixed steps and looking at
 * block sizes, output counts, level and frequency response. A Resampler16k keeps input and filter
 * state between calls, so results depend on everything fed to it before. For that reason the
 * comparison tests use a pair of resamplers built alike, where any difference in state shows up as
 * a difference in output. run feeds the whole steps, joined removes the call boundaries and rms
 * measures what is left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dovar/audio/resampler.hpp"

namespace dovar {
namespace {

Resampler16k make(std::uint32_t rate, std::size_t step) {
    // Rate and step must both be above zero here, since the result is unwrapped; the failing
    // combinations are tested on make_resampler_16k directly.
    auto r = make_resampler_16k(rate, step);
    EXPECT_TRUE(r.has_value()) << "rate " << rate;
    return std::move(*r);
}

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return out;
}

// Feeds `input` in whole steps and returns every output, call by call.
std::vector<std::vector<float>> run(Resampler16k& r, const std::vector<float>& input) {
    std::vector<std::vector<float>> calls;
    // Input left over after the last whole step is not fed, so signals are built as multiples of
    // the step.
    for (std::size_t at = 0; at + r.step() <= input.size(); at += r.step()) {
        auto out = resample_chunk(r, std::span<const float>(input).subspan(at, r.step()));
        EXPECT_TRUE(out.has_value());
        calls.push_back(std::move(*out));
    }
    return calls;
}

std::vector<float> joined(const std::vector<std::vector<float>>& calls) {
    std::vector<float> all;
    for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
    return all;
}

// Needs at least one sample, because the sum is divided by the count. Adding up in double keeps
// long signals accurate.
double rms(std::span<const float> x) {
    double s = 0;
    for (float v : x) s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(x.size()));
}

TEST(audio_resampler, BlockSizesFollowTheRates) {
    struct Case {
        std::uint32_t rate;
        std::size_t step;
        std::size_t in;
        std::size_t out;
    };
    // Block sizes keep the reduced rate ratio and lie nearest to half a step. For 48000 the ratio
    // is 3:1, and a step of 1024 gives 512 / 3 = 170.7, so 171 units: 513 in, 171 out. For 44100
    // it is 441:160, and one unit is the smallest block possible.
    const Case cases[] = {
        {48000, 480, 240, 80},  {44100, 480, 441, 160}, {48000, 1024, 513, 171}, {44100, 1024, 441, 160},
        {96000, 480, 240, 40},  {8000, 480, 240, 480},  {22050, 480, 441, 320},  {32000, 1024, 512, 256},
        {11025, 480, 441, 640},
    };
    for (const auto& c : cases) {
        auto r = make(c.rate, c.step);
        EXPECT_EQ(r.block_input(), c.in) << c.rate << "/" << c.step;
        EXPECT_EQ(r.block_output(), c.out) << c.rate << "/" << c.step;
    }
    EXPECT_FALSE(make_resampler_16k(0, 480).has_value());
    EXPECT_FALSE(make_resampler_16k(48000, 0).has_value());
}

TEST(audio_resampler, OutputPerCallAveragesStepTimesRateRatio) {
    struct Case {
        std::uint32_t rate;
        std::size_t step;
        double average;
        bool constant;
    };
    // A call is constant when the step is a whole number of input blocks, as with 480 = 2 * 240.
    // At 44100 a step of 480 leaves 39 frames beyond a block of 441, so some calls return 320
    // samples instead of 160.
    const Case cases[] = {
        {48000, 480, 160.0, true},
        {44100, 480, 480.0 * 16000 / 44100, false},
        {48000, 1024, 1024.0 / 3, false},
        {44100, 1024, 1024.0 * 16000 / 44100, false},
        {8000, 480, 960.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto r = make(c.rate, c.step);
        const auto calls = run(r, tone(440, c.rate, 1000 * c.step));
        ASSERT_EQ(calls.size(), 1000u);
        std::size_t total = 0;
        bool varies = false;
        for (const auto& call : calls) {
            total += call.size();
            EXPECT_EQ(call.size() % r.block_output(), 0u);
            varies |= call.size() != calls.front().size();
        }
        // Input still waiting for a full block can lower the average a little: at 44100 by less
        // than 160 / 1000 = 0.16 samples per call, within the tolerance.
        EXPECT_NEAR(static_cast<double>(total) / 1000.0, c.average, 0.5);
        EXPECT_EQ(!varies, c.constant);
    }
}

TEST(audio_resampler, KeepsAConstantOnceTheFilterHasFilled) {
    for (std::uint32_t rate : {48000u, 44100u, 8000u, 22050u}) {
        SCOPED_TRACE(rate);
        auto r = make(rate, 480);
        const auto out = joined(run(r, std::vector<float>(200 * 480, 0.5f)));
        // Ensures that the loop below, which skips the first 1000 samples while the filter fills,
        // really has samples to compare.
        ASSERT_GT(out.size(), 2000u);
        for (std::size_t i = 1000; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-3f) << "sample " << i;
    }
}

TEST(audio_resampler, PassesSpeechBandAndStopsAboveTheOutputBand) {
    struct Case {
        std::uint32_t rate;
        double hz;
        double min_db;
        double max_db;
    };
    // The output can only carry tones below 8000 Hz; without filtering, 9000 Hz would fold back to
    // 7000 Hz. The limit of -40 dB means at most a hundredth of the input amplitude remains. The
    // lower bound of -400 leaves attenuation practically open.
    const Case cases[] = {
        {48000, 1000, -0.2, 0.2}, {44100, 1000, -0.2, 0.2}, {48000, 3000, -0.2, 0.2},
        {48000, 9000, -400, -40}, {44100, 9000, -400, -40}, {48000, 12000, -400, -40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz input, " << c.hz << " Hz tone");
        auto r = make(c.rate, 480);
        const auto input = tone(c.hz, c.rate, 300 * 480);
        const auto out = joined(run(r, input));
        const std::size_t skip = 2000;  // the filter filling
        // Three input samples make one output sample at 48000, so this skips about the same time
        // as in the output. The output also loses 2000 samples at its end.
        const double in_rms = rms(std::span<const float>(input).subspan(skip * 3));
        const double out_rms = rms(std::span<const float>(out).subspan(skip, out.size() - 2 * skip));
        const double db = 20.0 * std::log10(out_rms / in_rms);
        EXPECT_GE(db, c.min_db);
        EXPECT_LE(db, c.max_db);
    }
}

TEST(audio_resampler, ShortStepFailsWithoutOutputOrStateChange) {
    const auto input = tone(700, 44100, 20 * 480);
    auto reference = make(44100, 480);
    auto tested = make(44100, 480);
    const auto expected = run(reference, input);

    std::vector<std::vector<float>> got;
    for (std::size_t at = 0; at + 480 <= input.size(); at += 480) {
        const std::span<const float> step(input.data() + at, 480);
        // Placed before each good step on the same resampler: had the failed call consumed frames
        // or touched the filter, the following output would differ from the reference. At 44100
        // steps and blocks do not line up, so pending input is at stake as well.
        EXPECT_FALSE(resample_chunk(tested, step.first(479)).has_value());
        auto out = resample_chunk(tested, step);
        ASSERT_TRUE(out.has_value());
        got.push_back(std::move(*out));
    }
    // Compares call by call, so both the sample values and their division into calls must match.
    EXPECT_EQ(got, expected);

    // Frames past one step are not read.
    auto longer = make(48000, 480);
    auto exact = make(48000, 480);
    const auto two = tone(500, 48000, 960);
    EXPECT_EQ(*resample_chunk(longer, two), *resample_chunk(exact, std::span<const float>(two).first(480)));
}

TEST(audio_resampler, TailIsPaddedToOneStep) {
    auto r = make(48000, 480);
    run(r, std::vector<float>(10 * 480, 0.5f));
    const std::vector<float> last(100, 0.5f);
    auto tail = resample_tail(r, last);
    ASSERT_TRUE(tail.has_value());
    // The 100 frames count as a full step of 480, giving 480 / 3 = 160 samples. The ten steps
    // before were whole blocks of 240, so no pending input adds to this.
    EXPECT_EQ(tail->size(), 160u);

    // The same as a step of the frames followed by zeros; more than a step is not read.
    auto a = make(44100, 480);
    auto b = make(44100, 480);
    std::vector<float> padded(480, 0.0f);
    std::fill_n(padded.begin(), 100, 0.25f);
    EXPECT_EQ(*resample_tail(a, std::vector<float>(100, 0.25f)), *resample_chunk(b, padded));
    auto c = make(44100, 480);
    auto d = make(44100, 480);
    // With 700 frames the last 220 are ignored by both calls, so a caller has to feed whole steps
    // first and pass only the remainder as the tail.
    const auto many = tone(300, 44100, 700);
    EXPECT_EQ(*resample_tail(c, many), *resample_chunk(d, many));
}

}  // namespace
}  // namespace dovar
