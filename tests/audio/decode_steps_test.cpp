/*
 * Exercises the steps around decoding: levelling a whole file's loudness, storing its original as
 * a blob, and remembering where it came from. The loudness tests work on synthetic square waves
 * and need no setup. The storage tests run on a fixture that installs a data folder, an in-memory
 * secret store and an empty set of imported paths, all process-wide state that has to be put back
 * after each test. Results are read back through the blob reader rather than taken from the return
 * value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decode_support.h"
#include "dovar/audio/decode.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/keychain.hpp"

namespace dovar {
namespace {

using namespace decode_testing;

// 1600-sample frames of a square wave whose mean square gives the level.
std::vector<float> frames_at(std::initializer_list<double> levels_db) {
    std::vector<float> out;
    for (double db : levels_db) {
        // A square wave of ±a has the mean square a², so its level is 20·log10(a) and the dB value
        // can be inverted directly: -40 dB gives a = 0.01.
        const auto a = static_cast<float>(std::pow(10.0, db / 20.0));
        for (int i = 0; i < 1600; ++i) out.push_back(i % 2 == 0 ? a : -a);
    }
    return out;
}

TEST(FileLoudness, OneGainTowardsMinusTwentyWithinItsBounds) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        float gain;
    };
    // The gain is 10^((-20 - level) / 20), at most 10. A level of -40 needs 20 dB, which is
    // exactly 10; -50 would need 31.6 and stops at 10; -14 is turned down by 6 dB to 0.50119.
    // Frames at -50 still count while frames at -56 do not, and with no counting frame the gain
    // stays 1.
    const Case cases[] = {
        {"-40 dB", frames_at({-40, -40, -40}), 10.0f},
        {"-50 dB, bounded", frames_at({-50, -50}), 10.0f},
        {"-14 dB", frames_at({-14, -14}), 0.50119f},
        {"-30 dB", frames_at({-30}), 3.16228f},
        // Frames at -60 dB do not count towards the level.
        {"-30 dB among quiet frames", frames_at({-60, -30, -60, -60}), 3.16228f},
        {"silence", std::vector<float>(8000, 0.0f), 1.0f},
        {"only quiet frames", frames_at({-56, -70}), 1.0f},
        {"empty", {}, 1.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(file_loudness_gain(c.samples), c.gain, 1e-4) << c.name;
}

TEST(FileLoudness, QuietFilesAreUntouchedAndLoudOnesLimited) {
    auto quiet = frames_at({-60, -80});
    // One extra sample leaves a last frame that is not full, so the untouched path is also covered
    // for lengths that are no multiple of 1600.
    quiet.push_back(0.0f);
    const auto before = quiet;
    normalize_file_loudness(quiet);
    EXPECT_EQ(quiet, before);

    // -40 dB speech with one loud click: gain 10 everywhere, the click bent
    // by the capture chain's limiter, never past 1.
    auto loud = frames_at({-40, -40});
    // With gain 10 the two clicks would reach 0.95 and -5. The limiter has to bend the first
    // slightly and press the second to just short of -1. The NaN sits in the same frame and must
    // neither spoil the gain nor be replaced.
    loud[100] = 0.095f;
    loud[101] = -0.5f;
    loud[102] = std::numeric_limits<float>::quiet_NaN();
    const float gain = file_loudness_gain(loud);
    auto out = loud;
    normalize_file_loudness(out);
    EXPECT_FLOAT_EQ(out[0], gain * loud[0]);
    EXPECT_GT(out[100], 0.89f);
    EXPECT_LT(out[100], 0.95f);
    EXPECT_GE(out[101], -1.0f);
    EXPECT_LT(out[101], -0.99f);
    EXPECT_TRUE(std::isnan(out[102]));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A comparison with NaN is false, so the one NaN sample has to be left out of the bound.
        if (i != 102) {
            ASSERT_LE(std::fabs(out[i]), 1.0f) << i;
        }
    }
}

class StoreOriginal : public TempDir {
protected:
    void SetUp() override {
        // The base class creates dir_, from which the data folder is derived, so it goes first;
        // TearDown runs it last, after the globals have let go of the folder.
        TempDir::SetUp();
        data_ = dir_ / "data";
        std::filesystem::create_directories(data_);
        set_data_folder(data_);
        platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
        storage::clear_key_cache();
        imported_source_files().clear();
    }
    void TearDown() override {
        storage::clear_key_cache();
        platform::install_secret_store(nullptr);
        clear_data_folder();
        imported_source_files().clear();
        TempDir::TearDown();
    }

    std::vector<std::uint8_t> read_back(std::string_view id, storage::Manifest& manifest) {
        auto reader = storage::open_stored_blob(storage::BlobKind::Original, id);
        // EXPECT is used here because the ASSERT macros return without a value, which a function
        // with a result cannot do. A blob that cannot be opened gives an empty vector and leaves
        // the manifest as it was.
        EXPECT_TRUE(reader);
        if (!reader) return {};
        manifest = reader->manifest();
        auto bytes = storage::blob_read_range(*reader, 0, manifest.length);
        EXPECT_TRUE(bytes);
        return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
    }

    std::filesystem::path data_;
};

TEST_F(StoreOriginal, CopiesTheFileWithItsExtensionAndMime) {
    // More than two chunks, so the 8 KiB reads cross chunk borders.
    std::vector<std::uint8_t> content(2 * storage::kBlobChunkSize + 12345);
    // The multiplication alone repeats after 256 bytes; the shifted term changes the pattern every
    // 512 bytes, so misplaced blocks show up in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    struct Case {
        const char* id;
        const char* name;
        const char* extension;
    };
    const Case cases[] = {
        {"0b7e4a52-5a3c-4a7e-9c1d-0f5e2b6a7c11", "Memo.M4A", "m4a"},
        {"1c8f5b63-6b4d-4b8f-8d2e-1a6f3c7b8d22", "data.weird-ext", "bin"},
        {"2d9a6c74-7c5e-4c9a-9e3f-2b7a4d8c9e33", "no extension", "bin"},
    };
    for (const auto& c : cases) {
        const auto source = file(c.name, content);
        ASSERT_TRUE(store_original_file(c.id, source)) << c.name;
        storage::Manifest manifest;
        EXPECT_EQ(read_back(c.id, manifest), content) << c.name;
        EXPECT_EQ(manifest.extension, c.extension) << c.name;
        EXPECT_EQ(manifest.mime, storage::audio_mime_for_extension(c.extension)) << c.name;
        EXPECT_TRUE(manifest.peaks.empty());
        EXPECT_TRUE(imported_source_files().contains(std::filesystem::canonical(source))) << c.name;
    }
    // The expected MIME types come from the same lookup the code may use, so this makes sure that
    // the lookup tells the extensions apart.
    EXPECT_NE(storage::audio_mime_for_extension("m4a"), storage::audio_mime_for_extension("bin"));
}

TEST_F(StoreOriginal, TheCanonicalPathIsRemembered) {
    std::filesystem::create_directory(dir_ / "sub");
    const auto source = file("sub/talk.mp3", std::vector<std::uint8_t>{1, 2, 3});
    const auto link = dir_ / "link.mp3";
    std::filesystem::create_symlink(source, link);
    // The path takes a detour through sub/.. and then a symlink; what is remembered must be the
    // real sub/talk.mp3, once.
    const auto dotted = dir_ / "sub" / ".." / "link.mp3";
    ASSERT_TRUE(store_original_file("3e0b7d85-8d6f-4d0b-8f40-3c8b5e9d0f44", dotted));
    EXPECT_EQ(imported_source_files().snapshot(), std::vector<std::filesystem::path>{std::filesystem::canonical(source)});
}

TEST_F(StoreOriginal, FailuresAddNothing) {
    const auto source = file("talk.mp3", std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(std::string(store_original_file("not-a-uuid", source).error().code), "E-DATA-01");
    // A valid id with a missing source must leave neither a remembered path nor a blob that can be
    // opened.
    EXPECT_EQ(std::string(store_original_file("4f1c8e96-9e70-4e1c-9a51-4d9c6f0a1b55", dir_ / "gone.mp3").error().code),
              "E-APP-02");
    EXPECT_TRUE(imported_source_files().snapshot().empty());
    EXPECT_FALSE(storage::open_stored_blob(storage::BlobKind::Original, "4f1c8e96-9e70-4e1c-9a51-4d9c6f0a1b55"));
}

TEST(ImportedSources, AddContainsRemove) {
    ImportedSourceFiles set;
    set.add("/a/b.mp3");
    EXPECT_TRUE(set.contains("/a/b.mp3"));
    EXPECT_FALSE(set.contains("/a/c.mp3"));
    EXPECT_TRUE(set.remove("/a/b.mp3"));
    EXPECT_FALSE(set.remove("/a/b.mp3"));
    // A path that cannot be resolved comes back unchanged instead of as an error.
    EXPECT_EQ(canonical_or_given("/no/such/place.mp3"), std::filesystem::path("/no/such/place.mp3"));
}

}  // namespace
}  // namespace dovar
