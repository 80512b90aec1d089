/*
 * Feeds files to StreamingDecoder whole, byte by byte and in random pieces, and checks samples,
 * format and error text. The helper stream drives many of the tests: it feeds the pieces in order,
 * calls finish, and joins the samples of both into one Outcome, stopping at the first error. DS2
 * SP samples come out of feed as blocks arrive, while the QP layouts are decoded in finish. The
 * format stays Unknown until a complete block with frames has arrived or finish decides. The last
 * test goes below the decoder and bounds what SpDemuxState holds back.
 */
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

// After an error the samples gathered before it stay and format is still Unknown, so look at error
// first.
struct Outcome {
    std::vector<double> samples;
    DssFormat format = DssFormat::Unknown;
    std::optional<DssError> error;
};

// Feeds `file` cut at the given piece sizes (the rest in one piece), then
// finishes.
Outcome stream(const Bytes& file, const std::vector<std::size_t>& pieces) {
    StreamingDecoder d;
    Outcome o;
    std::size_t at = 0;
    auto feed = [&](std::size_t n) {
        auto out = d.feed(std::span<const std::uint8_t>(file).subspan(at, n));
        at += n;
        if (!out) {
            o.error = out.error();
            return false;
        }
        o.samples.insert(o.samples.end(), out->begin(), out->end());
        return true;
    };
    for (std::size_t n : pieces) {
        // The pieces can add up to more than the file, as the last one from random_pieces may
        // overshoot, so each is cut to what is left. With an empty list the line after the loop
        // feeds the whole file at once.
        if (!feed(std::min(n, file.size() - at))) return o;
    }
    if (at < file.size() && !feed(file.size() - at)) return o;
    auto rest = d.finish();
    if (!rest) {
        o.error = rest.error();
        return o;
    }
    o.samples.insert(o.samples.end(), rest->begin(), rest->end());
    o.format = d.format();
    return o;
}

std::vector<std::size_t> bytewise(const Bytes& file) { return std::vector<std::size_t>(file.size(), 1); }

std::vector<std::size_t> random_pieces(const Bytes& file, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> pieces;
    for (std::size_t total = 0; total < file.size();) {
        std::size_t n = rng() % 1500;  // empty feeds included
        pieces.push_back(n);
        total += n;
    }
    return pieces;
}

// The ASSERTs leave only this helper, not the test that called it. Samples are compared for exact
// equality, so a split may not change even the last bit of a double.
void expect_same(const Outcome& a, const Outcome& b, const char* what) {
    ASSERT_FALSE(a.error) << what << ": " << fmt_dss_error(*a.error);
    ASSERT_FALSE(b.error) << what << ": " << fmt_dss_error(*b.error);
    EXPECT_EQ(a.format, b.format) << what;
    EXPECT_EQ(a.samples, b.samples) << what;
}

TEST(StreamingDecoder, AnySplitGivesTheSamplesOfOnePiece) {
    std::mt19937_64 rng(31);
    auto params = encoder::random_frames(rng, 120, 15);
    encoder::Ds2Options seven;
    seven.byte0 = 7;
    seven.header_len = 3584;
    struct Case {
        const char* name;
        Bytes file;
        DssFormat format;
        std::size_t samples;
    };
    const Case cases[] = {
        {"DS2 SP", encoder::ds2_sp_file(params).file, DssFormat::Ds2Sp, 120 * 288},
        {"DS2 SP with a byte-0 = 7 header", encoder::ds2_sp_file(params, seven).file, DssFormat::Ds2Sp, 120 * 288},
        {"Grundig SP", encoder::grundig_file(params, 17).file, DssFormat::GrundigSp, 120 * 384},
    };
    for (const auto& c : cases) {
        Outcome whole = stream(c.file, {});
        ASSERT_FALSE(whole.error) << c.name;
        EXPECT_EQ(whole.format, c.format) << c.name;
        EXPECT_EQ(whole.samples.size(), c.samples) << c.name;
        expect_same(whole, stream(c.file, bytewise(c.file)), c.name);
        for (std::uint64_t seed = 1; seed <= 3; ++seed) expect_same(whole, stream(c.file, random_pieces(c.file, seed)), c.name);
    }
}

TEST(StreamingDecoder, Ds2SpDecodesAsBlocksArrive) {
    std::mt19937_64 rng(32);
    auto enc = encoder::ds2_sp_file(encoder::random_frames(rng, 60, 15));
    StreamingDecoder d;
    // The 1012 - 984 = 28 bytes left over are too few for another frame and have to wait for the
    // next block.
    auto head = d.feed(std::span<const std::uint8_t>(enc.file).first(1536 + 2 * 512));
    ASSERT_TRUE(head);
    EXPECT_EQ(d.format(), DssFormat::Ds2Sp);
    // Two blocks hold 1012 bytes: 24 complete frames (12 × 82 = 984).
    EXPECT_EQ(head->size(), 24u * 288);
}

TEST(StreamingDecoder, QpLayoutsDecodeInFinishWhateverTheSplit) {
    std::mt19937_64 rng(33);
    encoder::QpWriter six(6, 0);
    encoder::QpWriter seven(7, 6, 7, 2048);
    for (int i = 0; i < 30; ++i) {
        six.add(encoder::pack_qp_frame(encoder::random_qp_params(rng, 43)));
        seven.add(encoder::pack_format7_record(encoder::random_format7_record(rng, i % 4 == 0, 43)));
        if (i == 20) {
            six.gap(50);
            seven.gap(50);
        }
    }
    // Both files hold 30 frames with a break after the 21st. At 256 samples a frame that makes
    // 7680, and the break itself adds none.
    for (auto* w : {&six, &seven}) {
        const Bytes file = w->build().file;
        Outcome whole = stream(file, {});
        ASSERT_FALSE(whole.error) << fmt_dss_error(*whole.error);
        EXPECT_EQ(whole.samples.size(), 30u * 256);
        EXPECT_EQ(whole.format, w == &six ? DssFormat::Ds2Qp : DssFormat::Ds2QpFormat7);
        expect_same(whole, stream(file, bytewise(file)), "byte by byte");
        expect_same(whole, stream(file, random_pieces(file, 3)), "random pieces");
    }
}

TEST(StreamingDecoder, Format7GroupWithResetStartsItsDeemphasisFromZero) {
    // The same group twice, the second after a block without records: the
    // second decodes exactly as the first.
    std::mt19937_64 rng(38);
    encoder::QpWriter w(7, 0);
    std::vector<Bytes> records;
    for (int i = 0; i < 8; ++i)
        records.push_back(encoder::pack_format7_record(encoder::random_format7_record(rng, i % 2 == 0, 43)));
    for (const auto& r : records) w.add(r);
    w.gap(0);
    for (const auto& r : records) w.add(r);
    Outcome o = stream(w.build().file, {});
    ASSERT_FALSE(o.error);
    ASSERT_EQ(o.samples.size(), 16u * 256);
    EXPECT_TRUE(std::equal(o.samples.begin(), o.samples.begin() + 2048, o.samples.begin() + 2048));
    // Two halves of zeros would also pass the comparison above, so the first sample must not be
    // silent.
    EXPECT_NE(o.samples[0], 0.0);
}

TEST(StreamingDecoder, Format7ErrorsComeOutOfFinish) {
    Bytes b(1536 + 512, 0);
    b[0] = 3;
    b[1] = 'd';
    b[2] = 's';
    b[3] = '2';
    b[1536 + 1] = 4;   // first record at 2
    b[1536 + 2] = 43;  // 43 × 12 bytes do not fit
    b[1536 + 4] = 7;
    StreamingDecoder d;
    // feed accepts the block although its records do not fit, because format-7 records are only
    // parsed in finish.
    ASSERT_TRUE(d.feed(b));
    auto out = d.finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(fmt_dss_error(out.error()), "truncated data: incomplete format-7 selector at byte 506");
}

// The number in the message is byte 0 of the file, not a block's mode: 97 is 'a', and the
// encrypted magic gives 3 although DS2 files start with 3 too. Two bytes are too few to judge in
// feed, so that failure comes from finish. The 1400-byte file has the DS2 magic but ends inside
// the 1536-byte header.
TEST(StreamingDecoder, Failures) {
    struct Case {
        const char* name;
        Bytes file;
        std::string text;
    };
    Bytes ds2_1400(1400, 0);
    ds2_1400[0] = 3;
    ds2_1400[1] = 'd';
    ds2_1400[2] = 's';
    ds2_1400[3] = '2';
    Bytes dss(2048, 0);
    dss[0] = 2;
    dss[1] = 'd';
    dss[2] = 's';
    dss[3] = 's';
    Bytes enc_magic(2000, 0);
    enc_magic[0] = 3;
    enc_magic[1] = 'e';
    enc_magic[2] = 'n';
    enc_magic[3] = 'c';
    const Case cases[] = {
        {"abcd", Bytes{'a', 'b', 'c', 'd'}, "unsupported DS2 format type: 97"},
        {"DS2 of 1400 bytes", ds2_1400, "truncated data: DS2 header"},
        {"DSS SP", dss, "unsupported DS2 format type: 2"},
        {"encrypted magic", enc_magic, "unsupported DS2 format type: 3"},
        {"two bytes", Bytes{7, 'd'}, "unsupported DS2 format type: 7"},
    };
    for (const auto& c : cases) {
        for (bool bytewise_feed : {false, true}) {
            Outcome o = stream(c.file, bytewise_feed ? bytewise(c.file) : std::vector<std::size_t>{});
            ASSERT_TRUE(o.error) << c.name;
            EXPECT_EQ(fmt_dss_error(*o.error), c.text) << c.name;
        }
    }
}

TEST(StreamingDecoder, FourBadBytesFailAtOnce) {
    StreamingDecoder d;
    const Bytes abc{'a', 'b', 'c'};
    EXPECT_TRUE(d.feed(abc));
    const Bytes d_byte{'d'};
    auto out = d.feed(d_byte);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), DssError::unsupported_format(97));
    // The decoder stays failed.
    EXPECT_FALSE(d.feed(abc));
}

// finish succeeds once, even with no input at all; after it both feed and a second finish return
// errors.
TEST(StreamingDecoder, FeedAfterFinish) {
    StreamingDecoder d;
    ASSERT_TRUE(d.finish());
    auto out = d.feed(Bytes{1, 2});
    ASSERT_FALSE(out);
    EXPECT_EQ(fmt_dss_error(out.error()), "streaming decoder is already finished");
    EXPECT_FALSE(d.finish());
}

TEST(StreamingDecoder, NothingPendingFinishesEmpty) {
    StreamingDecoder d;
    EXPECT_TRUE(d.feed({}));
    EXPECT_TRUE(d.feed({}));
    auto out = d.finish();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(d.format(), DssFormat::Unknown);
}

// All counts are 0, so none of the eight blocks settles the format during feed. finish then falls
// back to DS2 SP and returns no samples.
TEST(StreamingDecoder, BlocksWithoutFramesWaitForFinish) {
    Bytes file(1536 + 8 * 512, 0);
    file[0] = 3;
    file[1] = 'd';
    file[2] = 's';
    file[3] = '2';
    StreamingDecoder d;
    auto out = d.feed(file);
    ASSERT_TRUE(out);
    EXPECT_EQ(d.format(), DssFormat::Unknown);
    auto rest = d.finish();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(d.format(), DssFormat::Ds2Sp);
}

// The first block's mode byte is at 1536 + 4 = 1540, so 1541 bytes already contain it. The decoder
// still waits until the block ends at 2048 and only then reports format 7.
TEST(StreamingDecoder, DetectionWaitsForACompleteBlockWithFrames) {
    std::mt19937_64 rng(34);
    encoder::Ds2Options o;
    o.mode = 7;
    auto enc = encoder::ds2_sp_file(encoder::random_frames(rng, 30), o);
    StreamingDecoder d;
    // 1541 bytes would already be detected as DS2 SP: no block is complete.
    ASSERT_TRUE(d.feed(std::span<const std::uint8_t>(enc.file).first(1541)));
    EXPECT_EQ(d.format(), DssFormat::Unknown);
    ASSERT_TRUE(d.feed(std::span<const std::uint8_t>(enc.file).subspan(1541, 2047 - 1541)));
    EXPECT_EQ(d.format(), DssFormat::Unknown);
    ASSERT_TRUE(d.feed(std::span<const std::uint8_t>(enc.file).subspan(2047, 1)));
    EXPECT_EQ(d.format(), DssFormat::Ds2QpFormat7);
}

TEST(StreamingDecoder, DamagedBlockDoesNotEndTheStream) {
    std::mt19937_64 rng(35);
    auto enc = encoder::ds2_sp_file(encoder::random_frames(rng, 40, 15));
    // Both counts are read before the damage, because the expected silence covers the frames block
    // 1 really held, not the 14 it now declares. The total must stay at 40 frames.
    const std::uint64_t before = enc.file[1536 + 2];
    const std::uint64_t held = enc.file[1536 + 512 + 2];
    enc.file[1536 + 512 + 2] = 14;
    for (bool bytewise_feed : {false, true}) {
        Outcome o = stream(enc.file, bytewise_feed ? bytewise(enc.file) : std::vector<std::size_t>{});
        ASSERT_FALSE(o.error) << fmt_dss_error(*o.error);
        EXPECT_EQ(o.samples.size(), 40u * SP_FRAME_SAMPLES);
        for (std::uint64_t i = before * SP_FRAME_SAMPLES; i < (before + held) * SP_FRAME_SAMPLES; ++i)
            ASSERT_EQ(o.samples[i], 0.0) << i;
    }
}

// The eight missing frames still yield samples, so the result is 13 × 288 = 3744. The second half
// decodes the same file through parse_ds2 and decode_frames, and both ways must agree exactly.
TEST(StreamingDecoder, Ds2SpZeroFillsDeclaredFramesPastTheEnd) {
    std::mt19937_64 rng(36);
    auto enc = encoder::ds2_sp_file(encoder::random_frames(rng, 5, 15));
    enc.file[1536 + 2] = 13;  // 5 frames of data, 13 declared
    Outcome o = stream(enc.file, {});
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.samples.size(), 13u * 288);
    auto parsed = parse_ds2(enc.file);
    ASSERT_TRUE(parsed);
    SpeechDecoder reference{Ds2SpDecoder{}};
    EXPECT_EQ(*decode_frames(reference, std::get<SpFrames>(*parsed).frames), o.samples);
}

TEST(SpDemuxState, KeepsOnlyTheUnreadStream) {
    std::mt19937_64 rng(37);
    auto enc = encoder::ds2_sp_file(encoder::random_frames(rng, 2000, 15));
    enc.file[1536 + 3 * 512] ^= 0x80;  // only the first block's parity counts
    // The state is told the header length and gets the file from byte 0, so skipping the header is
    // its own work.
    SpDemuxState s(1536);
    std::vector<SpFrame> frames;
    std::size_t most = 0;
    for (std::size_t at = 0; at < enc.file.size(); at += 4096) {
        auto piece = std::span<const std::uint8_t>(enc.file).subspan(at, std::min<std::size_t>(4096, enc.file.size() - at));
        ASSERT_TRUE(s.push(piece, frames));
        // Measured after each push, so it shows what stays behind between calls. 2000 frames take
        // about 82000 bytes, yet less than two block payloads, 1012 bytes, may be held.
        most = std::max(most, s.held_bytes());
    }
    ASSERT_TRUE(s.flush(frames));
    EXPECT_EQ(frames, enc.frames);
    EXPECT_LT(most, 2 * 506u);
}

}  // namespace
}  // namespace dovar::dss
