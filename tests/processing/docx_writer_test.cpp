// DOCX files and ZIP archives read back by Python's zipfile, python-docx and
// xmllint, the way other programs read them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/docx_writer.hpp"
#include "dovar/processing/zip_writer.hpp"
#include "tool_run.h"
#include "support/test_paths.h"

#ifndef DOVAR_DOCX_CHECK
#error "DOVAR_DOCX_CHECK names the checking script"
#endif

namespace dovar::processing {
namespace {

using processing_test::run_tool;

// Debian's own interpreter, which carries python3-docx.
constexpr const char* kPython = "/usr/bin/python3";

// Gives a test its own scratch folder with a data folder inside it, and helpers that turn a
// finished DOCX into a JSON report. GoogleTest builds a new fixture object per test, so dir_
// already exists when SetUp uses it.
class docx_writer : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "data");
        // The data folder is state outside the fixture, so TearDown has to clear it; otherwise a
        // later test would start with a path inside this test's scratch folder.
        set_data_folder(dir_.path() / "data");
    }
    void TearDown() override { clear_data_folder(); }

    // Records the path as if the user had picked it in a file dialog, because the writer refuses a
    // target without such a grant. The path need not exist yet, nor its parent folder:
    // ErrorsOfTheTarget grants one in a missing folder.
    std::filesystem::path granted(std::string name) {
        const auto path = dir_.path() / name;
        platform::grant_dialog_answer(platform::DialogKind::Files, path);
        return path;
    }
    // What the checking script read, as a value tree.
    static json::Value check(const std::filesystem::path& docx) {
        const auto run = run_tool({kPython, DOVAR_DOCX_CHECK, docx.string()}, true);
        // EXPECT instead of ASSERT, since ASSERT returns without a value and this function has to
        // return one. If the output does not parse, the caller gets a default Value and its own
        // checks go on from there.
        EXPECT_EQ(run.status, 0) << run.out;
        auto v = json::parse_value(run.out);
        EXPECT_TRUE(v.has_value()) << run.out;
        return v ? std::move(*v) : json::Value();
    }
    // Takes the part names from the report, pulls them out of the archive one by one with Python
    // and pipes the bytes into xmllint. After "sh -c script" the next arguments become $0, $1 and
    // $2: the interpreter, the DOCX and the part name. Passing them as arguments keeps the shell
    // from interpreting special characters in a name.
    static void expect_parts_well_formed(const std::filesystem::path& docx, const json::Value& report) {
        for (const auto& part : *report.find("parts")->as_array()) {
            const std::string name = *part.as_string();
            // unzip would read the brackets of "[Content_Types].xml" as a pattern.
            const auto run = run_tool({"sh", "-c",
                                       "\"$0\" -c 'import sys,zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1])"
                                       ".read(sys.argv[2]))' \"$1\" \"$2\" | xmllint --noout -",
                                       kPython, docx.string(), name});
            // The status of a pipe is that of its last command, so this is xmllint's answer.
            // Should Python fail to read the part, xmllint gets empty input, which is not a
            // well-formed document, and the check fails as well.
            EXPECT_EQ(run.status, 0) << name;
        }
    }
    static std::string str(const json::Value* v) { return v != nullptr && v->as_string() ? *v->as_string() : "<none>"; }

    processing_test::ScratchFolder dir_{"dovar-docx"};
};

// One text run as the report gives it. The three flags come through flag(), so a style that is
// null or absent in the report counts as off.
struct RunSeen {
    std::string text;
    bool bold, italic, underline;
    double pt;
};

// The fallback for a missing or non-numeric field lies outside the values expected here. Being
// negative, it also fails the lower bounds, such as a year of at least 2025 or a length above 0.
double num(const json::Value* v) { return v != nullptr && v->as_number() ? v->as_number()->f : -99999.0; }
// Missing, null and false all read as false, so EXPECT_FALSE on the result does not show that the
// field was there.
bool flag(const json::Value* v) { return v != nullptr && v->as_bool() != nullptr && *v->as_bool(); }

// Needs a "runs" array and a string "text" in every run, as both are dereferenced unchecked; the
// style fields and the size may be missing.
std::vector<RunSeen> runs_of(const json::Value& paragraph) {
    std::vector<RunSeen> out;
    for (const auto& r : *paragraph.find("runs")->as_array()) {
        out.push_back({*r.find("text")->as_string(), flag(r.find("bold")), flag(r.find("italic")),
                       flag(r.find("underline")), num(r.find("pt"))});
    }
    return out;
}

// The nine lines map to fixed paragraph numbers: 0 title, 1 Intro, 2 point, 3 step, 4 next, 5 the
// blank line, 6 the styled line, 7 Plan, 8 dotted, 9 again. One line ends in CR LF, so both line
// ends are covered. Inserting a line shifts every index used below.
TEST_F(docx_writer, ParagraphsRunsAndListsAsReadersSeeThem) {
    const auto path = granted("plan.docx");
    ASSERT_TRUE(write_transcript_docx(path, "**Weekly** call",
                                      "Intro\n- point\n2. step\n3. next\n\n**bold** and *italic* and <u>under</u>\r\n"
                                      "# Plan\n\xE2\x80\xA2 dotted\n1. again\n",
                                      false, TextForm::Markup));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
    const json::Value report = check(path);
    // ZipFile.testzip names the first entry that reads back wrongly and gives None when there is
    // none, so null is the good result.
    EXPECT_TRUE(report.find("testzip")->is_null());
    expect_parts_well_formed(path, report);
    EXPECT_TRUE(report.find("custom")->as_array()->empty());
    // The title in the document properties loses its markup stars too, not just the title
    // paragraph.
    EXPECT_EQ(str(report.find("title")), "Weekly call");

    const auto& ps = *report.find("paragraphs")->as_array();
    ASSERT_EQ(ps.size(), 10u);  // title, nine lines, none for the final LF
    const auto title = runs_of(ps[0]);
    // One run for the whole title: the stars around "Weekly" are removed, and bold covers "call"
    // as well, so there is no style change to split at.
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(title[0].text, "Weekly call");
    EXPECT_TRUE(title[0].bold);
    EXPECT_EQ(title[0].pt, 14.0);

    EXPECT_EQ(str(ps[1].find("text")), "Intro");
    // Null here means that the paragraph has no indent and no list of its own, which sets an
    // ordinary line apart from the items below.
    EXPECT_TRUE(ps[1].find("left")->is_null());
    EXPECT_TRUE(ps[1].find("list")->is_null());
    // Word's own lists: the marker comes from the numbering, the text is the
    // item's alone, and the numbers shown are the ones written ("• " items,
    // as the summary writes them, are bullets as "- " ones are).
    struct Item {
        // Index into ps, where 0 is the title.
        std::size_t at;
        const char* format;
        const char* body;
        // Compared for decimal items alone; in the bullet rows it has no effect on the result.
        double number;
    };
    // "again" was written as "1." after an earlier list that ended at 3. Its expected number is 1,
    // so a separate list has to restart its numbering instead of running on to 4.
    for (const Item& item : std::vector<Item>{
             {2, "bullet", "point", 1}, {3, "decimal", "step", 2}, {4, "decimal", "next", 3},
             {8, "bullet", "dotted", 2}, {9, "decimal", "again", 1}}) {
        const json::Value& p = ps[item.at];
        EXPECT_EQ(str(p.find("text")), item.body) << item.at;
        EXPECT_EQ(str(p.find("style")), "List Paragraph") << item.at;
        const json::Value* list = p.find("list");
        // Fatal, because the lines after it dereference list.
        ASSERT_TRUE(list != nullptr && list->is_object()) << item.at;
        EXPECT_EQ(str(list->find("format")), item.format) << item.at;
        EXPECT_EQ(num(list->find("level")), 0) << item.at;
        if (std::string_view(item.format) == "decimal") {
            EXPECT_EQ(num(list->find("number")), item.number) << item.at;
            // In Word's numbering "%1" is the placeholder for the number of the first level, so
            // "%1." shows as "2." for the item numbered 2.
            EXPECT_EQ(str(list->find("marker")), "%1.") << item.at;
        } else {
            EXPECT_EQ(str(list->find("marker")), "\xE2\x80\xA2") << item.at;
        }
        EXPECT_EQ(num(list->find("left")), 360) << item.at;
        // Hanging equals left, so the marker starts at the margin and the item's text at the
        // indent.
        EXPECT_EQ(num(list->find("hanging")), 360) << item.at;
        const auto runs = runs_of(p);
        ASSERT_EQ(runs.size(), 1u) << item.at;
        EXPECT_EQ(runs[0].pt, 11.0);
    }
    // A blank line is kept as an empty paragraph, and the paragraphs after it keep their distance.
    EXPECT_EQ(str(ps[5].find("text")), "");
    const auto styled = runs_of(ps[6]);
    // A run ends wherever the style changes, so three styled words and the two plain " and "
    // between them give five runs. Fatal, since the loop below indexes all five.
    ASSERT_EQ(styled.size(), 5u);
    const std::vector<std::tuple<std::string, bool, bool, bool>> expected{
        {"bold", true, false, false}, {" and ", false, false, false}, {"italic", false, true, false},
        {" and ", false, false, false}, {"under", false, false, true}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(styled[i].text, std::get<0>(expected[i]));
        EXPECT_EQ(styled[i].bold, std::get<1>(expected[i])) << i;
        EXPECT_EQ(styled[i].italic, std::get<2>(expected[i])) << i;
        EXPECT_EQ(styled[i].underline, std::get<3>(expected[i])) << i;
    }
    // A Markdown heading of the markup is a Word heading.
    EXPECT_EQ(str(ps[7].find("text")), "Plan");
    EXPECT_EQ(str(ps[7].find("style")), "Heading 1");

    const auto& page = *report.find("page")->as_array();
    // Page sizes are in twentieths of a point: A4 is 210 mm wide, about 595.3 pt, and times 20
    // that is 11906.
    EXPECT_EQ(num(&page[0]), 11906);
    EXPECT_EQ(num(&page[1]), 16838);
    std::vector<std::int64_t> margins;
    for (const auto& m : *report.find("margins")->as_array()) margins.push_back(static_cast<std::int64_t>(num(&m)));
    EXPECT_EQ(margins, (std::vector<std::int64_t>{1985, 1701, 1701, 1701, 851, 992}));
    EXPECT_EQ(str(&(*report.find("font")->as_array())[0]), "Calibri");
    // Word stores font sizes in half-points, so "22" is the 11 pt that the list runs above report.
    EXPECT_EQ(str(&(*report.find("font")->as_array())[1]), "22");
    // Dated now, as the core properties say, not at the DOS epoch.
    for (const auto& e : *report.find("entries")->as_array()) {
        EXPECT_EQ(num(e.find("extra")), 0);
        // The first element of a zip date is the year. It is a lower bound because the entries
        // carry the time of the run.
        EXPECT_GE(num(&e.find("date")->as_array()->at(0)), 2025);
    }
}

// The fourth argument of the writer is the mark. With it two custom properties appear; the test
// above, which passes false, expects none.
TEST_F(docx_writer, CustomPropertiesOnlyWithTheMark) {
    const auto path = granted("marked.docx");
    ASSERT_TRUE(write_transcript_docx(path, "", "Text", true, TextForm::Markup));
    const json::Value report = check(path);
    expect_parts_well_formed(path, report);
    const auto& custom = *report.find("custom")->as_array();
    ASSERT_EQ(custom.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected{{"AIGenerated", "true"},
                                                                    {"AIGenerator", "Dovar Ziror (local model)"}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(str(custom[i].find("name")), expected[i].first);
        EXPECT_EQ(str(custom[i].find("value")), expected[i].second);
        // Both values are stored as text, even "true", which is therefore not a boolean property.
        EXPECT_EQ(str(custom[i].find("type")), "lpwstr");
        // Property ids of custom properties start at 2, as 0 and 1 are reserved: the first gets 2,
        // the second 3.
        EXPECT_EQ(str(custom[i].find("pid")), std::to_string(i + 2));
        EXPECT_EQ(str(custom[i].find("fmtid")), "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}");
    }
    // An empty title still gives the first paragraph.
    const auto& ps = *report.find("paragraphs")->as_array();
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(str(ps[0].find("text")), "");
    EXPECT_EQ(str(ps[1].find("text")), "Text");
}

// XML 1.0 allows neither U+0001, U+000C nor U+FFFE, even as character references, so a part
// containing one would not parse. Both text forms have to give the same result.
TEST_F(docx_writer, ControlCharactersBecomeSpacesSoTheFileOpensAndWordsStayApart) {
    for (const TextForm form : {TextForm::Markup, TextForm::Plain}) {
        // Both rounds use the same name, so the second writes over the file of the first.
        const auto path = granted("control.docx");
        // The literals are split because a hex escape takes every hex digit that follows: "\x01b"
        // would be the single character 0x1B, not 0x01 and "b".
        ASSERT_TRUE(write_transcript_docx(path, "Ti\x01tle <&>", "a\x01" "b\x0c" "c\tTab \xEF\xBF\xBE" "d", false, form));
        const json::Value report = check(path);
        expect_parts_well_formed(path, report);
        const auto& ps = *report.find("paragraphs")->as_array();
        ASSERT_EQ(ps.size(), 2u);
        EXPECT_EQ(str(ps[0].find("text")), "Ti tle <&>");
        // The tab is legal in XML and stays. U+FFFE becomes a space next to the one already there,
        // hence two spaces before "d".
        EXPECT_EQ(str(ps[1].find("text")), "a b c\tTab  d");
    }
}

// Uses the markers that the markup test turns into styles, lists and headings; in plain form they
// come back as typed, in the title too. Six lines without a final LF plus the title make seven
// paragraphs.
TEST_F(docx_writer, PlainTextKeepsEveryMarkupCharacter) {
    const auto path = granted("plain.docx");
    const std::string text = "**fett** und *kursiv* und <u>unter</u>\n- Strich\n2. Punkt\n# Raute\n*\n\xE2\x80\xA2 Punkt";
    ASSERT_TRUE(write_transcript_docx(path, "**Weekly** call", text, false, TextForm::Plain));
    const json::Value report = check(path);
    expect_parts_well_formed(path, report);
    const auto& ps = *report.find("paragraphs")->as_array();
    ASSERT_EQ(ps.size(), 7u);
    EXPECT_EQ(str(ps[0].find("text")), "**Weekly** call");
    const std::vector<std::string> lines{"**fett** und *kursiv* und <u>unter</u>", "- Strich", "2. Punkt", "# Raute", "*",
                                         "\xE2\x80\xA2 Punkt"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(str(ps[i + 1].find("text")), lines[i]);
        EXPECT_TRUE(ps[i + 1].find("left")->is_null()) << i;
        EXPECT_TRUE(ps[i + 1].find("list")->is_null()) << i;
        // Also guards the base style: an unstyled line still reports the 11 pt of the body text.
        for (const RunSeen& run : runs_of(ps[i + 1])) {
            EXPECT_FALSE(run.bold || run.italic || run.underline) << lines[i];
            EXPECT_EQ(run.pt, 11.0);
        }
    }
}

TEST_F(docx_writer, ErrorsOfTheTarget) {
    // Granted on purpose, so that the failure comes from the missing folder and not from the
    // permission check.
    const auto missing = granted("no-such-folder/x.docx");
    const auto error = write_transcript_docx(missing, "t", "x", false, TextForm::Plain);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().code, "E-APP-02");
    // Compares the whole error, so message and details must match what app_error_from_io builds
    // for ENOENT.
    EXPECT_EQ(error.error(), app_error_from_io(std::error_code(ENOENT, std::system_category())));
    // Not granted: refused before anything is made.
    const auto refused = write_transcript_docx(dir_.path() / "ungranted.docx", "t", "x", false, TextForm::Plain);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("permission denied"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ungranted.docx.part"));
}

TEST_F(docx_writer, ZipEntriesReadBack) {
    const auto path = granted("archive.zip");
    auto part = platform::open_export_part(path);
    ASSERT_TRUE(part);
    // 2025-03-07 09:41:20 UTC, an even second (the DOS fields count in twos).
    constexpr std::uint64_t kDated = 1'741'340'480'000;
    // The writer works on the open part, so the order is fixed: finish the archive first, then
    // commit the part to its real name.
    auto zip = ZipWriter::open(*part, kDated);
    ASSERT_TRUE(zip);
    // add_entry writes a complete entry in one call, while begin_entry and write build one in
    // pieces. The umlauts in the name exercise the UTF-8 flag checked below.
    ASSERT_TRUE(zip->add_entry("Grüße/ä.txt", "umlaut", ZipMethod::Stored));
    ASSERT_TRUE(zip->begin_entry("big.bin", ZipMethod::Deflate));
    // Twenty pieces of 100,000 bytes make the 2,000,000 expected below. Pass i changes byte i and
    // leaves earlier changes in place, so the pieces differ; the first one starts with "baaaaa".
    std::string piece(100'000, 'a');
    for (int i = 0; i < 20; ++i) {
        piece[static_cast<std::size_t>(i)] = static_cast<char>('b' + i);
        ASSERT_TRUE(zip->write(piece));
    }
    // Takes effect for entries begun later: big.bin is still open here, yet the loop over the
    // first two entries expects the kDated time for it.
    zip->set_modified_ms(0);  // before 1980: the earliest date the fields hold
    ASSERT_TRUE(zip->begin_entry("large.bin", ZipMethod::Deflate, true));  // ends the one before
    ASSERT_TRUE(zip->write("x"));
    ASSERT_TRUE(zip->finish());
    ASSERT_TRUE(part->commit());

    // zipfile takes i.extra from the central directory, so the script reads the extra length of
    // the local header from the raw bytes, two little-endian bytes at offset 28. ZIP dates carry
    // no time zone; the expected local time is therefore worked out by the same Python process.
    const char* script =
        "import json,sys,time,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "raw=open(sys.argv[1],'rb').read()\n"
        "def local_extra(i): return int.from_bytes(raw[i.header_offset+28:i.header_offset+30],'little')\n"
        "print(json.dumps({'bad':z.testzip(),'entries':[{'name':i.filename,'utf8':bool(i.flag_bits&0x800),"
        "'method':i.compress_type,'extra':len(i.extra),'date':list(i.date_time),'size':i.file_size,"
        "'system':i.create_system,'mode':i.external_attr>>16,"
        "'head':z.read(i)[:6].decode(),'local_extra':local_extra(i)} for i in z.infolist()],"
        "'comment':len(z.comment),'local':list(time.localtime(int(sys.argv[2]))[:6])},ensure_ascii=False))\n";
    const auto run = run_tool({kPython, "-c", script, path.string(), std::to_string(kDated / 1000)});
    ASSERT_EQ(run.status, 0);
    auto v = json::parse_value(run.out);
    ASSERT_TRUE(v) << run.out;
    EXPECT_TRUE(v->find("bad")->is_null());
    const auto& local = *v->find("local")->as_array();
    EXPECT_EQ(num(v->find("comment")), 0);
    const auto& e = *v->find("entries")->as_array();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(str(e[0].find("name")), "Grüße/ä.txt");
    EXPECT_EQ(flag(e[0].find("utf8")), true);
    EXPECT_EQ(num(e[0].find("method")), 0);
    EXPECT_EQ(str(e[0].find("head")), "umlaut");
    // ZIP method numbers: 0 is stored, 8 is deflate.
    EXPECT_EQ(num(e[1].find("method")), 8);
    EXPECT_EQ(num(e[1].find("size")), 2'000'000);
    EXPECT_EQ(str(e[1].find("head")), "baaaaa");
    // Every name is flagged UTF-8 and made on Unix as a regular file, so that
    // unzip and file managers neither guess a code page nor a mode.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(flag(e[i].find("utf8")), true) << i;
        EXPECT_EQ(num(e[i].find("system")), 3) << i;
        // The upper 16 bits of the external attributes hold the Unix mode; 0100644 is a regular
        // file with rw-r--r--.
        EXPECT_EQ(num(e[i].find("mode")), 0100644) << i;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(num(e[i].find("extra")), 0) << i;
        EXPECT_EQ(num(e[i].find("local_extra")), 0) << i;
        const auto& date = *e[i].find("date")->as_array();
        // Year to second, six fields. The seconds can be compared exactly because kDated falls on
        // an even one.
        for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(num(&date.at(k)), num(&local.at(k))) << i << " " << k;
    }
    EXPECT_EQ(num(&e[2].find("date")->as_array()->at(0)), 1980);
    // Only the entry announced as large has the Zip64 field.
    EXPECT_GT(num(e[2].find("local_extra")), 0);
}

}  // namespace
}  // namespace dovar::processing
