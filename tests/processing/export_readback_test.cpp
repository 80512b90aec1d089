// Every export of the awkward recordings read back by programs no one here
// wrote: cmark for Markdown, ffmpeg for SRT and WebVTT, python-docx and
// LibreOffice for DOCX, Python's email package, poppler for PDF, unzip,
// zipinfo and zipfile for folder archives. Each reading is compared with
// the recording's text as its view shows it, word for word.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "../commands/commands_support.h"
#include "../library/library_fixture.h"
#include "awkward_recordings.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/export_commands.hpp"
#include "dovar/commands/pill_commands.hpp"
#include "dovar/commands/transcript_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/folder_export.hpp"
#include "dovar/processing/transcript_render.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/text/display_name.hpp"
#include "dovar/text/unicode.hpp"
#include "tool_run.h"
#include "support/test_paths.h"

namespace dovar::processing {
namespace {

namespace fs = std::filesystem;
using commands::testing::answer_of;
using commands::testing::json_string;
using commands::testing::resolved;
using processing_test::run_tool;

constexpr const char* kPython = "/usr/bin/python3";

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view w : text::split_words(text)) out.emplace_back(w);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
    std::sort(words.begin(), words.end());
    return words;
}

// Where two word lists part, for a readable failure.
std::string first_difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    if (i == want.size() && i == got.size()) return "";
    std::string out = "words differ at " + std::to_string(i) + " of " + std::to_string(want.size()) + "/" +
                      std::to_string(got.size()) + ": want";
    for (std::size_t k = i; k < want.size() && k < i + 6; ++k) out += " [" + want[k] + "]";
    out += " got";
    for (std::size_t k = i; k < got.size() && k < i + 6; ++k) out += " [" + got[k] + "]";
    return out;
}

// SRT has no escapes: its readers take <b>, <i>, <u>, <s>, <font …> and an
// empty <> as styling, wherever the text holds them. WebVTT escapes them.
std::string without_srt_styling(std::string text) {
    static const std::regex styling("</?[bius]>|</?font[^>]*>|<>");
    return std::regex_replace(text, styling, " ");
}

bool is_rtl_char(char32_t c) { return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF); }

// Words also cut where right-to-left text meets other text: pdftotext moves
// the space after a right-to-left run to its front, as it does for the PDFs
// of other writers too.
std::vector<std::string> direction_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) {
        std::string piece;
        int last = -1;
        for (std::size_t at = 0; at < w.size();) {
            const Utf8Step step = utf8_decode_step(w, at);
            const int rtl = is_rtl_char(step.scalar) ? 1 : 0;
            if (last >= 0 && rtl != last && !piece.empty()) {
                out.push_back(piece);
                piece.clear();
            }
            last = rtl;
            piece.append(w, at, step.length);
            at += step.length;
        }
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

bool all_rtl(const std::string& word) {
    for (std::size_t at = 0; at < word.size();) {
        const Utf8Step step = utf8_decode_step(word, at);
        if (!is_rtl_char(step.scalar)) return false;
        at += step.length;
    }
    return !word.empty();
}

// pdftotext -raw gives the words of a right-to-left run in the order they
// stand on the page, each word itself as written: back into reading order.
std::vector<std::string> reading_order(std::vector<std::string> words) {
    for (std::size_t i = 0; i < words.size();) {
        std::size_t end = i;
        while (end < words.size() && all_rtl(words[end])) ++end;
        std::reverse(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(end));
        i = end == i ? i + 1 : end;
    }
    return words;
}

// The end of an SRT timing line "00:00:01,000 --> 01:59:58,250" in seconds.
double cue_end_seconds(const std::string& timing) {
    static const std::regex end("--> (\\d+):(\\d\\d):(\\d\\d)[,.](\\d{3})");
    std::smatch m;
    if (!std::regex_search(timing, m, end)) return -1.0;
    return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]) + std::stod(m[4]) / 1000;
}

std::string str(const json::Value* v) { return v != nullptr && v->as_string() ? *v->as_string() : "<none>"; }
double num(const json::Value* v) { return v != nullptr && v->as_number() ? v->as_number()->f : -1.0; }

std::string joined(const json::Value* list, std::string_view key = {}) {
    std::string out;
    if (list == nullptr || list->as_array() == nullptr) return out;
    for (const json::Value& item : *list->as_array()) {
        out += '\n';
        out += key.empty() ? str(&item) : str(item.find(key));
    }
    return out;
}

class export_readback : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_ui_language("en");
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
        out_ = root().parent_path() / (root().filename().string() + "-out");
        fs::create_directories(out_);
        ASSERT_TRUE(commands::register_export_commands(d_));
        ASSERT_TRUE(commands::register_transcript_commands(d_));
        ASSERT_TRUE(commands::register_pill_commands(d_));
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
        if (!std::getenv("DOVAR_KEEP_TEST_FILES")) fs::remove_all(out_);
        LibraryTest::TearDown();
    }

    // The recording saved as the library keeps it, titled by the user through
    // the rename command, and loaded back.
    Vorgang saved(const Vorgang& shape, std::optional<std::string> folder = std::nullopt) {
        Vorgang v = dictation(shape.text, shape.recordedMs);
        v.kind = shape.kind;
        v.segments = shape.segments;
        v.durationSeconds = shape.durationSeconds;
        v.folderId = std::move(folder);
        EXPECT_TRUE(save_vorgang(v));
        const auto renamed = answer_of(d_, "vorgang_update",
                                       "{\"id\":" + json_string(v.id) + ",\"title\":" + json_string(shape.title) + "}");
        EXPECT_EQ(renamed.kind, platform::CommandAnswer::Kind::Json) << renamed.json;
        auto loaded = load_vorgang(v.id);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : v;
    }
    // The words of the text as the recording view shows it.
    static std::vector<std::string> view_words(const Vorgang& v) { return words_of(transcript_plain_text(v, {})); }

    fs::path exported(const Vorgang& v, std::string_view format, bool details = false) {
        const fs::path path = out_ / ("export." + std::string(format));
        platform::grant_dialog_answer(platform::DialogKind::Files, path);
        const std::string flag = details ? "true" : "false";
        const std::string args = "{\"id\":" + json_string(v.id) + ",\"path\":" + json_string(path.string()) +
                                 ",\"options\":{\"format\":\"" + std::string(format) + "\",\"timestamps\":" + flag +
                                 ",\"speakers\":" + flag + "}}";
        EXPECT_EQ(answer_of(d_, "transcript_export", args), resolved("null")) << format;
        return path;
    }
    // The text the front-end sends with the download menu's Word and e-mail
    // entries: the transcript_text answer, marked as plain text.
    fs::path exported_text(const Vorgang& v, std::string_view command, std::string_view ext) {
        const auto text = answer_of(d_, "transcript_text",
                                    "{\"id\":" + json_string(v.id) +
                                        ",\"options\":{\"format\":\"txt\",\"timestamps\":false,\"speakers\":false}}");
        auto value = json::parse_value(text.json);
        EXPECT_TRUE(value && value->as_string()) << text.json;
        return text_export(command, ext, v.title, value && value->as_string() ? *value->as_string() : "", false);
    }
    // A text through the Word or e-mail command, as plain text or as markup
    // (a summary, a rewrite).
    fs::path text_export(std::string_view command, std::string_view ext, std::string_view title, std::string_view text,
                         bool markup) {
        const fs::path path = out_ / ("text." + std::string(ext));
        platform::grant_dialog_answer(platform::DialogKind::Files, path);
        const std::string args = "{\"path\":" + json_string(path.string()) + ",\"title\":" + json_string(title) +
                                 ",\"text\":" + json_string(text) + ",\"aiGenerated\":" + (markup ? "true" : "false") +
                                 ",\"markup\":" + (markup ? "true" : "false") + "}";
        EXPECT_EQ(answer_of(d_, std::string(command), args), resolved("null")) << command;
        return path;
    }
    static json::Value read_back(std::string_view how, const fs::path& path, int* status = nullptr) {
        const auto run = run_tool({kPython, DOVAR_EXPORT_READBACK, std::string(how), path.string()});
        if (status != nullptr) *status = run.status;
        if (status == nullptr) EXPECT_EQ(run.status, 0) << how << " " << path;
        auto v = json::parse_value(run.out);
        return v ? *v : json::Value();
    }

    commands::Dispatcher d_;
    fs::path out_;
};

TEST_F(export_readback, TextFormatsKeepEveryWord) {
    for (const Vorgang& shape : {processing_test::awkward_meeting(), processing_test::awkward_dictation()}) {
        const Vorgang v = saved(shape);
        // The user's title, unsafe characters and all, is what the exports get.
        EXPECT_EQ(v.title, shape.title);
        const auto want = view_words(v);
        ASSERT_GT(want.size(), 3u);

        EXPECT_EQ(first_difference(want, words_of(processing_test::read_file(exported(v, "txt")))), "") << "txt";

        // CommonMark: no list, rule, emphasis, code, link or raw HTML from the
        // text; the heading is the title, every other block a paragraph.
        const json::Value md = read_back("md", exported(v, "md"));
        const std::string tags = joined(md.find("tags"));
        for (const char* tag : {"ul", "ol", "li", "hr", "em", "strong", "code", "a", "h2", "blockquote", "pre", "del"}) {
            EXPECT_EQ(tags.find("\n" + std::string(tag) + "\n"), std::string::npos) << tag << " in" << tags;
        }
        const auto& blocks = *md.find("blocks")->as_array();
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(words_of(str(&blocks[0])), words_of(normalize_export_title(v.title)));
        std::string body;
        for (std::size_t i = 1; i < blocks.size(); ++i) body += str(&blocks[i]) + "\n";
        EXPECT_EQ(first_difference(want, words_of(body)), "") << "md";

        // ffmpeg reads every cue of both subtitle forms with the text as said.
        // Cues are in time order, so where two people speak at once their
        // words interleave: the reading is compared word for word with the
        // cues, and with the recording's words as a whole.
        std::string cue_text;
        for (const SubtitleCue& cue : build_subtitle_cues(v.segments, {}, false, v.durationSeconds)) {
            for (const std::string& line : cue.lines) cue_text += line + "\n";
        }
        for (const char* format : {"srt", "vtt"}) {
            const json::Value subs = read_back("subtitles", exported(v, format));
            EXPECT_TRUE(subs.find("ok")->as_bool() && *subs.find("ok")->as_bool()) << str(subs.find("error"));
            const bool srt = std::string_view(format) == "srt";
            const auto seen = [&](const std::string& text) { return words_of(srt ? without_srt_styling(text) : text); };
            const std::string read = joined(subs.find("cues"), "text");
            EXPECT_EQ(first_difference(seen(cue_text), seen(read)), "") << format;
            EXPECT_EQ(first_difference(sorted(seen(transcript_plain_text(v, {}))), sorted(seen(read))), "") << format;
            // Each cue starts with its segment: the last ends with the recording, not later.
            const auto& cues = *subs.find("cues")->as_array();
            ASSERT_FALSE(cues.empty()) << format;
            EXPECT_LE(cue_end_seconds(str(cues.back().find("time"))), v.durationSeconds) << format;
        }
    }
}

TEST_F(export_readback, WordAndEmailHoldTheTextAsPlainText) {
    const Vorgang v = saved(processing_test::awkward_meeting());
    const auto want = view_words(v);
    for (const fs::path& docx : {exported(v, "docx"), exported_text(v, "export_docx", "docx")}) {
        const json::Value doc = read_back("docx", docx);
        const auto& ps = *doc.find("paragraphs")->as_array();
        ASSERT_GT(ps.size(), 2u);
        EXPECT_EQ(str(ps[0].find("text")), normalize_export_title(v.title));
        std::string body;
        for (std::size_t i = 1; i < ps.size(); ++i) {
            body += str(ps[i].find("text")) + "\n";
            // Nothing of the transcript turns italic, bold, underlined or into a list.
            EXPECT_EQ(num(ps[i].find("italic")) + num(ps[i].find("bold")) + num(ps[i].find("underline")), 0) << i;
            EXPECT_EQ(str(ps[i].find("style")), "Normal") << i;
        }
        EXPECT_EQ(first_difference(want, words_of(body)), "") << docx;
    }

    const json::Value mail = read_back("eml", exported_text(v, "export_eml", "eml"));
    EXPECT_EQ(num(mail.find("defects")), 0);
    EXPECT_EQ(str(mail.find("subject")), normalize_export_title(v.title));
    EXPECT_LE(num(mail.find("longest_encoded_word")), 75);
    EXPECT_LE(num(mail.find("longest_encoded_line")), 76);
    EXPECT_EQ(first_difference(want, words_of(str(mail.find("plain")))), "") << "plain part";
    EXPECT_EQ(first_difference(want, words_of(joined(mail.find("html_blocks")))), "") << "html part";
    const std::string tags = joined(mail.find("html_tags"));
    for (const char* tag : {"em", "strong", "u", "ul", "ol", "li"}) {
        EXPECT_EQ(tags.find("\n" + std::string(tag) + "\n"), std::string::npos) << tag;
    }

    // The longest subject the file holds, 200 characters with umlauts: folded
    // into encoded words of whole characters, each within RFC 2047's 75.
    std::string subject;
    for (int i = 0; i < 13; ++i) subject += (i ? " " : "") + std::string("Größenänderung");
    subject += " Übers";
    ASSERT_EQ(text::count_chars(subject), 200u);
    const json::Value long_mail = read_back("eml", text_export("export_eml", "eml", subject, "Text", false));
    EXPECT_EQ(num(long_mail.find("defects")), 0);
    EXPECT_GT(num(long_mail.find("encoded_words")), 5);
    EXPECT_LE(num(long_mail.find("longest_encoded_word")), 75);
    EXPECT_LE(num(long_mail.find("longest_encoded_line")), 76);
    EXPECT_EQ(str(long_mail.find("subject")), subject);
}

// The summary as the recording view sends it: its own text with a heading
// and items, then a "• " item per task, deadline and open point.
TEST_F(export_readback, SummaryHeadingsAndListsAreWordsOwn) {
    const std::string summary =
        "# Überblick\n"
        "Die Sitzung „Datenschutz“ in Köln & mehr.\n"
        "- Zahlen für Q3 liegen vor\n"
        "2. Bericht bis Freitag\n"
        "3. Übersicht an alle\n"
        "\xE2\x80\xA2 Rechtsabteilung anfragen\n"
        "\xE2\x80\xA2 Frist: 14.03. – »Übermorgen« 1 < 2 | x";
    const json::Value doc = read_back("docx", text_export("export_docx", "docx", "Sitzung Köln", summary, true));
    const auto& ps = *doc.find("paragraphs")->as_array();
    ASSERT_EQ(ps.size(), 8u);
    EXPECT_EQ(str(ps[1].find("text")), "Überblick");
    EXPECT_EQ(str(ps[1].find("style")), "Heading 1");
    EXPECT_EQ(str(ps[2].find("style")), "Normal");
    EXPECT_TRUE(ps[2].find("list")->is_null());
    struct Item {
        std::size_t at;
        const char* text;
        const char* format;
        double number;
    };
    for (const Item& item : std::vector<Item>{{3, "Zahlen für Q3 liegen vor", "bullet", 0},
                                              {4, "Bericht bis Freitag", "decimal", 2},
                                              {5, "Übersicht an alle", "decimal", 3},
                                              {6, "Rechtsabteilung anfragen", "bullet", 0},
                                              {7, "Frist: 14.03. – »Übermorgen« 1 < 2 | x", "bullet", 0}}) {
        const json::Value& p = ps[item.at];
        // The text is the item's alone: the marker is Word's, not typed.
        EXPECT_EQ(str(p.find("text")), item.text);
        EXPECT_EQ(str(p.find("style")), "List Paragraph") << item.text;
        const json::Value* list = p.find("list");
        ASSERT_TRUE(list != nullptr && list->is_object()) << item.text;
        EXPECT_EQ(str(list->find("format")), item.format) << item.text;
        if (item.number > 0) {
            EXPECT_EQ(num(list->find("number")), item.number) << item.text;
        }
    }
}

TEST_F(export_readback, LibreOfficeReadsTheWordFile) {
    const Vorgang v = saved(processing_test::awkward_meeting());
    int status = 0;
    const json::Value office = read_back("office", exported(v, "docx"), &status);
    if (status == 77) GTEST_SKIP() << "LibreOffice is not installed";
    ASSERT_EQ(status, 0);
    std::vector<std::string> want = words_of(normalize_export_title(v.title));
    for (std::string& w : view_words(v)) want.push_back(std::move(w));
    EXPECT_EQ(first_difference(want, words_of(str(office.find("text")))), "");
}

// A header line of the PDF: "1:02:03 · Speaker 2".
bool is_pdf_header(const std::string& line) {
    static const std::regex header("^\\d+:\\d\\d(:\\d\\d)? \xC2\xB7 Speaker \\d+$");
    return std::regex_match(line, header);
}

TEST_F(export_readback, PdfPagesKeepHeadingsWithTheirTextAndEveryWordOnThePage) {
    const Vorgang v = saved(processing_test::awkward_meeting());
    const json::Value pdf = read_back("pdf", exported(v, "pdf", true));
    const auto& pages = *pdf.find("pages")->as_array();
    ASSERT_GT(pages.size(), 20u);
    // Lines after the title and the subtitle; a word cut at a line end (only
    // the URL is that long) is joined with the start of the next line.
    std::vector<std::string> got;
    bool cut = false;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = *pages[p].as_array();
        ASSERT_FALSE(lines.empty()) << "page " << p + 1;
        EXPECT_FALSE(is_pdf_header(str(&lines.back()))) << "page " << p + 1 << " ends with " << str(&lines.back());
        std::size_t first = 0;
        if (p == 0) {
            // After the title's lines and the subtitle (date · duration).
            static const std::regex subtitle("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \xC2\xB7 2:00:00$");
            std::vector<std::string> title;
            while (first < lines.size() && !std::regex_match(str(&lines[first]), subtitle)) {
                for (std::string& w : words_of(str(&lines[first++]))) title.push_back(std::move(w));
            }
            ASSERT_LT(first, lines.size()) << joined(&pages[0]);
            ++first;
            EXPECT_EQ(first_difference(direction_words(words_of(normalize_export_title(v.title))),
                                       reading_order(direction_words(title))),
                      "")
                << "title";
        }
        for (std::size_t i = first; i < lines.size(); ++i) {
            const std::string line = str(&lines[i]);
            if (is_pdf_header(line)) continue;
            std::vector<std::string> words = words_of(line);
            if (cut && !words.empty() && !got.empty()) {
                got.back() += words.front();
                words.erase(words.begin());
            }
            for (std::string& w : words) got.push_back(std::move(w));
            cut = !got.empty() && got.back().size() > 60;
        }
    }
    EXPECT_EQ(first_difference(direction_words(view_words(v)), reading_order(direction_words(got))), "");
    // Hebrew and Arabic in reading order (the lam-alef ligature too), a
    // script no face has as written, the emoji as written.
    const std::string all = str(pdf.find("text"));
    for (const std::string_view piece : {std::string_view("שלום עולם"), std::string_view("مرحبا بالعالم"),
                                         std::string_view("السلام"), std::string_view("ܫܠܡܐ"),
                                         std::string_view("😀"), std::string_view("🚀")}) {
        EXPECT_NE(all.find(piece), std::string::npos) << piece;
    }
    EXPECT_NE(std::find(got.begin(), got.end(), std::string(processing_test::kLongUrl)), got.end());

    // The faces that drew Hebrew, Arabic and the emoji are in the file.
    const auto fonts = run_tool({"pdffonts", (out_ / "export.pdf").string()});
    for (const char* face : {"NotoSansHebrew", "NotoSansArabic", "DejaVuSans"}) {
        EXPECT_NE(fonts.out.find(face), std::string::npos) << fonts.out;
    }
    // A face both the bold title and the regular text fall back to is in it once.
    EXPECT_EQ(fonts.out.find("DejaVuSans"), fonts.out.rfind("DejaVuSans")) << fonts.out;
    EXPECT_EQ(run_tool({"qpdf", "--check", (out_ / "export.pdf").string()}).status, 0);
}

TEST_F(export_readback, EmptyTranscriptWithAnUnsafeTitle) {
    const Vorgang v = saved(processing_test::awkward_empty());
    for (const char* format : {"srt", "vtt"}) {
        const json::Value subs = read_back("subtitles", exported(v, format));
        EXPECT_TRUE(subs.find("ok")->as_bool() && *subs.find("ok")->as_bool()) << format << str(subs.find("error"));
        EXPECT_TRUE(words_of(joined(subs.find("cues"), "text")).empty()) << format;
    }
    const json::Value md = read_back("md", exported(v, "md"));
    ASSERT_EQ(md.find("blocks")->as_array()->size(), 1u);
    EXPECT_EQ(words_of(str(&md.find("blocks")->as_array()->at(0))), words_of(normalize_export_title(v.title)));
    const json::Value pdf = read_back("pdf", exported(v, "pdf"));
    EXPECT_EQ(pdf.find("pages")->as_array()->size(), 1u);
    const json::Value doc = read_back("docx", exported(v, "docx"));
    EXPECT_EQ(str(doc.find("paragraphs")->as_array()->at(0).find("text")), normalize_export_title(v.title));
    const json::Value mail = read_back("eml", exported_text(v, "export_eml", "eml"));
    EXPECT_EQ(num(mail.find("defects")), 0);
    EXPECT_EQ(str(mail.find("subject")), normalize_export_title(v.title));
}

TEST_F(export_readback, FolderArchiveNamesDatesAndTexts) {
    ASSERT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder f;
        f.id = "f";
        f.name = "Akten";
        folders.push_back(f);
        return ListChange::Save;
    }));
    Vorgang shape = processing_test::awkward_dictation();
    const Vorgang dictated = saved(shape, "f");
    {
        Vorgang with_audio = dictated;
        with_audio.hasAudio = true;
        auto dir = storage::stored_blob_dir(storage::BlobKind::Audio, with_audio.id);
        ASSERT_TRUE(dir);
        auto w = storage::blob_writer_create(*dir, storage::BlobKind::Audio, with_audio.id, "audio/wav", "wav");
        ASSERT_TRUE(w);
        const std::string bytes = "RIFF-audio";
        ASSERT_TRUE(storage::blob_writer_write(*w, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
        ASSERT_TRUE(storage::blob_writer_finish(std::move(*w), {}));
        ASSERT_TRUE(save_vorgang(with_audio));
    }
    const Vorgang meeting = saved(processing_test::awkward_meeting(), "f");

    const fs::path zip = out_ / "Akten.zip";
    platform::grant_dialog_answer(platform::DialogKind::Files, zip);
    auto done = write_folder_zip("f", zip, true);
    ASSERT_TRUE(done) << done.error().message;

    // unzip lists the name as written, in a UTF-8 locale as in the C locale.
    for (const char* locale : {"C.UTF-8", "C"}) {
        const auto listed = run_tool({"env", std::string("LC_ALL=") + locale, "unzip", "-l", zip.string()});
        EXPECT_NE(listed.out.find("2025-03-07 Diktat Weiß.wav"), std::string::npos) << locale << listed.out;
    }
    // Made on Unix as regular files, dated with the recording's local time.
    const auto info = run_tool({"zipinfo", zip.string()});
    std::size_t rows = 0;
    for (const std::string& line : processing_test::split_lines(info.out)) {
        if (line.find(" stor ") == std::string::npos && line.find(" defN ") == std::string::npos) continue;
        ++rows;
        EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        EXPECT_NE(line.find("25-Mar-07 10:41"), std::string::npos) << line;
    }
    EXPECT_EQ(rows, 3u);

    const char* script =
        "import json,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "print(json.dumps({i.filename:[z.read(i).decode('utf-8'),list(i.date_time),i.create_system,"
        "bool(i.flag_bits&0x800)] for i in z.infolist()},ensure_ascii=False))\n";
    const auto run = run_tool({kPython, "-c", script, zip.string()});
    ASSERT_EQ(run.status, 0);
    auto entries = json::parse_value(run.out);
    ASSERT_TRUE(entries && entries->is_object()) << run.out;
    for (const auto& [name, v] : {std::pair{std::string("2025-03-07 Diktat Weiß.txt"), &dictated},
                                  std::pair{text::sanitize_file_name("2025-03-07 " + meeting.title) + ".txt", &meeting}}) {
        const json::Value* e = entries->find(name);
        ASSERT_NE(e, nullptr) << name << " in " << run.out.substr(0, 400);
        const auto& fields = *e->as_array();
        // The text as the recording view shows it, not the stored whole-text cleanup.
        EXPECT_EQ(first_difference(view_words(*v), words_of(str(&fields[0]))), "") << name;
        EXPECT_EQ(num(&fields[1].as_array()->at(3)), 10) << name;
        EXPECT_EQ(num(&fields[2]), 3) << name;
        EXPECT_TRUE(*fields[3].as_bool()) << name;
    }
}

}  // namespace
}  // namespace dovar::processing
