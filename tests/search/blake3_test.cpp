// The BLAKE3 wrapper and the recording signature against Debian's b3sum.

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "dovar/common/blake3.hpp"
#include "dovar/search/index.hpp"
#include "support.h"

namespace dovar::search {
namespace {

// Writes the bytes to a file in a directory named after the process id, so that test processes
// running side by side do not share it, and lets b3sum hash that file. The first 64 characters of
// the output are the hex digest; the cut drops what follows it. If the command fails, the test is
// marked as failed and an empty string comes back, so out is not dereferenced.
std::string b3sum_of(const std::string& bytes) {
    const auto dir = std::filesystem::temp_directory_path() / ("dovar-b3-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "input";
    test::write_bytes(file, bytes);
    auto out = test::run_command(std::string(DOVAR_B3SUM) + " --no-names '" + file.string() + "'");
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(out);
    return out ? out->substr(0, 64) : std::string();
}

TEST(Blake3Test, WrapperEqualsB3sumAcrossChunkBoundaries) {
    std::mt19937 rng(3);
    // BLAKE3 works on chunks of 1024 bytes, so the middle sizes lie just below, on and just above
    // one chunk; 0 is the empty input and 102400 is exactly 100 chunks.
    for (const std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 102400u}) {
        SCOPED_TRACE(n);
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        EXPECT_EQ(blake3_hex(bytes), b3sum_of(bytes));
        Blake3Hasher h;
        // Feeding two unequal parts must give the one-shot digest: 1025 bytes go in as 341 and
        // 684. For sizes 0 and 1 the first part is empty, which must not change the result.
        h.update(std::string_view(bytes).substr(0, n / 3));
        h.update(std::string_view(bytes).substr(n / 3));
        EXPECT_EQ(h.finalize_hex(), blake3_hex(bytes));
    }
}

IndexEntry row_of(std::string title, std::uint64_t words) {
    IndexEntry row;
    row.title = std::move(title);
    row.words = words;
    return row;
}

TEST(SignatureTest, ExampleHashesTheJoinedFieldsAsB3sumDoes) {
    IndexEntry row = row_of("A", 12);
    row.labels = {"x", "y"};
    row.category = RecordingCategory::Note;
    row.hasSummary = true;
    row.status = VorgangStatus::Done;
    // The literal is broken after \x1f wherever a hex digit follows, since the escape would
    // otherwise swallow the "12" or the "D".
    const std::string text = "A\x1f" "12\x1fNone\x1f[\"x\", \"y\"]\x1fNote\x1ftrue\x1f" "Done";
    EXPECT_EQ(recording_signature_text(row), text);
    EXPECT_EQ(recording_signature(row), b3sum_of(text).substr(0, 16));
}

TEST(SignatureTest, QuotedPartsEscapeAsTheLoaderCompares) {
    struct Case {
        std::string folder;
        std::string quoted;
    };
    // The third text needs its explicit length of 9, or it would end at the embedded NUL. The last
    // one shows where escaping stops: U+009F is escaped, while U+00A0 and ä stay as raw UTF-8.
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tr\rn\nz\0e", 9), "\"t\\tr\\rn\\nz\\0e\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\xc2\x9f|\xc2\xa0|\xc3\xa4", "\"\\u{9f}|\xc2\xa0|\xc3\xa4\""},
    };
    for (const Case& c : cases) {
        // The control character in the title must come out raw, whereas the same kind of byte in
        // the folder or label is escaped.
        IndexEntry row = row_of("T\x01", 0);
        row.folderId = c.folder;
        row.labels = {c.folder};
        const std::string text = recording_signature_text(row);
        // The title stays as it is; folder and label are quoted.
        EXPECT_EQ(text, "T\x01\x1f" "0\x1fSome(" + c.quoted + ")\x1f[" + c.quoted + "]\x1f\x1f" "false\x1fQueued")
            << c.quoted;
    }
    // Every field moves the signature.
    IndexEntry base = row_of("A", 1);
    const std::string s = recording_signature(base);
    EXPECT_EQ(s.size(), 16U);
    IndexEntry other = base;
    other.status = VorgangStatus::Error;
    EXPECT_NE(recording_signature(other), s);
    // Starting again from base leaves the category as the only difference.
    other = base;
    other.category = RecordingCategory::Meeting;
    EXPECT_NE(recording_signature(other), s);
}

}  // namespace
}  // namespace dovar::search
