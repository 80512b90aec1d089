/*
 * Stages new contents for files of one folder in a DurableBatch, commits them and reads the folder
 * back to see what the live names and their spares hold. Staging leaves the live files alone;
 * commit puts the staged contents in place, and a replaced content ends up in the spare. A hook
 * set through set_batch_fault can return an error at a chosen step or end a forked child there, so
 * both a reported failure and a sudden stop can be examined. The last test takes the same path
 * through SealedBatch and opens the results by label.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dovar/storage/durable.hpp"
#include "dovar/storage/durable_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "storage_fixture.h"

namespace dovar::storage {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// with the expected text.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An existing file is cut to zero length and rewritten under the same inode.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The span only borrows the text. A temporary string passed in lives until the end of the full
// expression, so the bytes are there during stage() but no longer at commit().
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class DurableBatchTest : public testing::StorageTest {
protected:
    // The hook lives outside the fixture object. Without this reset a fault set by one test would
    // also strike the batches of the next test in the same process.
    void TearDown() override {
        testing::set_batch_fault(nullptr);
        testing::StorageTest::TearDown();
    }

    fs::path folder() const { return root(); }

    // Three files, the first two there before with "old-<n>".
    void stage_three(DurableBatch& batch, std::string_view round) {
        for (int i = 0; i < 3; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            ASSERT_TRUE(batch.stage(name, bytes_of(std::string(round) + "-" + std::to_string(i)))) << name;
        }
    }

    // f2.bin is left out, so a three-file batch covers both replacing a file and adding a new one.
    void write_old() {
        for (int i = 0; i < 2; ++i) write_text(folder() / ("f" + std::to_string(i) + ".bin"), "old-" + std::to_string(i));
    }

    // Runs `batch_work` in a child that stops dead at `step` number `at`, as
    // a program killed there would.
    void run_until_stopped(testing::BatchStep step, std::size_t at, const std::function<void()>& batch_work) {
        const pid_t child = ::fork();
        // fork() gives -1 on failure, and waitpid() with -1 would wait for any child instead of
        // this one.
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child works on its own copy of the memory, so this hook does not reach the
            // parent; what the two share is the folder on disk.
            testing::set_batch_fault([step, at](testing::BatchStep s, std::size_t i) -> std::optional<AppError> {
                // _exit() runs no destructors and no exit handlers, so the batch gets no chance to
                // tidy up. Status 0 means the stop was reached, 1 that the work ran to its end.
                if (s == step && i == at) ::_exit(0);
                return std::nullopt;
            });
            batch_work();
            ::_exit(1);  // the stop was never reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal, for example after a crash, must not pass for the planned
        // stop.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the batch ended before the stop";
    }
};

TEST_F(DurableBatchTest, ReplacesAndAddsFilesAndWritesTheNextContentIntoTheSpares) {
    write_old();
    DurableBatch batch(folder());
    stage_three(batch, "new");
    EXPECT_EQ(batch.staged(), 3u);
    // Nothing is in place before the commit.
    EXPECT_EQ(read_text(folder() / "f0.bin"), "old-0");
    EXPECT_FALSE(fs::exists(folder() / "f2.bin"));
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(batch.staged(), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_text(folder() / ("f" + std::to_string(i) + ".bin")), "new-" + std::to_string(i));
    // The replaced files' old contents stay in the spares; a new file leaves none.
    EXPECT_EQ(read_text(folder() / "f0.spare"), "old-0");
    EXPECT_EQ(read_text(folder() / "f1.spare"), "old-1");
    EXPECT_FALSE(fs::exists(folder() / "f2.spare"));

    // The next batch writes into the spares in place; a shorter content is not padded.
    struct stat before{};
    // The inode of the spare is noted before the commit. If f0.bin carries the same one
    // afterwards, the spare itself became the live file and no fresh file was made.
    ASSERT_EQ(::stat((folder() / "f0.spare").c_str(), &before), 0);
    // The spare holds the five bytes "old-0". Writing two bytes over them without cutting the rest
    // off would leave "n3d-0".
    ASSERT_TRUE(batch.stage("f0.bin", bytes_of("n2")));
    ASSERT_TRUE(batch.stage("f0.bin", bytes_of("n3")));  // named again: the later content
    ASSERT_TRUE(batch.commit());
    struct stat live{};
    ASSERT_EQ(::stat((folder() / "f0.bin").c_str(), &live), 0);
    EXPECT_EQ(live.st_ino, before.st_ino);
    EXPECT_EQ(read_text(folder() / "f0.bin"), "n3");
    // The spare holds what was live before this commit, not "n2", which was staged but never put
    // in place.
    EXPECT_EQ(read_text(folder() / "f0.spare"), "new-0");
    EXPECT_TRUE(batch.commit()) << "an empty batch";
}

TEST_F(DurableBatchTest, OnlyPlainNamesOfTheFolder) {
    DurableBatch batch(folder());
    // The last name is refused because that ending belongs to the spares: f0.bin has its spare at
    // f0.spare, so such a file could clash with one.
    for (const char* name : {"", ".", "..", "a/b.bin", "../b.bin", "x.spare"}) {
        EXPECT_EQ(batch.stage(name, bytes_of("x")).error().code, "E-DATA-01") << name;
    }
    EXPECT_EQ(batch.staged(), 0u);
    // A missing folder is reported by the first stage(), not by the constructor.
    DurableBatch missing(folder() / "nope");
    EXPECT_EQ(missing.stage("a.bin", bytes_of("x")).error().code, "E-APP-02");
}

TEST_F(DurableBatchTest, AWriteNeverGoesThroughALinkInTheSparesPlace) {
    const fs::path outside = root() / "outside.txt";
    write_text(outside, "keep me");
    // Three things a plain open would follow or hang on: a symbolic link and a hard link, which
    // both lead to outside.txt, and a pipe, where opening for writing can block while nobody
    // reads.
    fs::create_symlink(outside, folder() / "a.spare");
    ASSERT_EQ(::link(outside.c_str(), (folder() / "b.spare").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder() / "c.spare").c_str(), 0600), 0);
    DurableBatch batch(folder());
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) ASSERT_TRUE(batch.stage(name, bytes_of("new"))) << name;
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(read_text(outside), "keep me");
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) EXPECT_EQ(read_text(folder() / name), "new") << name;
}

TEST_F(DurableBatchTest, FailuresLeaveEachFileOldOrNew) {
    write_old();
    {
        // A spare that cannot be written: the file stays as it was, those
        // staged before it can still be put in place.
        testing::set_batch_fault([](testing::BatchStep step, std::size_t i) -> std::optional<AppError> {
            // The index counts from zero, so f0.bin is staged and f1.bin fails.
            if (step == testing::BatchStep::Stage && i == 1) return app_error_with_detail(ErrorCode::E_APP_02, "full");
            return std::nullopt;
        });
        DurableBatch batch(folder());
        ASSERT_TRUE(batch.stage("f0.bin", bytes_of("new-0")));
        EXPECT_EQ(batch.stage("f1.bin", bytes_of("new-1")).error(), app_error_with_detail(ErrorCode::E_APP_02, "full"));
        // The failed file is not counted, and the batch stays usable for the one staged before it.
        EXPECT_EQ(batch.staged(), 1u);
        ASSERT_TRUE(batch.commit());
        EXPECT_EQ(read_text(folder() / "f0.bin"), "new-0");
        EXPECT_EQ(read_text(folder() / "f1.bin"), "old-1");
    }
    {
        // Every file changed place, the folder was not flushed: the files are
        // new, the spares hold what they held.
        testing::set_batch_fault([](testing::BatchStep step, std::size_t) -> std::optional<AppError> {
            if (step == testing::BatchStep::Exchanged) return app_error_with_detail(ErrorCode::E_APP_02, "io");
            return std::nullopt;
        });
        DurableBatch batch(folder());
        stage_three(batch, "third");
        EXPECT_EQ(batch.commit().error(), app_error_with_detail(ErrorCode::E_APP_02, "io"));
        // The batch is emptied even though commit() failed, so an error from commit() does not
        // mean that the old contents are still in place.
        EXPECT_EQ(batch.staged(), 0u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(read_text(folder() / ("f" + std::to_string(i) + ".bin")), "third-" + std::to_string(i));
        }
        // The block before left "new-0" in f0.bin and "old-1" in f1.bin, so these are the contents
        // this batch moved into the spares.
        EXPECT_EQ(read_text(folder() / "f0.spare"), "new-0");
        EXPECT_EQ(read_text(folder() / "f1.spare"), "old-1");
    }
}

TEST_F(DurableBatchTest, AStopAtAnyStepLeavesEveryFileWhole) {
    // Stops while the spares are written (before the first, in the middle),
    // and once every file changed place but the folder was not flushed.
    const struct {
        testing::BatchStep step;
        // For Stage this is the file's index, so 2 is the third file. For Exchanged it is 3,
        // matching the three files of the batch.
        std::size_t at;
        bool replaced;
    } stops[] = {
        {testing::BatchStep::Stage, 0, false},
        {testing::BatchStep::Stage, 2, false},
        {testing::BatchStep::Exchanged, 3, true},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.at);
        // Puts the live files back to the start, since the round before left "after-" contents.
        // The spares are kept on purpose, so later rounds meet whatever a stopped batch left in
        // them.
        write_old();
        std::error_code ec;
        fs::remove(folder() / "f2.bin", ec);
        run_until_stopped(stop.step, stop.at, [&] {
            DurableBatch batch(folder());
            for (int i = 0; i < 3; ++i) {
                const std::string name = "f" + std::to_string(i) + ".bin";
                (void)batch.stage(name, bytes_of("new-" + std::to_string(i)));
            }
            (void)batch.commit();
        });
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(read_text(folder() / ("f" + std::to_string(i) + ".bin")),
                      (stop.replaced ? "new-" : "old-") + std::to_string(i));
        }
        EXPECT_EQ(fs::exists(folder() / "f2.bin"), stop.replaced);
        // The batch after the stop starts from whatever the spares hold.
        DurableBatch next(folder());
        stage_three(next, "after");
        ASSERT_TRUE(next.commit());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(read_text(folder() / ("f" + std::to_string(i) + ".bin")), "after-" + std::to_string(i));
        }
    }
}

TEST_F(DurableBatchTest, SealedBatchFilesOpenUnderTheirLabels) {
    SealedBatch batch(folder());
    const std::string one = "one";
    const std::string two = "two";
    ASSERT_TRUE(batch.stage("a.bin", as_bytes(one), "Dovar Ziror test store v1"));
    ASSERT_TRUE(batch.stage("b.bin", as_bytes(two), "Dovar Ziror other store v1"));
    ASSERT_TRUE(batch.commit());
    auto a = read_sealed_file(folder() / "a.bin", "Dovar Ziror test store v1");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(std::string(a->begin(), a->end()), one);
    // The same file opens under its own label on the next line, so this failure comes from the
    // label and not from a damaged file.
    EXPECT_FALSE(read_sealed_file(folder() / "b.bin", "Dovar Ziror test store v1").has_value());
    EXPECT_TRUE(read_sealed_file(folder() / "b.bin", "Dovar Ziror other store v1").has_value());
    // Without the data key nothing is staged.
    platform::install_secret_store(nullptr);
    // A key cached by the batch above would be served without asking the store, so removing the
    // store alone would not take the key away.
    clear_key_cache();
    SealedBatch keyless(folder());
    EXPECT_FALSE(keyless.stage("c.bin", as_bytes(one), "Dovar Ziror test store v1").has_value());
    EXPECT_EQ(keyless.staged(), 0u);
}

}  // namespace
}  // namespace dovar::storage
