// The linked-folder walk and the document entry built for one file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "dovar/knowledge/folder_walk.hpp"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;

// Seeds a folder "linked" below the test's own folder and walks it. Paths come back relative to
// root(), so expected lists do not depend on where the test folder lies. lexically_relative works
// on the text of the paths alone, so a link in a result would show under its own name and not
// under its target's.
class FolderWalk : public KnowledgeTest {
protected:
    fs::path root() const { return folder_.root() / "linked"; }
    void touch(const fs::path& rel, std::string_view text = "") const { put_file_bytes(root() / rel, text); }
    std::vector<std::string> walked(const fs::path& from) const {
        std::vector<std::string> out;
        walk_linked_folder(from, 0, out);
        std::vector<std::string> rel;
        for (const std::string& p : out) rel.push_back(fs::path(p).lexically_relative(root()).string());
        return rel;
    }
};

// Names are compared by byte within one folder, upper case first. The folder "b" sorts before
// "b.md" because it is a prefix, so "b/c.md" precedes "b.md"; comparing whole paths would reverse
// them, as '.' (0x2E) is less than '/' (0x2F).
TEST_F(FolderWalk, OrderHiddenNamesKindsAndLinks) {
    for (const char* f : {"b.md", "b/c.md", "B.md", "a.md", "Note.MARKDOWN", "notes.txt", ".hidden.md",
                          ".obsidian/x.md", ".git/y.md", "d/.e/f.md", "d/g.mkd", "\xFF.md"}) {
        touch(f);
    }
    fs::create_directories(root() / "empty");
    // Neither link may show up: "alink.md" has a matching ending, and following "blink" would list
    // "b/c.md" a second time.
    fs::create_symlink(root() / "a.md", root() / "alink.md");
    fs::create_directory_symlink(root() / "b", root() / "blink");
    // A FIFO with a matching name shows that the kind of the entry counts as well as its ending.
    // Opening one for reading blocks until a writer comes.
    ASSERT_EQ(::mkfifo((root() / "pipe.md").c_str(), 0600), 0);
    EXPECT_EQ(walked(root()),
              (std::vector<std::string>{"B.md", "Note.MARKDOWN", "a.md", "b/c.md", "b.md", "d/g.mkd", "\xFF.md"}));
    EXPECT_TRUE(walked(root() / "missing").empty());
    // A depth past the bound reads nothing.
    std::vector<std::string> out;
    walk_linked_folder(root(), kWalkMaxDepth + 1, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(FolderWalk, DepthBound) {
    fs::path deep;
    // Each folder dN holds one file atN.md and the next folder. With the root at depth 0, the
    // folder at depth 32 is still read and the one at depth 33 is not, which leaves 32 files.
    for (int i = 1; i <= 33; ++i) {
        deep /= "d" + std::to_string(i);
        touch(deep / ("at" + std::to_string(i) + ".md"));
    }
    const auto listed = walked(root());
    ASSERT_EQ(listed.size(), 32U);
    // "at…" sorts before "d…" in each folder, so the files come out from shallow to deep and the
    // last one marks the bound.
    EXPECT_TRUE(listed.back().ends_with("/at32.md"));
}

TEST_F(FolderWalk, FileBoundKeepsTheFirstInWalkOrder) {
    // open() with O_CREAT makes the file but not its folder, so "m" must exist before the loop.
    fs::create_directories(root() / "m");
    for (int i = 0; i < 60'000; ++i) {
        char name[32];
        // Five digits with leading zeros make byte order equal to number order; without them
        // "10.md" would sort before "9.md" and the last name below would be another.
        std::snprintf(name, sizeof name, "%05d.md", i);
        const int fd = ::open((root() / "m" / name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    touch("z.md");
    const auto listed = walked(root());
    // The bound cuts the sorted order, not the order in which the file system returns entries:
    // 00000 to 49999 stay. "z.md" sorts after the folder "m", so the bound is used up before its
    // turn.
    ASSERT_EQ(listed.size(), kWalkMaxFiles);
    EXPECT_EQ(listed.front(), "m/00000.md");
    EXPECT_EQ(listed.back(), "m/49999.md");
}

TEST_F(FolderWalk, FileTimes) {
    EXPECT_EQ(file_time_ms(std::nullopt), 0U);
    // One nanosecond before the epoch. Times before the epoch become 0 instead of wrapping round
    // in the unsigned result.
    EXPECT_EQ(file_time_ms(FileTime{-1, 999'999'999}), 0U);
    EXPECT_EQ(file_time_ms(FileTime{0, 0}), 0U);
    // Nanoseconds are cut, not rounded: 123'999'999 ns count as 123 ms.
    EXPECT_EQ(file_time_ms(FileTime{1'700'000'000, 123'999'999}), 1'700'000'000'123U);
    touch("t.md", "abc");
    // utimensat takes the access time first and the modification time second. The two differ, so
    // reading the wrong one would give 5'000 instead of 1'234 * 1'000 + 567 = 1'234'567.
    struct timespec times[2] = {{5, 0}, {1'234, 567'890'123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "t.md").c_str(), times, 0), 0);
    const auto meta = read_file_metadata(root() / "t.md");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 3U);
    EXPECT_EQ(file_time_ms(meta->modified), 1'234'567U);
    EXPECT_FALSE(read_file_metadata(root() / "none.md"));

    // The walk reads the same metadata beside each path, in walk order,
    // after what the list held already.
    touch("sub/u.md", "abcdef");
    std::vector<std::string> paths{"kept"};
    std::vector<std::optional<FileMetadata>> metas;
    // The list has one entry and metas none, so the walk must first fill metas up to the same
    // length. That gives "kept" an empty metadata entry and keeps both lists aligned by index.
    walk_linked_folder(root(), 0, paths, metas);
    ASSERT_EQ(paths.size(), 3U);
    ASSERT_EQ(metas.size(), 3U);
    EXPECT_FALSE(metas[0]);
    for (std::size_t i = 1; i < paths.size(); ++i) {
        const auto direct = read_file_metadata(paths[i]);
        ASSERT_TRUE(direct && metas[i]) << paths[i];
        EXPECT_EQ(metas[i]->size, direct->size) << paths[i];
        EXPECT_EQ(file_time_ms(metas[i]->modified), file_time_ms(direct->modified)) << paths[i];
    }
    // "sub" sorts before "t.md", so index 1 is sub/u.md and index 2 is t.md with the time set
    // above.
    EXPECT_EQ(file_time_ms(metas[2]->modified), 1'234'567U);
}

// Asks the b3sum command for the digest, as a check independent of the library. The result is
// empty when the pipe cannot be opened or the command prints nothing, so a comparison with a real
// hash then fails instead of passing.
std::string b3sum_of(const fs::path& p) {
    const std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {};
    char buf[128] = {};
    // One byte of the buffer stays unused; 64 hex digits and a newline fit well within the other
    // 127.
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
    ::pclose(pipe);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST_F(FolderWalk, CollectedEntries) {
    const std::string text = "---\ntitle: Plan\n---\n# Heading\n\nText ä\n";
    touch("sub/my.notes.md", text);
    const fs::path path = root() / "sub" / "my.notes.md";
    // The clock stands still at 9'000, so createdMs, updatedMs and the last fallback of recordedMs
    // can be compared exactly.
    const FakeClock clock(9'000);
    const FileMetadata meta{static_cast<std::uint64_t>(text.size()), FileTime{7, 5'000'000}};
    const DocumentMeta a = collect_folder_document(path, text, meta, root().string(), clock);
    const DocumentMeta b = collect_folder_document(path, text, meta, std::nullopt, clock);
    EXPECT_TRUE(
        std::regex_match(a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a.id;
    // Path, text and metadata are the same in both calls, so the id is fresh for each call and not
    // derived from them, while the hash depends on the content.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.contentHash, b.contentHash);
    EXPECT_EQ(a.contentHash, b3sum_of(path));
    // The front matter's title wins over the heading in the text.
    EXPECT_EQ(a.title, "Plan");
    EXPECT_EQ(a.path, path.string());
    EXPECT_EQ(a.linkedRoot, root().string());
    EXPECT_FALSE(b.linkedRoot);
    EXPECT_EQ(a.sizeBytes, text.size());
    EXPECT_EQ(a.modifiedMs, 7'005U);
    EXPECT_EQ(a.createdMs, 9'000U);
    EXPECT_EQ(a.updatedMs, 9'000U);
    EXPECT_FALSE(a.error || a.deleted);

    // "recordedMs": the note's date, else the file's time, else now.
    struct Case {
        std::string name;
        std::string text;
        std::optional<FileTime> modified;
        std::uint64_t recorded;
    };
    // The date stands for midnight UTC: one day after the epoch is 86'400'000 ms, and it beats the
    // file time of 7'000. A time before the epoch counts as no time, so that case falls through to
    // the clock and does not record 0.
    const std::vector<Case> cases = {
        {"front-matter date", "---\ndate: 1970-01-02\n---\n", FileTime{7, 0}, 86'400'000},
        {"file time", "no date", FileTime{7, 0}, 7'000},
        {"no file time", "no date", std::nullopt, 9'000},
        {"a time before the epoch", "no date", FileTime{-5, 0}, 9'000},
    };
    for (const Case& c : cases) {
        const DocumentMeta m = collect_folder_document(path, c.text, FileMetadata{1, c.modified}, std::nullopt, clock);
        EXPECT_EQ(m.recordedMs, c.recorded) << c.name;
    }

    // The file stem is the fallback title; an unreadable file passes an empty text.
    const std::vector<std::pair<std::string, std::string>> stems = {
        {"my.notes.md", "my.notes"}, {".hidden", ".hidden"}, {"plain", "plain"}};
    // Only the last ending is dropped, and a leading dot does not start an ending, so ".hidden"
    // stays whole.
    for (const auto& [name, title] : stems) {
        EXPECT_EQ(collect_folder_document(root() / name, "", FileMetadata{}, std::nullopt, clock).title, title) << name;
    }
    // An empty text still gets a real digest, that of zero bytes, and not an empty string.
    EXPECT_EQ(collect_folder_document(root() / "x.md", "", FileMetadata{}, std::nullopt, clock).contentHash,
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace dovar::knowledge::test
