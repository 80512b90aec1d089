/*
 * Builds small DS2 files in memory and checks how parse_ds2 cuts their blocks into mode-6 segments
 * and format-7 groups of records. Hand-made files start in qp_blocks, get a position and a count
 * per block from set_block, and are patched through file_at; the others come from the encoder's
 * QpWriter, whose runs are the expected result. The 506 payload bytes of successive blocks form
 * one stream, and the expected sizes and error offsets count in that stream.
 */
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

// A 1536-byte-header DS2 file of `blocks` blocks in the given mode.
Bytes qp_blocks(std::size_t blocks, std::uint8_t mode) {
    // Zero fill has a meaning here: a count of 0 is a block without frames, and a format-7 record
    // whose second byte is 0 is 12 bytes long.
    Bytes b(1536 + blocks * 512, 0);
    b[0] = 3;
    b[1] = 'd';
    b[2] = 's';
    b[3] = '2';
    for (std::size_t i = 0; i < blocks; ++i) b[1536 + 512 * i + 4] = mode;
    return b;
}

// The position counts two-byte units from the start of the block, 6-byte header included, so the
// first frame lies at payload offset 2 × position - 6: 3 gives 0, 30 gives 54, 250 gives 494. The
// block index is not checked.
void set_block(Bytes& b, std::size_t block, std::uint8_t position, std::uint8_t count) {
    b[1536 + 512 * block + 1] = position;
    b[1536 + 512 * block + 2] = count;
}

// Stream position p lies at this file offset.
std::size_t file_at(std::size_t p) { return 1536 + 512 * (p / 506) + 6 + p % 506; }

// A block continues the running segment only if its position names the byte where the previous
// frames end. In the gap case position 20 means byte 34, but ten frames end at 560 - 506 = 54, so
// a new segment starts while the first keeps its full 560 bytes. In the cut case 30 frames would
// need 1680 bytes and the stream has 1012: the bytes are cut, the frame count is not.
TEST(ParseDs2Qp, SegmentsByFirstFramePositions) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> blocks;  // byte 1, byte 2
        std::vector<std::pair<std::size_t, std::size_t>> segments;  // bytes, frames
        std::uint64_t total;
    };
    // Ten frames from 0 end 54 bytes into block 1, so a contiguous block 1
    // starts its first frame there (byte 1 = 30).
    const Case cases[] = {
        {"contiguous: one segment", {{3, 10}, {30, 3}}, {{13 * 56, 13}}, 13},
        {"gap: two segments", {{3, 10}, {20, 3}}, {{10 * 56, 10}, {3 * 56, 3}}, 13},
        {"cut at the end of the stream", {{3, 10}, {30, 20}}, {{1012, 30}}, 30},
        {"a run without frames is dropped", {{3, 2}, {100, 0}, {3, 2}}, {{112, 2}, {112, 2}}, 4},
    };
    for (const auto& c : cases) {
        Bytes b = qp_blocks(c.blocks.size(), 6);
        for (std::size_t i = 0; i < c.blocks.size(); ++i) set_block(b, i, c.blocks[i].first, c.blocks[i].second);
        auto parsed = parse_ds2(b);
        ASSERT_TRUE(parsed) << c.name;
        const auto& got = std::get<QpSegments>(*parsed);
        EXPECT_EQ(got.total, c.total) << c.name;
        ASSERT_EQ(got.segments.size(), c.segments.size()) << c.name;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(got.segments[i].bytes.size(), c.segments[i].first) << c.name << " " << i;
            EXPECT_EQ(got.segments[i].frames, c.segments[i].second) << c.name << " " << i;
            EXPECT_EQ(got.segments[i].reset, i > 0) << c.name << " " << i;
        }
    }
}

// The gaps split the 30 frames into runs of 12, 9 and 9. The second gap has size 0 and must still
// end its run, hence three segments.
TEST(ParseDs2Qp, EncoderFilesGiveBackTheirFrames) {
    std::mt19937_64 rng(61);
    encoder::QpWriter w(6, 40);
    for (int i = 0; i < 30; ++i) {
        w.add(encoder::pack_qp_frame(encoder::random_qp_params(rng)));
        if (i == 11) w.gap(100);
        if (i == 20) w.gap(0);
    }
    auto built = w.build();
    auto parsed = parse_ds2(built.file);
    ASSERT_TRUE(parsed);
    const auto& segs = std::get<QpSegments>(*parsed).segments;
    ASSERT_EQ(segs.size(), 3u);
    ASSERT_EQ(built.runs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto units = qp_frames(segs[i]);
        ASSERT_EQ(units.size(), built.runs[i].size()) << i;
        for (std::size_t j = 0; j < units.size(); ++j)
            EXPECT_TRUE(std::equal(units[j].begin(), units[j].end(), built.runs[i][j].begin())) << i << "/" << j;
    }
}

// The top bit of a record's second byte picks its length. The first record fills 0 to 55, so the
// second one's selector is at 57.
TEST(ParseDs2Format7, RecordsBySelector) {
    Bytes b = qp_blocks(1, 7);
    set_block(b, 0, 3, 2);
    b[file_at(1)] = 0x80;   // 56 bytes
    b[file_at(57)] = 0x00;  // 12 bytes
    auto parsed = parse_ds2(b);
    ASSERT_TRUE(parsed);
    const auto& groups = std::get<Format7Groups>(*parsed);
    ASSERT_EQ(groups.groups.size(), 1u);
    ASSERT_EQ(groups.groups[0].records.size(), 2u);
    EXPECT_EQ(groups.groups[0].records[0].size(), 56u);
    EXPECT_EQ(groups.groups[0].records[1].size(), 12u);
    EXPECT_EQ(groups.total, 2u);
}

// Position 4 means offset 2, and 42 records of 12 bytes end at 506, so record 43 has no selector
// to read. From offset 0 the same 42 end at 504: the selector at 505 is there, but the record
// would run to 516. Position 250 means 494, and 494 + 12 = 506 fits exactly.
TEST(ParseDs2Format7, TruncatedRecords) {
    struct Case {
        const char* name;
        std::uint8_t position;
        std::uint8_t count;
        std::uint8_t second_byte;
        std::string text;
    };
    // One block: 506 stream bytes. Records and positions are even, so a
    // selector is cut only where a record would start at the very end.
    const Case cases[] = {
        {"record start at the end", 4, 43, 0x00, "truncated data: incomplete format-7 selector at byte 506"},
        {"56-byte record past the end", 250, 1, 0x80, "truncated data: incomplete format-7 record at byte 494"},
        {"12-byte record fits", 250, 1, 0x00, ""},
        {"43 records of 12 from 0", 3, 43, 0x00, "truncated data: incomplete format-7 record at byte 504"},
    };
    for (const auto& c : cases) {
        Bytes b = qp_blocks(1, 7);
        set_block(b, 0, c.position, c.count);
        const std::size_t start = first_frame_offset(c.position);
        // Sets the first record's selector only. The condition keeps the write inside the single
        // block, since file_at(506) lies past the end of the file.
        if (start + 1 < 506) b[file_at(start + 1)] = c.second_byte;
        auto parsed = parse_ds2(b);
        if (c.text.empty()) {
            EXPECT_TRUE(parsed) << c.name;
        } else {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(fmt_dss_error(parsed.error()), c.text) << c.name;
        }
    }
}

TEST(ParseDs2Format7, LaterBlocksStartAfterTheRecordThatRanOver) {
    // Block 0: 9 full records from 0 (ending at 504), then one from 504 that
    // runs 54 bytes into block 1. Block 1 starts at the larger of its own
    // position and that end; block 0 takes its position as given.
    struct Case {
        const char* name;
        std::uint8_t block1_position;
        std::size_t block1_start;
    };
    const Case cases[] = {
        {"position before the end: the end", 3, 560},
        {"position after the end: the position", 60, 506 + 114},
    };
    for (const auto& c : cases) {
        Bytes b = qp_blocks(2, 7);
        set_block(b, 0, 3, 10);
        set_block(b, 1, c.block1_position, 1);
        // The tenth selector lands at 56 × 9 + 1 = 505, the last payload byte of block 0, while
        // the rest of its record lies in block 1.
        for (std::size_t r = 0; r < 10; ++r) b[file_at(56 * r + 1)] = 0x80;
        b[file_at(c.block1_start)] = 0xAB;  // first byte of the 12-byte record
        auto parsed = parse_ds2(b);
        ASSERT_TRUE(parsed) << c.name;
        const auto& recs = std::get<Format7Groups>(*parsed).groups.at(0).records;
        ASSERT_EQ(recs.size(), 11u) << c.name;
        EXPECT_EQ(recs[10].size(), 12u) << c.name;
        EXPECT_EQ(recs[10][0], 0xAB) << c.name;
    }
}

TEST(ParseDs2Format7, BlockWithoutRecordsClosesTheGroupAndMovesTheEnd) {
    Bytes b = qp_blocks(4, 7);
    set_block(b, 0, 0, 0);   // first block, no records: the end moves to 506
    set_block(b, 1, 3, 1);   // record at 506
    set_block(b, 2, 0, 0);   // closes the group, end 1518
    set_block(b, 3, 0, 1);   // position 0 lies before the end: … at 1518
    b[file_at(1518)] = 0xCD;
    auto parsed = parse_ds2(b);
    ASSERT_TRUE(parsed);
    const auto& groups = std::get<Format7Groups>(*parsed).groups;
    ASSERT_EQ(groups.size(), 2u);
    // A block without records ahead of the first group does not count as a break, so only the
    // second group asks for a reset.
    EXPECT_FALSE(groups[0].reset);
    EXPECT_TRUE(groups[1].reset);
    EXPECT_EQ(groups[0].count, 1u);
    EXPECT_EQ(groups[1].records.at(0)[0], 0xCD);
    EXPECT_EQ(format7_records(std::get<Format7Groups>(*parsed)).size(), 2u);
}

TEST(ParseDs2Format7, EncoderFilesWithRecordsAcrossBordersAndGroups) {
    std::mt19937_64 rng(62);
    for (std::uint8_t byte0 : {3, 7}) {
        encoder::QpWriter w(7, 20, byte0, 2048);
        for (int i = 0; i < 120; ++i) {
            w.add(encoder::pack_format7_record(encoder::random_format7_record(rng, rng() % 3 == 0)));
            if (i == 90) w.gap(30);
        }
        auto built = w.build();
        auto parsed = parse_ds2(built.file);
        ASSERT_TRUE(parsed) << fmt_dss_error(parsed.error());
        const auto& groups = std::get<Format7Groups>(*parsed).groups;
        ASSERT_EQ(groups.size(), built.runs.size());
        for (std::size_t g = 0; g < groups.size(); ++g) EXPECT_EQ(groups[g].records, built.runs[g]) << int(byte0) << " " << g;
        EXPECT_EQ(dss_detect_format(built.file), DssFormat::Ds2QpFormat7);
    }
}

}  // namespace
}  // namespace dovar::dss
