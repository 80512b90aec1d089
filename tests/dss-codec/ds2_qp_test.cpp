/*
 * Checks the QP decoder from its tables up to runs of groups and segments. The encoder helpers
 * pack chosen or random parameters into frames, and the tests compare two results of decoding
 * them: the excitation, which stays readable at the end of the decoder's history, and the output
 * samples. Decoding a single frame gives samples before de-emphasis, while decode_qp_segments
 * applies it. State passes from frame to frame through the decoder and a separate 16-bit noise
 * value, so tests that need a clean start make a new decoder.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

// Pins the first and last entry of each of the 16 rows exactly and checks the rest by shape:
// strictly rising values, zero padding and the total count.
TEST(Ds2QpTables, CodebookKeepsItsFixedShape) {
    const double ends[16][2] = {
        {-0.9986247563, 0.9103263176}, {-0.8659776804, 0.970177293},  {-0.8782978504, 0.7629533125},
        {-0.67830113, 0.8498631586},   {-0.6860234804, 0.6196428671}, {-0.5277430482, 0.6912002918},
        {-0.6010188925, 0.6125114686}, {-0.4632005153, 0.6361207419}, {-0.5091450385, 0.5188279713},
        {-0.332855248, 0.4711293936},  {-0.3760203608, 0.3878011156}, {-0.3428519466, 0.4073480752},
        {-0.4007956645, 0.3313722306}, {-0.2875537232, 0.2510069754}, {-0.3070079211, 0.2120734507},
        {-0.2694408914, 0.2464129739}};
    std::size_t between = 0;
    for (std::size_t t = 0; t < 16; ++t) {
        const std::size_t n = DS2_QP_CODEBOOK_SIZES[t];
        EXPECT_EQ(n, std::size_t{1} << QP_REFLECTION_BITS[t]) << t;
        const auto& row = DS2_QP_CODEBOOK[t];
        EXPECT_EQ(row[0], ends[t][0]) << t;
        EXPECT_EQ(row[n - 1], ends[t][1]) << t;
        for (std::size_t i = 0; i < n; ++i) {
            // The all-pole lattice is stable only while its reflection coefficients stay strictly
            // between -1 and 1.
            EXPECT_GT(row[i], -1.0) << t << "/" << i;
            EXPECT_LT(row[i], 1.0) << t << "/" << i;
            if (i > 0) {
                EXPECT_LT(row[i - 1], row[i]) << t << "/" << i;
            }
        }
        // Rows are 128 entries wide whatever their size, and the unused tail must stay zero.
        for (std::size_t i = n; i < 128; ++i) EXPECT_EQ(row[i], 0.0);
        between += n - 2;
    }
    // Leaving out the two pinned ends of each row, the 16 sizes add up to 600 + 32 = 632 entries.
    EXPECT_EQ(between, 600u);
}

TEST(Ds2QpTables, GivenTables) {
    EXPECT_EQ(DS2_QP_ADAPTIVE_GAIN[0], 0.004913);
    EXPECT_EQ(DS2_QP_ADAPTIVE_GAIN[43], 0.996526);
    EXPECT_EQ(DS2_QP_ADAPTIVE_GAIN[63], 1.999406);
    EXPECT_EQ(DS2_QP_FIXED_GAIN[0], 3.928);
    EXPECT_EQ(DS2_QP_FIXED_GAIN[63], 4970.296);
    EXPECT_EQ(DS2_QP_PULSE, (std::array<double, 8>{-0.921705, -0.628998, -0.397315, -0.140886, 0.206959, 0.433678,
                                                   0.652927, 0.931249}));
    EXPECT_EQ(DS2_QP_NOISE_GAIN[0], 0.0);
    // Dividing by a power of two is exact in a double, so these gains can be compared with
    // EXPECT_EQ.
    EXPECT_EQ(DS2_QP_NOISE_GAIN[1], 10 / 65536.0);
    EXPECT_EQ(DS2_QP_NOISE_GAIN[31], 1178 / 65536.0);
    for (std::size_t i = 1; i < 64; ++i) {
        EXPECT_LT(DS2_QP_ADAPTIVE_GAIN[i - 1], DS2_QP_ADAPTIVE_GAIN[i]);
        EXPECT_LT(DS2_QP_FIXED_GAIN[i - 1], DS2_QP_FIXED_GAIN[i]);
    }
}

// The all-pole filter of the lattice in direct form: the step-up recursion
// turns the reflection coefficients into the predictor, so this shares no
// code with the lattice.
std::vector<double> direct_form(const std::array<double, 16>& k, const std::vector<double>& x) {
    // The predictor starts as the constant 1, and each coefficient raises its order by one, ending
    // with 17 entries.
    std::vector<double> a{1.0};
    for (double km : k) {
        std::vector<double> next(a.size() + 1, 0.0);
        for (std::size_t i = 0; i < a.size(); ++i) next[i] += a[i];
        // Adds the reversed predictor scaled by the coefficient. For 0.5 and then 0.2, {1} becomes
        // {1, 0.5} and then {1, 0.5 + 0.2 * 0.5, 0.2} = {1, 0.6, 0.2}. The old predictor is read
        // from both ends, so the result needs its own vector.
        for (std::size_t i = 1; i < next.size(); ++i) next[i] += km * a[a.size() - i];
        a = next;
    }
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n) {
        double v = x[n];
        // Outputs before the first sample count as zero, hence the bound i <= n; this matches a
        // decoder with no past.
        for (std::size_t i = 1; i < a.size() && i <= n; ++i) v -= a[i] * y[n - i];
        y[n] = v;
    }
    return y;
}

TEST(Ds2QpDecoder, ZeroBitsFrameIsTheLatticeResponseToElevenPulses) {
    Ds2QpDecoder d;
    const Bytes zeros(QP_FRAME_BYTES, 0);
    QpSamples out = decode_qp_frame(d, zeros);

    // Pulse index 0 puts the pulses at 10 … 0; lag 45 reads only zeros of the
    // subframe before. The history ends with the last subframe's excitation.
    std::vector<double> excitation(256, 0.0);
    for (std::size_t s = 0; s < 4; ++s)
        for (std::size_t j = 0; j <= 10; ++j) excitation[64 * s + j] = -3.62045724;
    for (std::size_t j = 0; j < 64; ++j)
        EXPECT_NEAR(d.history[QP_HISTORY - 64 + j], j <= 10 ? -3.62045724 : 0.0, 1e-12) << j;
    EXPECT_EQ(d.history.size(), QP_HISTORY);

    std::array<double, 16> k{};
    // An all-zero frame selects entry 0 of each codebook row.
    for (std::size_t i = 0; i < 16; ++i) k[i] = DS2_QP_CODEBOOK[i][0];
    std::vector<double> want = direct_form(k, excitation);
    // Reference de-emphasis: each output adds 0.1 times the output before it, starting from zero.
    double m = 0;
    for (double& y : want) {
        y += 0.1 * m;
        m = y;
    }
    // Works in place and keeps the last output in the decoder, from where the next frame carries
    // on.
    qp_deemphasise(d, out);
    // The tolerance is relative for samples larger than 1 and absolute below that.
    for (std::size_t n = 0; n < 256; ++n) EXPECT_NEAR(out[n], want[n], 1e-9 * std::max(1.0, std::fabs(want[n]))) << n;
    EXPECT_EQ(d.deemphasis, out[255]);
    EXPECT_NE(out[0], 0.0);
}

// One subframe of a frame that is zero but for the given fields.
Bytes single_subframe(const QpSubframeParams& s) {
    QpFrameParams p;
    p.subframes[0] = s;
    return encoder::pack_qp_frame(p);
}

// The index picks 11 of the 64 positions, highest first. Its 40 bits can hold values beyond the
// number of such choices, and those use a fixed fallback list in which only ten pulses land inside
// the subframe.
TEST(Ds2QpDecoder, PulsePositionsAndTheFallbackList) {
    struct Case {
        const char* name;
        std::uint64_t pulse_index;
        std::vector<unsigned> positions;  // of pulse[0], pulse[1], …
    };
    const Case cases[] = {
        {"index 0", 0, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"last in range", QP_COMBINATIONS - 1, {63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53}},
        // Outside the range pulse[0] sits at 64 and has no effect.
        {"C(64, 11)", QP_COMBINATIONS, {64, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"largest 40-bit index", (std::uint64_t{1} << 40) - 1, {64, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        QpSubframeParams s;
        s.pulse_index = c.pulse_index;
        s.fixed_gain = 10;  // 92.493
        // The values run 0 to 7 and then 0 to 2, so neighbouring pulses differ and a swapped order
        // shows up. For index 0, pulse[0] puts 92.493 * -0.921705, about -85.25, at position 10.
        for (std::size_t j = 0; j < 11; ++j) s.pulse[j] = static_cast<std::uint8_t>(j % 8);
        Ds2QpDecoder d;
        (void)decode_qp_frame(d, single_subframe(s));
        // Subframe 0's excitation sits 192 entries before the end.
        std::array<double, 64> want{};
        for (std::size_t j = 0; j < 11; ++j)
            if (c.positions[j] < 64) want[c.positions[j]] += 92.493 * DS2_QP_PULSE[j % 8];
        // A new decoder has a silent past, so the adaptive part adds nothing to subframe 0 and the
        // pulses stand alone.
        for (std::size_t j = 0; j < 64; ++j)
            EXPECT_DOUBLE_EQ(d.history[QP_HISTORY - 256 + j], want[j]) << c.name << " position " << j;
    }
}

TEST(Ds2QpDecoder, AdaptiveVectorRepeatsShortLags) {
    // A first frame leaves a known excitation; a second with lag 45 and no
    // pulses repeats the last 45 values of it, scaled.
    std::mt19937_64 rng(51);
    Ds2QpDecoder d;
    (void)decode_qp_frame(d, encoder::pack_qp_frame(encoder::random_qp_params(rng, 43)));
    const auto before = d.history;
    QpSubframeParams s;
    // Lag code 0 means a lag of 45, shorter than the 64-sample subframe, so the vector has to wrap
    // round.
    s.lag_code = 0;
    s.adaptive_gain = 63;
    s.fixed_gain = 0;
    // Index 0 would also place a pulse at position 10; the fallback list leaves everything from 10
    // up to the adaptive part alone.
    s.pulse_index = QP_COMBINATIONS;  // ten pulses at 9 … 0
    Ds2QpDecoder copy = d;
    (void)decode_qp_frame(copy, single_subframe(s));
    // The source index wraps after 45 values: position 44 reads the last old entry, and position
    // 45 starts again 45 entries before the end.
    for (std::size_t j = 10; j < 64; ++j)
        EXPECT_DOUBLE_EQ(copy.history[QP_HISTORY - 256 + j], 1.999406 * before[QP_HISTORY - 45 + j % 45]) << j;
}

TEST(Ds2QpDecoder, FullFormat7RecordReadsLikeAModeSixFrame) {
    // The record's parameters start at bit 14 and its sixteenth index is two
    // bits wide; a mode-6 frame with the same values decodes the same.
    std::mt19937_64 rng(52);
    for (int i = 0; i < 5; ++i) {
        const encoder::Format7Record r = encoder::random_format7_record(rng, true, 43);
        QpFrameParams p;
        p.reflection_index = r.reflection_index;
        p.subframes = r.subframes;
        Ds2QpDecoder a;
        Ds2QpDecoder b;
        // Any start value that one step would change will do: a single step from 77 gives 77 * 521
        // + 259 = 40376.
        std::uint16_t noise = 77;
        const Bytes record = encoder::pack_format7_record(r);
        ASSERT_EQ(record.size(), 56u);
        EXPECT_EQ(decode_format7_record(a, record, noise), decode_qp_frame(b, encoder::pack_qp_frame(p)));
        EXPECT_EQ(noise, 77);  // full records leave the noise alone
    }
}

// Reference generator: the state wraps modulo 65536 and is read as a signed value. From 0 it gives
// 259, then 4126, then 52753, which reads as -12783.
std::int16_t step(std::uint16_t& v) {
    v = static_cast<std::uint16_t>(v * 521u + 259u);
    return static_cast<std::int16_t>(v);
}

TEST(Ds2QpDecoder, NoiseRecordsExciteWithTheSteppedGenerator) {
    encoder::Format7Record r;
    // Four different gains, one for each sub-block of 64 samples, show that each gain is applied
    // to its own sub-block.
    r.gains = {31, 1, 0, 17};
    r.reflection_index[0] = 5;
    const Bytes record = encoder::pack_format7_record(r);
    ASSERT_EQ(record.size(), 12u);

    Ds2QpDecoder d;
    std::uint16_t noise = 0;
    (void)decode_format7_record(d, record, noise);
    EXPECT_EQ(d.history.size(), QP_HISTORY);
    const double g31 = 1178 / 65536.0;
    EXPECT_EQ(d.history[QP_HISTORY - 256], g31 * 259);
    EXPECT_EQ(d.history[QP_HISTORY - 255], g31 * 4126);
    EXPECT_EQ(d.history[QP_HISTORY - 254], g31 * -12783);

    // The state carries across sub-blocks and into the next record.
    std::uint16_t v = 0;
    std::vector<double> want;
    // The generator also steps through the third sub-block, whose gain is 0, so each record
    // advances the state by 256 steps.
    for (int rec = 0; rec < 2; ++rec)
        for (std::size_t s = 0; s < 4; ++s)
            for (int j = 0; j < 64; ++j) want.push_back(DS2_QP_NOISE_GAIN[r.gains[s]] * step(v));
    (void)decode_format7_record(d, record, noise);
    EXPECT_EQ(noise, v);
    for (std::size_t j = 0; j < 256; ++j) EXPECT_EQ(d.history[QP_HISTORY - 256 + j], want[256 + j]) << j;
    // Excitation of the record before is still in the history.
    for (std::size_t j = 0; j < 108; ++j) EXPECT_EQ(d.history[j], want[256 - 108 + j]) << j;
}

TEST(Ds2QpDecoder, GroupsAndSegmentsResetStateOnlyWhenMarked) {
    std::mt19937_64 rng(53);
    // Noise records on both sides of a full one make the output depend on the noise state as well
    // as on the decoder's memory.
    Format7Group g;
    g.records.push_back(encoder::pack_format7_record(encoder::random_format7_record(rng, false)));
    g.records.push_back(encoder::pack_format7_record(encoder::random_format7_record(rng, true, 43)));
    g.records.push_back(encoder::pack_format7_record(encoder::random_format7_record(rng, false)));
    g.count = 3;
    for (bool reset : {false, true}) {
        std::vector<Format7Group> groups{g, g};
        groups[1].reset = reset;
        SpeechDecoder speech{Ds2QpDecoder{}};
        std::uint16_t noise = 0;
        auto out = decode_format7_groups(speech, noise, groups);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), 6u * 256);
        EXPECT_EQ(speech.frames_done, 6u);
        // The first 768 samples are the first group's three records. The halves are equal only if
        // the reset restores the decoder and the noise value to the 0 they began with.
        const bool same = std::equal(out->begin(), out->begin() + 768, out->begin() + 768);
        EXPECT_EQ(same, reset) << "reset " << reset;
    }

    // De-emphasis memory survives a segment without reset: the second
    // segment's first output is its raw sample plus 0.1 × the last output.
    const Bytes frame = encoder::pack_qp_frame(encoder::random_qp_params(rng, 43));
    QpSegment seg;
    seg.bytes = frame;
    seg.frames = 1;
    for (bool reset : {false, true}) {
        std::vector<QpSegment> segments{seg, seg};
        segments[1].reset = reset;
        SpeechDecoder speech{Ds2QpDecoder{}};
        // A non-zero start shows the effect of a reset on the noise value: it becomes 0 with one
        // and stays 9 without, as QP frames do not step it.
        std::uint16_t noise = 9;
        auto out = decode_qp_segments(speech, noise, segments);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), 512u);
        // De-emphasis does not feed back into frame decoding, so a second decoder run without it
        // gives the raw sample needed for the expected sum.
        Ds2QpDecoder raw;
        (void)decode_qp_frame(raw, frame);
        QpSamples second = decode_qp_frame(raw, frame);
        if (reset) {
            EXPECT_EQ((*out)[256], (*out)[0]);
            EXPECT_EQ(noise, 0);
        } else {
            EXPECT_EQ((*out)[256], second[0] + 0.1 * (*out)[255]);
            EXPECT_EQ(noise, 9);
        }
    }
}

TEST(Ds2QpDecoder, SegmentsDecodeOnlyTheUnitsPresent) {
    std::mt19937_64 rng(54);
    QpSegment seg;
    for (int i = 0; i < 3; ++i) {
        Bytes f = encoder::pack_qp_frame(encoder::random_qp_params(rng, 43));
        seg.bytes.insert(seg.bytes.end(), f.begin(), f.end());
    }
    // 122 bytes make two full frames and one of 10 bytes. The cut frame still counts as a unit and
    // yields 256 samples, while a smaller declared count limits the result: 255 gives three units,
    // 2 gives two.
    seg.bytes.resize(2 * 56 + 10);  // a last frame cut at the end of the stream
    struct Case {
        std::uint64_t declared;
        std::size_t units;
    };
    for (const Case c : {Case{255, 3}, Case{2, 2}, Case{0, 0}}) {
        seg.frames = c.declared;
        EXPECT_EQ(qp_frames(seg).size(), c.units);
        SpeechDecoder speech{Ds2QpDecoder{}};
        std::uint16_t noise = 0;
        auto out = decode_qp_segments(speech, noise, std::span<const QpSegment>(&seg, 1));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), c.units * 256);
    }
    // The loop ended with a count of 0, for which qp_frames is empty and back() would be
    // undefined.
    seg.frames = 255;
    EXPECT_EQ(qp_frames(seg).back().size(), 10u);
    // Other variants are not QP decoders and yield nothing.
    SpeechDecoder none;
    std::uint16_t noise = 0;
    EXPECT_TRUE(decode_qp_segments(none, noise, std::span<const QpSegment>(&seg, 1))->empty());
}

TEST(Ds2QpDecoder, NonFiniteOutputNamesTheFrameCountedOverTheFile) {
    // A lag of one subframe with the largest gains doubles the excitation
    // every subframe until it overflows; the failing frame's index counts
    // earlier segments too.
    QpFrameParams p;
    // Lag code 19 gives 45 + 19 = 64, so each pulse falls on its own copy from the subframe before
    // and adds to it. With a gain of 1.999406 and four subframes a frame, the double range of
    // about 2^1024 is used up after roughly 256 frames.
    for (auto& s : p.subframes) {
        s.lag_code = 19;
        s.adaptive_gain = 63;
        s.fixed_gain = 63;
    }
    const Bytes frame = encoder::pack_qp_frame(p);
    QpSegment first;
    first.bytes = frame;
    first.frames = 1;
    QpSegment second;
    // 2000 frames are far more than the overflow needs, so decoding has to stop inside this
    // segment.
    for (int i = 0; i < 2000; ++i) second.bytes.insert(second.bytes.end(), frame.begin(), frame.end());
    second.frames = 2000;
    SpeechDecoder speech{Ds2QpDecoder{}};
    std::uint16_t noise = 0;
    const std::vector<QpSegment> segments{first, second};
    auto out = decode_qp_segments(speech, noise, segments);
    // The error may be read only when no value is present, so the test stops here otherwise.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, DssErrorKind::InvalidFrame);
    EXPECT_GT(out.error().number, 200u);
    EXPECT_LT(out.error().number, 300u);
    EXPECT_EQ(fmt_dss_error(out.error()),
              "invalid frame data at frame " + std::to_string(out.error().number) + ": non-finite output");
}

}  // namespace
}  // namespace dovar::dss
