/*
 * Builds small RIFF/WAVE images in memory, opens them with wav_reader_open, and checks the format,
 * the samples or the error that comes back. Byte helpers append little-endian fields, body helpers
 * lay out a format chunk, and riff puts the outer header around finished chunks. The chunks have
 * to be complete before riff is called, because the outer size is computed from them. Samples are
 * pulled one at a time from a reader that keeps its position, so a drained reader has nothing left
 * for a later check.
 */
#include "dovar/storage/wav_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as RIFF stores numbers: 0xFFFE is appended as FE FF.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_id(Bytes& b, std::string_view id) { b.insert(b.end(), id.begin(), id.end()); }

// One chunk with its pad byte; `declared` overrides the size field.
void put_chunk(Bytes& b, std::string_view id, const Bytes& body, std::int64_t declared = -1) {
    put_id(b, id);
    // A negative value means the real body size. Zero is a genuine override, and the pad byte is
    // not counted in either case.
    put32(b, declared < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(declared));
    b.insert(b.end(), body.begin(), body.end());
    // The pad follows the bytes really present, not the declared size. It keeps the next chunk at
    // an even offset: a 3-byte body takes 8 + 3 + 1 = 12 bytes.
    if (body.size() % 2 == 1) b.push_back(0);
}

// Gives the 16-byte basic format body. Byte rate and block size are derived from the arguments, so
// mono 16-bit gives 32000 and 2, and zero channels give 0 for both.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits) {
    Bytes f;
    put16(f, tag);
    put16(f, channels);
    put32(f, 16000);
    put32(f, 16000u * channels * (bits / 8));
    put16(f, static_cast<std::uint16_t>(channels * (bits / 8)));
    put16(f, bits);
    return f;
}

// Gives 40 bytes: the basic 16, then the size field and the 22 bytes it announces (2 + 4 + 2 +
// 14). The real sample format is in sub_format, since the leading tag is 0xFFFE.
Bytes extensible_body(std::uint16_t sub_format, std::uint16_t bits) {
    Bytes f = fmt_body(0xFFFE, 1, bits);
    put16(f, 22);    // cbSize
    put16(f, bits);  // valid bits
    put32(f, 4);     // channel mask
    put16(f, sub_format);
    for (std::uint8_t v : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        f.push_back(v);
    return f;
}

// "RIFF" size "WAVE" and the given chunks.
Bytes riff(const Bytes& chunks) {
    Bytes b;
    put_id(b, "RIFF");
    // The outer size leaves out the first eight bytes and counts "WAVE" plus the chunks, so a file
    // without chunks says 4.
    put32(b, static_cast<std::uint32_t>(4 + chunks.size()));
    put_id(b, "WAVE");
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

Bytes samples16(std::initializer_list<std::int16_t> values) {
    Bytes d;
    // The cast keeps the two's complement bits: -1 is stored as FF FF and -32768 as 00 80.
    for (std::int16_t v : values) put16(d, static_cast<std::uint16_t>(v));
    return d;
}

// The 44-byte-header file of stored recording audio: PCM, mono, 16 kHz, 16 bits.
Bytes stored_recording_wav(std::initializer_list<std::int16_t> values) {
    Bytes chunks;
    put_chunk(chunks, "fmt ", fmt_body(1, 1, 16));
    put_chunk(chunks, "data", samples16(values));
    return riff(chunks);
}

// Advances the caller's reader and stops at the first empty result. It cannot tell the end of the
// data from a format that delivers no samples.
std::vector<std::int16_t> drain(WavReader& reader) {
    std::vector<std::int16_t> out;
    while (auto s = wav_next_sample_i16(reader)) out.push_back(*s);
    return out;
}

TEST(WavReader, ReadsTheFilesTheRecordingStoreWrites) {
    Bytes file = stored_recording_wav({0, 1, -1, 32767, -32768});
    // The 44 bytes are 12 of RIFF header, 24 of fmt chunk and 8 of data header; five samples add
    // 10.
    ASSERT_EQ(file.size(), 44u + 10u);
    auto reader = wav_reader_open(file);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->format().channels, 1);
    EXPECT_EQ(reader->format().sample_rate, 16000u);
    EXPECT_EQ(reader->format().bits_per_sample, 16);
    EXPECT_EQ(drain(*reader), (std::vector<std::int16_t>{0, 1, -1, 32767, -32768}));
    // Used up stays used up.
    EXPECT_FALSE(wav_next_sample_i16(*reader).has_value());

    // A header without samples opens and delivers nothing.
    auto empty = wav_reader_open(to_secure_bytes(stored_recording_wav({})));
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(wav_next_sample_i16(*empty).has_value());
}

TEST(WavReader, RefusesWhatIsNotAUsableWavFile) {
    Bytes pcm16 = fmt_body(1, 1, 16);
    Bytes data = samples16({1, 2});
    // Keeps the chunks in the given order, so a row can leave one out or swap two.
    auto with = [](std::initializer_list<std::pair<std::string_view, Bytes>> chunks) {
        Bytes b;
        for (const auto& [id, body] : chunks) put_chunk(b, id, body);
        return riff(b);
    };
    // Fourteen bytes end just before the bit depth. The chunk declares 14 as well, so it is short
    // but not truncated.
    Bytes short_fmt(pcm16.begin(), pcm16.begin() + 14);
    Bytes bad_guid = extensible_body(1, 16);
    // Only the end of the sub-format GUID changes; its tag and the body length stay valid.
    bad_guid.back() ^= 0xFF;
    Bytes wrong_magic = stored_recording_wav({1});
    wrong_magic[8] = 'X';
    // This chunk comes without any fmt, yet the expected error is Truncated and not NoFormat.
    Bytes cut_chunk;
    put_chunk(cut_chunk, "LIST", Bytes(8, 'x'), 100);  // declares more than is there

    struct Case {
        const char* name;
        Bytes bytes;
        WavError error;
    };
    // The text row is twelve bytes, as long as a RIFF header, so it tests the content rather than
    // the length. Data placed before fmt has to give the same error as a file with no fmt at all.
    const std::vector<Case> cases = {
        {"no bytes", {}, WavError::NotRiffWave},
        {"RIFF header only", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0}, WavError::NotRiffWave},
        {"not WAVE", wrong_magic, WavError::NotRiffWave},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, WavError::NotRiffWave},
        {"RIFF WAVE without chunks", riff({}), WavError::NoFormat},
        {"RIFF without fmt", with({{"data", data}}), WavError::NoFormat},
        {"fmt after data", with({{"data", data}, {"fmt ", pcm16}}), WavError::NoFormat},
        {"no data", with({{"fmt ", pcm16}}), WavError::NoData},
        {"fmt too short", with({{"fmt ", short_fmt}, {"data", data}}), WavError::UnsupportedFormat},
        {"24-bit", with({{"fmt ", fmt_body(1, 1, 24)}, {"data", data}}), WavError::UnsupportedFormat},
        {"64-bit float", with({{"fmt ", fmt_body(3, 1, 64)}, {"data", data}}), WavError::UnsupportedFormat},
        {"A-law", with({{"fmt ", fmt_body(6, 1, 8)}, {"data", data}}), WavError::UnsupportedFormat},
        {"no channels", with({{"fmt ", fmt_body(1, 0, 16)}, {"data", data}}), WavError::UnsupportedFormat},
        {"extensible 24-bit", with({{"fmt ", extensible_body(1, 24)}, {"data", data}}), WavError::UnsupportedFormat},
        {"extensible foreign GUID", with({{"fmt ", bad_guid}, {"data", data}}), WavError::UnsupportedFormat},
        {"chunk past the end", riff(cut_chunk), WavError::Truncated},
    };
    for (const Case& c : cases) {
        auto reader = wav_reader_open(c.bytes);
        // Has to be fatal: error() may only be read when no reader was returned.
        ASSERT_FALSE(reader.has_value()) << c.name;
        EXPECT_EQ(reader.error(), c.error) << c.name;
    }
}

TEST(WavReader, SkipsUnknownAndOddSizedChunksBeforeData) {
    Bytes chunks;
    // A reader that overlooked the pad would look for the next chunk id one byte too early and
    // miss fmt.
    put_chunk(chunks, "JUNK", Bytes(3, 0xEE));  // odd size: one pad byte follows
    put_chunk(chunks, "fmt ", fmt_body(1, 2, 16));
    put_chunk(chunks, "LIST", Bytes{'I', 'N', 'F', 'O', 'x'});
    put_chunk(chunks, "data", samples16({100, -100, 200, -200}));
    put_chunk(chunks, "id3 ", Bytes(10, 0x11));  // after the data: never read
    auto reader = wav_reader_open(riff(chunks));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->format().channels, 2);
    // Both channels, interleaved as stored.
    EXPECT_EQ(drain(*reader), (std::vector<std::int16_t>{100, -100, 200, -200}));
}

TEST(WavReader, ExtensibleSixteenBitReadsLikePlainPcm) {
    Bytes chunks;
    put_chunk(chunks, "fmt ", extensible_body(1, 16));
    put_chunk(chunks, "data", samples16({7, -7}));
    auto reader = wav_reader_open(riff(chunks));
    ASSERT_TRUE(reader.has_value());
    // The format reported comes from the sub-format tag 1, not from the outer 0xFFFE.
    EXPECT_EQ(reader->format().sample_format, WavSampleFormat::Integer);
    EXPECT_EQ(drain(*reader), (std::vector<std::int16_t>{7, -7}));
}

TEST(WavReader, EightBitSamplesAreReCentredToTheSixteenBitRange) {
    Bytes chunks;
    put_chunk(chunks, "fmt ", fmt_body(1, 1, 8));
    put_chunk(chunks, "data", Bytes{0, 128, 255});  // odd data size, pad byte after it
    auto reader = wav_reader_open(riff(chunks));
    ASSERT_TRUE(reader.has_value());
    // Eight-bit samples are unsigned around 128, so each becomes (v - 128) * 256. 255 gives 127 *
    // 256 = 32512, not 32767.
    EXPECT_EQ(drain(*reader), (std::vector<std::int16_t>{-32768, 0, 32512}));
}

TEST(WavReader, ThirtyTwoBitFilesOpenButDeliverNoSample) {
    const std::pair<const char*, Bytes> formats[] = {
        {"integer", fmt_body(1, 1, 32)},
        {"float", fmt_body(3, 1, 32)},
        {"extensible float", extensible_body(3, 32)},
    };
    for (const auto& [name, fmt] : formats) {
        Bytes chunks;
        put_chunk(chunks, "fmt ", fmt);
        // Sixteen bytes are four whole 32-bit samples, so an empty result is not caused by missing
        // data.
        put_chunk(chunks, "data", Bytes(16, 0x40));
        auto reader = wav_reader_open(riff(chunks));
        ASSERT_TRUE(reader.has_value()) << name;
        EXPECT_EQ(reader->format().bits_per_sample, 32) << name;
        EXPECT_FALSE(wav_next_sample_i16(*reader).has_value()) << name;
    }
}

TEST(WavReader, DataEndingEarlyStopsAtTheLastWholeSample) {
    // The size field claims 100 bytes; five are there: two samples and half of a third.
    Bytes chunks;
    put_chunk(chunks, "fmt ", fmt_body(1, 1, 16));
    // The outer size is fixed here at 4 + 24 = 28, before the data chunk is appended. The file
    // must therefore open although its RIFF size does not cover the samples.
    Bytes file = riff(chunks);
    put_id(file, "data");
    put32(file, 100);
    Bytes data = samples16({300, -300});
    file.insert(file.end(), data.begin(), data.end());
    file.push_back(0x01);
    auto reader = wav_reader_open(file);
    ASSERT_TRUE(reader.has_value());
    // Reports the bytes present, including the odd one, not the 100 claimed.
    EXPECT_EQ(reader->data_size(), 5u);
    EXPECT_EQ(drain(*reader), (std::vector<std::int16_t>{300, -300}));

    // A declared size inside the file is honoured: bytes after it are not samples.
    Bytes exact;
    put_chunk(exact, "fmt ", fmt_body(1, 1, 16));
    // Six bytes are stored and four declared, so the third sample lies outside the chunk.
    put_chunk(exact, "data", samples16({1, 2, 3}), 4);
    auto cut = wav_reader_open(riff(exact));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(drain(*cut), (std::vector<std::int16_t>{1, 2}));
}

TEST(WavReader, AMovedFromReaderDeliversNothing) {
    auto reader = wav_reader_open(stored_recording_wav({5, 6}));
    ASSERT_TRUE(reader.has_value());
    // Reading one sample before the move shows that the position moves along: the new reader goes
    // on with 6.
    ASSERT_EQ(wav_next_sample_i16(*reader), std::optional<std::int16_t>(5));
    WavReader moved = std::move(*reader);
    EXPECT_FALSE(wav_next_sample_i16(*reader).has_value());
    EXPECT_EQ(wav_next_sample_i16(moved), std::optional<std::int16_t>(6));
}

}  // namespace
}  // namespace dovar::storage
