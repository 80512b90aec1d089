/*
 * Checks how a stored audio blob is opened and read back. The fixture writes one blob of three
 * chunks before each test; open() then gives a reader whose manifest is in memory, while chunks
 * are fetched from their files on demand. Several tests change the folder between those two steps,
 * by removing, renaming or replacing files, to tell what the reader holds from what it reads. The
 * error codes separate the causes: E-DATA-01 for a blob that is not there, E-APP-02 for a chunk
 * file that is gone, E-APP-03 for content or an index that does not fit.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "blob_internal.h"
#include "dovar/common/random.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/sealed.hpp"
#include "storage_fixture.h"

namespace dovar::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kId = "5c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

class BlobReaderTest : public testing::StorageTest {
protected:
    void SetUp() override {
        testing::StorageTest::SetUp();
        // Two full chunks and a short third one of 1000 bytes, 525288 bytes in all. The manifests
        // written by hand below repeat this length, so they have to change along with it.
        content_.resize(2 * 262144 + 1000);
        random_bytes(std::span<std::uint8_t>(content_));
        write(content_);
    }

    void write(const Bytes& content) {
        auto w = blob_writer_create(folder(), BlobKind::Audio, kId, "audio/wav", "wav");
        ASSERT_TRUE(w);
        ASSERT_TRUE(blob_writer_write(*w, content));
        // Finishing takes the writer over and puts the blob in place. The single peak 0.25 is what
        // the first range test expects to find in the manifest.
        ASSERT_TRUE(blob_writer_finish(std::move(*w), std::vector<float>{0.25f}));
    }

    std::filesystem::path folder() { return *stored_blob_dir(BlobKind::Audio, kId); }

    // Seals the text under the label the reader expects, so that a refusal comes from the JSON
    // itself and not from the seal. The chunk files stay as they are.
    void put_manifest(std::string_view json) {
        ASSERT_TRUE(write_sealed_file(folder() / "manifest.bin", as_bytes(json),
                                      blob_internal::manifest_label(BlobKind::Audio, kId)));
    }

    // For tests in which opening has to succeed; those that expect a refusal call open_stored_blob
    // themselves and look at the error.
    BlobReader open() {
        auto r = open_stored_blob(BlobKind::Audio, kId);
        EXPECT_TRUE(r) << debug_string(r.error());
        return std::move(*r);
    }

    // A failed read is recorded as a test failure and yields an empty list, so the caller's
    // comparison can still run.
    Bytes range(BlobReader& r, std::uint64_t start, std::uint64_t end) {
        auto b = blob_read_range(r, start, end);
        EXPECT_TRUE(b) << debug_string(b.error());
        return b ? Bytes(b->begin(), b->end()) : Bytes{};
    }

    // Expected bytes of the half-open range from start up to, not including, end, the same
    // convention as blob_read_range.
    Bytes slice(std::size_t start, std::size_t end) {
        return Bytes(content_.begin() + static_cast<std::ptrdiff_t>(start),
                     content_.begin() + static_cast<std::ptrdiff_t>(end));
    }

    Bytes content_;
};

TEST_F(BlobReaderTest, RangesAreCutFromTheChunks) {
    BlobReader r = open();
    const std::uint64_t length = content_.size();
    EXPECT_EQ(r.manifest().length, length);
    EXPECT_EQ(r.manifest().peaks, std::vector<float>{0.25f});
    EXPECT_EQ(range(r, 0, length), content_);
    // Crosses the first border: 4 bytes come from the end of chunk 0 and 6 from the start of chunk
    // 1.
    EXPECT_EQ(range(r, 262140, 262150), slice(262140, 262150));
    EXPECT_EQ(range(r, 5, 6), slice(5, 6));
    EXPECT_EQ(range(r, length - 3, length + 1000), slice(length - 3, length)) << "end clamped";
    // Exactly chunk 1, with both ends on a border; a border counted on the wrong side would shift
    // or lengthen the result.
    EXPECT_EQ(range(r, 262144, 2 * 262144), slice(262144, 2 * 262144));
}

TEST_F(BlobReaderTest, EmptyRangesTouchNoFile) {
    BlobReader r = open();
    // The manifest was read on opening, so the reader survives the loss of its three chunk files,
    // and an empty result below cannot have needed one.
    for (std::uint32_t i = 0; i < 3; ++i) std::filesystem::remove(folder() / blob_internal::chunk_file_name(i));
    const std::uint64_t length = content_.size();
    EXPECT_TRUE(range(r, length, length + 10).empty());
    EXPECT_TRUE(range(r, 10, 5).empty());
    EXPECT_TRUE(range(r, 10, 10).empty());
    // Counter-check: a range of a single byte does need chunk 0 and reports the missing file.
    auto missing = blob_read_range(r, 0, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "E-APP-02");
}

TEST_F(BlobReaderTest, TheLoadedChunkIsKeptUntilAnotherIsLoaded) {
    BlobReader r = open();
    auto first = blob_load_chunk(r, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first->begin(), first->end()), slice(262144, 2 * 262144));
    // This is the file of chunk 1. With it gone, a further success for that chunk can come from
    // memory alone.
    std::filesystem::remove(folder() / "000001.bin");
    auto again = blob_load_chunk(r, 1);
    ASSERT_TRUE(again) << "served from the reader's cache without reading the file";
    EXPECT_EQ(Bytes(again->begin(), again->end()), slice(262144, 2 * 262144));
    EXPECT_EQ(range(r, 262144 + 10, 262144 + 20), slice(262144 + 10, 262144 + 20));

    // Valid indexes are 0 to 2. Index 3 is refused as out of range with E-APP-03, not reported as
    // a missing file with E-APP-02.
    auto beyond = blob_load_chunk(r, 3);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().code, "E-APP-03");
    ASSERT_TRUE(blob_load_chunk(r, 1)) << "a failed load leaves the cache as it was";

    // Loading chunk 2 pushes chunk 1 out, as the reader holds one chunk at a time. The next
    // request for chunk 1 goes to the disk and finds no file.
    ASSERT_TRUE(blob_load_chunk(r, 2));
    auto gone = blob_load_chunk(r, 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "E-APP-02");
}

TEST_F(BlobReaderTest, ManifestsAreCheckedStrictly) {
    const std::string good_tail = R"("peaks":[0.5]})";
    struct Case {
        const char* what;
        std::string json;
        bool opens;
    };
    // The sound numbers are 525288 bytes in chunks of 262144, which makes 3 chunks. Each refused
    // case departs from a sound manifest in one respect: 16777217 is 16 MiB plus one, with a chunk
    // count of 1 that fits it, and 4294967299 is 2^32 + 3, which would pass as 3 if it were cut to
    // 32 bits.
    const std::vector<Case> cases = {
        {"keys in another order, an unknown key",
         R"({"chunks":3,"peaks":[0.5],"length":525288,"extra":{"a":[1,{"b":null}]},"version":1,"mime":"audio/wav","extension":"wav","chunkSize":262144})",
         true},
        {"the array form", R"([1,"audio/wav","wav",525288,262144,3,[0.5,null]])", true},
        {"a null peak", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":3,"peaks":[null]})", true},
        {"white space around", " \n{\"version\":1,\"mime\":\"audio/wav\",\"extension\":\"wav\",\"length\":525288,\"chunkSize\":262144,\"chunks\":3,\"peaks\":[]}\t", true},
        {"chunkSize 0", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":0,"chunks":3,"peaks":[]})", false},
        {"chunkSize above 16 MiB", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":16777217,"chunks":1,"peaks":[]})", false},
        {"version 2", R"({"version":2,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":3,"peaks":[]})", false},
        {"one chunk too many", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":4,"peaks":[]})", false},
        {"one chunk too few", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":2,"peaks":[]})", false},
        {"a missing key", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":3})", false},
        {"a repeated key", R"({"version":1,"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":3,"peaks":[]})", false},
        {"a peak as text", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":3,"peaks":["0.5"]})", false},
        {"length as float", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288.0,"chunkSize":262144,"chunks":3,"peaks":[]})", false},
        {"chunks beyond 32 bits", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":4294967299,"peaks":[]})", false},
        {"an array one value too long", R"([1,"audio/wav","wav",525288,262144,3,[],0])", false},
        {"an array one value short", R"([1,"audio/wav","wav",525288,262144,3])", false},
        {"something after the value", R"({"version":1,"mime":"audio/wav","extension":"wav","length":525288,"chunkSize":262144,"chunks":3,"peaks":[]}x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_manifest(c.json);
        auto r = open_stored_blob(BlobKind::Audio, kId);
        if (c.opens) {
            ASSERT_TRUE(r) << debug_string(r.error());
            EXPECT_EQ(r->manifest().length, content_.size());
            // The chunks from SetUp are still in place, so an accepted manifest must also lead to
            // the right bytes across a border.
            EXPECT_EQ(range(*r, 262140, 262150), slice(262140, 262150));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "E-APP-03");
        }
    }
}

TEST_F(BlobReaderTest, AManifestUnderAnotherLabelDoesNotOpen) {
    // The text is a consistent manifest of an empty blob and the id is right; the kind in the
    // label is all that differs, so the seal is what refuses it.
    ASSERT_TRUE(write_sealed_file(folder() / "manifest.bin",
                                  as_bytes(std::string_view(R"([1,"audio/wav","wav",0,262144,0,[]])")),
                                  blob_internal::manifest_label(BlobKind::Original, kId)));
    auto r = open_stored_blob(BlobKind::Audio, kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-03");
}

TEST_F(BlobReaderTest, ChunksOfTheWrongLengthOrPlaceAreRefused) {
    // The manifest claims one byte more than the last chunk holds.
    put_manifest(R"([1,"audio/wav","wav",525289,262144,3,[]])");
    // Opening succeeds because 525289 bytes still make 3 chunks. The mismatch shows when chunk 2
    // is loaded: 1001 bytes are expected and 1000 are there.
    BlobReader r = open();
    auto short_last = blob_load_chunk(r, 2);
    ASSERT_FALSE(short_last);
    EXPECT_EQ(short_last.error().code, "E-APP-03");
    ASSERT_TRUE(blob_load_chunk(r, 0)) << "the reader stays usable";

    // Two chunks swapped: each is sealed for its own position.
    std::filesystem::rename(folder() / "000000.bin", folder() / "swap");
    std::filesystem::rename(folder() / "000001.bin", folder() / "000000.bin");
    std::filesystem::rename(folder() / "swap", folder() / "000001.bin");
    // The reader holds chunk 0 at this point, so chunk 1 is read from its file. Both swapped
    // chunks are 262144 bytes long; the length fits and the position in the seal has to catch the
    // swap.
    auto swapped = blob_load_chunk(r, 1);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().code, "E-APP-03");
}

TEST_F(BlobReaderTest, AZeroLengthBlobOpensAndHoldsNothing) {
    // Replaces the blob from SetUp. No bytes means no chunks, so even index 0 is out of range.
    write({});
    BlobReader r = open();
    EXPECT_EQ(r.manifest().length, 0u);
    EXPECT_EQ(r.manifest().chunks, 0u);
    EXPECT_TRUE(range(r, 0, 100).empty());
    auto chunk = blob_load_chunk(r, 0);
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().code, "E-APP-03");
}

TEST_F(BlobReaderTest, AReaderOpenedBeforeAReplacementFailsAfterIt) {
    BlobReader r = open();
    // The new blob has one chunk of 100 bytes, while the open reader still goes by three chunks of
    // the old one. Chunk 1 has no file any more, and chunk 0 has a file of the wrong length.
    write(Bytes(100, 9));
    auto missing = blob_load_chunk(r, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "E-APP-02");
    auto shorter = blob_load_chunk(r, 0);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().code, "E-APP-03");
    BlobReader fresh = open();
    EXPECT_EQ(range(fresh, 0, 1000), Bytes(100, 9));
}

TEST_F(BlobReaderTest, ABlobThatDoesNotExistIsEData01) {
    // The same id exists as an audio blob, so the kind is part of what finds a blob. A failed
    // lookup must not create the kind's folder either.
    auto r = open_stored_blob(BlobKind::Original, kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-DATA-01");
    EXPECT_FALSE(std::filesystem::exists(root() / "originale"));
}

TEST_F(BlobReaderTest, ManifestJsonRoundTrips) {
    // The version and chunk size are left at their defaults, which appear in the text as 1 and
    // 262144. A length of 262145 is one byte over a chunk, hence 2 chunks.
    Manifest m;
    m.mime = "audio/ogg";
    m.extension = "opus";
    m.length = 262145;
    m.chunks = 2;
    m.peaks = {0.1f, 1.0f, 0.0f, 0.333f};
    const std::string text = manifest_to_json(m);
    // Pins the exact text: the order of the keys, no spaces, and peaks in short decimal form with
    // 1.0 and 0.0 keeping their fraction.
    EXPECT_EQ(text,
              R"({"version":1,"mime":"audio/ogg","extension":"opus","length":262145,"chunkSize":262144,"chunks":2,"peaks":[0.1,1.0,0.0,0.333]})");
    auto back = manifest_from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace dovar::storage
