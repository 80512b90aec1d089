/*
 * Tests the calls that take a whole file: format detection, decoding from memory, decoding from a
 * path, and the error texts. Small inputs come from with_magic, a zero-filled buffer with only the
 * magic set, and probe length limits and the order of checks. Real files come from the encoder,
 * are written to a temporary directory by the DecodeFile fixture, and are compared with the same
 * frames run directly through the decoders.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

// `size` must be at least 1, as byte 0 is written without a check. Below 4 the tag is cut off:
// size 3 keeps two of its letters.
Bytes with_magic(std::uint8_t byte0, const char* tag, std::size_t size) {
    Bytes b(size, 0);
    b[0] = byte0;
    for (std::size_t i = 0; i < 3 && i + 1 < size; ++i) b[i + 1] = static_cast<std::uint8_t>(tag[i]);
    return b;
}

// Pins the wording of the messages, which other tests compare as text. The I/O case takes its
// second half from the system's error category, and the format type 255 must print as a number,
// not as a character.
TEST(FmtDssError, EveryText) {
    struct Case {
        DssError error;
        const char* text;
    };
    const Case cases[] = {
        {DssError::io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
         "I/O error: No such file or directory"},
        {DssError::not_dss("x"), "not a DSS file: x"},
        {DssError::not_ds2("<bytes>"), "not a DS2 file: <bytes>"},
        {DssError::unsupported_format(255), "unsupported DS2 format type: 255"},
        {DssError::encrypted("password required for encrypted DS2 input"),
         "encrypted DS2 error: password required for encrypted DS2 input"},
        {DssError::bitstream_exhausted(40, 12), "bitstream exhausted: needed 40 bits, 12 available"},
        {DssError::invalid_frame(7, "non-finite output"), "invalid frame data at frame 7: non-finite output"},
        {DssError::truncated("DS2 header"), "truncated data: DS2 header"},
        {DssError::stream_finished(), "streaming decoder is already finished"},
        {DssError::wav_write("disk full"), "WAV write error: disk full"},
        {DssError::resample("bad ratio"), "resample error: bad ratio"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_dss_error(c.error), c.text);
}

TEST(DetectFormat, Table) {
    // 1541 is the shortest length that contains byte 1540, the mode byte of the first block after
    // a 1536-byte header.
    Bytes enc_1541 = with_magic(3, "enc", 1541);
    enc_1541[1540] = 6;
    Bytes enc_7 = enc_1541;
    enc_7[1540] = 7;
    // A mode other than 6 or 7 is taken as SP; 0 stands in for that here.
    Bytes enc_other = enc_1541;
    enc_other[1540] = 0;
    // An unencrypted file of header and one block, with byte 0 = 1 where the encrypted ones have
    // 3.
    Bytes qp = with_magic(1, "ds2", 1536 + 512);
    qp[1536 + 2] = 1;
    qp[1536 + 4] = 6;
    Bytes f7 = qp;
    f7[1536 + 4] = 7;
    struct Case {
        const char* name;
        Bytes bytes;
        DssFormat format;
    };
    // The rows come in pairs around a limit: 1540 bytes against 1541, where the mode byte appears,
    // and a known tag with a byte 0 that does not belong to it. Detection answers Unknown in these
    // cases and gives no error.
    const Case cases[] = {
        {"empty", {}, DssFormat::Unknown},
        {"three bytes", {2, 'd', 's'}, DssFormat::Unknown},
        {"DSS byte 2", with_magic(2, "dss", 4), DssFormat::DssSp},
        {"DSS byte 3", with_magic(3, "dss", 4), DssFormat::DssSp},
        {"Grundig", with_magic(6, "dss", 4), DssFormat::GrundigSp},
        {"dss with byte 1", with_magic(1, "dss", 4000), DssFormat::Unknown},
        {"DS2 of 1540 bytes", with_magic(3, "ds2", 1540), DssFormat::Unknown},
        {"DS2 of 1541 bytes", with_magic(3, "ds2", 1541), DssFormat::Ds2Sp},
        {"DS2 byte 0 = 2", with_magic(2, "ds2", 4000), DssFormat::Unknown},
        {"encrypted of 1540 bytes", with_magic(3, "enc", 1540), DssFormat::Unknown},
        {"encrypted, byte 1540 = 6", enc_1541, DssFormat::Ds2Qp},
        {"encrypted, byte 1540 = 7", enc_7, DssFormat::Ds2QpFormat7},
        {"encrypted, byte 1540 = 0", enc_other, DssFormat::Ds2Sp},
        {"mode 6", qp, DssFormat::Ds2Qp},
        {"mode 7", f7, DssFormat::Ds2QpFormat7},
        {"byte 0 = 7, header past the end", with_magic(7, "ds2", 2000), DssFormat::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(dss_detect_format(c.bytes), c.format) << c.name;
}

// Inputs too short or too empty to hold a frame. They either fail with an exact text or decode to
// zero samples with the right rate and format; a header without blocks is no error.
TEST(DecodeBytes, EdgeCases) {
    struct Case {
        const char* name;
        Bytes bytes;
        // When set, decoding has to fail with this text, and the rate and format below stay
        // unused.
        std::optional<std::string> error;
        std::uint32_t rate = 0;
        DssFormat format = DssFormat::Unknown;
    };
    // Byte 0 is what an unknown file is reported by: 'a' gives 97, and no input at all gives 0. A
    // lone 0x03 is treated as the start of an encrypted header. With the full encrypted magic, the
    // absent password is reported before the length, even at 10 bytes.
    const Case cases[] = {
        {"empty", {}, "unsupported DS2 format type: 0"},
        {"0x03 e n", {3, 'e', 'n'}, "truncated data: encrypted DS2 header"},
        {"0x03", {3}, "truncated data: encrypted DS2 header"},
        {"a b c", {'a', 'b', 'c'}, "unsupported DS2 format type: 97"},
        {"a b c d", {'a', 'b', 'c', 'd'}, "unsupported DS2 format type: 97"},
        {"DSS header and no block", with_magic(2, "dss", 1024), std::nullopt, 11025, DssFormat::DssSp},
        {"DSS shorter than its header", with_magic(2, "dss", 504), std::nullopt, 11025, DssFormat::DssSp},
        {"DS2 of 1540 bytes", with_magic(3, "ds2", 1540), "truncated data: DS2 header"},
        {"DS2 of 1541 bytes", with_magic(3, "ds2", 1541), std::nullopt, 12000, DssFormat::Ds2Sp},
        {"Grundig header only", with_magic(6, "dss", 3072), std::nullopt, 16000, DssFormat::GrundigSp},
        {"Grundig shorter than its header", with_magic(6, "dss", 100), std::nullopt, 16000, DssFormat::GrundigSp},
        {"encrypted", with_magic(3, "enc", 2048), "encrypted DS2 error: password required for encrypted DS2 input"},
        {"encrypted, short", with_magic(3, "enc", 10), "encrypted DS2 error: password required for encrypted DS2 input"},
    };
    // No password is passed in this table, so the encrypted rows cannot get past the password
    // check.
    for (const auto& c : cases) {
        auto got = dss_decode_bytes(c.bytes, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(fmt_dss_error(got.error()), *c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << fmt_dss_error(got.error());
            EXPECT_TRUE(got->samples.empty()) << c.name;
            EXPECT_EQ(got->sample_rate, c.rate) << c.name;
            EXPECT_EQ(got->format, c.format) << c.name;
        }
    }
}

TEST(DecodeBytes, PasswordAbsentDiffersFromEmpty) {
    // A 1536-byte header and one block of zeros, which is enough to decode without yielding a
    // sample.
    Bytes plain = with_magic(3, "ds2", 2048);
    const Bytes empty;
    const auto enc = encoder::encrypt_ds2(plain, empty, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // nullopt means that no password was given, which must fail even though the file was encrypted
    // with an empty one.
    auto none = dss_decode_bytes(enc.file, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(fmt_dss_error(none.error()), "encrypted DS2 error: password required for encrypted DS2 input");
    // An empty password is a password: 16 zero bytes under the mask.
    auto got = dss_decode_bytes(enc.file, std::span<const std::uint8_t>(empty));
    ASSERT_TRUE(got) << fmt_dss_error(got.error());
    EXPECT_TRUE(got->samples.empty());
    EXPECT_EQ(got->format, DssFormat::Ds2Sp);
}

// Gives each test its own directory, named after the test, so that tests running at the same time
// do not overwrite each other's files.
class DecodeFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name is available here because SetUp runs while its test is the current one.
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("dss-codec-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
    }
    // Removes the files with the directory, so tests need not clean up after themselves.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the path of the finished file. Writing the same name again replaces the old
    // contents, which the table loops below rely on.
    std::filesystem::path write(const char* name, const Bytes& bytes) {
        auto path = dir_ / name;
        // The stream is a temporary and is closed at the end of this statement, so the data is on
        // its way out of the buffer before a decoder opens the path. Binary mode keeps bytes such
        // as 0x0A unchanged on platforms that translate line ends.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path dir_;
};

// The same 50 parameter sets go through the three SP layouts. DSS and DS2 are compared sample by
// sample, Grundig by format, rate and length.
TEST_F(DecodeFile, EncoderFilesOfEveryFormat) {
    std::mt19937_64 rng(42);
    auto params = encoder::random_frames(rng, 50, 15);

    // Three header blocks and a first frame at parity 1, the less usual start, where a stored
    // frame takes 40 bytes instead of 42.
    auto dss = encoder::dss_file(params, 3, 1);
    auto got = dss_decode_file(write("a.dss", dss.file));
    ASSERT_TRUE(got) << fmt_dss_error(got.error());
    EXPECT_EQ(got->format, DssFormat::DssSp);
    EXPECT_EQ(got->sample_rate, 11025u);
    // One decoder runs over the frames in order, because a speech decoder carries state from frame
    // to frame; a new one per frame would give other samples.
    DssSpDecoder reference;
    std::vector<double> want;
    for (const auto& f : dss.frames) {
        auto s = decode_dss_sp_frame(reference, f);
        want.insert(want.end(), s.begin(), s.end());
    }
    // Exact equality of doubles is meant: both sides run the same arithmetic on the same frames,
    // so a difference points to the demultiplexer or to decoder state.
    EXPECT_EQ(got->samples, want);

    auto ds2 = encoder::ds2_sp_file(params);
    got = dss_decode_file(write("b.ds2", ds2.file));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->format, DssFormat::Ds2Sp);
    EXPECT_EQ(got->sample_rate, 12000u);
    SpeechDecoder ds2_reference{Ds2SpDecoder{}};
    EXPECT_EQ(got->samples, *decode_frames(ds2_reference, ds2.frames));

    auto grundig = encoder::grundig_file(params);
    // The extension is the same as for the DSS file above, yet the format differs: it follows from
    // the contents.
    got = dss_decode_file(write("c.dss", grundig.file));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->format, DssFormat::GrundigSp);
    EXPECT_EQ(got->sample_rate, 16000u);
    // Each Grundig frame yields 384 samples, 19200 for the 50 frames.
    EXPECT_EQ(got->samples.size(), 50u * 384);
}

TEST_F(DecodeFile, QpFilesOfBothLayouts) {
    std::mt19937_64 rng(44);
    std::vector<QpFrameParams> frames;
    for (int i = 0; i < 30; ++i) frames.push_back(encoder::random_qp_params(rng, 43));
    std::vector<encoder::Format7Record> records;
    // Even records are full and odd ones carry only noise gains.
    for (int i = 0; i < 30; ++i) records.push_back(encoder::random_format7_record(rng, i % 2 == 0, 43));
    struct Case {
        const char* name;
        Bytes file;
        DssFormat format;
    };
    // Both files begin their first unit 12 bytes into the payload, so a reader that assumed offset
    // 0 would be out of step.
    const Case cases[] = {
        {"mode 6", encoder::qp_file(frames, 12).file, DssFormat::Ds2Qp},
        {"format 7", encoder::format7_file(records, 12).file, DssFormat::Ds2QpFormat7},
    };
    for (const auto& c : cases) {
        auto got = dss_decode_file(write("qp.ds2", c.file));
        ASSERT_TRUE(got) << c.name << ": " << fmt_dss_error(got.error());
        EXPECT_EQ(got->format, c.format) << c.name;
        EXPECT_EQ(got->sample_rate, 16000u) << c.name;
        // A unit gives 256 samples whatever its kind, 7680 for 30; a short format-7 record lasts
        // as long as a full one.
        EXPECT_EQ(got->samples.size(), 30u * 256) << c.name;
        // The reference takes its segments or groups from parse_ds2, so this checks the path from
        // file to samples, not the parser on its own.
        auto parsed = parse_ds2(c.file);
        ASSERT_TRUE(parsed);
        SpeechDecoder reference{Ds2QpDecoder{}};
        std::uint16_t noise = 0;
        // std::get throws if the parser chose the other layout, so a wrong choice cannot pass
        // unnoticed.
        auto want = c.format == DssFormat::Ds2Qp
                        ? decode_qp_segments(reference, noise, std::get<QpSegments>(*parsed).segments)
                        : decode_format7_groups(reference, noise, std::get<Format7Groups>(*parsed).groups);
        EXPECT_EQ(got->samples, *want) << c.name;
    }
}

TEST_F(DecodeFile, EncryptedFiles) {
    std::mt19937_64 rng(45);
    const Bytes pw{'s', 'e', 'c', 'r', 'e', 't'};
    const std::array<std::uint8_t, 16> mask{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const auto plain = encoder::ds2_sp_file(encoder::random_frames(rng, 30, 15)).file;
    const auto enc = encoder::encrypt_ds2(plain, pw, 2, mask);
    // Ends inside the 1536-byte header, before the password can be checked.
    Bytes header_only(enc.file.begin(), enc.file.begin() + 1000);
    // One whole block and 188 bytes of the next. The streaming reader merely holds such a rest;
    // decoding a whole file has to report it as truncated.
    Bytes partial_block(enc.file.begin(), enc.file.begin() + 1536 + 700);
    struct Case {
        const char* name;
        Bytes file;
        Bytes password;
        std::string text;  // the error's beginning; empty when it decodes
    };
    const Case cases[] = {
        {"right password", enc.file, pw, ""},
        {"1000-byte header", header_only, pw, "truncated data: encrypted DS2 header"},
        {"1536 + 700 bytes", partial_block, pw, "truncated data: encrypted DS2 block"},
        {"wrong password", enc.file, Bytes{'S', 'e', 'c', 'r', 'e', 't'},
         "encrypted DS2 error: password rejected by descriptor check: expected 0x"},
    };
    auto reference = dss_decode_bytes(plain, std::nullopt);
    ASSERT_TRUE(reference);
    for (const auto& c : cases) {
        auto got = dss_decode_file(write("enc.ds2", c.file), std::span<const std::uint8_t>(c.password));
        // An empty text marks the case that must decode, and then to the same samples as the plain
        // file. The others match only the beginning, as the descriptor values vary with the
        // password.
        if (c.text.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << fmt_dss_error(got.error());
            EXPECT_EQ(got->samples, reference->samples);
            EXPECT_EQ(got->sample_rate, 12000u);
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(fmt_dss_error(got.error()).substr(0, c.text.size()), c.text) << c.name;
        }
    }
}

TEST_F(DecodeFile, ReadFailuresAreIoErrors) {
    auto missing = dss_decode_file(dir_ / "missing.dss");
    ASSERT_FALSE(missing);
    // The kind is checked besides the text, so that callers can tell a read failure from bad
    // contents.
    EXPECT_EQ(missing.error().kind, DssErrorKind::Io);
    EXPECT_EQ(fmt_dss_error(missing.error()), "I/O error: No such file or directory");

    // On POSIX systems a directory can often be opened for reading and fails only at the first
    // read, so this covers an error after a successful open.
    auto folder = dss_decode_file(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(fmt_dss_error(folder.error()), "I/O error: Is a directory");
}

// A block whose header cannot be right costs only its own frames. The output keeps its full
// length, so that later speech stays at its place in time, and the lost stretch is listed in
// `damaged`.
TEST_F(DecodeFile, DamagedBlockKeepsTheRestOfTheFile) {
    std::mt19937_64 rng(43);
    auto dss = encoder::dss_file(encoder::random_frames(rng, 40), 2, 0);
    // Two header blocks put the first data block at 1024 and the second at 1536. Byte 2 of each is
    // its frame count, and the second must be read before it is overwritten.
    const std::uint64_t before = dss.file[1024 + 2];
    const std::uint64_t held = dss.file[1024 + 512 + 2];
    // 200 frames of at least 40 bytes would need 8000 bytes, far more than a 512-byte block holds.
    dss.file[1024 + 512 + 2] = 200;
    auto got = dss_decode_file(write("bad.dss", dss.file));
    ASSERT_TRUE(got) << fmt_dss_error(got.error());
    EXPECT_EQ(got->samples.size(), 40u * DSS_SP_FRAME_SAMPLES);
    // A span is a start and a length in samples: it begins after the frames of the first block and
    // covers as many as the second held. With counts of 12 and 12 it would start at 12 frames and
    // last 12.
    EXPECT_EQ(got->damaged, (std::vector<DamagedSpan>{{before * DSS_SP_FRAME_SAMPLES, held * DSS_SP_FRAME_SAMPLES}}));
}

}  // namespace
}  // namespace dovar::dss
