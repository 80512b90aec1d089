/*
 * Checks how a diagnostics folder is read back: tests log records through the writer or plant
 * hand-sealed lines, sometimes damage the files, then examine the returned log, its chain result
 * or the error code. A stored line is JSON text sealed under the data key and the log label, then
 * Base64 with a line feed. Two outcomes stay apart: a record that parses but does not follow its
 * predecessor is still returned and its seq is listed in the breaks, while a line that cannot be
 * opened or parsed fails the whole read. The fake clock selects the day file, and a writer reset
 * plays a restart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics_support.h"
#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kNoonMs;
namespace fs = std::filesystem;

// 24 × 60 × 60 × 1000 ms. Added to the noon start it gives noon of the next day, so the writer
// turns to another day file.
constexpr std::uint64_t kDayMs = 86'400'000;

class diagnostics_read : public testing::DiagnosticsTest {
protected:
    // Lets a test plant plaintext such as a bare array or broken JSON in a line that still opens
    // with the data key. The line feed is part of the line, since an unterminated last line is not
    // read. A failed seal is recorded as a test failure and yields just the line feed.
    std::string sealed_line(std::string_view plaintext) const {
        auto sealed = seal_with_data_key(as_bytes(plaintext), labels::kDiagnosticsLog);
        EXPECT_TRUE(sealed.has_value());
        return base64_encode(Base64::Standard, sealed.value_or(std::vector<std::uint8_t>{})) + "\n";
    }

    // EXPECT is used because ASSERT works only in functions that return void. After a failed read
    // the caller goes on with an empty log.
    DiagnosticLog read_ok() {
        auto log = read_diagnostic_log();
        EXPECT_TRUE(log.has_value()) << (log ? "" : debug_string(log.error()));
        return log ? std::move(*log) : DiagnosticLog{};
    }

    std::vector<std::uint64_t> seqs(const DiagnosticLog& log) const {
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < log.size(); ++i) out.push_back(log[i].seq);
        return out;
    }

    // The index counts from 0, so 1 removes the second line. The file is rewritten from the kept
    // lines; text after the last line feed is not carried over.
    void drop_line(const fs::path& file, std::size_t index) {
        const std::string text = testing::read_text(file);
        std::string out;
        std::size_t pos = 0;
        for (std::size_t i = 0, lf; (lf = text.find('\n', pos)) != std::string::npos; ++i, pos = lf + 1)
            if (i != index) out += text.substr(pos, lf - pos + 1);
        testing::write_bytes(file, out);
    }
};

TEST_F(diagnostics_read, AFolderWithoutDayFilesReadsAsAnIntactEmptyLog) {
    // These words are not Base64, so the read would fail if the file were taken for a log.
    testing::write_bytes(folder() / "readme.txt", "not a log\n");
    const auto log = read_ok();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(log.chain().ok());
    EXPECT_EQ(log.chain().lines, 0u);
    EXPECT_EQ(diagnostics_view_json(log, "inst"),
              R"({"lines":[],"chain":{"ok":true,"lines":0,"breaks":[]},"installation":"inst"})");
    EXPECT_EQ(store().calls(), 0) << "no data key is needed for no lines";
}

TEST_F(diagnostics_read, AMissingFolderIsAnIoError) {
    fs::remove_all(folder());
    const auto log = read_diagnostic_log();
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().code, "E-APP-02");
}

TEST_F(diagnostics_read, DayFilesComeInDateOrderEachWithItsOwnChain) {
    // The later day is written first, so the expected order cannot come from the order of writing.
    clock_.set_ms(kNoonMs + kDayMs);
    ASSERT_TRUE(log_ui("view.library"));
    clock_.set_ms(kNoonMs);
    // The writer starts afresh before the clock goes back a day; the earlier day's file then
    // begins its own chain at seq 1.
    testing::reset_diagnostics_writer();
    ASSERT_TRUE(log_ui("view.overview"));
    ASSERT_TRUE(log_ui("view.entry"));

    const auto log = read_ok();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(seqs(log), ElementsAre(1, 2, 1));
    EXPECT_EQ(log[0].ts, kNoonMs);
    EXPECT_EQ(log[2].ts, kNoonMs + kDayMs);
    EXPECT_EQ(log[2].event, R"({"type":"ui","action":"view.library"})");
    EXPECT_TRUE(log.chain().ok());
    EXPECT_EQ(log.chain().lines, 3u);
}

TEST_F(diagnostics_read, ADeletedMiddleLineBreaksEveryLaterRecordOfThatFileOnly) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(log_ui());
    // The path follows the clock, so it has to be kept before the clock moves on.
    const fs::path first = day_file();
    clock_.set_ms(kNoonMs + kDayMs);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(log_ui());
    // Index 1 holds seq 2. Record 3 then comes after record 1, which its prev does not match, and
    // the mismatch carries on through 4 and 5. The second day's file has its own chain and stays
    // intact.
    drop_line(first, 1);

    const auto log = read_ok();
    EXPECT_THAT(seqs(log), ElementsAre(1, 3, 4, 5, 1, 2));
    EXPECT_FALSE(log.chain().ok());
    EXPECT_THAT(log.chain().breaks, ElementsAre(3, 4, 5));
    EXPECT_EQ(log.chain().lines, 6u);
}

TEST_F(diagnostics_read, AFileWithTwoChainsBreaksFromTheSecondChainOn) {
    ASSERT_TRUE(log_ui());
    ASSERT_TRUE(log_ui());
    // A restart while the keychain is unavailable: the resume fails and the
    // first record of the new chain is lost, so it starts over at seq 2.
    testing::reset_diagnostics_writer();
    // The cached key has to go, so that the next write must turn to the failing store.
    clear_key_cache();
    store().fail_always(platform::SecretStoreError::Locked);
    EXPECT_FALSE(log_ui());
    store().fail_always(std::nullopt);
    ASSERT_TRUE(log_ui());
    ASSERT_TRUE(log_ui());

    const auto log = read_ok();
    EXPECT_THAT(seqs(log), ElementsAre(1, 2, 2, 3));
    // Breaks hold seq values, not positions: this 2 is the third record, because the earlier
    // record numbered 2 still continues the first chain.
    EXPECT_THAT(log.chain().breaks, ElementsAre(2, 3));
}

TEST_F(diagnostics_read, RecordFieldsFallBackWhenMissingOrOfTheWrongKind) {
    const std::string genesis(kDiagnosticsGenesis);
    std::string lines;
    lines += sealed_line(R"({"seq":1,"ts":5,"prev":")" + genesis + R"(","event":{"type":"ui","ram":16.0, "x":[1,2]}})");
    lines += sealed_line(R"([1,2])");
    lines += sealed_line(R"("text")");
    // A negative seq and a fractional ts both read as 0, and a prev that is not a string cannot
    // chain.
    lines += sealed_line(R"({"seq":-4,"ts":1.5,"prev":7})");
    // This seq is 2^64, one more than a 64-bit unsigned field can hold, so it falls back to 0.
    lines += sealed_line(R"({"seq":18446744073709551616,"ts":null,"event":null})");
    // The nested seq 9 must not be picked up; the top-level 7 counts. The odd spacing and the
    // escape show that the event is kept as text and not written anew.
    lines += sealed_line(R"({"other":{"seq":9},"seq":7,"event": [ 1 , {"a":"\u00e9"} ] })");
    // The blank lines around the records, one with spaces and a carriage return, add nothing: six
    // sealed lines give six records.
    testing::write_bytes(folder() / "diagnose-2025-03-07.log", "\n  \r\n" + lines + "   \n");

    const auto log = read_ok();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].seq, 1u);
    EXPECT_EQ(log[0].ts, 5u);
    EXPECT_EQ(log[0].event, R"({"type":"ui","ram":16.0, "x":[1,2]})") << "the event is kept as stored";
    EXPECT_EQ(log[1].event, "null");
    EXPECT_EQ(log[2].event, "null");
    EXPECT_EQ(log[3].seq, 0u);
    EXPECT_EQ(log[3].ts, 0u);
    EXPECT_EQ(log[3].event, "null");
    EXPECT_EQ(log[4].seq, 0u);
    EXPECT_EQ(log[4].event, "null");
    EXPECT_EQ(log[5].seq, 7u);
    EXPECT_EQ(log[5].event, R"([ 1 , {"a":"\u00e9"} ])");
    // Only the first record chains; not-objects and records without a usable seq add 0.
    EXPECT_THAT(log.chain().breaks, ElementsAre(0, 0, 0, 0, 7));
}

TEST_F(diagnostics_read, UnreadableLinesFailTheWholeRead) {
    struct Case {
        const char* name;
        std::string line;
        std::string_view code;
    };
    Key32 other_key = random_key32();
    AesGcmCipher other = std::move(*AesGcmCipher::create(other_key));
    // The label is the right one here, so only the key can stop the line from opening. The case
    // with another label does the reverse.
    const auto stray = other.seal(as_bytes(std::string_view(R"({"seq":1})")), as_bytes(labels::kDiagnosticsLog));
    const std::vector<Case> cases = {
        {"not base64", "@@@@\n", "E-APP-03"},
        {"base64 with a blank inside", "QUJD RA==\n", "E-APP-03"},
        {"sealed with another key", base64_encode(Base64::Standard, *stray) + "\n", "E-APP-03"},
        {"sealed under another label",
         base64_encode(Base64::Standard, *seal_with_data_key(as_bytes(std::string_view("{}")), "Dovar Ziror x v1")) +
             "\n",
         "E-APP-03"},
        {"not JSON", sealed_line(R"({"seq":1,)"), "E-APP-03"},
        {"a repeated key", sealed_line(R"({"seq":1,"seq":2})"), "E-APP-03"},
        {"text after the value", sealed_line(R"({"seq":1} x)"), "E-APP-03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bad line left by the previous case would fail the read by itself, so each case gets a
        // new folder. A good record is logged first to show that readable lines do not save the
        // read.
        fs::remove_all(folder());
        fs::create_directories(folder());
        testing::reset_diagnostics_writer();
        ASSERT_TRUE(log_ui());
        testing::write_bytes(day_file(), c.line, true);
        const auto log = read_diagnostic_log();
        ASSERT_FALSE(log);
        EXPECT_EQ(log.error().code, c.code);
    }
}

TEST_F(diagnostics_read, EveryLogExtensionIsReadAndOnlyThat) {
    ASSERT_TRUE(log_ui());
    // None of these three counts as a log: the extension is case-sensitive, a name that is only
    // ".log" has no extension, and the last one ends in ".bak". Their junk would fail the read.
    testing::write_bytes(folder() / "a.LOG", "junk\n");
    testing::write_bytes(folder() / ".log", "junk\n");
    testing::write_bytes(folder() / "diagnose.log.bak", "junk\n");
    EXPECT_EQ(read_ok().size(), 1u);

    // The name needs no date, just the extension. The empty object has neither seq nor prev, so it
    // adds a break of 0.
    testing::write_bytes(folder() / "zzz.log", sealed_line("{}"));
    const auto log = read_ok();
    EXPECT_EQ(log.size(), 2u);
    EXPECT_THAT(log.chain().breaks, ElementsAre(0));

    testing::write_bytes(folder() / "notes.log", "plain words\n");
    EXPECT_FALSE(read_diagnostic_log());
}

TEST_F(diagnostics_read, ATornLastLineIsNotRead) {
    ASSERT_TRUE(log_ui());
    ASSERT_TRUE(log_ui());
    // The sealed record is whole, and only its missing line feed keeps it out. If it were read,
    // the size would be 3 and the chain would show a break of 0.
    const std::string line = sealed_line("{}");
    testing::write_bytes(day_file(), line.substr(0, line.size() - 1), true);  // everything but its line feed
    const auto log = read_ok();
    EXPECT_EQ(log.size(), 2u);
    EXPECT_TRUE(log.chain().ok());
}

TEST_F(diagnostics_read, WithoutTheDataKeyTheReadFails) {
    ASSERT_TRUE(log_ui());
    // Logging needed the data key, so the cache is emptied to make the read ask the store.
    clear_key_cache();
    store().fail_always(platform::SecretStoreError::Unavailable);
    const auto log = read_diagnostic_log();
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().code, "E-APP-04");
}

TEST_F(diagnostics_read, AnUnreadableDayFileFailsTheRead) {
    ASSERT_TRUE(log_ui());
    // A directory with a day file's name passes the name filter but cannot be read as a file.
    fs::create_directory(folder() / "diagnose-2025-03-08.log");
    const auto log = read_diagnostic_log();
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().code, "E-APP-02");
}

TEST_F(diagnostics_read, TheViewCarriesTheNewestRecordsAndTheWholeChain) {
    // The clock stands still between the writes, so the records share one ts and differ only in
    // seq.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log_ui());
    const auto log = read_ok();
    const std::string json = diagnostics_view_json(log, "9b2c");
    EXPECT_EQ(json, R"({"lines":[{"seq":1,"ts":1741348800000,"event":{"type":"ui","action":"view.overview"}},)"
                    R"({"seq":2,"ts":1741348800000,"event":{"type":"ui","action":"view.overview"}},)"
                    R"({"seq":3,"ts":1741348800000,"event":{"type":"ui","action":"view.overview"}}],)"
                    R"("chain":{"ok":true,"lines":3,"breaks":[]},"installation":"9b2c"})");
}

}  // namespace
}  // namespace dovar::storage
