/*
 * Exports the activity log as CSV to real files and compares the bytes, covering quoting,
 * language, time offsets, filters and refused targets. A test writes entries through the base
 * fixture, grants a path as a file dialog would, exports to it and reads the file back. A
 * successful export then adds an entry of its own to the log, so tests that export repeatedly or
 * count entries have to allow for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "activity_support.h"
#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/storage/activity_export.hpp"

namespace dovar::storage::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kEnglishHeader = "\"Time\";\"Event\";\"Result\";\"Detail\";\"Sent\"\r\n";

class activity_csv : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
        // tmpl holds the real folder name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "dovar-csv-out-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        out_ = tmpl;
        // The language is shared by the process. It is remembered before switching to English,
        // which the expected header needs, and put back in TearDown.
        language_ = current_ui_language();
        set_ui_language("en");
    }
    void TearDown() override {
        set_ui_language(language_);
        // The error_code overload keeps a failed removal from throwing, so the base TearDown still
        // runs.
        std::error_code ec;
        fs::remove_all(out_, ec);
        ActivityTest::TearDown();
    }

    // Exports to a granted file outside the data folder and returns its bytes.
    std::string export_granted(const Filter& filter = {}, std::uint64_t* count = nullptr) {
        // Each call uses the same file name, so a later export in a test replaces the earlier one
        // and the returned bytes are those of the latest.
        const fs::path target = out_ / "activity.csv";
        platform::grant_dialog_answer(platform::DialogKind::Files, target);
        auto written = export_activity_csv(target, filter);
        // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
        // in a function that returns a string. On failure count keeps its old value.
        EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message);
        if (count != nullptr && written) *count = *written;
        std::ifstream in(target, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path out_;
    std::string language_;
};

TEST_F(activity_csv, WritesTheGoldenBytesAndRecordsTheExportAfterwards) {
    // Fixes the zone to UTC, so that the expected times end in "Z" wherever the test runs.
    TzGuard tz("UTC0");
    // The rows come out in reverse, e7 first. Details starting with =, +, - or @ get a leading
    // apostrophe, so that a spreadsheet takes them as text. Inner quotes are doubled, and a
    // semicolon needs nothing more than the quotes around the field. Fractions lose trailing
    // zeros: 120 ms gives ".12" and 2500 ms gives "02.5". The time of e7 is written as the epoch.
    write_entries({
        entry("e1", ActivityKind::app_opened, kNoonUtc),
        entry("e2", ActivityKind::export_created, kNoonUtc + 120, true, "say \"hi\"", false, true),
        entry("e3", ActivityKind::unlock_failed, kNoonUtc + 1'007, false, "=SUM(A1)"),
        entry("e4", ActivityKind::device_paired, kNoonUtc + 2'500, true, "-1"),
        entry("e5", ActivityKind::sign_in, kNoonUtc + 3'000, false, "+49 30"),
        entry("e6", ActivityKind::device_blocked, kNoonUtc + 4'000, true, "@home"),
        entry("e7", ActivityKind::brain_deleted, kYear10000Ms, true, "a;b=c"),
    });
    std::uint64_t count = 0;
    const std::string csv = export_granted({}, &count);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(csv, std::string(kBom) + std::string(kEnglishHeader) +
                       "\"1970-01-01T00:00:00Z\";\"Vuzodo Davad deleted\";\"successful\";\"a;b=c\";\"no\"\r\n"
                       "\"2024-12-15T12:00:04Z\";\"Device blocked\";\"successful\";\"'@home\";\"no\"\r\n"
                       "\"2024-12-15T12:00:03Z\";\"Signed in\";\"failed\";\"'+49 30\";\"no\"\r\n"
                       "\"2024-12-15T12:00:02.5Z\";\"Device paired\";\"successful\";\"'-1\";\"no\"\r\n"
                       "\"2024-12-15T12:00:01.007Z\";\"Unlock failed\";\"failed\";\"'=SUM(A1)\";\"no\"\r\n"
                       "\"2024-12-15T12:00:00.12Z\";\"Export created\";\"successful\";\"say \"\"hi\"\"\";\"yes\"\r\n"
                       "\"2024-12-15T12:00:00Z\";\"App opened\";\"successful\";\"\";\"no\"\r\n");

    const auto entries = stored();
    // Seven entries plus the one for the export itself, which is recorded after the rows were
    // taken and is therefore missing from both the file and the count.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries.back().kind, ActivityKind::export_created);
    EXPECT_TRUE(entries.back().success);
    EXPECT_EQ(entries.back().detail, "activity_csv");
}

TEST_F(activity_csv, EmptyLogGivesHeaderOnlyAndAnswersZero) {
    // Starts at a value the export cannot return here, so the zero checked below must have been
    // written by it.
    std::uint64_t count = 99;
    EXPECT_EQ(export_granted({}, &count), std::string(kBom) + std::string(kEnglishHeader));
    EXPECT_EQ(count, 0u);
    // A selection that matches nothing is the same.
    write_entries({entry("e1", ActivityKind::app_opened, kNoonUtc)});
    // An export has already run in this test, so the cached log is dropped before the next one.
    // Tests that write before their first export do without this.
    drop_activity_log_cache();
    Filter none;
    none.kinds = {"no_such_kind"};
    EXPECT_EQ(export_granted(none, &count), std::string(kBom) + std::string(kEnglishHeader));
    EXPECT_EQ(count, 0u);
}

TEST_F(activity_csv, UsesTheInterfaceLanguage) {
    set_ui_language("de");
    write_entries({entry("e1", ActivityKind::token_refreshed, kNoonUtc, true, std::nullopt, true, true),
                   entry("e2", ActivityKind::sync_disabled, kNoonUtc, false)});
    const std::string csv = export_granted();
    const auto lines_at = csv.find("\r\n");
    // The cut includes the line end, so the header is compared whole, from the byte order mark to
    // the CRLF.
    EXPECT_EQ(csv.substr(0, lines_at + 2),
              std::string(kBom) + "\"Zeitpunkt\";\"Ereignis\";\"Ergebnis\";\"Angabe\";\"Übertragen\"\r\n");
    EXPECT_NE(csv.find("\"Synchronisierung ausgeschaltet\";\"fehlgeschlagen\";\"\";\"nein\"\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\"Anmeldung erneuert\";\"erfolgreich\";\"\";\"ja\"\r\n"), std::string::npos);
}

TEST_F(activity_csv, ShowsTimesAtTheOffsetInForceAtExport) {
    write_entries({entry("e1", ActivityKind::app_opened, kNoonUtc)});
    // Each export records itself; only the entry under test is exported.
    Filter opened;
    opened.kinds = {"app_opened"};
    // POSIX zone strings count the offset westwards, so "<+01>-1" is one hour ahead of UTC and
    // noon becomes 13:00. "<-0930>9:30" lies behind it: 12:00 minus 9:30 is 02:30.
    const struct {
        const char* tz;
        const char* time;
    } cases[] = {
        {"<+01>-1", "\"2024-12-15T13:00:00+01:00\""},
        {"<+02>-2", "\"2024-12-15T14:00:00+02:00\""},  // the same entry exported in summer time
        {"<-0930>9:30", "\"2024-12-15T02:30:00-09:30\""},
        {"UTC0", "\"2024-12-15T12:00:00Z\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        TzGuard tz(c.tz);
        const std::string csv = export_granted(opened);
        // Skips the byte order mark and the header and compares only the first field of the first
        // row, quotes included.
        EXPECT_EQ(csv.substr(kBom.size() + kEnglishHeader.size(), std::string_view(c.time).size()), c.time);
    }
    // The offset is the one of the export's moment (December here), not of the entry's date.
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    write_entries({entry("s", ActivityKind::app_opened, 1'720'000'800'000)});  // 2024-07-03T10:00Z
    drop_activity_log_cache();
    // 10:00Z plus the winter offset of one hour gives 11:00+01:00. The offset of the entry's own
    // July date would have given 12:00+02:00.
    EXPECT_THAT(export_granted(opened), ::testing::HasSubstr("\"2024-07-03T11:00:00+01:00\""));
}

TEST_F(activity_csv, RefusedTargetsGiveE_APP_02AndWriteNothing) {
    write_entries({entry("e1", ActivityKind::app_opened, kNoonUtc)});
    // The link points to a file with known content, so that writing through it would be noticed.
    std::ofstream(out_ / "victim") << "keep";
    fs::create_symlink(out_ / "victim", out_ / "link.csv");
    // A grant alone is not enough: the dot-dot path, the data folder and the link are refused
    // although granted. The denied column separates these refusals from a plain write failure such
    // as a missing folder, which has the same code but another message.
    const struct {
        const char* name;
        fs::path path;
        bool grant;
        bool denied;
    } cases[] = {
        {"not granted", out_ / "ungranted.csv", false, true},
        {"dot-dot", out_ / "sub" / ".." / "dotdot.csv", true, true},
        {"inside the data folder", root() / "inside.csv", true, true},
        {"symbolic link", out_ / "link.csv", true, true},
        {"missing folder", out_ / "missing" / "a.csv", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.grant) platform::grant_dialog_answer(platform::DialogKind::Files, c.path);
        const auto written = export_activity_csv(c.path, {});
        // Fatal, because the lines below read the error, which exists only when the export failed.
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().code, "E-APP-02");
        EXPECT_EQ(written.error().message.find("permission denied") != std::string::npos, c.denied)
            << written.error().message;
    }
    EXPECT_EQ(read(out_ / "victim"), "keep");
    EXPECT_FALSE(fs::exists(out_ / "ungranted.csv"));
    EXPECT_FALSE(fs::exists(out_ / "dotdot.csv"));
    EXPECT_FALSE(fs::exists(root() / "inside.csv"));
    // The missing parent folder must not be created on the way to the failure.
    EXPECT_FALSE(fs::exists(out_ / "missing"));
    // No export was recorded.
    EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace dovar::storage::testing
