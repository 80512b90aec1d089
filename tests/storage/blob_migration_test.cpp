/*
 * Checks how blobs kept as one sealed file, named by id with ".bin", are turned into the chunked
 * form under the bare id. The conversion is reached in three ways: open_stored_blob does it on the
 * way to a reader, migrate_legacy_blob takes one id, and migrate_legacy_blobs goes through the
 * audio and originals folders. MigrationTest plants the old form with put_legacy and reads the new
 * one back with whole. Throughout, stored_blob_dir with true as its third argument names the old
 * single file, and without it the chunked form.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "blob_internal.h"
#include "dovar/common/random.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/wav_reader.hpp"
#include "storage_fixture.h"
#include "../support/wav_bytes.h"

namespace dovar::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// A 44-byte-header PCM file.
Bytes wav(std::uint16_t bits, const Bytes& data, std::uint16_t channels = 1) {
    return test_support::pcm_wav(bits, channels, 16000, data);
}

Bytes pcm16(const std::vector<std::int16_t>& samples) { return test_support::pcm16_bytes(samples); }

// Peaks of what the WAV reader delivers, each sample divided by 32767.
std::vector<float> peaks_as_read(const Bytes& file) {
    auto reader = wav_reader_open(file);
    EXPECT_TRUE(reader);
    std::vector<float> samples;
    while (const auto s = wav_next_sample_i16(*reader)) samples.push_back(static_cast<float>(*s / 32767.0));
    // These checks fit just the four-sample 8-bit file used below. 8-bit WAV is unsigned with
    // silence at 128, so 128, 255, 0, 128 must read as zero, positive, negative, zero.
    EXPECT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0], 0.0f);
    EXPECT_GT(samples[1], 0.0f);
    EXPECT_LT(samples[2], 0.0f);
    return audio_peaks(samples);
}

class MigrationTest : public testing::StorageTest {
protected:
    void put_legacy(BlobKind kind, std::string_view id, const Bytes& content) {
        // The single file's folder may not exist yet, so its parents are created before writing.
        // The label depends on the kind; under another one the file would not open.
        const auto path = *stored_blob_dir(kind, id, true);
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(write_sealed_file(path, content, blob_internal::legacy_label(kind)));
    }

    Bytes whole(BlobReader& r) {
        auto b = blob_read_range(r, 0, r.manifest().length);
        EXPECT_TRUE(b);
        return b ? Bytes(b->begin(), b->end()) : Bytes{};
    }

    void TearDown() override {
        // The lookup is global; left in place it would go on naming originals in later tests.
        set_original_name_lookup(nullptr);
        testing::StorageTest::TearDown();
    }
};

TEST_F(MigrationTest, LegacyAudioIsConvertedOnOpenWithPeaksOfItsSamples) {
    std::vector<std::int16_t> samples(400, 100);
    samples[7] = -32767;
    samples[399] = 16384;
    const Bytes content = wav(16, pcm16(samples));
    put_legacy(BlobKind::Audio, kId, content);

    auto r = open_stored_blob(BlobKind::Audio, kId);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(whole(*r), content);
    EXPECT_EQ(r->manifest().extension, "wav");
    EXPECT_EQ(r->manifest().mime, "audio/wav");
    std::vector<float> expected;
    // Divides in double and then narrows, as peaks_as_read does; the peaks are compared exactly,
    // so another rounding could fail the test.
    for (const auto s : samples) expected.push_back(static_cast<float>(s / 32767.0));
    EXPECT_EQ(r->manifest().peaks, audio_peaks(expected));
    // 400 samples in 200 peaks make two samples each. Sample 7 falls into peak 3 (samples 6 and
    // 7), and -32767 counts by its magnitude, 32767 / 32767 = 1.
    EXPECT_EQ(r->manifest().peaks.size(), 200u);
    EXPECT_EQ(r->manifest().peaks[3], 1.0f);
    EXPECT_FALSE(std::filesystem::exists(*stored_blob_dir(BlobKind::Audio, kId, true)));
    EXPECT_EQ(names_in(root() / "audio"), std::vector<std::string>{kId});
}

TEST_F(MigrationTest, LegacyAudioOfOtherKinds) {
    struct Case {
        const char* what;
        Bytes content;
        std::vector<float> peaks;
    };
    const std::vector<Case> cases = {
        {"not WAV", Bytes{'n', 'o', 't', ' ', 'w', 'a', 'v'}, {}},
        {"empty", Bytes{}, {}},
        // 8-bit samples come re-centred from the WAV reader.
        {"8-bit", wav(8, Bytes{128, 255, 0, 128}), peaks_as_read(wav(8, Bytes{128, 255, 0, 128}))},
        // 24-bit does not open as WAV for 16-bit reading: no peaks.
        {"24-bit", wav(24, Bytes(9, 1)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The id is the same in each round, so from the second on the chunked blob of the round
        // before is already there and the conversion has to replace it.
        put_legacy(BlobKind::Audio, kId, c.content);
        ASSERT_TRUE(migrate_legacy_blob(BlobKind::Audio, kId));
        auto r = open_stored_blob(BlobKind::Audio, kId);
        ASSERT_TRUE(r);
        EXPECT_EQ(whole(*r), c.content);
        // Audio is stored as "wav" whatever the bytes are; content that can't be read as 16-bit
        // samples just goes without peaks.
        EXPECT_EQ(r->manifest().extension, "wav");
        EXPECT_EQ(r->manifest().peaks, c.peaks);
    }
}

TEST_F(MigrationTest, LegacyOriginalsTakeTheirExtensionFromTheRecord) {
    const std::string other = "11111111-2222-4333-8444-555555555555";
    // A known name gives its extension in lower case, "M4A" becoming "m4a"; an id without a name
    // falls back to "bin".
    set_original_name_lookup([&](std::string_view id) -> std::optional<std::string> {
        if (id == kId) return "Meeting.M4A";
        return std::nullopt;
    });
    // Large enough for a second chunk, so reading it back also crosses a chunk border.
    const Bytes content(300'000, 0x42);
    put_legacy(BlobKind::Original, kId, content);
    put_legacy(BlobKind::Original, other, Bytes{1, 2, 3});

    auto a = open_stored_blob(BlobKind::Original, kId);
    ASSERT_TRUE(a) << debug_string(a.error());
    EXPECT_EQ(a->manifest().extension, "m4a");
    EXPECT_EQ(a->manifest().mime, "audio/mp4");
    EXPECT_TRUE(a->manifest().peaks.empty());
    EXPECT_EQ(a->manifest().chunks, 2u);
    EXPECT_EQ(whole(*a), content);

    auto b = open_stored_blob(BlobKind::Original, other);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->manifest().extension, "bin");
    EXPECT_EQ(b->manifest().mime, "application/octet-stream");
}

// Sealed under a foreign label, the file can't be opened. It must stay, as it is the only copy,
// and the exact listing also shows that no half-made chunked blob is left beside it.
TEST_F(MigrationTest, AFailedConversionKeepsTheLegacyFile) {
    const auto path = *stored_blob_dir(BlobKind::Audio, kId, true);
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(write_sealed_file(path, Bytes{1, 2, 3}, "Dovar Ziror some other store v1"));
    auto r = open_stored_blob(BlobKind::Audio, kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-03");
    EXPECT_EQ(names_in(root() / "audio"), std::vector<std::string>{std::string(kId) + ".bin"});

    auto missing = migrate_legacy_blob(BlobKind::Original, kId);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "E-DATA-01");
    // Not an id but a path leading out of the folder; it gets the same code as a blob that does
    // not exist.
    auto bad = migrate_legacy_blob(BlobKind::Audio, "../index");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "E-DATA-01");
}

// While both forms exist, opening prefers the chunked one and leaves the single file alone. The
// start-up pass then converts the single file over it, so the content changes from ten bytes of 1
// to twenty bytes of 2.
TEST_F(MigrationTest, BothFormsPresentOpensTheChunkedOne) {
    const Bytes chunked(10, 1);
    auto w = blob_writer_create(*stored_blob_dir(BlobKind::Audio, kId), BlobKind::Audio, kId, "audio/wav", "wav");
    ASSERT_TRUE(w);
    ASSERT_TRUE(blob_writer_write(*w, chunked));
    ASSERT_TRUE(blob_writer_finish(std::move(*w), {}));
    put_legacy(BlobKind::Audio, kId, Bytes(20, 2));
    auto r = open_stored_blob(BlobKind::Audio, kId);
    ASSERT_TRUE(r);
    EXPECT_EQ(whole(*r), chunked);
    // The start-up pass converts the single file again and removes it.
    EXPECT_EQ(migrate_legacy_blobs(), 1u);
    auto again = open_stored_blob(BlobKind::Audio, kId);
    ASSERT_TRUE(again);
    EXPECT_EQ(whole(*again), Bytes(20, 2));
}

TEST_F(MigrationTest, ThePassTakesOnlyRegularDotBinFiles) {
    const std::string upper = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    const std::string folder_name = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    const std::string linked = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    put_legacy(BlobKind::Audio, kId, Bytes{1});
    put_legacy(BlobKind::Original, kId, Bytes{2});
    const auto audio = root() / "audio";
    ASSERT_TRUE(write_sealed_file(audio / (upper + ".BIN"), Bytes{3}, blob_internal::legacy_label(BlobKind::Audio)));
    std::ofstream(audio / ".bin") << "x";
    std::filesystem::create_directories(audio / (folder_name + ".bin"));
    // A link to a regular file elsewhere is followed.
    const auto target = root() / "elsewhere.sealed";
    ASSERT_TRUE(write_sealed_file(target, Bytes{4}, blob_internal::legacy_label(BlobKind::Audio)));
    std::filesystem::create_symlink(target, audio / (linked + ".bin"));

    // Counts the two planted files and the link. The upper-case ".BIN", the ".bin" without an id
    // and the folder are passed over and stay under their names, as the listing below shows.
    EXPECT_EQ(migrate_legacy_blobs(), 3u);
    EXPECT_EQ(names_in(audio), (std::vector<std::string>{".bin", kId, upper + ".BIN", folder_name + ".bin", linked}));
    EXPECT_EQ(names_in(root() / "originale"), std::vector<std::string>{kId});
    auto l = open_stored_blob(BlobKind::Audio, linked);
    ASSERT_TRUE(l);
    EXPECT_EQ(whole(*l), Bytes{4});
    EXPECT_TRUE(std::filesystem::exists(target)) << "the link goes, not what it points to";
    EXPECT_EQ(migrate_legacy_blobs(), 0u) << "nothing left to convert";
}

TEST_F(MigrationTest, ThePassAndOpensConvertEachBlobOnce) {
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(new_uuid_v4_text());
        put_legacy(i % 2 ? BlobKind::Audio : BlobKind::Original, ids.back(), Bytes(1000 + i, static_cast<std::uint8_t>(i)));
    }
    // The counter runs on across tests, so only the difference is compared.
    const auto before = blob_internal::legacy_conversions();
    std::size_t by_pass = 0;
    std::vector<bool> opened(ids.size());
    std::thread pass([&] { by_pass = migrate_legacy_blobs(); });
    std::thread opener([&] {
        // Opens from the last blob to the first while the pass runs, so either side may get to a
        // blob first. Odd positions are audio, as when they were planted, and the length 1000 + k
        // tells the blobs apart.
        for (std::size_t k = ids.size(); k-- > 0;) {
            auto r = open_stored_blob(k % 2 ? BlobKind::Audio : BlobKind::Original, ids[k]);
            opened[k] = r && r->manifest().length == 1000 + k;
        }
    });
    pass.join();
    opener.join();
    // The sum is exactly 16 however the threads interleave, while the pass's own share may be
    // anything from 0 to 16. A higher count would mean that a blob was converted twice.
    EXPECT_EQ(blob_internal::legacy_conversions() - before, ids.size());
    EXPECT_LE(by_pass, ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_TRUE(opened[k]) << k;
    // The finished form has the bare id as its name, so a dot would betray a single file that was
    // left behind.
    for (const auto& kind_folder : {root() / "audio", root() / "originale"})
        for (const auto& name : names_in(kind_folder)) EXPECT_EQ(name.find('.'), std::string::npos) << name;
}

}  // namespace
}  // namespace dovar::storage
