/*
 * Checks how blobs are written, replaced and recovered, and the helpers that supply a manifest's
 * peaks, extension and MIME type. A writer collects sealed chunks in a working folder beside the
 * target; finishing adds the manifest and swaps the folder in by renames, moving an older blob
 * aside first. Most blob tests go through put() and read_back() and then list the folders, since a
 * leftover working or aside folder is as much a failure as wrong bytes. Rename and secret store
 * failures are injected to show that a write that does not complete leaves no partial blob.
 */
#include "dovar/storage/blob.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

#include "blob_internal.h"
#include "dovar/common/random.hpp"
#include "dovar/storage/sealed.hpp"
#include "storage_fixture.h"

namespace dovar::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kId = "0b6f7c1e-3a52-4e0c-9d1b-2f6c8a4e5d70";

// Random bytes make a chunk in the wrong place or cut at the wrong spot show up when the content
// is compared.
Bytes random_content(std::size_t n) {
    Bytes b(n);
    random_bytes(std::span<std::uint8_t>(b));
    return b;
}

class BlobTest : public testing::StorageTest {
protected:
    std::filesystem::path folder(BlobKind kind = BlobKind::Audio, std::string_view id = kId) {
        return *stored_blob_dir(kind, id);
    }

    // Writes a whole blob and hands back the first error. On an early return the writer goes out
    // of scope, which also removes its working folder.
    Result<Manifest> put(const Bytes& content, BlobKind kind = BlobKind::Audio, std::string_view id = kId,
                         std::vector<float> peaks = {}) {
        auto w = blob_writer_create(*stored_blob_dir(kind, id), kind, id, "audio/wav", "wav");
        if (!w) return std::unexpected(w.error());
        // Uneven pieces cross chunk borders.
        for (std::size_t pos = 0; pos < content.size();) {
            // With pieces of 100,000 bytes the third one runs from 200,000 to 300,000 and so spans
            // the border at 262,144.
            const std::size_t n = std::min<std::size_t>(content.size() - pos, 100'000);
            if (auto s = blob_writer_write(*w, ByteSpan(content).subspan(pos, n)); !s) return std::unexpected(s.error());
            pos += n;
        }
        return blob_writer_finish(std::move(*w), peaks);
    }

    // Takes the length from the stored manifest, not from the caller, so a wrong length there
    // shows in the comparison. Opening also runs the recovery after an interrupted replacement,
    // which some tests below rely on.
    Bytes read_back(BlobKind kind = BlobKind::Audio, std::string_view id = kId) {
        auto r = open_stored_blob(kind, id);
        EXPECT_TRUE(r) << debug_string(r.error());
        if (!r) return {};
        auto all = blob_read_range(*r, 0, r->manifest().length);
        EXPECT_TRUE(all);
        return all ? Bytes(all->begin(), all->end()) : Bytes{};
    }
};

TEST_F(BlobTest, ContentIsCutIntoSealedChunksWithAManifest) {
    struct Case {
        std::size_t size;
        std::vector<std::string> files;
        std::uint32_t chunks;
    };
    // The sizes sit on the borders: nothing makes no chunk file, exactly one chunk makes no empty
    // second one, and one byte more starts chunk 1.
    const std::vector<Case> cases = {
        {0, {"manifest.bin"}, 0},
        {262144, {"000000.bin", "manifest.bin"}, 1},
        {262145, {"000000.bin", "000001.bin", "manifest.bin"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes content = random_content(c.size);
        // The cases share one id, so each write replaces the blob before it and the file list
        // below would also show remains of the earlier case.
        auto m = put(content);
        ASSERT_TRUE(m) << debug_string(m.error());
        EXPECT_EQ(m->length, c.size);
        EXPECT_EQ(m->chunks, c.chunks);
        EXPECT_EQ(m->chunkSize, 262144u);
        EXPECT_EQ(m->version, 1u);
        EXPECT_EQ(m->mime, "audio/wav");
        EXPECT_EQ(m->extension, "wav");
        EXPECT_EQ(names_in(folder()), c.files);
        if (c.size == 262145) {
            // A sealed file is 28 bytes longer than its content, whatever the content's length:
            // 262172 bytes for the full chunk and 29 for the single byte.
            EXPECT_EQ(std::filesystem::file_size(folder() / "000000.bin"), 262144u + 28);
            EXPECT_EQ(std::filesystem::file_size(folder() / "000001.bin"), 1u + 28);
        }
        EXPECT_EQ(names_in(root() / "audio"), std::vector<std::string>{kId}) << "no working folder left";
        EXPECT_EQ(read_back(), content);
    }
}

TEST_F(BlobTest, ChunksAreSealedUnderKindIdAndPosition) {
    const Bytes content = random_content(300'000);
    ASSERT_TRUE(put(content));
    auto sealed = std::ifstream(folder() / "000001.bin", std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(sealed)), {});
    // The label is spelled out instead of taken from blob_internal, so a change to the format
    // fails here; blobs already on disk could not be opened after such a change.
    auto opened = open_sealed(file, "Dovar Ziror audio chunk v1:" + std::string(kId) + ":1");
    ASSERT_TRUE(opened) << debug_string(opened.error());
    // Chunk 1 holds the remaining 37,856 of the 300,000 bytes.
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), content.begin() + 262144, content.end()));
    // The position stands in the label as a plain number, although the file name pads it to six
    // digits. A padded position or another kind does not open the chunk.
    EXPECT_FALSE(open_sealed(file, "Dovar Ziror audio chunk v1:" + std::string(kId) + ":01"));
    EXPECT_FALSE(open_sealed(file, "Dovar Ziror original chunk v1:" + std::string(kId) + ":1"));

    auto manifest = read_sealed_file(folder() / "manifest.bin", "Dovar Ziror audio manifest v1:" + std::string(kId));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(as_text(*manifest),
              R"({"version":1,"mime":"audio/wav","extension":"wav","length":300000,"chunkSize":262144,"chunks":2,"peaks":[]})");
}

TEST_F(BlobTest, ChunkFilesHaveAtLeastSixDigits) {
    EXPECT_EQ(blob_internal::chunk_file_name(0), "000000.bin");
    EXPECT_EQ(blob_internal::chunk_file_name(7), "000007.bin");
    EXPECT_EQ(blob_internal::chunk_file_name(999999), "999999.bin");
    // Six digits are a minimum width, not a limit; cutting the number would make two chunks share
    // one name.
    EXPECT_EQ(blob_internal::chunk_file_name(1000000), "1000000.bin");
}

TEST_F(BlobTest, BlobIdsMustBeUuids) {
    EXPECT_TRUE(stored_blob_dir(BlobKind::Audio, kId));
    // An id without hyphens is accepted and kept as written. The third argument asks for a single
    // file ending in .bin in place of a folder.
    auto simple = stored_blob_dir(BlobKind::Original, "0b6f7c1e3a524e0c9d1b2f6c8a4e5d70", true);
    ASSERT_TRUE(simple);
    EXPECT_EQ(*simple, root() / "originale" / "0b6f7c1e3a524e0c9d1b2f6c8a4e5d70.bin");
    EXPECT_EQ(*stored_blob_dir(BlobKind::Audio, kId), root() / "audio" / kId);
    // Ids become path parts, so the check is strict: empty text, a path that climbs out, the
    // braced and urn spellings and an id one digit short are all refused.
    for (const char* bad : {"", "../index", "{0b6f7c1e-3a52-4e0c-9d1b-2f6c8a4e5d70}",
                            "urn:uuid:0b6f7c1e-3a52-4e0c-9d1b-2f6c8a4e5d70", "0b6f7c1e-3a52-4e0c-9d1b-2f6c8a4e5d7"}) {
        SCOPED_TRACE(bad);
        auto r = stored_blob_dir(BlobKind::Audio, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "E-DATA-01");
        auto o = open_stored_blob(BlobKind::Audio, bad);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().code, "E-DATA-01");
    }
    // Working out a path creates nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(root() / "audio"));
    EXPECT_EQ(part_path(root() / "audio" / kId), root() / "audio" / (std::string(kId) + ".part"));
}

TEST_F(BlobTest, ASecondWriteReplacesTheWholeFolder) {
    // Three chunks are replaced by one. Writing over the old folder file by file would leave
    // 000001.bin and 000002.bin behind.
    ASSERT_TRUE(put(random_content(3 * 262144)));
    const Bytes small = random_content(10);
    ASSERT_TRUE(put(small));
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"000000.bin", "manifest.bin"}));
    EXPECT_EQ(read_back(), small);
    EXPECT_EQ(names_in(root() / "audio"), std::vector<std::string>{kId});
}

TEST_F(BlobTest, AWriterDroppedUnfinishedLeavesTheOlderBlobAlone) {
    const Bytes older = random_content(1000);
    ASSERT_TRUE(put(older));
    {
        auto w = blob_writer_create(folder(), BlobKind::Audio, kId, "audio/wav", "wav");
        ASSERT_TRUE(w);
        // The two full chunks go to disk during the write, while the last 5 bytes wait in the
        // writer for more data or the finish. That is why the working folder holds two files and
        // no manifest.
        ASSERT_TRUE(blob_writer_write(*w, random_content(2 * 262144 + 5)));
        EXPECT_EQ(names_in(part_path(folder())).size(), 2u) << "two chunks written";
    }
    // Leaving the block destroyed the writer, and its working folder went with it. The blob in
    // place was not touched, as that happens no earlier than the finish.
    EXPECT_FALSE(std::filesystem::exists(part_path(folder())));
    EXPECT_EQ(read_back(), older);
}

TEST_F(BlobTest, ALeftoverWorkingFolderIsRemovedByTheNextWriter) {
    std::filesystem::create_directories(part_path(folder()));
    // The new content fills just chunk 0, so nothing would overwrite this file. If the working
    // folder were reused, it would end up inside the finished blob.
    std::ofstream(part_path(folder()) / "000005.bin") << "stale";
    const Bytes content = random_content(5);
    ASSERT_TRUE(put(content));
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"000000.bin", "manifest.bin"}));
    EXPECT_EQ(read_back(), content);
}

TEST_F(BlobTest, AFailingFinalRenameKeepsTheOlderBlob) {
    const Bytes older = random_content(262144 + 3);
    ASSERT_TRUE(put(older));
    // Fails just the rename that brings the working folder into place. Moving the older blob aside
    // and back again goes through to the real call, so the way back is tested too. The hook
    // answers like rename itself, with -1 and errno.
    blob_internal::set_rename_hook([](const std::filesystem::path& from, const std::filesystem::path& to) {
        if (from.filename().string().ends_with(".part")) {
            errno = EIO;
            return -1;
        }
        return ::rename(from.c_str(), to.c_str());
    });
    auto m = put(random_content(7));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, "E-APP-02");
    // The hook outlives the call it was set for, so it is cleared before anything else renames.
    blob_internal::set_rename_hook(nullptr);
    EXPECT_EQ(read_back(), older);
    // Neither the working folder nor the aside copy remains after the failure.
    EXPECT_EQ(names_in(root() / "audio"), std::vector<std::string>{kId});
}

TEST_F(BlobTest, AStopBetweenTheTwoRenamesLeavesTheOlderBlobReadable) {
    const Bytes older = random_content(400);
    ASSERT_TRUE(put(older));
    // What a stop right after moving the older blob aside leaves behind.
    std::filesystem::rename(folder(), blob_internal::old_path(folder()));
    // An unfinished working folder lies there as well, and it must not be mistaken for the blob
    // when the aside copy is moved back.
    std::filesystem::create_directories(part_path(folder()));
    EXPECT_EQ(read_back(), older);
    EXPECT_FALSE(std::filesystem::exists(blob_internal::old_path(folder())));

    // An aside copy next to a blob in place is stale and goes.
    std::filesystem::create_directories(blob_internal::old_path(folder()));
    EXPECT_EQ(read_back(), older);
    EXPECT_FALSE(std::filesystem::exists(blob_internal::old_path(folder())));

    // The same recovery runs before a new writer starts.
    std::filesystem::rename(folder(), blob_internal::old_path(folder()));
    auto w = blob_writer_create(folder(), BlobKind::Audio, kId, "audio/wav", "wav");
    ASSERT_TRUE(w);
    // The writer brings no content. The older blob reads back because creating the writer had
    // already moved the aside copy into place.
    drop_blob_writer(std::move(*w));
    EXPECT_EQ(read_back(), older);
}

TEST_F(BlobTest, MissingDataKeyFailsTheWriteAndTheWorkingFolderGoes) {
    // The key may still be in memory from earlier use, and the write would then succeed without
    // asking the store. Dropping it forces the request that fails.
    clear_key_cache();
    store().fail_always(platform::SecretStoreError::Locked);
    auto m = put(random_content(262144 + 1));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, "E-APP-04");
    EXPECT_TRUE(names_in(root() / "audio").empty());
}

TEST_F(BlobTest, PeaksAreBucketedAndScaled) {
    struct Case {
        std::size_t samples;
        std::size_t peaks;
    };
    // The bucket size is the sample count divided by 200, rounded up, so there are at most 200
    // peaks: 201 samples give buckets of 2 and 101 peaks, 16000 give buckets of 80 and 200 peaks.
    for (const Case c : {Case{150, 150}, Case{201, 101}, Case{16000, 200}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.samples);
        std::vector<float> s(c.samples);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<float>(i)) * 0.5f;
        const auto p = audio_peaks(s);
        EXPECT_EQ(p.size(), c.peaks);
        for (const float v : p) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
    }

    // 201 samples: buckets of 2, the last holding one.
    std::vector<float> s(201, 0.0f);
    // Samples 0, 3 and 200 fall into buckets 0, 1 and 100. Peaks are magnitudes, so -0.5 counts as
    // 0.5, and since the loudest sample is 1.0 the scaling changes nothing.
    s[0] = -0.5f;
    s[3] = 0.25f;
    s[200] = 1.0f;
    const auto p = audio_peaks(s);
    EXPECT_EQ(p[0], 0.5f);
    EXPECT_EQ(p[1], 0.25f);
    EXPECT_EQ(p[100], 1.0f);

    for (const float v : audio_peaks(std::vector<float>(500, 0.0f))) EXPECT_EQ(v, 0.0f);

    // The loudest 0.004 is measured against 0.01, not stretched to 1.
    std::vector<float> quiet(300, 0.001f);
    quiet[10] = 0.004f;
    const auto q = audio_peaks(quiet);
    // 0.004 / 0.01 is 0.4 and 0.001 / 0.01 is 0.1. The floor keeps near silence from looking loud;
    // it also keeps the all-zero input above from dividing by zero.
    EXPECT_EQ(*std::max_element(q.begin(), q.end()), 0.4f);
    EXPECT_EQ(q[0], 0.1f);

    // NaN samples are skipped; a bucket of only NaN has peak 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto n = audio_peaks(std::vector<float>{nan, 0.5f, nan, 0.25f, nan});
    ASSERT_EQ(n.size(), 5u);
    // Five samples make buckets of one. The loudest is 0.5, so 0.5 becomes 1.0 and 0.25 becomes
    // 0.5.
    EXPECT_EQ(n, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.5f, 0.0f}));

    // Thousandths, halves away from zero.
    const auto r = audio_peaks(std::vector<float>{1.0f, 0.0015f, 0.12345f});
    // The leading 1.0 fixes the scale at 1, so the other two are merely rounded: 0.0015 to 0.002
    // and 0.12345 to 0.123.
    EXPECT_EQ(r, (std::vector<float>{1.0f, 0.002f, 0.123f}));
}

TEST_F(BlobTest, PeakBuilderMatchesTheWholeList) {
    std::vector<float> s(12345);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::cos(static_cast<float>(i) * 0.01f) * 0.3f;
    // The builder needs the total up front because the bucket size depends on it. Here 12345
    // samples make buckets of 62, with 7 left for the last one, so the finish has to close a
    // bucket that is not full.
    PeakBuilder b(s.size());
    for (const float v : s) b.add(v);
    EXPECT_EQ(b.finish(), audio_peaks(s));
}

TEST_F(BlobTest, ANonFinitePeakIsWrittenAsNullAndStillOpens) {
    const float inf = std::numeric_limits<float>::infinity();
    // JSON has no way to write infinity. It is stored as null and read back as 0, so one bad peak
    // does not make the blob unreadable.
    auto m = put(random_content(10), BlobKind::Audio, kId, {0.5f, inf, 0.1f});
    ASSERT_TRUE(m);
    auto plain = read_sealed_file(folder() / "manifest.bin", blob_internal::manifest_label(BlobKind::Audio, kId));
    ASSERT_TRUE(plain);
    EXPECT_NE(as_text(*plain).find("\"peaks\":[0.5,null,0.1]"), std::string_view::npos) << as_text(*plain);
    auto r = open_stored_blob(BlobKind::Audio, kId);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->manifest().peaks, (std::vector<float>{0.5f, 0.0f, 0.1f}));
}

TEST_F(BlobTest, ExtensionsOfFileNames) {
    struct Case {
        const char* name;
        const char* ext;
    };
    // What follows the last dot of the file name counts, in lower case, if it is 1 to 8 ASCII
    // letters or digits; otherwise the answer is bin. Dots in folder names do not count, and
    // neither does a single leading dot, as in .hidden. In ..hidden the last dot is the second
    // character, so it does separate an extension.
    for (const Case c : {Case{"Interview.MP3", "mp3"}, Case{"notes.tar.gz", "gz"}, Case{".hidden", "bin"},
                         Case{"a.m-4", "bin"}, Case{"long.abcdefghi", "bin"}, Case{"long.abcdefgh", "abcdefgh"},
                         Case{"noext", "bin"}, Case{"trailing.", "bin"}, Case{"..", "bin"},
                         Case{"/music/dir.d/take1.FLAC", "flac"}, Case{"/music/dir.d/take1", "bin"},
                         Case{"umlaut.\xc3\xa4u", "bin"}, Case{"broken.\xff", "bin"}, Case{"", "bin"},
                         Case{"..hidden", "hidden"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio_file_extension(c.name), c.ext);
    }
}

TEST_F(BlobTest, MimeTypesOfExtensions) {
    struct Case {
        const char* ext;
        const char* mime;
    };
    // The lookup is case-sensitive: WAV gets the general type. Names that went through
    // audio_file_extension are already in lower case.
    for (const Case c : {Case{"flac", "audio/flac"}, Case{"wav", "audio/wav"}, Case{"mp3", "audio/mpeg"},
                         Case{"m4a", "audio/mp4"}, Case{"mp4", "audio/mp4"}, Case{"aac", "audio/mp4"},
                         Case{"ogg", "audio/ogg"}, Case{"oga", "audio/ogg"}, Case{"opus", "audio/ogg"},
                         Case{"aiff", "application/octet-stream"}, Case{"WAV", "application/octet-stream"},
                         Case{"bin", "application/octet-stream"}}) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(audio_mime_for_extension(c.ext), c.mime);
    }
}

// Run under strace to see the order of the flushes:
//   strace -f -e trace=fsync,fdatasync,syncfs,rename,renameat2 storage_tests --gtest_filter='Durability.*'
class Durability : public testing::StorageTest {};

// Makes one write of each sort, a single sealed file and a blob of two chunks with its manifest.
// The assertions cover success alone; the order of the flushes is to be read from the trace.
TEST_F(Durability, SealedFileAndBlobWrites) {
    ASSERT_TRUE(write_sealed_file(root() / "store.bin", Bytes{1, 2, 3}, "Dovar Ziror test store v1"));
    const auto dir = *stored_blob_dir(BlobKind::Original, kId);
    auto w = blob_writer_create(dir, BlobKind::Original, kId, "audio/ogg", "opus");
    ASSERT_TRUE(w);
    ASSERT_TRUE(blob_writer_write(*w, random_content(262144 + 10)));
    ASSERT_TRUE(blob_writer_finish(std::move(*w), {}));
}

}  // namespace
}  // namespace dovar::storage
