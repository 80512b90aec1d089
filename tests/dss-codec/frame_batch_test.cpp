/*
 * Checks decode_frames when a SpeechDecoder receives its frames in batches. The decoder's state
 * variant selects the codec and carries the stream from one call to the next, so the tests split a
 * stream in different ways and compare the results. Expected failures are found by running the
 * single-frame decoders over the same input first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

TEST(FrameBatch, EmptyBatchOnAFreshDecoderGivesNothing) {
    // Variant 0 keeps the default state, 1 is DS2 and 2 is Grundig.
    for (int variant = 0; variant < 3; ++variant) {
        SpeechDecoder d;
        if (variant == 1) d.state = Ds2SpDecoder{};
        if (variant == 2) d.state = GrundigSpDecoder{};
        auto out = decode_frames(d, std::span<const SpFrame>());
        ASSERT_TRUE(out) << variant;
        EXPECT_TRUE(out->empty()) << variant;
    }
}

TEST(FrameBatch, SampleCountsPerVariant) {
    std::vector<SpFrame> sp(3);
    std::vector<GrundigFrame> grundig(3);
    SpeechDecoder none;
    // With the default state, even three frames yield no samples.
    EXPECT_TRUE(decode_frames(none, sp)->empty());
    SpeechDecoder ds2{Ds2SpDecoder{}};
    EXPECT_EQ(decode_frames(ds2, sp)->size(), 864u);
    SpeechDecoder g{GrundigSpDecoder{}};
    // Three frames of 288 samples make 864, and the 3-to-4 resampling turns them into 1152.
    EXPECT_EQ(decode_frames(g, grundig)->size(), 1152u);
    // A second batch resamples everything decoded so far.
    EXPECT_EQ(decode_frames(g, std::span<const GrundigFrame>(grundig).first(1))->size(), 1536u);
    EXPECT_EQ(ds2.frames_done, 3u);
}

TEST(FrameBatch, ConsecutiveBatchesContinueOneStream) {
    std::mt19937_64 rng(4);
    std::vector<SpFrame> frames;
    for (const auto& p : encoder::random_frames(rng, 10, 15)) frames.push_back(encoder::pack_sp_frame(p));
    SpeechDecoder whole{Ds2SpDecoder{}};
    SpeechDecoder parts{Ds2SpDecoder{}};
    auto all = decode_frames(whole, frames);
    auto first = decode_frames(parts, std::span<const SpFrame>(frames).first(4));
    auto rest = decode_frames(parts, std::span<const SpFrame>(frames).subspan(4));
    // Four frames and then six must equal ten at once, compared as exact doubles, so state lost
    // between the calls would show.
    first->insert(first->end(), rest->begin(), rest->end());
    EXPECT_EQ(*all, *first);
}

// Frames at adaptive gain 2.0 with a fixed pulse: the signal doubles every
// lag until it overflows. The error names the first frame whose output is
// not finite, found here by decoding frame by frame.
SpFrameParams growing_frame() {
    SpFrameParams p;
    p.filter = {16, 16, 8, 8, 8, 8, 8, 8, 4, 4, 4, 4, 4, 4};
    for (auto& s : p.subframes) {
        s.adaptive_gain = 31;
        s.fixed_gain = 63;
        s.pulse.fill(7);
        // Seven positions out of 72 can be chosen in 1473109704 ways, so this is the highest
        // index, counting from zero.
        s.pulse_index = 1473109703;  // positions 71 … 65, echoed at lag 36
    }
    return p;
}

TEST(FrameBatch, NonFiniteOutputEndsTheDecode) {
    const std::vector<SpFrame> sp(300, encoder::pack_sp_frame(growing_frame()));
    const std::vector<GrundigFrame> gr(300, encoder::pack_grundig_frame(growing_frame()));

    // 300 doubles as "none found": it stops the loop once replaced, and the assertions below
    // reject it.
    std::uint64_t first_bad_ds2 = 300;
    {
        Ds2SpDecoder raw;
        for (std::uint64_t i = 0; i < sp.size() && first_bad_ds2 == 300; ++i) {
            SpSamples s = decode_ds2_sp_frame(raw, sp[i]);
            for (double v : s)
                if (!std::isfinite(v)) first_bad_ds2 = i;
        }
    }
    // The Grundig frame decoder reports the failure itself, so its samples need no scan.
    std::uint64_t first_bad_grundig = 300;
    {
        GrundigSpDecoder raw;
        for (std::uint64_t i = 0; i < gr.size() && first_bad_grundig == 300; ++i)
            if (!decode_grundig_frame(raw, gr[i])) first_bad_grundig = i;
    }
    ASSERT_LT(first_bad_ds2, 300u);
    ASSERT_LT(first_bad_grundig, 300u);

    SpeechDecoder ds2{Ds2SpDecoder{}};
    auto a = decode_frames(ds2, std::span<const SpFrame>(sp).first(10));
    ASSERT_TRUE(a);
    // The error counts frames from the start of the stream: a failure at index 5 of this batch
    // would be reported as frame 15.
    auto b = decode_frames(ds2, std::span<const SpFrame>(sp).subspan(10));
    ASSERT_FALSE(b);
    EXPECT_EQ(fmt_dss_error(b.error()),
              "invalid frame data at frame " + std::to_string(first_bad_ds2) + ": non-finite output");

    SpeechDecoder g{GrundigSpDecoder{}};
    auto c = decode_frames(g, gr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), DssError::invalid_frame(first_bad_grundig, "non-finite output"));
}

}  // namespace
}  // namespace dovar::dss
