// Single-entry exports through their commands: e-mail drafts read back by
// Python's email package, DOCX files by python-docx, audio by cmp and
// ffprobe, the folder grants of a folder dialog, and the file reveal.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../commands/commands_support.h"
#include "../library/library_fixture.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/export_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/platform/desktop_open_testing.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/export_target_testing.hpp"
#include "dovar/processing/email_draft.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/blob.hpp"
#include "tool_run.h"
#include "support/test_paths.h"

#ifndef DOVAR_DOCX_CHECK
#error "DOVAR_DOCX_CHECK names the checking script"
#endif

namespace dovar::processing {
namespace {

namespace fs = std::filesystem;
using commands::testing::json_string;
using commands::testing::rejected;
using commands::testing::resolved;
using platform::CommandAnswer;
using processing_test::run_tool;

// An absolute path, so that the interpreter does not depend on PATH.
constexpr const char* kPython = "/usr/bin/python3";

// A file that cannot be opened reads as an empty string. Where an empty file is the expected
// result, the test has to check its existence separately.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A view without ownership: the text behind it must outlive the use of the span.
ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// ---- The e-mail pieces -------------------------------------------------------------

TEST(email_draft, Base64LinesOf0_57And58Bytes) {
    // Empty input gives an empty string, not a lone line break.
    EXPECT_EQ(encode_mime_base64_lines({}), "");
    const std::string b57(57, 'a');
    const std::string b58(58, 'a');
    const std::string line57 = encode_mime_base64_lines(bytes_of(b57));
    // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters, exactly one full line. No
    // CR LF follows it, since line breaks stand between lines and not after the last.
    EXPECT_EQ(line57.size(), 76u);
    EXPECT_EQ(line57.find('\r'), std::string::npos);
    const std::string line58 = encode_mime_base64_lines(bytes_of(b58));
    EXPECT_EQ(line58.substr(0, 76), line57);
    // The 58th byte starts a second line: one byte left over gives two characters and two padding
    // signs.
    EXPECT_EQ(line58.substr(76), "\r\nYQ==");
}

// A first line of the form "Betreff:" or "Subject:" becomes the subject, whatever its case and
// with a space allowed before the colon; other prefixes such as "Re:" stay in the body. Leading
// blank lines and indentation go, CR LF becomes LF, and a final LF stays if there is text before
// it.
TEST(email_draft, SubjectAndBodyFromTheFirstLine) {
    struct Case {
        std::string_view text, subject, body;
    } cases[] = {
        {"Betreff: Angebot\nHallo", "Angebot", "Hallo"},
        {"SUBJECT : Report\r\nZeile 1\r\nZeile 2", "Report", "Zeile 1\nZeile 2"},
        {"Re: Angebot\nHallo", "Titel", "Re: Angebot\nHallo"},
        {"Subject: x", "x", ""},
        {"Kein Doppelpunkt\nHallo", "Titel", "Kein Doppelpunkt\nHallo"},
        {"Betreff: Leer\n\n \n\t\n", "Leer", ""},
        {"  \n  Hallo\n", "Titel", "Hallo\n"},
        {"betreff:\n\nText", "", "Text"},
    };
    for (const Case& c : cases) {
        // "Titel" is the fallback for a text without a subject line. A subject line with nothing
        // after the colon still counts, so the last case expects an empty subject and not the
        // title.
        EXPECT_EQ(eml_subject_and_body("Titel", c.text), (EmlSubjectBody{std::string(c.subject), std::string(c.body)}))
            << c.text;
    }
}

TEST(email_draft, SubjectCleaning) {
    // "Wort " has five bytes, so byte 200 is a space. A plain cut at the limit would leave it at
    // the end, which the check on the last character rules out.
    std::string words;
    while (words.size() < 300) words += "Wort ";
    const std::string cut = clean_eml_subject(words);
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(std::string_view(words).starts_with(cut));
    EXPECT_NE(cut.back(), ' ');
    // Tab, CR LF, a double space and LF each shrink to a single space, and the stars go as markup.
    EXPECT_EQ(clean_eml_subject("**Wöchentlich**\tcall\r\nnext  end\nx"), "Wöchentlich call next end x");
    EXPECT_EQ(clean_eml_subject("\t\n \x01"), "");
    // The literal is split after \x07 because the "A" of "Anfang" is a hex digit and would become
    // part of the escape.
    EXPECT_EQ(clean_plain_eml_subject("Ende\x07" "Anfang\x7f" "mitte"), "Ende Anfang mitte");
}

// Compares the draft byte for byte, which works because the boundary is passed in instead of being
// drawn at random. The plain part comes before the HTML part: in multipart/alternative the last
// form a reader can show is the preferred one.
TEST(email_draft, GoldenFile) {
    const std::string boundary = "dovar-0123456789abcdef0123456789abcdef";
    const std::string text = eml_draft_text("Titel", "Subject: Grüße\n**Fett** & <b>\n- a", true, boundary, TextForm::Markup);
    const std::string expected =
        "X-Unsent: 1\r\n"
        "X-AI-Generated: true\r\n"
        "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=\"dovar-0123456789abcdef0123456789abcdef\"\r\n"
        "\r\n"
        "--dovar-0123456789abcdef0123456789abcdef\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n"
        "RmV0dCAmIDxiPg0KLSBh\r\n"
        "--dovar-0123456789abcdef0123456789abcdef\r\n"
        "Content-Type: text/html; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n" +
        encode_mime_base64_lines(bytes_of(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body "
            "style=\"font-family:-apple-system,Calibri,sans-serif\"><p><strong>Fett</strong> &amp; &lt;b&gt;</p>"
            "<ul><li>a</li></ul></body></html>")) +
        "\r\n--dovar-0123456789abcdef0123456789abcdef--\r\n";
    EXPECT_EQ(text, expected);
    // A title that cleans to nothing still gives the encoded word, empty.
    EXPECT_NE(eml_draft_text("\t\n", "Text", false, boundary, TextForm::Markup).find("\r\nSubject: =?UTF-8?B?""?=\r\nMIME-Version: 1.0\r\n"),
              std::string::npos);
    Uuid u;
    // Gives 0x00, 0x11, 0x22 up to 0xFF, so every byte prints as its own doubled digit and a wrong
    // byte order or a lost leading zero would show.
    for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(0x10 * (i % 16) + i % 16);
    EXPECT_EQ(eml_boundary(u), "dovar-00112233445566778899aabbccddeeff");
}

// ---- The commands ----------------------------------------------------------------------

class entry_export_commands : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_ui_language("en");
        // Activity log and unlock state outlive a single test. Both are reset before and after, so
        // that activity() lists this test's exports alone and no folder counts as unlocked from
        // earlier.
        storage::testing::reset_activity_log();
        folder_unlock_state().reset_for_testing();
        // Beside the library's root and not inside it, so exported files do not mix with the
        // stored data.
        out_ = root().parent_path() / (root().filename().string() + "-out");
        fs::create_directories(out_);
        ASSERT_TRUE(commands::register_export_commands(d_));
    }
    void TearDown() override {
        platform::testing::fail_export_part_writes(false);
        platform::testing::throw_in_export_part_writes(false);
        platform::install_uri_opener(nullptr);
        platform::install_file_manager(nullptr);
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_activity_log();
        // With DOVAR_KEEP_TEST_FILES set in the environment, the exported files stay for
        // inspection.
        if (!std::getenv("DOVAR_KEEP_TEST_FILES")) fs::remove_all(out_);
        LibraryTest::TearDown();
    }

    CommandAnswer call(std::string_view name, const std::string& args) {
        return commands::testing::answer_of(d_, std::string(name), args);
    }
    // Calls export_eml or export_docx with the argument object both share. The strings pass
    // through json_string, so quotes, line ends and control characters in the test texts arrive
    // unchanged. With grant false the path is not approved beforehand, for tests of refusals and
    // of folder grants.
    CommandAnswer text_export(std::string_view name, const fs::path& path, std::string_view title,
                              std::string_view text, bool ai, bool grant = true) {
        if (grant) platform::grant_dialog_answer(platform::DialogKind::Files, path);
        return call(name, "{\"path\":" + json_string(path.string()) + ",\"title\":" + json_string(title) +
                              ",\"text\":" + json_string(text) + ",\"aiGenerated\":" + (ai ? "true" : "false") + "}");
    }
    // Takes an entry's id where text_export takes the text itself; the audio comes from the blobs
    // stored under that id.
    CommandAnswer export_audio(std::string_view id, const fs::path& path, bool grant = true) {
        if (grant) platform::grant_dialog_answer(platform::DialogKind::Files, path);
        return call("export_audio", "{\"id\":" + json_string(id) + ",\"path\":" + json_string(path.string()) + "}");
    }
    static CommandAnswer error(ErrorCode code) { return rejected(commands::testing::error_json(code)); }
    // The detail is part of the compared JSON, so these checks cover the cause, such as
    // "permission denied", and not just the code.
    static CommandAnswer error(ErrorCode code, std::string_view detail) {
        return rejected(commands::serialize_app_error(app_error_with_detail(code, detail)));
    }
    // (detail, success) of every activity entry, in order.
    static std::vector<std::pair<std::string, bool>> activity() {
        // Copies the entries out, as the reference is handed over for the length of the callback.
        // An entry without a detail shows as "".
        std::vector<std::pair<std::string, bool>> out;
        EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
            for (const auto& e : entries) out.emplace_back(e.detail.value_or(""), e.success);
        }));
        return out;
    }
    // Stores content the way the application does: create the writer, write, then finish, which
    // takes the writer over. A failing ASSERT leaves this helper but not the calling test.
    static void put_blob(storage::BlobKind kind, std::string_view id, std::string_view content,
                         std::string_view ext) {
        auto dir = storage::stored_blob_dir(kind, id);
        ASSERT_TRUE(dir);
        auto w = storage::blob_writer_create(*dir, kind, id, "application/octet-stream", ext);
        ASSERT_TRUE(w);
        ASSERT_TRUE(storage::blob_writer_write(*w, bytes_of(content)));
        ASSERT_TRUE(storage::blob_writer_finish(std::move(*w), {}));
    }
    static std::string pattern(std::size_t n) {
        std::string s(n, '\0');
        // The i / 7 term breaks the repetition after 256 bytes that i * 131 alone would have, so a
        // missing or swapped stretch is more likely to show. For example i = 7 gives 917 + 1 =
        // 918, and its low byte is 150.
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        return s;
    }
    // Adds a folder that has a password hash and therefore counts as locked, since no test here
    // unlocks it. Returning ListChange::Save is what makes modify_folders store the changed list.
    void close_folder(std::string id) {
        ASSERT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = id;
            f.name = "Zu";
            f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
            folders.push_back(std::move(f));
            return ListChange::Save;
        }));
    }

    commands::Dispatcher d_;
    fs::path out_;
};

// What Python's email package (policy.default) sees in a draft.
constexpr const char* kEmailCheck = R"PY(
import email, email.policy, json, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.default)
parts = []
for p in m.iter_parts():
    parts.append({"type": p.get_content_type(), "charset": p.get_content_charset(),
                  "cte": p["Content-Transfer-Encoding"], "text": p.get_payload(decode=True).decode("utf-8"),
                  "defects": len(p.defects)})
print(json.dumps({"defects": len(m.defects), "keys": list(m.keys()), "subject": m["Subject"],
                  "type": m.get_content_type(), "boundary": m.get_boundary(), "parts": parts}))
)PY";

// Exports the same message with and without the AI mark to one path and checks it twice: as raw
// bytes for the line rules, and through Python for what a mail reader sees.
TEST_F(entry_export_commands, EmlDraftReadsBackAsTheMessage) {
    // A control character between words leaves them apart in both parts.
    const std::string body =
        "Hallo Anna,\n\n**wichtig**: <Termin> & \"mehr\"\n- eins\n2. zwei\nEnde\x07" "Anfang\x1b\n" + std::string(100, 'x');
    const fs::path path = out_ / "draft.eml";
    // An existing target has to be replaced as a whole; leftovers of it would break the checks on
    // line ends or on the parts.
    std::ofstream(path) << "old content that is longer than nothing";
    for (const bool ai : {true, false}) {
        // The text starts with a blank line and two spaces, which must not reach the body. Its
        // first real line is no subject line, so the title becomes the subject.
        ASSERT_EQ(text_export("export_eml", path, "Köln\tÄrger \x01 wegen Übergabe", "\n  " + body, ai),
                  resolved("null"));
        EXPECT_FALSE(fs::exists(path.string() + ".part"));
        const std::string raw = read_file(path);
        // Every line ends in CR LF; no base64 line is longer than 76.
        ASSERT_TRUE(raw.ends_with("--\r\n"));
        std::size_t start = 0;
        // start is the first byte of the current line. The view built below stops before the CR,
        // so the length compared with 76 is that of the characters alone.
        for (std::size_t lf = raw.find('\n'); lf != std::string::npos; lf = raw.find('\n', start)) {
            // Keeps raw[lf - 1] inside the string if the file were to start with LF.
            ASSERT_GT(lf, 0u);
            EXPECT_EQ(raw[lf - 1], '\r') << "line at " << start;
            const std::string_view line(raw.data() + start, lf - 1 - start);
            // The length rule is for base64 lines. The prefixes tell the others apart safely,
            // since each contains "-" or ":", which the base64 alphabet lacks.
            const bool header = line.starts_with("Content-") || line.starts_with("--") || line.starts_with("X-") ||
                                line.starts_with("Subject:") || line.starts_with("MIME-");
            if (!header) {
                EXPECT_LE(line.size(), 76u) << line;
            }
            start = lf + 1;
        }
        const auto run = run_tool({kPython, "-c", kEmailCheck, path.string()}, true);
        ASSERT_EQ(run.status, 0) << run.out;
        auto v = json::parse_value(run.out);
        ASSERT_TRUE(v) << run.out;
        const json::Value& r = *v;
        // Python's parser accepts faulty mail and lists what it had to overlook, so a zero count
        // says more than a successful parse.
        EXPECT_EQ(r.find("defects")->as_number()->u, 0u);
        std::vector<std::string> keys;
        for (const auto& k : *r.find("keys")->as_array()) keys.push_back(*k.as_string());
        std::vector<std::string> want = {"X-Unsent", "Subject", "MIME-Version", "Content-Type"};
        // The mark's header comes second, right after X-Unsent; the order of the headers is
        // compared as well.
        if (ai) want.insert(want.begin() + 1, "X-AI-Generated");
        EXPECT_EQ(keys, want);
        // The tab becomes a space, and the control character together with the spaces around it
        // becomes one.
        EXPECT_EQ(*r.find("subject")->as_string(), "Köln Ärger wegen Übergabe");
        EXPECT_EQ(*r.find("type")->as_string(), "multipart/alternative");
        // A version 4 UUID without hyphens: 12 digits, the version digit 4, three digits, a
        // variant digit from 8 to b, and 15 more, 32 in all.
        EXPECT_TRUE(std::regex_match(*r.find("boundary")->as_string(),
                                     std::regex("dovar-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
        const json::Array& parts = *r.find("parts")->as_array();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(*parts[0].find("type")->as_string(), "text/plain");
        EXPECT_EQ(*parts[1].find("type")->as_string(), "text/html");
        for (const auto& p : parts) {
            EXPECT_EQ(*p.find("charset")->as_string(), "utf-8");
            EXPECT_EQ(*p.find("cte")->as_string(), "base64");
            EXPECT_EQ(p.find("defects")->as_number()->u, 0u);
        }
        // The plain part loses the stars but keeps the list markers as typed, and its lines end in
        // CR LF. The control character at the end of a line goes without leaving a space.
        EXPECT_EQ(*parts[0].find("text")->as_string(),
                  "Hallo Anna,\r\n\r\nwichtig: <Termin> & \"mehr\"\r\n- eins\r\n2. zwei\r\nEnde Anfang\r\n" +
                      std::string(100, 'x'));
        // In the HTML part the markers turn into list elements, the blank line gives no empty
        // paragraph, and the four special characters are escaped.
        EXPECT_EQ(*parts[1].find("text")->as_string(),
                  "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body "
                  "style=\"font-family:-apple-system,Calibri,sans-serif\"><p>Hallo Anna,</p><p><strong>wichtig</strong>: "
                  "&lt;Termin&gt; &amp; &quot;mehr&quot;</p><ul><li>eins</li></ul><ol><li>zwei</li></ol><p>Ende Anfang</p><p>" +
                      std::string(100, 'x') + "</p></body></html>");
    }
    EXPECT_EQ(activity(), (std::vector<std::pair<std::string, bool>>{{"eml", true}, {"eml", true}}));
}

// The boundary is drawn anew for each draft. With it replaced by "B" in both files the rest must
// be equal, so a draft may hold nothing else that varies, such as a time.
TEST_F(entry_export_commands, TwoDraftsDifferOnlyInTheBoundary) {
    const fs::path a = out_ / "a.eml";
    const fs::path b = out_ / "b.eml";
    ASSERT_EQ(text_export("export_eml", a, "T", "Betreff: Angebot\nHallo", false), resolved("null"));
    ASSERT_EQ(text_export("export_eml", b, "T", "Betreff: Angebot\nHallo", false), resolved("null"));
    const std::regex boundary("dovar-[0-9a-f]{32}");
    const std::string ra = read_file(a);
    const std::string rb = read_file(b);
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_search(ra, ma, boundary));
    ASSERT_TRUE(std::regex_search(rb, mb, boundary));
    EXPECT_NE(ma.str(), mb.str());
    EXPECT_EQ(std::regex_replace(ra, boundary, "B"), std::regex_replace(rb, boundary, "B"));
    EXPECT_EQ(ra.find("X-AI-Generated"), std::string::npos);
    // Without the mark, Subject follows X-Unsent directly. The subject is the one from the text's
    // first line, not the title "T".
    EXPECT_TRUE(ra.starts_with("X-Unsent: 1\r\nSubject: =?UTF-8?B?QW5nZWJvdA==?=\r\n"));
}

// Covers three causes: a write that fails midway, a target folder that does not exist and a path
// without a grant.
TEST_F(entry_export_commands, EmlAndDocxFailuresKeepTheFileAndAnswerTheIoError) {
    const fs::path keep = out_ / "keep.eml";
    std::ofstream(keep) << "existing";
    // On for this one call and off again before anything is checked.
    platform::testing::fail_export_part_writes(true);
    const auto full = text_export("export_eml", keep, "T", "x", false);
    platform::testing::fail_export_part_writes(false);
    EXPECT_EQ(full, error(ErrorCode::E_APP_02, "no storage space"));
    // The export writes to a .part file first and replaces the target on success, so a failure
    // leaves the old content.
    EXPECT_EQ(read_file(keep), "existing");
    EXPECT_FALSE(fs::exists(keep.string() + ".part"));
    for (const std::string_view name : {"export_eml", "export_docx"}) {
        // text_export grants this path, so the error has to come from the missing folder.
        const fs::path missing = out_ / "missing" / "x.bin";
        EXPECT_EQ(text_export(name, missing, "T", "x", false), error(ErrorCode::E_APP_02, "entity not found"))
            << name;
        EXPECT_EQ(text_export(name, out_ / "ungranted.bin", "T", "x", false, false),
                  error(ErrorCode::E_APP_02, "permission denied"))
            << name;
    }
    EXPECT_FALSE(fs::exists(out_ / "ungranted.bin"));
    // One entry for the failed write and two per command from the loop. A refused export is
    // recorded as failed too.
    EXPECT_EQ(activity(), (std::vector<std::pair<std::string, bool>>{
                              {"eml", false}, {"eml", false}, {"eml", false}, {"docx", false}, {"docx", false}}));
}

// Checks that the command hands title, text and mark through to the writer; the document's details
// are covered by the docx_writer tests.
TEST_F(entry_export_commands, DocxPassesTheDocumentChecks) {
    const fs::path plain = out_ / "plain.docx";
    const fs::path ai = out_ / "ai.docx";
    ASSERT_EQ(text_export("export_docx", plain, "**Wochen** Bericht", "Intro\n- Punkt\n2. Schritt", false),
              resolved("null"));
    ASSERT_EQ(text_export("export_docx", ai, "Zusammenfassung", "Text", true), resolved("null"));
    const auto report = [](const fs::path& p) {
        const auto run = run_tool({kPython, DOVAR_DOCX_CHECK, p.string()}, true);
        EXPECT_EQ(run.status, 0) << run.out;
        auto v = json::parse_value(run.out);
        EXPECT_TRUE(v) << run.out;
        return v ? std::move(*v) : json::Value();
    };
    const json::Value r = report(plain);
    EXPECT_TRUE(r.find("testzip")->is_null());
    const json::Array& paragraphs = *r.find("paragraphs")->as_array();
    // The title and three lines of text.
    ASSERT_EQ(paragraphs.size(), 4u);
    EXPECT_EQ(*paragraphs[0].find("text")->as_string(), "Wochen Bericht");
    // Word's own list items: the marker is not part of the text.
    EXPECT_EQ(*paragraphs[2].find("text")->as_string(), "Punkt");
    EXPECT_EQ(*paragraphs[2].find("list")->find("format")->as_string(), "bullet");
    EXPECT_EQ(*paragraphs[3].find("text")->as_string(), "Schritt");
    EXPECT_EQ(*paragraphs[3].find("list")->find("format")->as_string(), "decimal");
    // The item was typed as "2.", so its list has to start at 2 and not at 1.
    EXPECT_EQ(paragraphs[3].find("list")->find("number")->as_number()->f, 2);
    EXPECT_TRUE(r.find("custom")->as_array()->empty());
    const json::Value a = report(ai);
    std::vector<std::pair<std::string, std::string>> custom;
    for (const auto& c : *a.find("custom")->as_array()) {
        custom.emplace_back(*c.find("name")->as_string(), *c.find("value")->as_string());
    }
    EXPECT_EQ(custom, (std::vector<std::pair<std::string, std::string>>{
                          {"AIGenerated", "true"}, {"AIGenerator", "Dovar Ziror (local model)"}}));
    EXPECT_EQ(activity(), (std::vector<std::pair<std::string, bool>>{{"docx", true}, {"docx", true}}));
}

// The exports here pass grant as false, so the folder's grant is all that can let them through.
TEST_F(entry_export_commands, FolderGrantTakesFilesDirectlyInside) {
    const fs::path granted = out_ / "Sicherung";
    fs::create_directories(granted / "sub");
    platform::grant_dialog_answer(platform::DialogKind::Folder, granted);
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    put_blob(storage::BlobKind::Original, v.id, "audio bytes", "m4a");
    // Twice, to show that a folder grant is not used up by the first export and that an existing
    // file may be written over.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(text_export("export_docx", granted / "name.docx", "T", "x", false, false), resolved("null"));
        EXPECT_EQ(export_audio(v.id, granted / "name.m4a", false), resolved("null"));
    }
    EXPECT_EQ(read_file(granted / "name.m4a"), "audio bytes");
    // A subfolder, the parent and a sibling are refused. So is "sub/../name", although it resolves
    // to a place directly inside: a path with ".." is not tidied up and then accepted.
    const std::vector<fs::path> refused = {granted / "sub" / "name", granted / "sub" / ".." / "name", granted / ".." / "name",
                                           out_ / "other"};
    for (const fs::path& p : refused) {
        // concat appends the extension to the last name without adding a separator.
        EXPECT_EQ(text_export("export_docx", fs::path(p).concat(".docx"), "T", "x", false, false),
                  error(ErrorCode::E_APP_02, "permission denied"))
            << p;
        // The same refusal has another answer here: audio exports report E_EXPORT_01, text exports
        // E_APP_02 with the cause as detail.
        EXPECT_EQ(export_audio(v.id, fs::path(p).concat(".m4a"), false), error(ErrorCode::E_EXPORT_01)) << p;
    }
    EXPECT_FALSE(fs::exists(granted / "sub" / "name.docx"));
    EXPECT_FALSE(fs::exists(out_ / "other.docx"));
}

TEST_F(entry_export_commands, AudioComesBackAsStored) {
    Vorgang imported = dictation();
    ASSERT_TRUE(save_vorgang(imported));
    // Three full chunks and a partial fourth, so that both the joins between chunks and a short
    // last chunk are covered.
    const std::string original = pattern(3 * storage::kBlobChunkSize + 1234);
    put_blob(storage::BlobKind::Original, imported.id, original, "mp3");
    // A second blob of another kind for the same entry: the export has to choose the original over
    // it.
    put_blob(storage::BlobKind::Audio, imported.id, "RIFF other", "wav");
    const fs::path mp3 = out_ / "orig.mp3";
    ASSERT_EQ(export_audio(imported.id, mp3), resolved("null"));
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // cmp reads it.
    std::ofstream(out_ / "source.mp3", std::ios::binary) << original;
    EXPECT_EQ(run_tool({"cmp", mp3.string(), (out_ / "source.mp3").string()}).status, 0);

    Vorgang recorded = dictation();
    ASSERT_TRUE(save_vorgang(recorded));
    // 24,000 samples at 16,000 per second are the 1.5 seconds that ffprobe reports below. There is
    // no original for this entry, so the stored recording is exported.
    std::vector<float> samples(16000 * 3 / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3F * std::sin(0.05F * static_cast<float>(i));
    ASSERT_TRUE(store_recording_audio(recorded.id, samples));
    const fs::path wav = out_ / "rec.wav";
    ASSERT_EQ(export_audio(recorded.id, wav), resolved("null"));
    const auto probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration",
                                 "-of", "default=noprint_wrappers=1", wav.string()});
    EXPECT_EQ(probe.out, "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\nduration=1.500000\n");

    Vorgang empty = dictation();
    ASSERT_TRUE(save_vorgang(empty));
    // An original of zero bytes is still an original: the export succeeds and leaves an empty file
    // in place of the previous content.
    put_blob(storage::BlobKind::Original, empty.id, "", "wav");
    std::ofstream(out_ / "empty.wav") << "previous";
    ASSERT_EQ(export_audio(empty.id, out_ / "empty.wav"), resolved("null"));
    EXPECT_TRUE(fs::exists(out_ / "empty.wav"));
    EXPECT_EQ(fs::file_size(out_ / "empty.wav"), 0u);
    // The parentheses select the constructor with a count, so this is three equal entries.
    EXPECT_EQ(activity(), (std::vector<std::pair<std::string, bool>>(3, {"audio", true})));
}

TEST_F(entry_export_commands, AudioFailuresLeaveNoFile) {
    Vorgang none = dictation();
    ASSERT_TRUE(save_vorgang(none));
    // An entry without any audio is a matter of missing data and has its own code, unlike the
    // target errors below.
    EXPECT_EQ(export_audio(none.id, out_ / "none.wav"), error(ErrorCode::E_DATA_01));
    EXPECT_FALSE(fs::exists(out_ / "none.wav"));

    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    put_blob(storage::BlobKind::Original, v.id, pattern(3 * storage::kBlobChunkSize), "mp3");
    // A path ending in ".." names no file that could be written.
    EXPECT_EQ(export_audio(v.id, out_ / ".."), error(ErrorCode::E_EXPORT_01));
    EXPECT_EQ(export_audio(v.id, out_ / "ungranted.mp3", false), error(ErrorCode::E_EXPORT_01));
    EXPECT_FALSE(fs::exists(out_ / "ungranted.mp3"));

    // The second of three chunks no longer opens: the old target stays, no part remains.
    auto dir = storage::stored_blob_dir(storage::BlobKind::Original, v.id);
    ASSERT_TRUE(dir);
    std::vector<fs::path> chunks;
    for (const auto& e : fs::directory_iterator(*dir)) {
        if (e.path().filename() != "manifest.bin") chunks.push_back(e.path());
    }
    // A directory is listed in no particular order; sorted by name, chunks[1] is the second chunk.
    std::sort(chunks.begin(), chunks.end());
    ASSERT_EQ(chunks.size(), 3u);
    {
        // Opened for reading and writing, which changes the byte in place; for writing alone the
        // file would be emptied. The block closes the stream, so the change is on disk before the
        // export starts.
        std::fstream f(chunks[1], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(40);
        f.put('\x55');
    }
    const fs::path target = out_ / "target.mp3";
    std::ofstream(target) << "keep me";
    EXPECT_EQ(export_audio(v.id, target), error(ErrorCode::E_EXPORT_01));
    // The damage lies in the second chunk, after a first one that still opens, and the target is
    // nevertheless untouched.
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));

    // The target's folder gone just before the export.
    fs::create_directories(out_ / "gone");
    // The grant is given while the folder exists, so what fails is the write and not the dialog
    // answer.
    platform::grant_dialog_answer(platform::DialogKind::Files, out_ / "gone" / "a.mp3");
    fs::remove_all(out_ / "gone");
    EXPECT_EQ(export_audio(v.id, out_ / "gone" / "a.mp3", false), error(ErrorCode::E_EXPORT_01));

    close_folder("closed");
    Vorgang locked = dictation();
    locked.folderId = "closed";
    ASSERT_TRUE(save_vorgang(locked));
    put_blob(storage::BlobKind::Original, locked.id, "secret", "mp3");
    // The path is granted and the audio is intact; the locked folder alone stops the export.
    EXPECT_EQ(export_audio(locked.id, out_ / "locked.mp3"), error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_FALSE(fs::exists(out_ / "locked.mp3"));
    // No audio, "..", not granted, damaged chunk, folder gone and locked folder: six calls, each
    // recorded once as failed.
    EXPECT_EQ(activity(), (std::vector<std::pair<std::string, bool>>(6, {"audio", false})));
}

// A fault that throws inside the task answers E-APP-01, is recorded as a
// failed export and leaves the target as it was.
TEST_F(entry_export_commands, AudioEndingAbnormallyIsRecordedAsFailed) {
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    put_blob(storage::BlobKind::Original, v.id, pattern(2 * storage::kBlobChunkSize), "mp3");
    const fs::path target = out_ / "thrown.mp3";
    std::ofstream(target) << "keep me";
    // Other than fail_export_part_writes, which makes a write report an error, this one throws, so
    // it tests the path where no error value comes back.
    platform::testing::throw_in_export_part_writes(true);
    const CommandAnswer thrown = export_audio(v.id, target);
    platform::testing::throw_in_export_part_writes(false);
    EXPECT_EQ(thrown, error(ErrorCode::E_APP_01));
    // An exception must end like an ordinary failure: the old file stays and the part is removed.
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    EXPECT_EQ(activity(), (std::vector<std::pair<std::string, bool>>{{"audio", false}}));

    // The next export of the same recording runs and is recorded as usual.
    ASSERT_EQ(export_audio(v.id, target), resolved("null"));
    EXPECT_EQ(activity(), (std::vector<std::pair<std::string, bool>>{{"audio", false}, {"audio", true}}));
}

TEST_F(entry_export_commands, RevealShowsTheRealFile) {
    auto manager = std::make_shared<platform::testing::RecordingFileManager>();
    auto opener = std::make_shared<platform::testing::RecordingUriOpener>();
    platform::install_file_manager(manager);
    platform::install_uri_opener(opener);
    fs::create_directories(out_ / "Mein Ordner");
    const fs::path real = out_ / "Mein Ordner" / "Bericht ä.docx";
    std::ofstream(real) << "x";
    // The link is what gets revealed, and the expected URI names the file behind it.
    fs::create_symlink(real, out_ / "link.docx");
    const auto reveal = [&](const fs::path& p) { return call("reveal_file", "{\"path\":" + json_string(p.string()) + "}"); };
    const std::string folder_uri = "file://" + (out_ / "Mein%20Ordner").string();
    // URIs are percent-encoded byte by byte: the space becomes %20 and "ä", two bytes in UTF-8,
    // becomes %C3%A4.
    const std::string file_uri = folder_uri + "/Bericht%20%C3%A4.docx";

    EXPECT_EQ(reveal(out_ / "link.docx"), resolved("null"));
    EXPECT_EQ(manager->shown(), (std::vector<std::vector<std::string>>{{file_uri}}));
    EXPECT_TRUE(opener->opened().empty());

    // When the file manager cannot select the file, its folder is opened through the URI opener
    // instead, and the command still succeeds.
    manager->fail_calls(true);
    EXPECT_EQ(reveal(real), resolved("null"));
    EXPECT_EQ(opener->opened(), (std::vector<std::string>{folder_uri}));

    // With both ways failing there is nothing left to try, and the command answers with an error.
    opener->fail_opens(true);
    EXPECT_EQ(reveal(real), error(ErrorCode::E_EXPORT_01));
    EXPECT_EQ(reveal(out_ / "missing.docx"), error(ErrorCode::E_EXPORT_01));
    EXPECT_EQ(reveal(""), error(ErrorCode::E_EXPORT_01));
    // The link, the real file with the manager failing, and the real file with both failing;
    // failed calls are noted too.
    EXPECT_EQ(manager->shown().size(), 3u);  // a missing path never reaches it
}

}  // namespace
}  // namespace dovar::processing
