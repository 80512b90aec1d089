/*
 * Checks how the length of a DS2 file header is found from the data, and what is read once it is
 * known. The search tests fill a zeroed buffer through format7 and block_header, which plant the
 * signature and 6-byte block headers at chosen offsets, and compare the length and whether it is
 * final. The last test instead runs whole encoded files through detection and parsing, down to the
 * frames.
 */
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

// The size must be at least 4, since the signature bytes are stored without a bounds check.
Bytes format7(std::size_t size) {
    Bytes b(size, 0);
    b[0] = 7;
    b[1] = 'd';
    b[2] = 's';
    b[3] = '2';
    return b;
}

// Overwrites six bytes, so at + 6 must not pass the end of the buffer; a header at 4096 just fits
// in 4102 bytes.
void block_header(Bytes& b, std::size_t at, std::uint8_t count = 3, std::uint8_t mode = 0) {
    const std::uint8_t h[6] = {0x0F, 5, count, 0xFF, mode, 0xFF};
    std::copy(h, h + 6, b.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(Ds2HeaderLen, Search) {
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> headers;
        std::size_t expected;
    };
    // Matches 512 bytes apart form a run, and the start of the longest run is expected: 3584,
    // 4096, 4608 and 5120 count four against one for 1024. Without a match the answer is 4096.
    const Case cases[] = {
        {"517 bytes: a = 511", 517, {}, 4096},
        {"no candidate matches", 8192, {}, 4096},
        {"run of four wins over a lone earlier match", 6000, {1024, 3584, 4096, 4608, 5120}, 3584},
        {"equal counts keep the earlier", 8000, {1024, 1536, 3072, 3584}, 1024},
        {"higher count wins", 8000, {1024, 3072, 3584, 4096}, 3072},
        {"a single match", 3000, {2560}, 2560},
        {"candidate at the limit", 4102, {4096}, 4096},
    };
    for (const auto& c : cases) {
        Bytes b = format7(c.size);
        for (std::size_t at : c.headers) block_header(b, at);
        EXPECT_EQ(ds2_header_len(b), c.expected) << c.name;
    }
    for (std::uint8_t first : {1, 3}) {
        Bytes b = format7(4000);
        b[0] = first;
        // With first byte 1 or 3 the length is 1536, and the block header planted at 512 must not
        // change that.
        block_header(b, 512);
        EXPECT_EQ(ds2_header_len(b), 1536u);
    }
}

TEST(Ds2HeaderLen, BlockHeaderFieldsThatDoNotMatch) {
    struct Case {
        std::size_t byte;
        std::uint8_t value;
        bool matches;
    };
    const Case cases[] = {{4, 5, false}, {4, 4, false}, {4, 8, false}, {2, 0, false}, {0, 0x0E, false},
                          {3, 0xFE, false}, {5, 0x00, false}, {4, 0, true}, {4, 1, true}, {4, 2, true},
                          {4, 3, true}, {4, 6, true}, {4, 7, true}};
    for (const auto& c : cases) {
        Bytes b = format7(3000);
        block_header(b, 2048);
        b[2048 + c.byte] = c.value;
        EXPECT_EQ(ds2_header_len(b), c.matches ? 2048u : 4096u) << c.byte << "=" << int(c.value);
    }
}

TEST(Ds2HeaderLen, SettlesOnlyWhenMoreBytesCannotChangeIt) {
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> headers;
        std::size_t length;
        bool final;
    };
    // A run of four settles the search early. In the last case the data ends right after the
    // header at 65536, so the run from 65024 might still go on at 66048.
    const Case cases[] = {
        {"run of four", 6000, {2048, 2560, 3072, 3584}, 2048, true},
        {"three at the end may grow", 3600, {2048, 2560, 3072}, 2048, false},
        {"three then a mismatch, later candidates may come", 5000, {2048, 2560, 3072}, 2048, false},
        {"nothing yet", 2000, {}, 4096, false},
        {"too short to search", 517, {}, 4096, false},
        {"whole search range seen", 65542 + 512, {2048}, 2048, true},
        {"whole range, run cut by the end", 65542, {65024, 65536}, 65024, false},
    };
    for (const auto& c : cases) {
        Bytes b = format7(c.size);
        for (std::size_t at : c.headers) block_header(b, at);
        Ds2HeaderSearch s = ds2_header_search(b);
        EXPECT_EQ(s.length, c.length) << c.name;
        EXPECT_EQ(s.final, c.final) << c.name;
    }
    Bytes plain = format7(10);
    plain[0] = 3;
    EXPECT_TRUE(ds2_header_search(plain).final);
}

TEST(Ds2ModeByte, FirstBlockWithFramesDecides) {
    Bytes b(1536 + 3 * 512, 0);
    b[1536 + 512 + 2] = 0;  // no frames: skipped
    b[1536 + 512 + 4] = 6;
    b[1536 + 1024 + 2] = 2;
    b[1536 + 1024 + 4] = 7;
    EXPECT_EQ(ds2_mode_byte(b, 1536), 7);
    // This offset, 3584, lies past the 3072-byte buffer, so no block is left: one function falls
    // back to 0, the other reports nullopt.
    EXPECT_EQ(ds2_mode_byte(b, 1536 + 2048), 0);
    EXPECT_EQ(ds2_first_mode_byte(b, 1536 + 2048), std::nullopt);
    Bytes partial(b.begin(), b.end() - 1);  // the block with frames is incomplete
    EXPECT_EQ(ds2_first_mode_byte(partial, 1536), std::nullopt);
}

TEST(Ds2Format7Sp, EncoderHeadersOfOtherLengthsAreFound) {
    std::mt19937_64 rng(21);
    auto params = encoder::random_frames(rng, 80);
    for (std::size_t header : {1024u, 2048u, 3584u, 4096u}) {
        encoder::Ds2Options o;
        o.byte0 = 7;
        o.header_len = header;
        auto enc = encoder::ds2_sp_file(params, o);
        EXPECT_EQ(ds2_header_len(enc.file), header);
        EXPECT_EQ(dss_detect_format(enc.file), DssFormat::Ds2Sp);
        auto parsed = parse_ds2(enc.file);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(std::get<SpFrames>(*parsed).frames, enc.frames) << header;
    }
}

}  // namespace
}  // namespace dovar::dss
