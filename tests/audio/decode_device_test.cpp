/*
 * Checks how dictation files are decoded through the device library: scaling, passwords, error
 * codes, the length cap, damaged stretches and the check for encryption. One group of tests puts
 * in a fake library with set answers, to see what the decoder does with them and whether it calls
 * the library at all. The other group writes files with the test encoder and compares the
 * decoder's result with the real library's. Both work on files in the fixture's temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <random>

#include "decode_support.h"
#include "dovar/audio/decode.hpp"
#include "dovar/dss/dss.hpp"
#include "encoder.hpp"

namespace dovar {
namespace {

using namespace decode_testing;

// Turns success and failure into one string, so a table can hold either; the overload below also
// tells true from false.
std::string code_of(const Result<std::vector<float>>& r) { return r ? "ok" : std::string(r.error().code); }
std::string code_of(const Result<bool>& r) { return r ? (*r ? "true" : "false") : std::string(r.error().code); }

// Answers like the device library: samples on the 16-bit scale, errors as texts.
class FakeDevice final : public DictationDeviceLibrary {
public:
    // The answer for files of at least four bytes; tests set it to play a known or an unknown
    // format.
    std::uint8_t format = 1;
    std::expected<DssDecodedAudio, DssFailure> answer = DssDecodedAudio{{16384.0, -32768.0, 0.0, 8192.0}, 16000, 1, {}};
    // One entry per decode call, nullopt for a call without a password, so the size is also the
    // number of calls. Mutable because the library's interface is const.
    mutable std::vector<std::optional<std::string>> passwords;

    std::uint8_t dss_detect_format(std::span<const std::uint8_t> bytes) const noexcept override {
        return bytes.size() < 4 ? kDssFormatUnknown : format;
    }
    std::expected<DssDecodedAudio, DssFailure> dss_decode_file(
        const std::filesystem::path&, std::optional<std::span<const std::uint8_t>> password) const override {
        // The bytes are copied, since the span only refers to memory of the caller.
        passwords.push_back(password ? std::optional<std::string>(std::string(password->begin(), password->end()))
                                     : std::nullopt);
        return answer;
    }
    std::string fmt_dss_error(const DssFailure& failure) const override { return failure.text; }
};

// Zeros behind a four-byte mark: enough for the checks on the header, but with no audio in it. The
// size must be at least 4, or the copy would write past the end.
std::vector<std::uint8_t> encrypted_magic(std::size_t size) {
    std::vector<std::uint8_t> b(size, 0);
    const std::uint8_t magic[] = {0x03, 'e', 'n', 'c'};
    std::copy(std::begin(magic), std::end(magic), b.begin());
    return b;
}

std::vector<std::uint8_t> plain_magic(std::size_t size) {
    std::vector<std::uint8_t> b(size, 0);
    const std::uint8_t magic[] = {0x03, 'd', 's', '2'};
    std::copy(std::begin(magic), std::end(magic), b.begin());
    return b;
}

class DecodeDevice : public TempDir {};

TEST_F(DecodeDevice, SamplesOnTheSixteenBitScaleAreDividedBy32768) {
    FakeDevice fake;
    // The fake answers at 16 kHz, so no rate conversion blurs the division: 16384 / 32768 = 0.5
    // and -32768 becomes exactly -1.
    auto got = decode_audio_file(file("memo.ds2", plain_magic(2000)), nullptr, DecodeSetup{.device = &fake});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<float>{0.5f, -1.0f, 0.0f, 0.25f}));
    ASSERT_EQ(fake.passwords.size(), 1u);
    EXPECT_EQ(fake.passwords[0], std::nullopt) << "no password stays absent";
}

TEST_F(DecodeDevice, PasswordsAndLibraryErrors) {
    // The failures differ in nothing but their text, so the text is what has to lead to the
    // password error or the general one.
    auto failure = [](const char* text) { return std::unexpected(DssFailure{4, text, {}, 0, 0}); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> password;
        std::expected<DssDecodedAudio, DssFailure> answer;
        const char* code;
        // Whether the decode call is expected to be made. Cases with false must be refused by the
        // decoder's own checks, although the fake would have answered.
        bool library_called;
    };
    const DssDecodedAudio ok{{100.0, 200.0}, 16000, 1, {}};
    const std::vector<Case> cases = {
        {"encrypted, no password", encrypted_magic(1600), std::nullopt, ok, "E-AUDIO-02", false},
        {"encrypted, empty password", encrypted_magic(1600), std::string(), ok, "E-AUDIO-02", false},
        {"encrypted, right password", encrypted_magic(1600), std::string("geheim"), ok, "ok", true},
        {"descriptor check", encrypted_magic(1600), std::string("falsch"),
         failure("encrypted DS2 error: password rejected by descriptor check: expected 0x00a1, got 0x1f2e"),
         "E-AUDIO-03", true},
        {"word in capitals", encrypted_magic(1600), std::string("x"), failure("PASSWORD longer than 16 bytes"),
         "E-AUDIO-03", true},
        {"plain file, damaged", plain_magic(2000), std::nullopt, failure("truncated data: DS2 header"), "E-AUDIO-01",
         true},
        {"rate below range", plain_magic(2000), std::nullopt, DssDecodedAudio{{1.0}, 7999, 1, {}}, "E-AUDIO-01", true},
        {"rate at the top", plain_magic(2000), std::nullopt, DssDecodedAudio{{1.0}, 192000, 1, {}}, "ok", true},
        {"too short to detect", {0x03, 'd'}, std::nullopt, ok, "E-AUDIO-01", false},
        {"encrypted header cut", encrypted_magic(100), std::string("geheim"), ok, "E-AUDIO-01", false},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so its list holds the calls of this case alone.
        FakeDevice fake;
        fake.answer = c.answer;
        // Null and a pointer to an empty password are two different inputs, and the optional keeps
        // them apart.
        std::optional<SecureString> password;
        if (c.password) password.emplace(*c.password);
        auto got = decode_audio_file(file("memo.DS2", c.bytes), password ? &*password : nullptr,
                                     DecodeSetup{.device = &fake});
        EXPECT_EQ(code_of(got), c.code) << c.name;
        EXPECT_EQ(!fake.passwords.empty(), c.library_called) << c.name;
        if (!fake.passwords.empty()) {
            EXPECT_EQ(fake.passwords[0], c.password) << c.name << ": the bytes of the text";
        }
    }
}

TEST_F(DecodeDevice, CapAppliesAtTheLibrarysRate) {
    FakeDevice fake;
    // Three seconds at 16 kHz are 48,000 samples; the cap of 2 s keeps 2 * 16000 = 32,000 of them.
    fake.answer = DssDecodedAudio{std::vector<double>(16000 * 3, 3276.8), 16000, 4, {}};
    auto got = decode_audio_file(file("long.dss", plain_magic(2000)), nullptr,
                                 DecodeSetup{.cap_seconds = 2.0, .device = &fake});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 32000u);
}

TEST_F(DecodeDevice, EncryptedCheck) {
    FakeDevice fake;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint8_t detected;
        const char* answer;
    };
    // The limit for an encrypted header lies between 327 and 328 bytes. The extension is looked at
    // regardless of case, and it comes first: with .mp3 the encrypted mark does not count.
    const Case cases[] = {
        {"a.ds2", encrypted_magic(1600), 1, "true"},
        {"b.ds2", encrypted_magic(328), 1, "true"},
        {"c.ds2", encrypted_magic(327), 1, "E-AUDIO-01"},
        {"d.ds2", encrypted_magic(100), 1, "E-AUDIO-01"},
        {"e.DSS", plain_magic(1600), 0, "false"},
        {"f.ds2", plain_magic(1600), kDssFormatUnknown, "E-AUDIO-01"},
        {"g.mp3", encrypted_magic(1600), 1, "false"},
    };
    for (const auto& c : cases) {
        fake.format = c.detected;
        EXPECT_EQ(code_of(check_dictation_file_encrypted(file(c.name, c.bytes), fake)), c.answer) << c.name;
    }
    EXPECT_EQ(code_of(check_dictation_file_encrypted(dir_ / "missing.ds2", fake)), "E-AUDIO-01");
    // A file that is no dictation by its name gives false even when it does not exist, while a
    // missing .ds2 is an error.
    EXPECT_EQ(code_of(check_dictation_file_encrypted(dir_ / "missing.mp3", fake)), "false");
    // The real library agrees: at most 1540 bytes are not even a format.
    EXPECT_EQ(code_of(check_dictation_file_encrypted(file("h.ds2", encrypted_magic(1600)))), "true");
    EXPECT_EQ(code_of(check_dictation_file_encrypted(file("i.ds2", encrypted_magic(100)))), "E-AUDIO-01");
}

TEST_F(DecodeDevice, ProcessWideLibraryCanBeReplaced) {
    auto fake = std::make_shared<FakeDevice>();
    set_dictation_device_library(fake);
    auto got = decode_audio_file(file("memo.ds2", plain_magic(2000)));
    // Put back before the first assertion, since a failing ASSERT returns at once and would leave
    // the fake in place for later tests.
    set_dictation_device_library(nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(fake->passwords.size(), 1u);
    EXPECT_EQ(dictation_device_library(), real_dictation_device_library());
}

// Encoder-made files through the real library: the decoder's answer is the
// library's samples / 32768 converted to 16 kHz, sample for sample.
TEST_F(DecodeDevice, RealLibraryRoundTrips) {
    // The fixed seed gives the same frames on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    const auto params = dss::encoder::random_frames(rng, 120, 15);
    std::vector<dss::QpFrameParams> qp;
    for (int i = 0; i < 60; ++i) qp.push_back(dss::encoder::random_qp_params(rng, 43));
    struct Case {
        const char* name;
        dss::encoder::Bytes bytes;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"sp.dss", dss::encoder::dss_file(params).file, 11025},
        {"sp.ds2", dss::encoder::ds2_sp_file(params).file, 12000},
        {"grundig.dss", dss::encoder::grundig_file(params).file, 16000},
        {"qp.ds2", dss::encoder::qp_file(qp).file, 16000},
    };
    for (const auto& c : cases) {
        const auto path = file(c.name, c.bytes);
        auto library = dss::dss_decode_file(path);
        ASSERT_TRUE(library) << c.name << ": " << dss::fmt_dss_error(library.error());
        // The rate is checked first because the expected samples are converted from it; a wrong
        // one would spoil both sides alike.
        ASSERT_EQ(library->sample_rate, c.rate) << c.name;
        ASSERT_FALSE(library->samples.empty());
        std::vector<float> scaled;
        // The division is done in double and narrowed afterwards. The comparison below is exact,
        // so the order of these steps has to match the decoder's.
        for (double s : library->samples) scaled.push_back(static_cast<float>(s / 32768.0));
        auto want = resample_to_16k(scaled, c.rate);
        auto got = decode_audio_file(path);
        ASSERT_TRUE(want && got) << c.name;
        EXPECT_EQ(*got, *want) << c.name;
        EXPECT_EQ(code_of(check_dictation_file_encrypted(path)), "false") << c.name;
    }
}

// What the kept audio lacks reaches the decode's report: the library's
// damaged spans in seconds of the file, and the QP mode of a DS2 file.
TEST_F(DecodeDevice, TheReportNamesDamagedStretchesAndTheQpMode) {
    std::mt19937_64 rng(85);
    // 37 frames fill three blocks, so the first and the last block are both
    // whole blocks of frames.
    const auto params = dss::encoder::random_frames(rng, 37, 15);
    std::vector<dss::QpFrameParams> qp;
    for (int i = 0; i < 20; ++i) qp.push_back(dss::encoder::random_qp_params(rng, 43));
    std::vector<dss::encoder::Format7Record> records;
    for (int i = 0; i < 20; ++i) records.push_back(dss::encoder::random_format7_record(rng, i % 3 != 0, 43));
    // A block declaring more frames than a payload holds.
    auto damaged = [](dss::encoder::Bytes file, std::size_t header, std::size_t block) {
        file[header + block * 512 + 2] = 200;
        return file;
    };
    const auto dss = dss::encoder::dss_file(params).file;
    const auto ds2 = dss::encoder::ds2_sp_file(params).file;
    const auto grundig = dss::encoder::grundig_file(params).file;
    const auto qp_file = dss::encoder::qp_file(qp).file;
    const auto format7 = dss::encoder::format7_file(records).file;
    struct Case {
        const char* name;
        dss::encoder::Bytes bytes;
        // A reference to one of the files built above, which outlive the table.
        const dss::encoder::Bytes& intact;
        bool qp;
        bool damaged;
    };
    // The header length passed to damaged differs between the formats: 1024, 1536 and 3072 bytes.
    // Blocks 0 and 2 are the first and last of three.
    const Case cases[] = {
        {"first.dss", damaged(dss, 1024, 0), dss, false, true},
        {"last.dss", damaged(dss, 1024, 2), dss, false, true},
        {"first.ds2", damaged(ds2, 1536, 0), ds2, false, true},
        {"last.ds2", damaged(ds2, 1536, 2), ds2, false, true},
        {"first-grundig.dss", damaged(grundig, 3072, 0), grundig, false, true},
        {"last-grundig.dss", damaged(grundig, 3072, 2), grundig, false, true},
        {"whole.ds2", ds2, ds2, false, false},
        {"qp.ds2", qp_file, qp_file, true, false},
        {"format7.ds2", format7, format7, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file(c.name, c.bytes);
        auto library = dss::dss_decode_file(path);
        ASSERT_TRUE(library) << dss::fmt_dss_error(library.error());
        // Makes sure that the library saw the damage. Otherwise want would be empty and agree with
        // a decoder that reports nothing.
        ASSERT_EQ(library->damaged.empty(), !c.damaged);
        std::vector<DecodedSpan> want;
        for (const dss::DamagedSpan& span : library->damaged) {
            // Seconds are counted at the rate of the file, before the conversion to 16 kHz, so a
            // span at sample 6000 of a 12 kHz file starts at 0.5 s.
            want.push_back({static_cast<double>(span.first_sample) / library->sample_rate,
                            static_cast<double>(span.samples) / library->sample_rate});
        }

        // Opened before the inner scope and read after that one has ended, to show that the inner
        // scope does not keep the report to itself.
        DecodeReportScope outer;
        std::optional<std::vector<float>> got;
        {
            DecodeReportScope report;
            auto decoded = decode_audio_file(path);
            ASSERT_TRUE(decoded);
            got = std::move(*decoded);
            EXPECT_EQ(report.damaged(), want);
            EXPECT_EQ(report.qp_mode(), c.qp);
        }
        // Every scope on the thread hears it, the intake's around the recording's.
        EXPECT_EQ(outer.damaged(), want);
        EXPECT_EQ(outer.qp_mode(), c.qp);
        // Full length: the damaged stretch is there as silence.
        auto intact = decode_audio_file(file(std::string("intact-") + c.name, c.intact));
        ASSERT_TRUE(intact);
        EXPECT_EQ(got->size(), intact->size());
    }
}

TEST_F(DecodeDevice, DamagedStretchesBeyondTheCapAreLeftOut) {
    FakeDevice fake;
    // At 16 kHz the spans start at 0.5, 1.5 and 2.5 s. With a cap of 2 s the first stays whole,
    // the second is cut from 1.0 to 0.5 s, and the third lies wholly beyond and is dropped.
    fake.answer =
        DssDecodedAudio{std::vector<double>(16000 * 3, 3276.8), 16000, 1, {{8000, 8000}, {24000, 16000}, {40000, 4000}}};
    DecodeReportScope report;
    auto got = decode_audio_file(file("long.ds2", plain_magic(2000)), nullptr,
                                 DecodeSetup{.cap_seconds = 2.0, .device = &fake});
    ASSERT_TRUE(got);
    EXPECT_EQ(report.damaged(), (std::vector<DecodedSpan>{{0.5, 0.5}, {1.5, 0.5}}));
    EXPECT_FALSE(report.qp_mode());
}

TEST_F(DecodeDevice, RealLibraryWithTheDevicePassword) {
    std::mt19937_64 rng(8);
    // The plain bytes are kept, so the encrypted file can be compared with the very audio it was
    // made from.
    const auto plain = dss::encoder::ds2_sp_file(dss::encoder::random_frames(rng, 80, 15)).file;
    const std::string secret = "Diktat-2024";
    const std::array<std::uint8_t, 16> mask{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    const auto encrypted = dss::encoder::encrypt_ds2(
        plain, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), 2, mask);
    const auto plain_path = file("plain.ds2", plain);
    const auto path = file("locked.ds2", encrypted.file);

    EXPECT_EQ(code_of(check_dictation_file_encrypted(path)), "true");
    EXPECT_EQ(code_of(decode_audio_file(path)), "E-AUDIO-02");
    const SecureString empty;
    EXPECT_EQ(code_of(decode_audio_file(path, &empty)), "E-AUDIO-02");
    // Differs from the right password only in the case of its first letter, so the comparison must
    // be exact.
    const SecureString wrong("diktat-2024");
    EXPECT_EQ(code_of(decode_audio_file(path, &wrong)), "E-AUDIO-03");
    // 17 bytes, one more than the 16 the library takes. It gives the same code as a wrong
    // password.
    const SecureString too_long("seventeen bytes!!");
    EXPECT_EQ(code_of(decode_audio_file(path, &too_long)), "E-AUDIO-03");

    const SecureString right(secret);
    auto got = decode_audio_file(path, &right);
    auto want = decode_audio_file(plain_path);
    ASSERT_TRUE(got && want);
    // Two empty results would be equal as well, so this check gives the comparison its meaning.
    EXPECT_FALSE(got->empty());
    EXPECT_EQ(*got, *want);
}

}  // namespace
}  // namespace dovar
