#include <gtest/gtest.h>

#include <algorithm>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

std::vector<SpFrame> random_sp_frames(std::uint64_t seed, std::size_t count) {
    std::mt19937_64 rng(seed);
    std::vector<SpFrame> out;
    for (const auto& p : encoder::random_frames(rng, count)) out.push_back(encoder::pack_sp_frame(p));
    return out;
}

std::vector<SpFrame> demux(const Bytes& file) {
    auto frames = demux_dss(file);
    EXPECT_TRUE(frames) << (frames ? "" : fmt_dss_error(frames.error()));
    return frames ? *frames : std::vector<SpFrame>{};
}

TEST(UnswapSpFrame, FullAndShortForms) {
    std::array<std::uint8_t, 42> stored{};
    for (std::size_t i = 0; i < 42; ++i) stored[i] = static_cast<std::uint8_t>(i + 1);
    std::uint8_t carry = 0;
    SpFrame full = unswap_sp_frame(stored, 0, carry);
    EXPECT_EQ(carry, 41);
    EXPECT_EQ(full[40], 0);
    EXPECT_EQ(full[39], 40);
    EXPECT_EQ(full[41], 42);

    SpFrame short_frame = unswap_sp_frame(std::span<const std::uint8_t>(stored).first(40), 1, carry);
    EXPECT_EQ(short_frame[1], 41);  // byte 40 of the full frame before
    EXPECT_EQ(short_frame[40], 0);
    EXPECT_EQ(short_frame[0], stored[1]);
    EXPECT_EQ(short_frame[3], stored[0]);
    EXPECT_EQ(short_frame[41], stored[38]);
    EXPECT_EQ(short_frame[38], stored[39]);
    EXPECT_EQ(carry, 41);  // a short frame leaves the carry alone

    SpFrame missing = unswap_sp_frame(std::span<const std::uint8_t>(stored).first(2), 1, carry);
    EXPECT_EQ(missing[0], stored[1]);
    EXPECT_EQ(missing[1], 41);
    EXPECT_EQ(missing[3], stored[0]);
    EXPECT_TRUE(std::all_of(missing.begin() + 4, missing.end(), [](std::uint8_t b) { return b == 0; }));

    // The encoder's short form is the exact inverse.
    SpFrame f = random_sp_frames(1, 1)[0];
    f[40] = 0;
    std::uint8_t c = f[1];
    EXPECT_EQ(unswap_sp_frame(encoder::store_short_frame(f), 1, c), f);
}

TEST(DssBlock, FirstFramePosition) {
    struct Case {
        std::uint8_t b0, b1;
        std::size_t first;
        unsigned parity;
    };
    const Case cases[] = {{0x80, 2, 0, 1}, {0x00, 0, 0, 0}, {0x00, 3, 0, 0},    {0x00, 10, 14, 0},
                          {0x80, 10, 16, 1}, {0x7F, 4, 2, 0}, {0x80, 255, 506, 1}};
    for (const auto& c : cases) {
        std::array<std::uint8_t, 512> block{};
        block[0] = c.b0;
        block[1] = c.b1;
        block[2] = 5;
        DssBlock b = read_dss_block(block);
        EXPECT_EQ(b.first, c.first) << int(c.b0) << " " << int(c.b1);
        EXPECT_EQ(b.parity, c.parity);
        EXPECT_EQ(b.frames, 5u);
        EXPECT_EQ(b.payload.size(), 506u);
    }
}

TEST(DemuxDss, ContinuousFramesRoundTripWithBothParities) {
    for (unsigned header : {2u, 3u}) {
        for (unsigned parity : {0u, 1u}) {
            encoder::DssWriter w(header, parity);
            for (const auto& f : random_sp_frames(parity + 10 * header, 60)) w.add_frame(f);
            auto enc = w.build();
            EXPECT_EQ(enc.file[0], header);
            EXPECT_EQ(demux(enc.file), enc.frames) << header << " " << parity;
            if (parity == 1) {
                EXPECT_EQ(enc.frames[0][1], 0);  // no carry before the first frame
            }
        }
    }
}

TEST(DemuxDss, FitsRuleTakesOnlyTheFramesAndSkipsTheNextLead) {
    auto frames = random_sp_frames(2, 20);
    encoder::DssWriter w(2, 0);
    for (std::size_t i = 0; i < 3; ++i) w.add_frame(frames[i]);
    ASSERT_TRUE(w.end_block(20));  // T = 42 + 40 + 42 = 124 bytes taken, filler after
    for (std::size_t i = 3; i < 20; ++i) w.add_frame(frames[i]);
    auto enc = w.build();
    DssBlock first = read_dss_block(block_at(enc.file, 1024));
    EXPECT_EQ(first.frames, 3u);
    EXPECT_EQ(first.first, 0u);
    DssBlock second = read_dss_block(block_at(enc.file, 1536));
    EXPECT_EQ(second.first, 20u);
    EXPECT_EQ(second.parity, 1u);
    EXPECT_EQ(demux(enc.file), enc.frames);
}

TEST(DemuxDss, EndBlockNeedsTheFortyTwoByteRule) {
    auto frames = random_sp_frames(3, 13);
    encoder::DssWriter w(2, 0);
    w.add_frame(frames[0]);
    ASSERT_TRUE(w.end_block(10));
    // 12 frames from offset 10 end at 502, but 10 + 42 × 12 = 514 > 506: the
    // demultiplexer would take the block as running on.
    for (std::size_t i = 1; i < 13; ++i) w.add_frame(frames[i]);
    EXPECT_FALSE(w.end_block());
    EXPECT_EQ(demux(w.build().file), w.build().frames);
}

TEST(DemuxDss, ShortFrameAfterAFullFrameInThePreviousBlock) {
    auto frames = random_sp_frames(4, 12);
    encoder::DssWriter w(2, 0);
    w.add_frame(frames[0]);
    w.add_frame(frames[1]);
    ASSERT_TRUE(w.end_block(464));
    w.add_frame(frames[2]);  // full, bytes 464 … 505 of block 1
    ASSERT_TRUE(w.end_block(0));
    for (std::size_t i = 3; i < 12; ++i) w.add_frame(frames[i]);  // short frame opens block 2
    auto enc = w.build();
    EXPECT_EQ(read_dss_block(block_at(enc.file, 1536)).first, 464u);
    EXPECT_EQ(read_dss_block(block_at(enc.file, 2048)).parity, 1u);
    auto got = demux(enc.file);
    EXPECT_EQ(got, enc.frames);
    EXPECT_EQ(got[3][1], frames[3][1]);  // carried from block 1 into block 2
}

TEST(DemuxDss, BlockWithoutFramesResetsTheCarry) {
    auto frames = random_sp_frames(5, 40);
    // Either the last frame of block 0 runs into the empty block, or block 0
    // passes the fits rule; both times the frame after the gap is short.
    for (std::size_t before : {13u, 3u}) {
        encoder::DssWriter w(2, 0);
        for (std::size_t i = 0; i < before; ++i) w.add_frame(frames[i]);
        ASSERT_TRUE(w.empty_block()) << before;
        for (std::size_t i = before; i < 40; ++i) w.add_frame(frames[i]);
        auto enc = w.build();
        if (before == 13) {
            EXPECT_EQ(read_dss_block(block_at(enc.file, 1536)).first, 28u);
        }
        auto got = demux(enc.file);
        EXPECT_EQ(got, enc.frames) << before;
        ASSERT_GT(got.size(), before);
        EXPECT_EQ(got[before][1], 0) << before;
        EXPECT_NE(frames[before][1], 0) << "pick a seed whose frame has a non-zero byte 1";
    }
}

TEST(DemuxDss, LastBlockKeepsItsWholePayload) {
    // The last block's frames would pass the fits rule; its payload after
    // them still belongs to the stream, so a frame declared beyond them reads
    // those bytes instead of zeros.
    auto frames = random_sp_frames(6, 2);
    encoder::DssWriter w(2, 0);
    for (const auto& f : frames) w.add_frame(f);
    auto enc = w.build();
    ASSERT_EQ(enc.file.size(), 1024u + 512u);
    Bytes file = enc.file;
    file[1024 + 2] = 3;
    for (std::size_t i = 82; i < 124; ++i) file[1024 + 6 + i] = static_cast<std::uint8_t>(i);
    auto got = demux(file);
    ASSERT_EQ(got.size(), 3u);
    std::uint8_t carry = 0;
    SpFrame third = unswap_sp_frame(std::span<const std::uint8_t>(file).subspan(1024 + 6 + 82, 42), 0, carry);
    EXPECT_EQ(got[2], third);
    EXPECT_EQ(got[2][0], 82);
}

TEST(DemuxDss, DeclaredFramesBeyondTheStreamAreZeroFilled) {
    // Block 0 passes the fits rule with one frame; block 1, the last, starts
    // its stream part at 464: one full frame is there, the rest of its 13
    // frames lie beyond the stream.
    Bytes file(1024 + 2 * 512, 0);
    file[0] = 2;
    file[1] = 'd';
    file[2] = 's';
    file[3] = 's';
    std::uint8_t* b0 = &file[1024];
    b0[0] = 0x00;
    b0[1] = 3;  // first = 0
    b0[2] = 1;
    std::uint8_t* b1 = &file[1536];
    b1[0] = 0x00;
    b1[1] = 3 + 232;  // first = 464
    b1[2] = 13;
    for (std::size_t i = 0; i < 42; ++i) b1[6 + 464 + i] = static_cast<std::uint8_t>(0x40 + i);
    auto got = demux(file);
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[1][0], 0x40);
    EXPECT_EQ(got[1][40], 0);
    const std::uint8_t carry = 0x40 + 40;
    EXPECT_EQ(got[2][1], carry);  // short and empty, but it keeps the carry
    for (std::size_t i = 0; i < 42; ++i) {
        if (i != 1) {
            EXPECT_EQ(got[2][i], 0) << i;
        }
    }
    EXPECT_EQ(got[3], SpFrame{});
    EXPECT_EQ(got[4][1], 0);
}

TEST(DemuxDss, NoCompleteBlockGivesNoFrames) {
    for (std::size_t size : {0u, 4u, 1024u, 1024u + 511u}) {
        Bytes file(size, 0);
        if (size > 0) file[0] = 2;
        EXPECT_TRUE(demux(file).empty()) << size;
    }
}

TEST(DemuxDss, BlockDeclaringMoreThanThirteenFramesIsDamaged) {
    encoder::DssWriter w(2, 0);
    for (const auto& f : random_sp_frames(7, 30)) w.add_frame(f);
    auto enc = w.build();
    Bytes file = enc.file;
    const std::size_t before = file[1024 + 2];
    const std::size_t held = file[1536 + 2];
    file[1536 + 2] = 14;
    std::vector<FrameGap> gaps;
    auto got = demux_dss(file, &gaps);
    ASSERT_TRUE(got);
    EXPECT_EQ(gaps, (std::vector<FrameGap>{{before, held}}));
    ASSERT_EQ(got->size(), enc.frames.size() - held);
    // The blocks after it pick up at their own first frame; only the carry
    // from the lost frame before it is gone.
    SpFrame resumed = enc.frames[before + held];
    resumed[1] = (*got)[before][1];
    EXPECT_EQ((*got)[before], resumed);
    EXPECT_TRUE(std::equal(got->begin() + static_cast<std::ptrdiff_t>(before + 1), got->end(),
                           enc.frames.begin() + static_cast<std::ptrdiff_t>(before + held + 1)));
    file[1536 + 2] = 13;
    gaps.clear();
    EXPECT_TRUE(demux_dss(file, &gaps));
    EXPECT_TRUE(gaps.empty());
}

TEST(Ds2SpFrames, RunAcrossBlocksWithTheFirstBlocksParity) {
    std::mt19937_64 rng(8);
    auto params = encoder::random_frames(rng, 50);
    for (unsigned parity : {0u, 1u}) {
        encoder::Ds2Options o;
        o.first_parity = parity;
        auto enc = encoder::ds2_sp_file(params, o);
        Bytes file = enc.file;
        // Later blocks' parity bits are not used.
        file[1536 + 512] ^= 0x80;
        auto parsed = parse_ds2(file);
        ASSERT_TRUE(parsed);
        const auto& sp = std::get<SpFrames>(*parsed);
        EXPECT_EQ(sp.frames.size(), 50u);
        EXPECT_EQ(sp.frames, enc.frames) << parity;
    }
}

TEST(Ds2SpFrames, MalformedAndEmptyInput) {
    auto none = parse_ds2(Bytes{'a', 'b', 'c', 'd'});
    ASSERT_FALSE(none);
    EXPECT_EQ(fmt_dss_error(none.error()), "not a DS2 file: <bytes>");
    EXPECT_FALSE(parse_ds2(Bytes{3, 'd', 's'}));

    Bytes header_only(1536 + 100, 0);
    header_only[0] = 3;
    header_only[1] = 'd';
    header_only[2] = 's';
    header_only[3] = '2';
    auto empty = parse_ds2(header_only);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<SpFrames>(*empty).frames.empty());

    std::mt19937_64 rng(9);
    auto enc = encoder::ds2_sp_file(encoder::random_frames(rng, 30));
    const std::size_t before = enc.file[1536 + 2];
    const std::size_t held = enc.file[1536 + 512 + 2];
    enc.file[1536 + 512 + 2] = 14;
    auto bad = parse_ds2(enc.file);
    ASSERT_TRUE(bad);
    const auto& sp = std::get<SpFrames>(*bad);
    EXPECT_EQ(sp.gaps, (std::vector<FrameGap>{{before, held}}));
    EXPECT_EQ(sp.frames.size(), 30u - held);
    EXPECT_EQ(sp.frames.back(), enc.frames.back());
}

std::vector<GrundigFrame> grundig_demux(const Bytes& file) {
    auto frames = grundig_frames(file);
    EXPECT_TRUE(frames) << (frames ? "" : fmt_dss_error(frames.error()));
    return frames ? *frames : std::vector<GrundigFrame>{};
}

std::vector<GrundigFrame> random_grundig_frames(std::uint64_t seed, std::size_t count) {
    std::mt19937_64 rng(seed);
    std::vector<GrundigFrame> out;
    for (const auto& p : encoder::random_frames(rng, count)) out.push_back(encoder::pack_grundig_frame(p));
    return out;
}

TEST(GrundigFrames, StartsAtBitThreeAndAtBit3900) {
    auto frames = random_grundig_frames(10, 30);
    encoder::GrundigWriter w(3);
    for (std::size_t i = 0; i < 5; ++i) w.add_frame(frames[i]);
    w.next_block(3900);
    for (std::size_t i = 5; i < 30; ++i) w.add_frame(frames[i]);
    auto enc = w.build();
    auto first = block_at(enc.file, 3072);
    EXPECT_EQ(first[0], 0x30);
    EXPECT_EQ(first[1], 3);
    EXPECT_EQ(grundig_start(first), 3);
    EXPECT_EQ(grundig_start(block_at(enc.file, 3072 + 512)), 3900);
    // The frame at 3900 takes 148 bits from its block and 180 from the next.
    EXPECT_EQ(grundig_start(block_at(enc.file, 3072 + 1024)), 180);
    EXPECT_EQ(grundig_demux(enc.file), enc.frames);
}

TEST(GrundigFrames, LastBlockFrameEndsInZeros) {
    auto frames = random_grundig_frames(11, 2);
    encoder::GrundigWriter w(0);
    w.add_frame(frames[0]);
    w.next_block(3900);
    w.add_frame(frames[1]);
    auto enc = w.build();
    Bytes file = enc.file;
    file.resize(file.size() - 512);  // drop the block the last frame runs into
    auto got = grundig_demux(file);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], frames[0]);
    GrundigFrame want = frames[1];
    for (std::size_t m = 148; m < 328; ++m) want[m / 8] &= static_cast<std::uint8_t>(~(0x80u >> (m % 8)));
    EXPECT_EQ(got[1], want);
}

TEST(GrundigFrames, MalformedBlocksAreDamaged) {
    auto enc = encoder::grundig_file(std::vector<SpFrameParams>(40));
    const std::size_t second = 3072 + 512;
    const std::size_t before = enc.file[3072 + 2];
    const std::size_t held = enc.file[second + 2];
    struct Case {
        std::uint8_t b0, b1, b2;
        const char* what;
    };
    const Case cases[] = {
        {0x00, 2, 5, "start -16"},
        {0xF0, 2, 5, "start -1"},
        {0x00, 10, 13, "112 + 328 x 12 = 4048"},
        {0x00, 3, 14, "14 frames"},
        {0x00, 3, 255, "255 frames"},
    };
    for (const auto& c : cases) {
        Bytes file = enc.file;
        file[second] = c.b0;
        file[second + 1] = c.b1;
        file[second + 2] = c.b2;
        std::vector<FrameGap> gaps;
        auto got = grundig_frames(file, &gaps);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(gaps, (std::vector<FrameGap>{{before, held}})) << c.what;
        ASSERT_EQ(got->size(), enc.frames.size() - held) << c.what;
        EXPECT_EQ(got->back(), enc.frames.back()) << c.what;
    }
    Bytes ok = enc.file;
    ok[second] = 0xF0;
    ok[second + 1] = 9;  // start 111: 13 frames still start inside
    ok[second + 2] = 13;
    std::vector<FrameGap> gaps;
    EXPECT_TRUE(grundig_frames(ok, &gaps));
    EXPECT_TRUE(gaps.empty());
}

}  // namespace
}  // namespace dovar::dss
