// The PDF transcript read back with poppler and qpdf: text line for line,
// fonts, page size, title, layers, positions and page breaks; then the line
// wrapping and the subtitle.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/processing/pdf_writer.hpp"
#include "dovar/processing/transcript_pdf.hpp"
#include "tool_run.h"
#include "../support/time_zone.h"

namespace dovar::processing {
namespace {

using processing_test::run_tool;
using processing_test::split_lines;

// Builds PDF transcripts, writes them to a scratch folder and reads them back with outside tools,
// so the checks rest on what a reader sees and not on the writer's own view. The transcript_pdf
// fixture carries the path from recording to file to extracted lines; the wrap_pdf fixture skips
// the file and measures wrapped lines against a font face directly. Interface language and time
// zone are shared by the process, so tests set them before building.
constexpr std::string_view kUmlauts = "Grüße aus Köln, Straße 5 · Übermorgen";

// Takes the date and time as UTC and returns milliseconds since 1970. For 13:07 the time of day
// adds 13 * 3,600,000 + 7 * 60,000 = 47,220,000 to the day's start.
std::uint64_t ms_of(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
    return static_cast<std::uint64_t>(days_from_civil({y, mo, d}) * 86'400'000 + h * 3'600'000LL + mi * 60'000LL);
}

Segment seg(double start, double end, std::string text, std::optional<std::uint32_t> speaker = std::nullopt) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.speaker = speaker;
    return s;
}

// A fixed zone one hour east of UTC for the test's duration.
class FixedZone : public test_support::TimeZoneScope {
public:
    // The sign in a POSIX zone string counts west of UTC, so -1 puts local time an hour ahead:
    // 13:07 UTC reads 14:07. No summer rule follows the offset, so it holds all year.
    FixedZone() : TimeZoneScope("CET-1") {}
};

class transcript_pdf : public ::testing::Test {
protected:
    void SetUp() override { set_ui_language("en"); }
    // One test switches to German; resetting here keeps that from reaching tests of other fixtures
    // in the same process.
    void TearDown() override { set_ui_language("en"); }

    // A failed build is reported but the path is still returned, so the caller goes on and its
    // reader finds no new file. A second call with the same name replaces the first file.
    std::filesystem::path write(const Vorgang& v, TranscriptOptions o, std::string name = "t.pdf",
                                std::span<const Person> people = {}) {
        auto pdf = build_transcript_pdf(v, people, o);
        EXPECT_TRUE(pdf.has_value());
        const auto path = dir_.path() / name;
        if (pdf) processing_test::write_file(path, std::string_view(reinterpret_cast<const char*>(pdf->data()), pdf->size()));
        return path;
    }
    // Page 0 reads the whole document; a higher number limits pdftotext to that one page. Blank
    // lines are dropped, so an index into the result counts printed lines.
    static std::vector<std::string> text_lines(const std::filesystem::path& pdf, int page = 0) {
        std::vector<std::string> argv{"pdftotext", "-enc", "UTF-8"};
        if (page > 0) argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
        argv.insert(argv.end(), {pdf.string(), "-"});
        const auto run = run_tool(argv);
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> lines;
        for (auto& line : split_lines(run.out)) {
            // pdftotext ends a page with a form feed, which after the last line break stands as a
            // line of its own.
            if (!line.empty() && line != "\f") lines.push_back(line);
        }
        return lines;
    }
    static std::string info(const std::filesystem::path& pdf) {
        const auto run = run_tool({"pdfinfo", pdf.string()});
        EXPECT_EQ(run.status, 0);
        return run.out;
    }
    // Gives -1 when pdfinfo names no page count, which fails the callers' comparisons without an
    // exception from stoi.
    static int pages(const std::filesystem::path& pdf) {
        std::smatch m;
        const std::string text = info(pdf);
        if (!std::regex_search(text, m, std::regex("Pages:\\s+(\\d+)"))) return -1;
        return std::stoi(m[1]);
    }

    // GoogleTest makes a new fixture object for each test, so the shared name t.pdf cannot collide
    // between tests.
    processing_test::ScratchFolder dir_{"dovar-pdf"};
};

// The double space in the title is there to be collapsed. The 3725 s read as 1:02:05 (3600 + 2 *
// 60 + 5), and speaker indexes 0 and 1 are printed as 1 and 2.
Vorgang meeting() {
    Vorgang v;
    v.title = "Grüße  aus Köln";
    v.recordedMs = ms_of(2026, 3, 5, 13, 7);
    v.durationSeconds = 3725;
    v.segments.push_back(seg(0, 5, std::string(kUmlauts), 0));
    v.segments.push_back(seg(65, 70, "ä ö ü Ä Ö Ü ß · – Ende.", 1));
    return v;
}

TEST_F(transcript_pdf, ReadersExtractWhatWasWritten) {
    FixedZone zone;
    const auto pdf = write(meeting(), {TranscriptFormat::Pdf, true, true});
    EXPECT_EQ(text_lines(pdf), (std::vector<std::string>{"Grüße aus Köln", "2026-03-05 14:07 · 1:02:05", "0:00 · Speaker 1",
                                                          std::string(kUmlauts), "1:05 · Speaker 2",
                                                          "ä ö ü Ä Ö Ü ß · – Ende."}));

    const std::string meta = info(pdf);
    EXPECT_TRUE(std::regex_search(meta, std::regex("Title:\\s+Grüße aus Köln\n"))) << meta;
    EXPECT_TRUE(std::regex_search(meta, std::regex("Page size:\\s+595.276 x 841.89 pts \\(A4\\)"))) << meta;
    EXPECT_TRUE(std::regex_search(meta, std::regex("PDF version:\\s+1.7"))) << meta;
    // A stamp of the build time would also make two builds of one recording differ, against
    // SameInputSameBytes.
    EXPECT_EQ(meta.find("CreationDate"), std::string::npos) << meta;

    const auto fonts = run_tool({"pdffonts", pdf.string()});
    ASSERT_EQ(fonts.status, 0);
    // The three flags at the row's end say embedded, not subset, and with a map back to Unicode;
    // that map is what lets other programs extract the text.
    for (const char* face : {"NotoSans-Regular", "NotoSans-Bold"}) {
        // name, type, encoding, emb, sub, uni
        const std::regex row(std::string(face) + "\\s+CID TrueType\\s+Identity-H\\s+yes\\s+no\\s+yes");
        EXPECT_TRUE(std::regex_search(fonts.out, row)) << fonts.out;
    }

    const auto check = run_tool({"qpdf", "--check", pdf.string()});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

    // Every line starts at 22 mm.
    const auto bbox = run_tool({"pdftotext", "-bbox", "-enc", "UTF-8", pdf.string(), "-"});
    ASSERT_EQ(bbox.status, 0);
    std::map<std::string, double> first_x;  // line by its yMin
    const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\"");
    // Groups words into lines by their printed yMin and keeps the smallest x of each, so the order
    // in which the tool lists words does not matter.
    for (auto it = std::sregex_iterator(bbox.out.begin(), bbox.out.end(), word); it != std::sregex_iterator(); ++it) {
        const double x = std::stod((*it)[1]);
        auto [at, fresh] = first_x.try_emplace((*it)[2], x);
        if (!fresh) at->second = std::min(at->second, x);
    }
    EXPECT_EQ(first_x.size(), 6u);
    // 22 mm are 22 * 72 / 25.4 = 62.36 points.
    for (const auto& [y, x] : first_x) EXPECT_NEAR(x, 62.36, 0.02) << "line at " << y;
}

TEST_F(transcript_pdf, OneTextLayerPerPageAndLongParagraphsBreak) {
    Vorgang v = meeting();
    std::string many;
    // Some 7,000 characters in one paragraph, more than a page holds, so the break has to fall
    // inside it.
    for (int i = 0; i < 900; ++i) many += "Wort" + std::to_string(i) + " ";
    v.segments.push_back(seg(100, 900, many + "Schluss", 0));
    const auto pdf = write(v, {TranscriptFormat::Pdf, false, false});
    const int n = pages(pdf);
    ASSERT_GE(n, 2);
    const auto last = text_lines(pdf, n);
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.back().find("Schluss"), std::string::npos);
    // Without timestamps and speakers there is no header line.
    const auto first = text_lines(pdf, 1);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[2], std::string(kUmlauts));

    const auto json = run_tool({"qpdf", "--json", pdf.string()});
    ASSERT_EQ(json.status, 0);
    const std::regex group("\"/Name\": \"(u:)?Text\",\\s*\"/Type\": \"/OCG\"");
    const auto groups = std::distance(std::sregex_iterator(json.out.begin(), json.out.end(), group), std::sregex_iterator());
    EXPECT_EQ(groups, n);
    EXPECT_EQ(run_tool({"qpdf", "--check", pdf.string()}).status, 0);
}

TEST_F(transcript_pdf, EmptyRecordingIsTitleAndSubtitleOnOnePage) {
    FixedZone zone;
    Vorgang v;
    v.recordedMs = ms_of(2026, 3, 5, 13, 7);
    const auto pdf = write(v, {TranscriptFormat::Pdf, true, true});
    EXPECT_EQ(pages(pdf), 1);
    EXPECT_EQ(text_lines(pdf), (std::vector<std::string>{"Dovar Ziror", "2026-03-05 14:07 · 0:00"}));
}

TEST_F(transcript_pdf, SubtitleDateByLanguageAndZone) {
    const std::uint64_t at = ms_of(2026, 3, 5, 13, 7);
    EXPECT_EQ(pdf_subtitle(at, 3725, "de", 3600), "05.03.2026, 14:07 · 1:02:05");
    EXPECT_EQ(pdf_subtitle(at, 3725, "en", 3600), "2026-03-05 14:07 · 1:02:05");
    // Five hours back from 13:07 is 08:07, and 59.5 s round up to a full minute.
    EXPECT_EQ(pdf_subtitle(at, 59.5, "en", -5 * 3600), "2026-03-05 08:07 · 1:00");
    // From the year 10000 on the date is left out, while the separator and the length remain.
    EXPECT_EQ(pdf_subtitle(kYear10000Ms, 1, "en", 0), " · 0:01");
    EXPECT_EQ(pdf_subtitle(kYear10000Ms - 1000, 1, "en", 3600), " · 0:01");  // the shift passes the year 10000
    EXPECT_EQ(pdf_subtitle(UINT64_MAX, 1, "de", 0), " · 0:01");

    FixedZone zone;
    EXPECT_EQ(pdf_utc_offset(), 3600);
    // Must come before the build, which formats the date in the language set at that moment.
    set_ui_language("de");
    Vorgang v = meeting();
    EXPECT_EQ(text_lines(write(v, {TranscriptFormat::Pdf, false, true}))[1], "05.03.2026, 14:07 · 1:02:05");
}

TEST_F(transcript_pdf, SameInputSameBytes) {
    const Vorgang v = meeting();
    const auto a = build_transcript_pdf(v, {}, {TranscriptFormat::Pdf, true, true});
    const auto b = build_transcript_pdf(v, {}, {TranscriptFormat::Pdf, true, true});
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
}

TEST_F(transcript_pdf, AFaceTheBoldAndTheRegularTextFallBackToIsEmbeddedOnce) {
    Vorgang v = meeting();
    v.title = "Start 🚀 ✓ ★";
    v.segments.push_back(seg(80, 85, "Rakete 🚀 und ✓ und ★.", 0));
    const auto pdf = write(v, {TranscriptFormat::Pdf, true, true});
    EXPECT_NE(text_lines(pdf)[0].find("🚀"), std::string::npos);
    const auto fonts = run_tool({"pdffonts", pdf.string()});
    ASSERT_EQ(fonts.status, 0);
    std::map<std::string, int> embedded;
    const auto lines = split_lines(fonts.out);
    // The first two lines are the table's heading and its rule; after them the first word of a row
    // is the font's name.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (!lines[i].empty()) ++embedded[lines[i].substr(0, lines[i].find(' '))];
    }
    // More names than the regular and bold faces prove that a fallback face came in; otherwise the
    // count below would say nothing about sharing one.
    EXPECT_GT(embedded.size(), 2u) << fonts.out;
    for (const auto& [name, count] : embedded) EXPECT_EQ(count, 1) << name << "\n" << fonts.out;
}

// A bold line fills its width as the bold face draws it: the long title and
// a heading with two people's full names stay inside the right margin.
TEST_F(transcript_pdf, BoldLinesStayWithinTheTextWidth) {
    Vorgang v = meeting();
    v.title.clear();
    while (v.title.size() < 300) v.title += "WOCHENBERICHT Quartalsplanung ";
    const std::string last(55, 'W');
    std::vector<Person> people(2);
    for (std::size_t i = 0; i < 2; ++i) {
        people[i].id = "p" + std::to_string(i);
        people[i].firstName = "Wilhelmina";
        people[i].lastName = last + std::to_string(i);
        v.segments[i].personId = people[i].id;
    }
    const auto pdf = write(v, {TranscriptFormat::Pdf, true, true}, "bold.pdf", people);
    const auto bbox = run_tool({"pdftotext", "-bbox", "-enc", "UTF-8", pdf.string(), "-"});
    ASSERT_EQ(bbox.status, 0);
    // The margin is given in mm and pdftotext reports points, so the right edge is divided by the
    // mm in one point.
    const double right = (kPdfLeftMm + kPdfLineWidthMm) / kPointToMm;
    const std::regex word("<word xMin=\"[0-9.]+\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\"[^>]*>([^<]*)</word>");
    std::map<std::string, int> words_per_line;
    for (auto it = std::sregex_iterator(bbox.out.begin(), bbox.out.end(), word); it != std::sregex_iterator(); ++it) {
        EXPECT_LE(std::stod((*it)[2]), right + 0.01) << (*it)[3];
        ++words_per_line[(*it)[1]];
    }
    // Several title lines and both headings, every word of them read back.
    const auto lines = text_lines(pdf);
    std::string title;
    std::size_t at = 0;
    // Title lines run until the subtitle, found by its year; the prefix holds in whatever zone the
    // test runs, since a shift moves the date by a day at most.
    for (; at < lines.size() && !lines[at].starts_with("2026-"); ++at) title += (title.empty() ? "" : " ") + lines[at];
    EXPECT_GT(at, 2u);
    EXPECT_EQ(title, normalize_export_title(v.title));
    // The heading's words in order, wherever its lines break (one name is
    // too long for a line of its own and is cut).
    std::string all;
    for (const std::string& line : lines) {
        for (const char c : line) {
            if (c != ' ') all += c;
        }
    }
    for (const Person& p : people) EXPECT_NE(all.find("Wilhelmina" + p.lastName), std::string::npos) << all;
}

class wrap_pdf : public ::testing::Test {
protected:
    void SetUp() override {
        auto id = doc_.add_font(noto_sans_regular_ttf());
        ASSERT_TRUE(id.has_value());
        face_ = &doc_.face(*id);
    }
    // Sums advances in font units and scales them by size over units per em, then to mm. A
    // character without an advance adds nothing here, while the wrapping counts half an em for it.
    double width_mm(std::string_view text, float size) const {
        double units = 0;
        // Each byte becomes one character, so callers pass ASCII.
        for (char32_t c : std::u32string(text.begin(), text.end())) {
            units += face_->char_advance(c).value_or(0);
        }
        return units / face_->units_per_em() * size * kPointToMm;
    }
    PdfDocument doc_{"wrap"};
    const FontFace* face_ = nullptr;
};

TEST_F(wrap_pdf, LinesAreFilledGreedilyWithinTheWidth) {
    // A word wider than a line fills lines of its own, cut where it must be.
    const std::string wide(200, 'W');
    const auto pieces = wrap_pdf_text(*face_, wide, 11.0f);
    ASSERT_GE(pieces.size(), 2u);
    std::string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(width_mm(pieces[i], 11.0f), kPdfLineWidthMm) << i;
        // One more W must overflow, which shows that a piece was cut no earlier than needed.
        if (i + 1 < pieces.size()) EXPECT_GT(width_mm(pieces[i] + "W", 11.0f), kPdfLineWidthMm) << i;
        whole += pieces[i];
    }
    EXPECT_EQ(whole, wide);
    const auto around = wrap_pdf_text(*face_, "kurz " + wide + " danach", 11.0f);
    // kurz stays alone because the wide word starts on a fresh line and is cut as it was by
    // itself; danach shares the last piece's line, so just one line is added.
    ASSERT_EQ(around.size(), pieces.size() + 1);
    EXPECT_EQ(around.front(), "kurz");
    EXPECT_EQ(around.back(), pieces.back() + " danach");
    EXPECT_TRUE(wrap_pdf_text(*face_, " \n ", 11.0f).empty());

    // A 300-character title at 18 pt, measured with the regular face.
    std::string title;
    while (title.size() < 300) title += "Quartalsplanung ";
    title.resize(300);
    const auto lines = wrap_pdf_text(*face_, title, 18.0f);
    ASSERT_GT(lines.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(width_mm(lines[i], 18.0f), kPdfLineWidthMm) << lines[i];
        if (i + 1 < lines.size()) {
            const std::string next_word = lines[i + 1].substr(0, lines[i + 1].find(' '));
            EXPECT_GT(width_mm(lines[i] + " " + next_word, 18.0f), kPdfLineWidthMm) << i;
        }
        joined += (i ? " " : "") + lines[i];
    }
    EXPECT_EQ(joined, normalize_export_title(title));
}

TEST_F(wrap_pdf, MissingCharactersCountHalfAnEm) {
    // U+4E00 is not in Noto Sans: 20 of them are 20 half ems.
    ASSERT_EQ(face_->glyph_index(U'\u4E00'), 0u);
    std::string word;
    for (int i = 0; i < 20; ++i) word += "\xE4\xB8\x80";
    const double w = 20 * 0.5 * 11 * kPointToMm;
    const double space = *face_->char_advance(U' ') / static_cast<double>(face_->units_per_em()) * 11 * kPointToMm;
    // n words take n * w + (n - 1) * space, which must stay within the width; solving for n adds
    // one space on both sides. At 11 pt a word is 110 pt, about 38.8 mm.
    const auto per_line = static_cast<std::size_t>((kPdfLineWidthMm + space) / (w + space));
    ASSERT_EQ(per_line, 4u);
    std::string text;
    for (int i = 0; i < 9; ++i) text += word + " ";
    const auto lines = wrap_pdf_text(*face_, text, 11.0f);
    // Nine words at four to a line: 4 + 4 + 1.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], word + " " + word + " " + word + " " + word);
    EXPECT_EQ(lines[2], word);
}

TEST(pdf_writer, RefusesWhatIsNoFont) {
    PdfDocument doc("x");
    EXPECT_EQ(doc.add_font("not a font").error().code, "E-EXPORT-01");
    EXPECT_EQ(doc.add_font("").error().code, "E-EXPORT-01");
    // Drawing before a page is ignored; a document without pages still serialises.
    doc.draw_text(0, 10, 1, 1, "x");
    EXPECT_TRUE(doc.serialize().has_value());
}

}  // namespace
}  // namespace dovar::processing
