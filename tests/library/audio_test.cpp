/*
 * Checks how float recordings become 16-bit mono WAV data and how that data ends up in the audio
 * blob store. The free tests pin the sample conversion and the size limit with literal numbers.
 * The fixture tests store a recording through store_recording_audio, reopen it with
 * open_stored_blob and compare header fields and samples byte by byte, with soxi as an independent
 * reader. A rename hook makes the final step of a store fail on demand. That hook is shared state
 * outside the fixture, so each test must leave it cleared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "blob_internal.h"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/blob.hpp"
#include "library_fixture.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class library_audio : public library_test::LibraryTest {
protected:
    void TearDown() override {
        // Cleared here as well as in the test, because a failed ASSERT leaves the test early and
        // the next test would inherit a rename that fails.
        storage::blob_internal::set_rename_hook(nullptr);
        LibraryTest::TearDown();
    }
};

// Reads four bytes as a little-endian number. The top byte is cast before its shift because a byte
// of 0x80 or more, promoted to int, would not fit when shifted by 24. The caller must ensure that
// i + 3 is inside the buffer.
std::uint32_t u32_at(const SecureBytes& b, std::size_t i) {
    return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<std::uint32_t>(b[i + 3]) << 24);
}

// Returns what soxi prints for one header option, without trailing newlines and spaces. Standard
// error is merged in, so when soxi fails its message shows up in the failed comparison. If the
// pipe can't be opened the result is empty, which matches no expected value.
std::string soxi(const char* option, const fs::path& file) {
    const std::string command = std::string(DOVAR_SOXI) + " " + option + " '" + file.string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(library_wav, SamplesAreClampedScaledAndTruncated) {
    // The factor is 32767 on both sides and the fraction is cut towards zero: 0.5 gives 16383.5
    // and so 16383, and -6.2e-5 gives about -2.03 and so -2. Clamping comes first, so -32768 is
    // not produced even for minus infinity. NaN becomes silence.
    const std::pair<float, std::int16_t> cases[] = {
        {1.5f, 32767},
        {-2.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
        {3.0e-5f, 0},
        {-6.2e-5f, -2},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(wav_sample_from_float(in), out);
    }
}

TEST(library_wav, TheSampleCountMustFitTheRiffSize) {
    EXPECT_TRUE(wav_sample_count_fits(0));
    // The RIFF size is 36 + 2 * count: 2,147,483,629 samples give 4,294,967,294, and one more
    // gives 4,294,967,296, which needs a 33rd bit.
    EXPECT_TRUE(wav_sample_count_fits(2'147'483'629));
    EXPECT_FALSE(wav_sample_count_fits(2'147'483'630));
    // In 64 bits, 36 + 2 * max wraps round to 34, so a check that multiplied before comparing
    // would accept this count.
    EXPECT_FALSE(wav_sample_count_fits(std::numeric_limits<std::uint64_t>::max()));
    // The largest count that fits still gives a RIFF size within 32 bits.
    EXPECT_LE(36 + 2 * kMaxWavSamples, std::uint64_t{0xFFFFFFFF});
    EXPECT_GT(36 + 2 * (kMaxWavSamples + 1), std::uint64_t{0xFFFFFFFF});
}

TEST_F(library_audio, SixteenThousandSamplesMakeAWavThatSoxReads) {
    const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    // Three samples at known positions are replaced by values that need clamping or the NaN rule,
    // so they can be found again in the stored bytes below.
    samples[1] = 1.5f;
    samples[2] = -2.0f;
    samples[3] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(store_recording_audio(id, samples));
    EXPECT_THAT(log().calls(), ElementsAre("sync:audio:" + id));

    auto blob = storage::open_stored_blob(storage::BlobKind::Audio, id);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->manifest().mime, "audio/wav");
    EXPECT_EQ(blob->manifest().extension, "wav");
    // 44 header bytes plus 16,000 samples of two bytes each.
    EXPECT_EQ(blob->manifest().length, 32'044u);
    EXPECT_EQ(blob->manifest().peaks, storage::audio_peaks(samples));
    // The end of the range lies far beyond the blob; the read is expected to stop at the 32,044
    // bytes that exist.
    auto bytes = storage::blob_read_range(*blob, 0, 1 << 20);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 32'044u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "RIFF");
    // The RIFF size leaves out the first eight bytes of the file: 32,044 - 8.
    EXPECT_EQ(u32_at(*bytes, 4), 32'036u);
    EXPECT_EQ(std::string(bytes->begin() + 8, bytes->begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(*bytes, 16), 16u);
    // Two neighbouring 16-bit fields are read as one number, the first in the low half and the
    // second in the high half.
    EXPECT_EQ(u32_at(*bytes, 20), 1u | (1u << 16));  // PCM, mono
    EXPECT_EQ(u32_at(*bytes, 24), 16'000u);
    EXPECT_EQ(u32_at(*bytes, 28), 32'000u);
    EXPECT_EQ(u32_at(*bytes, 32), 2u | (16u << 16));  // block alignment, bits
    EXPECT_EQ(std::string(bytes->begin() + 36, bytes->begin() + 40), "data");
    EXPECT_EQ(u32_at(*bytes, 40), 32'000u);
    auto sample_at = [&](std::size_t i) {
        // The cast to 16 bits restores the sign: the bytes of -32767 combine to 32769 as an int.
        return static_cast<std::int16_t>((*bytes)[44 + 2 * i] | ((*bytes)[45 + 2 * i] << 8));
    };
    EXPECT_EQ(sample_at(1), 32767);
    EXPECT_EQ(sample_at(2), -32767);
    EXPECT_EQ(sample_at(3), 0);

    const fs::path wav = root() / "check.wav";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // soxi opens the file.
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    EXPECT_EQ(soxi("-c", wav), "1");
    EXPECT_EQ(soxi("-r", wav), "16000");
    EXPECT_EQ(soxi("-b", wav), "16");
    EXPECT_EQ(soxi("-s", wav), "16000");
}

TEST_F(library_audio, LongAudioIsStreamedThroughSeveralChunks) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::vector<float> samples(200'000, -0.25f);
    ASSERT_TRUE(store_recording_audio(id, samples));
    auto blob = storage::open_stored_blob(storage::BlobKind::Audio, id);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->manifest().length, 44u + 400'000u);
    EXPECT_EQ(blob->manifest().chunks, 2u);
    // The end of the range is exclusive, so this reads the two bytes of the last sample. -0.25 *
    // 32767 is -8191.75, cut to -8191.
    auto tail = storage::blob_read_range(*blob, 44 + 2 * 199'999, 44 + 400'000);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(static_cast<std::int16_t>((*tail)[0] | ((*tail)[1] << 8)), -8191);
}

TEST_F(library_audio, TheLegacyBlobGoesOnlyOnceTheNewOneIsInPlace) {
    const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const fs::path legacy = root() / "audio" / (id + ".bin");
    std::ofstream(legacy) << "old sealed audio";
    // The hook stands in for the rename and reports an I/O error, so the new blob is written but
    // can't take its final name.
    storage::blob_internal::set_rename_hook([](const fs::path&, const fs::path&) {
        errno = EIO;
        return -1;
    });
    EXPECT_FALSE(store_recording_audio(id, std::vector<float>(10, 0.1f)));
    EXPECT_TRUE(fs::exists(legacy));
    // After the failure neither the final directory nor the partial one remains, and the old file
    // is still there as the only copy.
    EXPECT_FALSE(fs::exists(root() / "audio" / id));
    EXPECT_FALSE(fs::exists(root() / "audio" / (id + ".part")));
    storage::blob_internal::set_rename_hook(nullptr);
    // The same id is stored again, which shows that the failed try leaves nothing behind that
    // blocks a retry. Only now does the old file go.
    ASSERT_TRUE(store_recording_audio(id, std::vector<float>(10, 0.1f)));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::is_directory(root() / "audio" / id));
}

TEST_F(library_audio, BadIdsAreRefusedBeforeAnythingIsWritten) {
    // The id becomes part of a path, so one that climbs out of the audio directory must be refused
    // before a file or a journal entry is made.
    EXPECT_EQ(store_recording_audio("../x", std::vector<float>(4)).error().code, "E-DATA-01");
    EXPECT_TRUE(names_in(root() / "audio").empty());
    EXPECT_TRUE(log().calls().empty());
}

}  // namespace
}  // namespace dovar
