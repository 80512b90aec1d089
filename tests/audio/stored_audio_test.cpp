/*
 * Stores audio under one fixed id and checks what serve_stored_audio answers for it: status,
 * headers in order and exact body bytes. The main test walks a table of cases: prepare brings the
 * store into the state a case names, the request is served, and the expected body is recomputed
 * from byte_at. After each case the fixture is torn down and set up again, so the next one starts
 * with a new data folder and a reset app lock. Two shorter tests cover the overload that takes a
 * whole shell request, and uri_path on its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/audio/stored_audio.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "../support/temp_data_folder.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kId = "0b7c3a52-8f1e-4d6a-9c2b-5e4f3a2d1c0b";
constexpr std::uint64_t kMiB = 1u << 20;

// What is stored under kId before the request.
enum class Stored {
    None,          // no audio at all
    Audio,         // `size` bytes of audio/wav
    AppLocked,     // audio, and the app lock is closed
    FolderLocked,  // audio of a recording in a folder that counts as closed
    DamagedChunk,  // audio whose second chunk no longer authenticates
    BadMime,       // audio whose stored mime cannot be a header value
};

// Gives the stored content without keeping a copy. i * 131 alone repeats after 256 bytes; the i /
// 251 term breaks that, so byte_at(0) is 0 but byte_at(256) is 1, and a body read from an offset
// wrong by 256 does not match.
std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF); }

class StoredAudio : public ::testing::Test {
protected:
    // Also called by hand between the table's cases, so it must work more than once on the same
    // fixture object.
    void SetUp() override {
        folder_.emplace("dovar-scheme");
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        // std::ofstream creates no directories; with vorgaenge made here, prepare can write
        // ordner.bin straight into it.
        for (const char* folder : {"vorgaenge", "audio", "profil"}) fs::create_directories(root_ / folder);
        storage::testing::reset_app_lock();
    }

    void TearDown() override {
        // The lock state lives outside the fixture, so destroying the folder would not clear it.
        storage::testing::reset_app_lock();
        folder_.reset();
    }

    // Writes through the real blob writer in its required order: create, write, finish, where
    // finish takes the writer over. A size of 0 still goes through all steps and leaves an
    // existing but empty audio, which is answered differently from none. A failed ASSERT leaves
    // just this helper, not the calling test.
    static void put_audio(std::uint64_t size, std::string_view mime = "audio/wav") {
        std::vector<std::uint8_t> content(size);
        for (std::uint64_t i = 0; i < size; ++i) content[i] = byte_at(i);
        auto dir = storage::stored_blob_dir(storage::BlobKind::Audio, kId);
        ASSERT_TRUE(dir);
        auto w = storage::blob_writer_create(*dir, storage::BlobKind::Audio, kId, mime, "wav");
        ASSERT_TRUE(w);
        ASSERT_TRUE(storage::blob_writer_write(*w, content));
        ASSERT_TRUE(storage::blob_writer_finish(std::move(*w), {}));
    }

    // The audio is stored before any lock is closed, so a 423 cannot be mistaken for a missing
    // blob, which would be 404.
    void prepare(Stored setup, std::uint64_t size) {
        if (setup == Stored::None) return;
        put_audio(size, setup == Stored::BadMime ? "audio/wav\r\nX-Injected: 1" : "audio/wav");
        switch (setup) {
        case Stored::AppLocked:
            // An unreadable lock file means the lock is on; the app starts locked.
            std::ofstream(storage::lock_file_path()) << "not sealed";
            // The state is read from the file, so this must follow the write above. The assertion
            // then proves the premise of the case before the request is made.
            storage::load_lock_state();
            ASSERT_TRUE(storage::is_app_locked());
            break;
        case Stored::FolderLocked: {
            Vorgang v = new_file_vorgang("Talk.mp3");
            // The recording shares its id with the blob; that ties the audio to a folder.
            v.id = kId;
            v.folderId = "6a1d2c3b-0e9f-4a8b-b7c6-d5e4f3a2b1c0";
            ASSERT_TRUE(save_vorgang(v));
            // An unreadable folder file closes every folder.
            std::ofstream(root_ / "vorgaenge" / "ordner.bin") << "not sealed";
            break;
        }
        // Needs a size that fills more than one chunk, which is why its cases use 1 MiB.
        case Stored::DamagedChunk: {
            const fs::path chunk = *storage::stored_blob_dir(storage::BlobKind::Audio, kId) / "000001.bin";
            // Opening with in and out keeps the existing content, so put replaces a single byte
            // and the chunk's length stays the same.
            std::fstream f(chunk, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            f.put('\x5a');
            break;
        }
        // Audio and BadMime need nothing beyond the stored blob.
        default: break;
        }
    }

    std::optional<test_support::TempDataFolder> folder_;
    fs::path root_;
};

// One request and its full answer. An empty `range` means that no Range header was sent. `body`
// excludes its end while Content-Range includes it, so bytes 990-999 are written here as {990,
// 1000}; {0, 0} expects an empty body.
struct Case {
    const char* name;
    Stored setup;
    std::uint64_t size;
    std::string path;
    std::optional<std::string> range;
    const char* label;
    std::uint16_t status;
    Headers headers;
    std::pair<std::uint64_t, std::uint64_t> body;  // [from, to) of the stored bytes
};

// Headers is a vector, so comparing it checks the order of the entries as well as their values.
Headers ok_headers(std::uint64_t length) {
    return {{"Content-Type", "audio/wav"},
            {"Accept-Ranges", "bytes"},
            {"Cache-Control", "no-store"},
            {"Content-Length", std::to_string(length)}};
}

// Both ends are inclusive, hence the + 1: part_headers(990, 999, 1000) gives Content-Length 10 and
// "bytes 990-999/1000".
Headers part_headers(std::uint64_t from, std::uint64_t to, std::uint64_t total) {
    Headers h = ok_headers(to - from + 1);
    h.emplace_back("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(total));
    return h;
}

Headers refused(std::uint64_t total) {
    return {{"Cache-Control", "no-store"}, {"Content-Range", "bytes */" + std::to_string(total)}};
}

const Headers kNoStore = {{"Cache-Control", "no-store"}};

TEST_F(StoredAudio, AnswersEachRequestWithItsStatusHeadersAndBytes) {
    const std::string p = std::string("/") + kId;
    const std::uint64_t five = 5 * kMiB;
    // The most one answer carries. An open range from 1000 in 5 MiB therefore ends at 1000 +
    // 2097152 - 1 = 2098151, and a request without a range for such a file gets 206 instead of
    // 200.
    const std::uint64_t window = 2 * kMiB;
    // A bytes range that cannot be used gives 416, while another unit or a non-printable character
    // makes the header count as absent and gives 200. The overflowing start is 2^64, one more than
    // 64 bits hold, and must not wrap to 0. A damaged chunk matters just when the range reaches
    // it: 0-99 still succeeds, the open range fails with 500.
    const Case cases[] = {
        {"no range, 5 MiB", Stored::Audio, five, p, {}, "main", 206, part_headers(0, window - 1, five), {0, window}},
        {"no range, 1 MiB", Stored::Audio, kMiB, p, {}, "main", 200, ok_headers(kMiB), {0, kMiB}},
        {"open range, 5 MiB", Stored::Audio, five, p, "bytes=0-", "main", 206, part_headers(0, window - 1, five),
         {0, window}},
        {"open range cut to the window", Stored::Audio, five, p, "bytes=1000-", "main", 206,
         part_headers(1000, 1000 + window - 1, five), {1000, 1000 + window}},
        {"whole file as a range", Stored::Audio, 100, p, "bytes=0-99", "main", 206, part_headers(0, 99, 100),
         {0, 100}},
        {"end past the length", Stored::Audio, 1000, p, "bytes=990-5000", "main", 206, part_headers(990, 999, 1000),
         {990, 1000}},
        {"suffix", Stored::Audio, 1000, p, "bytes=-500", "main", 206, part_headers(500, 999, 1000), {500, 1000}},
        {"suffix longer than the file", Stored::Audio, 1000, p, "bytes=-5000", "main", 206,
         part_headers(0, 999, 1000), {0, 1000}},
        {"zero suffix", Stored::Audio, 1000, p, "bytes=-0", "main", 416, refused(1000), {0, 0}},
        {"start at the length", Stored::Audio, 1000, p, "bytes=1000-", "main", 416, refused(1000), {0, 0}},
        {"end before start", Stored::Audio, 1000, p, "bytes=5-2", "main", 416, refused(1000), {0, 0}},
        {"not a number", Stored::Audio, 1000, p, "bytes=abc", "main", 416, refused(1000), {0, 0}},
        {"no dash", Stored::Audio, 1000, p, "bytes=10", "main", 416, refused(1000), {0, 0}},
        {"sign alone", Stored::Audio, 1000, p, "bytes=-+", "main", 416, refused(1000), {0, 0}},
        {"overflowing start", Stored::Audio, 1000, p, "bytes=18446744073709551616-", "main", 416, refused(1000),
         {0, 0}},
        {"two ranges: the first", Stored::Audio, 1000, p, "bytes=0-99,200-299", "main", 206,
         part_headers(0, 99, 1000), {0, 100}},
        {"blanks, tabs and plus signs", Stored::Audio, 1000, p, " bytes= +10 -\t+19 ,x", "main", 206,
         part_headers(10, 19, 1000), {10, 20}},
        {"non-printable header is no range", Stored::Audio, 1000, p, "bytes=0-9\x01", "main", 200, ok_headers(1000),
         {0, 1000}},
        {"other unit is no range", Stored::Audio, 1000, p, "items=0-10", "main", 200, ok_headers(1000), {0, 1000}},
        {"empty audio", Stored::Audio, 0, p, {}, "main", 200, ok_headers(0), {0, 0}},
        {"empty audio with a range", Stored::Audio, 0, p, "bytes=0-", "main", 416, refused(0), {0, 0}},
        {"id up to the next slash", Stored::Audio, 1000, "//" + std::string(kId) + "/more", "bytes=0-9", "main", 206,
         part_headers(0, 9, 1000), {0, 10}},
        {"pill web view", Stored::Audio, 1000, p, {}, "pill", 404, kNoStore, {0, 0}},
        {"no stored audio", Stored::None, 0, p, {}, "main", 404, kNoStore, {0, 0}},
        {"empty path", Stored::Audio, 1000, "", {}, "main", 404, kNoStore, {0, 0}},
        {"encoded dots", Stored::Audio, 1000, "/%2e%2e/" + std::string(kId), {}, "main", 404, kNoStore, {0, 0}},
        {"dot-dot id", Stored::Audio, 1000, "../index", {}, "main", 404, kNoStore, {0, 0}},
        {"app locked", Stored::AppLocked, 1000, p, "bytes=0-9", "main", 423, kNoStore, {0, 0}},
        {"folder locked", Stored::FolderLocked, 1000, p, {}, "main", 423, kNoStore, {0, 0}},
        {"damaged chunk", Stored::DamagedChunk, kMiB, p, "bytes=0-", "main", 500, kNoStore, {0, 0}},
        {"damaged chunk not read", Stored::DamagedChunk, kMiB, p, "bytes=0-99", "main", 206,
         part_headers(0, 99, kMiB), {0, 100}},
        {"invalid stored mime", Stored::BadMime, 1000, p, {}, "main", 500, kNoStore, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.setup, c.size);
        // The view points into the case's own string, which outlives the call.
        const std::optional<std::string_view> range =
            c.range ? std::optional<std::string_view>(*c.range) : std::nullopt;
        const platform::SchemeResponse r = serve_stored_audio(c.path, range, c.label);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers, c.headers);
        std::vector<std::uint8_t> expected;
        for (std::uint64_t i = c.body.first; i < c.body.second; ++i) expected.push_back(byte_at(i));
        // Compared as a bool so that a mismatch reports the size and not the bytes, of which there
        // can be 2 MiB.
        EXPECT_TRUE(r.body == expected) << "body of " << r.body.size() << " bytes";
        // GoogleTest runs these once per test, not per loop round. The last round leaves a fresh
        // fixture for the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(StoredAudio, ShellRequestsGiveTheirPathAndRangeHeader) {
    put_audio(1000);
    platform::SchemeRequest request;
    // The query and fragment must not become part of the id, or the lookup would miss the stored
    // audio.
    request.uri = std::string("didad-arori://localhost/") + kId + "?t=3#x";
    request.headers = {{"Accept", "*/*"}, {"Range", "bytes=-10"}};
    const auto r = serve_stored_audio(request, "main");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers, part_headers(990, 999, 1000));
    // Must stop the test on failure, since the next line indexes the body. The suffix of 10 from
    // 1000 bytes starts at 990.
    ASSERT_EQ(r.body.size(), 10u);
    EXPECT_EQ(r.body[0], byte_at(990));
}

// An authority is recognised by its two slashes: "//localhost" is dropped and may leave an empty
// path, while "didad-arori:abc" keeps "abc" without a leading slash. Text without a scheme comes
// back unchanged.
TEST_F(StoredAudio, UriPathDropsSchemeAuthorityQueryAndFragment) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"didad-arori://localhost/abc/def?x=1", "/abc/def"},
        {"didad-arori://localhost", ""},
        {"didad-arori:/abc#t=5", "/abc"},
        {"didad-arori:abc", "abc"},
        {"/abc", "/abc"},
        {"", ""},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(uri_path(uri), path) << uri;
}

}  // namespace
}  // namespace dovar
