#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern "C" {
#include <libavformat/version_major.h>
#include <libavutil/macros.h>
}

#include "decode_support.h"
#include "dovar/audio/decode.hpp"
#include "dovar/storage/wav_reader.hpp"

namespace dovar {
namespace {

using namespace decode_testing;

std::string code_of(const Result<std::vector<float>>& r) { return r ? "ok" : std::string(r.error().code); }

// Every generated fixture: the length of its ffprobe duration at 16 kHz
// (within 1 %) and the level of the PCM reference in its language (within 3 dB).
TEST(DecodeFixtures, EveryFormatGivesItsDurationAndLevel) {
    const auto durations = fixture_durations();
    ASSERT_EQ(durations.size(), 26u) << "fixture step missing: " << fixtures_dir();
    std::map<std::string, double> reference_db;
    for (const char* lang : {"de", "en"}) {
        auto ref = decode_audio_file(fixtures_dir() / (std::string(lang) + "_pcm16k_mono.wav"));
        ASSERT_TRUE(ref) << lang;
        reference_db[lang] = rms_db(*ref);
        EXPECT_GT(reference_db[lang], -40.0) << "the reference should hold speech";
    }
    for (const auto& [name, seconds] : durations) {
        auto got = decode_audio_file(fixtures_dir() / name);
        ASSERT_TRUE(got) << name << ": " << got.error().code;
        const double want = seconds * 16000.0;
        EXPECT_NEAR(static_cast<double>(got->size()), want, want * 0.01) << name;
        EXPECT_NEAR(rms_db(*got), reference_db[name.substr(0, 2)], 3.0) << name;
    }
}

TEST(DecodeFixtures, SixteenKilohertzMonoWavComesBackSampleForSample) {
    for (const char* name : {"de_pcm16k_mono.wav", "en_pcm16k_mono.wav"}) {
        auto reader = storage::wav_reader_open(read_bytes(fixtures_dir() / name));
        ASSERT_TRUE(reader) << name;
        std::vector<float> want;
        while (auto s = storage::wav_next_sample_i16(*reader)) want.push_back(static_cast<float>(*s) / 32768.0f);
        auto got = decode_audio_file(fixtures_dir() / name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, want) << name;
    }
}

// The demuxers and decoders are not loaded with the program: the first
// decode opens them. A fresh process (not a fork of one that decoded already).
TEST(DecodeLoading, DemuxersAreOpenedByTheFirstDecode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto loaded = [] {
                return ::dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_NOLOAD) != nullptr;
            };
            if (loaded()) std::_Exit(2);
            auto got = decode_audio_file(fixtures_dir() / "en_pcm16k_mono.wav");
            std::_Exit(!got ? 3 : loaded() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

class DecodeFiles : public TempDir {};

TEST_F(DecodeFiles, RatesAndChannelsOfTheTrack) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        const char* code;
    };
    const Case cases[] = {
        {7999, 1, "E-AUDIO-01"}, {8000, 1, "ok"},        {192000, 1, "ok"}, {192001, 1, "E-AUDIO-01"},
        {16000, 8, "ok"},        {16000, 9, "E-AUDIO-01"}, {44100, 2, "ok"},
    };
    for (const auto& c : cases) {
        const auto frames = sine_frames(c.rate, c.channels, 0.5, 0.25);
        const auto path = file("t.wav", pcm16_wav(c.rate, c.channels, frames));
        auto got = decode_audio_file(path);
        EXPECT_EQ(code_of(got), c.code) << c.rate << " Hz, " << c.channels << " channels";
        if (got) {
            EXPECT_NEAR(static_cast<double>(got->size()), 8000.0, 8000.0 * 0.02 + 1024.0 * 16000 / c.rate)
                << c.rate;
        }
    }
}

TEST_F(DecodeFiles, ChannelsAreAveragedNotMixedDown) {
    // Eight channels of different constants; at 16 kHz nothing is resampled,
    // so each sample is exactly their plain mean.
    std::vector<std::int16_t> frames;
    const std::int16_t values[8] = {16384, -8192, 4096, 0, 1000, -1000, 32767, -32768};
    for (int i = 0; i < 1600; ++i) frames.insert(frames.end(), std::begin(values), std::end(values));
    auto got = decode_audio_file(file("eight.wav", pcm16_wav(16000, 8, frames)));
    ASSERT_TRUE(got);
    float sum = 0.0f;
    for (std::int16_t v : values) sum += static_cast<float>(v) / 32768.0f;
    ASSERT_EQ(got->size(), 1600u);
    for (float s : *got) ASSERT_FLOAT_EQ(s, sum / 8.0f);

    // Left a sine, right silent: the mean is half the sine, 6 dB down.
    auto stereo = sine_frames(44100, 2, 1.0, 0.5);
    for (std::size_t i = 1; i < stereo.size(); i += 2) stereo[i] = 0;
    auto mono = sine_frames(44100, 1, 1.0, 0.5);
    auto half = decode_audio_file(file("lr.wav", pcm16_wav(44100, 2, stereo)));
    auto full = decode_audio_file(file("m.wav", pcm16_wav(44100, 1, mono)));
    ASSERT_TRUE(half && full);
    EXPECT_NEAR(rms_db(*full) - rms_db(*half), 6.02, 0.1);
}

TEST_F(DecodeFiles, DamageInTheMiddleCostsOnlyThatPart) {
    const auto original = read_bytes(fixtures_dir() / "en.mp3");
    ASSERT_GT(original.size(), 20000u);
    auto whole = decode_audio_file(fixtures_dir() / "en.mp3");
    ASSERT_TRUE(whole);

    auto damaged = original;
    for (std::size_t i = 0; i < 300; ++i) damaged[damaged.size() / 2 + i] = static_cast<std::uint8_t>(i * 37);
    auto got = decode_audio_file(file("damaged.mp3", damaged));
    ASSERT_TRUE(got);
    // Two frames of 1152 samples at 44.1 kHz are about 836 samples here.
    EXPECT_LE(got->size(), whole->size() + 1024);
    EXPECT_GE(got->size() + 2 * 836 + 1024, whole->size());
    const auto tail = [](const std::vector<float>& x) { return std::span(x).last(8000); };
    EXPECT_NEAR(rms_db(tail(*got)), rms_db(tail(*whole)), 1.0) << "the audio after the damage is kept";
}

TEST_F(DecodeFiles, APartlyDamagedFileIsKeptWholeOrMarkedWhereItEnded) {
    // Bytes overwritten in the middle: the decoder goes on past them, or it
    // stops there and the report says where, never a silent short result.
    for (const char* name : {"en.mp3", "en.flac", "en.ogg", "en.opus", "en_faststart.m4a", "en_faststart.mp4"}) {
        SCOPED_TRACE(name);
        const auto original = read_bytes(fixtures_dir() / name);
        ASSERT_GT(original.size(), 4000u);
        auto whole = decode_audio_file(fixtures_dir() / name);
        ASSERT_TRUE(whole);
        auto damaged = original;
        for (std::size_t i = 0; i < 300; ++i) damaged[damaged.size() / 2 + i] = static_cast<std::uint8_t>(i * 37);
        DecodeReportScope report;
        auto got = decode_audio_file(file(std::string("damaged_") + name, damaged));
        if (!got) {
            EXPECT_EQ(got.error().code, "E-AUDIO-01");
            continue;
        }
        const double ratio = static_cast<double>(got->size()) / static_cast<double>(whole->size());
        const bool kept_whole = ratio > 0.9 && ratio < 1.1;
        const auto ended = report.ended_early_ms();
        const bool damage_noted = !report.damaged().empty();
        EXPECT_TRUE(kept_whole || ended || damage_noted) << "ratio " << ratio;
        if (ended) EXPECT_NEAR(static_cast<double>(*ended), static_cast<double>(got->size()) / 16.0, 120.0);
    }
}

TEST_F(DecodeFiles, TruncatedFilesKeepWhatWasDecoded) {
    // `marked`: the container states the whole length, so the cut must be
    // reported; the others may state only what is left and then decode whole.
    struct Case {
        const char* name;
        bool marked;
    } cases[] = {
        {"en.mp3", true},            {"en.flac", true},           {"en.ogg", false},
        {"en.opus", false},          {"en_faststart.m4a", true},  {"en_faststart.mp4", true},
        {"en_pcm44k_stereo.wav", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = read_bytes(fixtures_dir() / c.name);
        Result<std::vector<float>> whole = std::vector<float>{};
        {
            DecodeReportScope report;
            whole = decode_audio_file(fixtures_dir() / c.name);
            ASSERT_TRUE(whole);
            EXPECT_FALSE(report.ended_early_ms()) << "a whole file is not marked";
        }
        std::vector<std::uint8_t> half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
        DecodeReportScope report;
        auto got = decode_audio_file(file(std::string("cut_") + c.name, half));
        ASSERT_TRUE(got);
        const double ratio = static_cast<double>(got->size()) / static_cast<double>(whole->size());
        // Headers and codebooks make the first half of a short file hold
        // less than half of its audio.
        EXPECT_GT(ratio, 0.25);
        EXPECT_LT(ratio, 0.6);
        if (c.marked) EXPECT_TRUE(report.ended_early_ms());
        // The mark is where the kept audio ends (the resampler's tail adds a little).
        if (const auto ms = report.ended_early_ms()) {
            EXPECT_NEAR(static_cast<double>(*ms), static_cast<double>(got->size()) / 16.0, 120.0);
        }
    }
    // Cut off before its index, an MP4 file holds nothing to decode.
    const auto m4a = read_bytes(fixtures_dir() / "en.m4a");
    std::vector<std::uint8_t> front(m4a.begin(), m4a.begin() + static_cast<std::ptrdiff_t>(m4a.size() / 2));
    EXPECT_EQ(code_of(decode_audio_file(file("cut_en.m4a", front))), "E-AUDIO-01");
}

TEST_F(DecodeFiles, FilesThatAreNotAudioAreRefused) {
    const std::string other = (fixtures_dir() / "en.mp3").string();
    const std::string other_wav = (fixtures_dir() / "en_pcm16k_mono.wav").string();
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty.mp3", ""},
        {"notes.mp3", "Dear diary,\nthis is plain text and certainly no audio at all.\n"},
        {"list.mp3", "#EXTM3U\n#EXTINF:3,speech\n" + other + "\n"},
        {"hls.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:3,\n" + other +
                        "\n#EXT-X-ENDLIST\n"},
        {"concat.mp3", "ffconcat version 1.0\nfile '" + other_wav + "'\n"},
        {"list.wav", "ffconcat version 1.0\nfile '" + other_wav + "'\n"},
    };
    for (const auto& c : cases) {
        write_text(dir_ / c.name, c.content);
        EXPECT_EQ(code_of(decode_audio_file(dir_ / c.name)), "E-AUDIO-01") << c.name;
    }
}

TEST_F(DecodeFiles, PathsThatAreNoUsableFile) {
    EXPECT_EQ(code_of(decode_audio_file(dir_ / "missing.mp3")), "E-APP-02");
    std::filesystem::create_directory(dir_ / "folder.mp3");
    EXPECT_EQ(code_of(decode_audio_file(dir_ / "folder.mp3")), "E-AUDIO-01");

    // Sparse files: the size alone decides, before any byte is read.
    const auto big = dir_ / "big.mp3";
    write_bytes(big, read_bytes(fixtures_dir() / "en.mp3"));
    ASSERT_EQ(::truncate(big.c_str(), 4294967297LL), 0);
    EXPECT_EQ(code_of(decode_audio_file(big)), "E-AUDIO-01");
    ASSERT_EQ(::truncate(big.c_str(), 4294967296LL), 0);
    EXPECT_EQ(code_of(decode_audio_file(big, nullptr, DecodeSetup{.cap_seconds = 0.5})), "ok");
}

TEST(DecodeCap, StopsAtTheCapCountedAtTheSourceRate) {
    const DecodeSetup two_seconds{.cap_seconds = 2.0};
    auto whole = decode_audio_file(fixtures_dir() / "en_pcm16k_mono.wav");
    auto capped = decode_audio_file(fixtures_dir() / "en_pcm16k_mono.wav", nullptr, two_seconds);
    ASSERT_TRUE(whole && capped);
    ASSERT_GT(whole->size(), 32000u);
    ASSERT_EQ(capped->size(), 32000u);
    EXPECT_TRUE(std::equal(capped->begin(), capped->end(), whole->begin()));

    // At 44.1 kHz the cap is 88,200 source frames: the length that converting
    // exactly that many gives.
    const std::vector<float> source(88200, 0.0f);
    auto expected = resample_to_16k(source, 44100);
    ASSERT_TRUE(expected);
    for (const char* name : {"en_pcm44k_stereo.wav", "en.mp3", "en.ogg"}) {
        auto got = decode_audio_file(fixtures_dir() / name, nullptr, two_seconds);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->size(), expected->size()) << name;
    }
}

TEST(DecodeResample, StreamedConversionEqualsConvertingTheWhole) {
    // The decoder converts as it reads; the result must equal converting the
    // collected mono samples in one go.
    auto stereo_wav = read_bytes(fixtures_dir() / "de_pcm44k_stereo.wav");
    auto reader = storage::wav_reader_open(stereo_wav);
    ASSERT_TRUE(reader);
    std::vector<float> mono;
    while (auto l = storage::wav_next_sample_i16(*reader)) {
        auto r = storage::wav_next_sample_i16(*reader);
        ASSERT_TRUE(r);
        mono.push_back((static_cast<float>(*l) / 32768.0f + static_cast<float>(*r) / 32768.0f) / 2.0f);
    }
    auto want = resample_to_16k(mono, 44100);
    auto got = decode_audio_file(fixtures_dir() / "de_pcm44k_stereo.wav");
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
}

TEST(DecodeResample, LengthsAndErrors) {
    const std::vector<float> ramp{0.1f, 0.2f, 0.3f};
    auto same = resample_to_16k(ramp, 16000);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, ramp);
    EXPECT_EQ(std::string(resample_to_16k(ramp, 0).error().code), "E-AUDIO-01");
    // 0 to 1023 trailing frames go through the padded tail, never lost.
    for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 48000u}) {
        auto got = resample_to_16k(std::vector<float>(n, 0.5f), 48000);
        ASSERT_TRUE(got) << n;
        const std::size_t padded = (n / 1024 + 1) * 1024;
        EXPECT_NEAR(static_cast<double>(got->size()), padded / 3.0, 342.0) << n;
    }
}

}  // namespace
}  // namespace dovar
