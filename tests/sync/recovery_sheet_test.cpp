// The recovery sheet read back with poppler and qpdf.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "dovar/common/texts.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/recovery/sheet.hpp"
#include "dovar/sync/recovery/words.hpp"
#include "sync_fixture.h"
#include "support/test_paths.h"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;
using sync_test::run_command;

// Wraps a path for the shell, so that spaces in it stay part of one argument. It fits paths that
// hold no single quote of their own.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Gives the permission bits alone, without the file type. If stat fails the result is 0, so a
// missing file cannot pass a comparison with 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// One placed piece of text, its size and position in PDF points counted from the lower left of the
// page. The colour stays the literal operand text, such as "0.1 0.1 0.12", and is compared as a
// string.
struct TextRun {
    int font;
    double size, x, y;
    std::string color;
};

// The text runs of the page in drawing order, with the fill colour in force.
std::vector<TextRun> runs_of(const fs::path& pdf) {
    const fs::path qdf = pdf.string() + ".qdf";
    // qpdf's QDF form stores the content streams uncompressed, which lets the regex below search
    // the drawing operators as plain text.
    run_command("qpdf --qdf --object-streams=disable " + quoted(pdf) + " " + quoted(qdf));
    const std::string text = sync_test::file_bytes(qdf);
    fs::remove(qdf);
    std::vector<TextRun> runs;
    std::string color;
    // A run places itself first, then names its first font.
    const std::regex op(R"(([0-9.]+ [0-9.]+ [0-9.]+) rg|BT ([0-9.]+) ([0-9.]+) Td /F(\d+) ([0-9.]+) Tf)");
    // Group 1 is a colour change and is only remembered; groups 2 to 5 are x, y, font number and
    // size, reordered to fit TextRun. A run therefore gets the last colour set before it.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), op); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (m[1].matched) {
            color = m[1];
        } else {
            runs.push_back({std::stoi(m[4]), std::stod(m[5]), std::stod(m[2]), std::stod(m[3]), color});
        }
    }
    return runs;
}

class recovery_sheet : public sync_test::SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        // The output folder sits beside the data folder and not inside it, so a test can count its
        // entries without meeting the store's own files.
        out_ = folder_.root().parent_path() / (folder_.root().filename().string() + "-out");
        fs::create_directories(out_);
        SyncKeys keys;
        keys.vaultId = "vault-1";
        keys.epochs[1] = sync_test::filled_key(3);
        keys.recovery = sync_test::filled_key(0x5A);
        ASSERT_TRUE(save_sync_keys(keys));
    }
    void TearDown() override {
        // The German case leaves the UI language changed, so English is restored before the next
        // test runs.
        set_ui_language("en");
        fs::remove_all(out_);
        SyncTest::TearDown();
    }
    fs::path out_;
};

TEST_F(recovery_sheet, PageFontsTextAndPositions) {
    const auto words = recovery_words_from_key(sync_test::filled_key(0x5A));
    struct Case {
        const char* language;
        const char* title;
        const char* line1_start;
        const char* footer;
    };
    const Case cases[] = {
        {"en", "Dovar – Recovery key", "With these 24 words", "Dovar Ziror · end-to-end encrypted sync"},
        {"de", "Dovar – Wiederherstellungsschlüssel", "Mit diesen 24 Wörtern kommst Du",
         "Dovar Ziror · Ende-zu-Ende-verschlüsselte Synchronisierung"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        set_ui_language(c.language);
        const fs::path pdf = out_ / (std::string("sheet-") + c.language + ".pdf");
        // The grant names this exact path and has to come before the write; TargetsAndRefusals
        // shows that a path without one is refused.
        platform::grant_dialog_answer(platform::DialogKind::Files, pdf);
        ASSERT_TRUE(write_recovery_sheet(pdf));
        EXPECT_EQ(mode_of(pdf), 0600u);
        EXPECT_FALSE(fs::exists(pdf.string() + ".part"));

        const std::string info = run_command("pdfinfo " + quoted(pdf));
        EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
        EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
        EXPECT_NE(info.find(std::string("Title:           ") + c.title + "\n"), std::string::npos) << info;
        const std::string fonts = run_command("pdffonts " + quoted(pdf));
        // In the pdffonts columns the "yes" right after the encoding is the embedded flag. A
        // search, not a full match, tolerates a subset prefix before the font name.
        EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(NotoSans-Regular +CID TrueType +Identity-H +yes)")))
            << fonts;
        EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(NotoSans-Bold +CID TrueType +Identity-H +yes)")))
            << fonts;

        const std::string text = run_command("pdftotext -raw " + quoted(pdf) + " -");
        // Each search starts where the previous hit began, so title, first line and words must
        // follow in this order. The first miss sets the position to npos, which ends the word loop
        // instead of reporting all the later words too.
        std::size_t at = text.find(c.title);
        EXPECT_NE(at, std::string::npos) << text;
        at = text.find(c.line1_start, at);
        EXPECT_NE(at, std::string::npos) << text;
        for (std::size_t n = 1; n <= 24 && at != std::string::npos; ++n) {
            // In raw order: the columns one after the other, runs of spaces as one.
            at = text.find(std::to_string(n) + ". " + words[n - 1] + "\n", at);
            EXPECT_NE(at, std::string::npos) << n << "\n" << text;
        }
        EXPECT_NE(text.find(c.footer), std::string::npos) << text;

        const auto runs = runs_of(pdf);
        // One title, three lines, 24 words and one footer make 29. The assert also keeps the index
        // into the expected runs in range.
        ASSERT_EQ(runs.size(), 29u);
        const std::string ink = "0.1 0.1 0.12", grey = "0.45 0.45 0.5";
        // Millimetres to points: 24 mm gives 24 * 72 / 25.4 = 68.03.
        auto pt = [](double mm) { return mm * 72.0 / 25.4; };
        std::vector<TextRun> expected = {{2, 20, pt(24), pt(265), ink},
                                     {1, 10.5, pt(24), pt(253), grey},
                                     {1, 10.5, pt(24), pt(247), grey},
                                     {1, 10.5, pt(24), pt(241), grey}};
        // Two columns of twelve, 80 mm apart, with rows 10 mm apart going down. Word 12 lands at x
        // 24, y 117 mm; word 13 opens the second column at x 104, y 227 mm.
        for (int n = 1; n <= 24; ++n)
            expected.push_back({1, 14, pt(24 + 80 * ((n - 1) / 12)), pt(227 - 10 * ((n - 1) % 12)), ink});
        expected.push_back({1, 9, pt(24), pt(24), grey});
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(runs[i].font, expected[i].font);
            EXPECT_DOUBLE_EQ(runs[i].size, expected[i].size);
            EXPECT_NEAR(runs[i].x, expected[i].x, 0.01);
            EXPECT_NEAR(runs[i].y, expected[i].y, 0.01);
            EXPECT_EQ(runs[i].color, expected[i].color);
        }
#ifdef DOVAR_ARTIFACT_DIR
        fs::create_directories(DOVAR_ARTIFACT_DIR);
        run_command("pdftoppm -r 100 -png -singlefile " + quoted(pdf) + " " +
                    quoted(fs::path(DOVAR_ARTIFACT_DIR) / (std::string("recovery-sheet-") + c.language)));
#endif
    }
}

TEST_F(recovery_sheet, TargetsAndRefusals) {
    // An existing 0644 file is replaced and becomes 0600; no extension is added.
    const fs::path plain = out_ / "Wiederherstellung";
    std::ofstream(plain) << "old";
    // Set explicitly, so the starting mode does not depend on the umask and the 0600 below must
    // come from the write.
    fs::permissions(plain, fs::perms(0644));
    platform::grant_dialog_answer(platform::DialogKind::Files, plain);
    ASSERT_TRUE(write_recovery_sheet(plain));
    EXPECT_EQ(mode_of(plain), 0600u);
    EXPECT_TRUE(sync_test::file_bytes(plain).starts_with("%PDF-"));
    // A single entry proves two things at once: no ".part" file is left over, and no second file
    // with an added extension was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);

    // Not granted: nothing written.
    const fs::path refused = out_ / "refused.pdf";
    auto denied = write_recovery_sheet(refused);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, "E-APP-02");
    EXPECT_FALSE(fs::exists(refused));
    EXPECT_FALSE(fs::exists(refused.string() + ".part"));

    // No recovery key stored any more: E-SYNC-03 and no file.
    ASSERT_TRUE(modify_sync_keys([](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
        // Dereferencing the optional relies on the keys saved in SetUp. Returning Save is what
        // makes the removal reach the store.
        keys->recovery.reset();
        return KeysChange::Save;
    }));
    const fs::path confirmed = out_ / "confirmed.pdf";
    // With the path granted, the missing key is the only reason left for a refusal.
    platform::grant_dialog_answer(platform::DialogKind::Files, confirmed);
    auto gone = write_recovery_sheet(confirmed);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "E-SYNC-03");
    EXPECT_FALSE(fs::exists(confirmed));
    EXPECT_FALSE(fs::exists(confirmed.string() + ".part"));
}

}  // namespace
}  // namespace dovar::sync
