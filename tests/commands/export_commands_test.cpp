// The export commands through the dispatcher: the written files, the refusals
// and failures, and the activity entry of each call.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../library/library_fixture.h"
#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/export_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/export_target_testing.hpp"
#include "dovar/processing/transcript_render.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;

// Sends export commands as JSON through a Dispatcher and compares the answer, the bytes on disk
// and the activity log. A typical call stores a recording or builds the arguments, grants the
// target path as a file dialog answer, dispatches and reads the file back. The transcript tests
// walk this list of formats, so a format added here also needs an expectation in WritesEveryFormat
// and new totals in the activity checks. The second fixture builds on the first and adds an
// in-memory clipboard for the text commands.
constexpr std::string_view kFormats[] = {"txt", "srt", "vtt", "docx", "pdf", "md"};

class transcript_export_command : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_ui_language("en");
        storage::testing::reset_activity_log();
        folder_unlock_state().reset_for_testing();
        // Output goes beside the library root, not into it, because a target inside root() is
        // refused. The name derives from the root's own: a root /tmp/lib gives /tmp/lib-out.
        out_ = root().parent_path() / (root().filename().string() + "-out");
        fs::create_directories(out_);
        ASSERT_TRUE(register_export_commands(dispatcher_));
    }
    // The write-fault switches, the unlock state and the activity log live outside the fixture
    // object, so they are put back here. This also covers a body that was left early while a
    // switch was still on.
    void TearDown() override {
        platform::testing::fail_export_part_writes(false);
        platform::testing::throw_in_export_part_writes(false);
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_activity_log();
        fs::remove_all(out_);
        LibraryTest::TearDown();
    }

    // Stores the recording that the expected files are built from: times 0 and 2 become 00:00:00
    // and 00:00:02 in the subtitles, and the title becomes the Markdown heading. The save is
    // checked with EXPECT because ASSERT cannot leave a function that returns a value.
    static Vorgang saved(std::optional<std::string> folder = std::nullopt) {
        Vorgang v = dictation("Grüße aus Köln");
        v.title = "Köln";
        Segment s;
        s.start = 0;
        s.end = 2;
        s.text = "Grüße aus Köln";
        s.display = s.text;  // loading would fill in a cleaned one
        v.segments = {s};
        v.folderId = std::move(folder);
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }
    // Grants the path anew on each call, as the command accepts a target only after it was given
    // as a dialog answer. With grant false the path stays ungranted, which a refusal case needs.
    CommandAnswer export_to(std::string_view id, const fs::path& path, std::string_view format,
                            bool grant = true) {
        if (grant) platform::grant_dialog_answer(platform::DialogKind::Files, path);
        // Id and path go through json_string for quoting, while the format is inserted bare.
        // Timestamps and speakers are off, which is why txt holds the bare segment text.
        const std::string args = "{\"id\":" + testing::json_string(id) + ",\"path\":" +
                                 testing::json_string(path.string()) + ",\"options\":{\"format\":\"" +
                                 std::string(format) + "\",\"timestamps\":false,\"speakers\":false}}";
        return testing::answer_of(dispatcher_, "transcript_export", args);
    }
    static CommandAnswer error(ErrorCode code) { return testing::rejected(testing::error_json(code)); }
    // (success, detail) of every activity entry, oldest first.
    static std::vector<std::pair<bool, std::string>> activity() {
        std::vector<std::pair<bool, std::string>> out;
        EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
            for (const auto& e : entries) {
                EXPECT_EQ(e.kind, storage::ActivityKind::export_created);
                out.emplace_back(e.success, e.detail.value_or(""));
            }
        }));
        // Sorts by success, then by detail, with false before true. Expected lists therefore name
        // the failures first whatever order the calls ran in: one success followed by three
        // failures reads false, false, false, true.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Binary mode keeps line ends and the PDF and DOCX bytes untranslated. A file that cannot be
    // opened reads as an empty string.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    Dispatcher dispatcher_;
    fs::path out_;
};

TEST_F(transcript_export_command, RegisteredAsyncWithItsAction) {
    constexpr auto R = ArgPresence::Required;
    constexpr auto O = ArgPresence::Optional;
    // Pins the argument names, which of them are required, and the action names.
    // file_is_encrypted, downloads_dir, export_docx and export_eml have no entry in the second
    // map.
    testing::expect_registered(dispatcher_,
                               {{"transcript_export", {{"id", R}, {"path", R}, {"options", R}}},
                                {"file_is_encrypted", {{"path", R}}},
                                {"anonymize_restore", {{"id", R}, {"text", R}}},
                                {"copy_text", {{"text", R}, {"markup", O}}},
                                {"export_txt", {{"path", R}, {"text", R}}},
                                {"downloads_dir", {}},
                                {"export_docx", {{"path", R}, {"title", R}, {"text", R}, {"aiGenerated", R}, {"markup", O}}},
                                {"export_eml", {{"path", R}, {"title", R}, {"text", R}, {"aiGenerated", R}, {"markup", O}}},
                                {"reveal_file", {{"path", R}}},
                                {"export_audio", {{"id", R}, {"path", R}}},
                                {"folder_export_zip", {{"id", R}, {"path", R}, {"withText", R}}}},
                               std::map<std::string_view, std::string_view>{{"transcript_export", "entry.transcript_export"},
                                                                            {"anonymize_restore", "entry.restore"},
                                                                            {"copy_text", "entry.copy"},
                                                                            {"export_txt", "entry.download_text"},
                                                                            {"reveal_file", "entry.reveal"},
                                                                            {"export_audio", "entry.extract_audio"},
                                                                            {"folder_export_zip", "folder.export_zip"}});
    // Options arrive here as an array with the format in first place. The expected message
    // complains of the unknown variant doc, not of the array, so options are read by position as
    // well as in the object shape that export_to sends.
    const auto bad = testing::answer_of(dispatcher_, "transcript_export",
                                        R"({"id":"x","path":"/tmp/x","options":["doc",true,true]})");
    EXPECT_EQ(bad, testing::rejected(testing::json_string(
                       "invalid args `options` for command `transcript_export`: unknown variant `doc`, expected one "
                       "of `txt`, `srt`, `vtt`, `docx`, `pdf`, `md`")));
    EXPECT_TRUE(activity().empty());
}

TEST_F(transcript_export_command, WritesEveryFormat) {
    const Vorgang v = saved();
    for (const auto format : kFormats) {
        const fs::path path = out_ / ("t." + std::string(format));
        std::ofstream(path) << "old";
        ASSERT_EQ(export_to(v.id, path, format), testing::resolved("null")) << format;
        EXPECT_FALSE(fs::exists(path.string() + ".part"));
        const std::string bytes = read(path);
        // The text formats are listed in full, including the trailing line break that md, srt and
        // vtt have and txt lacks. For pdf and docx only the opening bytes are compared: 8 bytes of
        // version header, and the 2 bytes that open a ZIP archive, which a DOCX is.
        const std::map<std::string_view, std::string> expected = {
            {"txt", "Grüße aus Köln"},
            {"md", "# Köln\n\nGrüße aus Köln\n"},
            {"srt", "1\n00:00:00,000 --> 00:00:02,000\nGrüße aus Köln\n"},
            {"vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nGrüße aus Köln\n"},
            {"pdf", "%PDF-1.7"},
            {"docx", "PK"}};
        const std::string& want = expected.at(format);
        EXPECT_EQ(bytes.substr(0, format == "pdf" || format == "docx" ? want.size() : std::string::npos), want);
    }
    // One entry per format, with the detail transcript rather than the format name. The 6 is the
    // length of kFormats and has to follow it.
    EXPECT_EQ(activity(), (std::vector<std::pair<bool, std::string>>(6, {true, "transcript"})));
}

// Eleven calls fail here and the final check counts them: 1 unknown recording, 6 formats into a
// folder that does not exist and 4 refused targets. A case added to either list changes that 11.
TEST_F(transcript_export_command, FailuresAnswerTheirCodesAndWriteNothing) {
    const Vorgang v = saved();
    EXPECT_EQ(export_to("0193a000-0000-7000-8000-00000000dead", out_ / "a.txt", "txt"), error(ErrorCode::E_DATA_01));
    for (const auto format : kFormats) {
        EXPECT_EQ(export_to(v.id, out_ / "missing" / ("t." + std::string(format)), format),
                  error(ErrorCode::E_EXPORT_01))
            << format;
    }
    fs::create_symlink(out_ / "victim", out_ / "link.txt");
    std::ofstream(out_ / "victim") << "keep";
    // Each target is paired with whether it is granted. Only the first lacks the grant; the other
    // three are granted and still refused, for a .. component that leads back into the same
    // folder, for lying inside the library root and for being a symbolic link.
    const std::vector<std::pair<fs::path, bool>> refused = {
        {out_ / "ungranted.txt", false},
        {out_ / ".." / (out_.filename().string()) / "dotdot.txt", true},
        {root() / "inside.txt", true},
        {out_ / "link.txt", true},
    };
    for (const auto& [path, grant] : refused) {
        EXPECT_EQ(export_to(v.id, path, "txt", grant), error(ErrorCode::E_EXPORT_01)) << path;
    }
    EXPECT_EQ(read(out_ / "victim"), "keep");
    EXPECT_FALSE(fs::exists(out_ / "ungranted.txt"));
    EXPECT_FALSE(fs::exists(out_ / "dotdot.txt"));
    EXPECT_FALSE(fs::exists(root() / "inside.txt"));
    const auto entries = activity();
    EXPECT_EQ(entries, (std::vector<std::pair<bool, std::string>>(11, {false, "transcript"})));
}

TEST_F(transcript_export_command, WriteFailureKeepsTheExistingFile) {
    const Vorgang v = saved();
    for (const auto format : kFormats) {
        const fs::path path = out_ / ("keep." + std::string(format));
        std::ofstream(path) << "existing bytes";
        // The switch is on only around the export. The setup above writes through a plain
        // ofstream, and the next round starts with the switch off.
        platform::testing::fail_export_part_writes(true);
        EXPECT_EQ(export_to(v.id, path, format), error(ErrorCode::E_EXPORT_01)) << format;
        platform::testing::fail_export_part_writes(false);
        EXPECT_EQ(read(path), "existing bytes") << format;
        EXPECT_FALSE(fs::exists(path.string() + ".part")) << format;
    }
}

TEST_F(transcript_export_command, ClosedFolderIsRefused) {
    // The folder list is changed directly, so the id can be the fixed word closed. The lockHash
    // makes the folder locked, and no password is tried against it in this test.
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder f;
        f.id = "closed";
        f.name = "Closed";
        f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
        folders.push_back(std::move(f));
        return ListChange::Save;
    }));
    const Vorgang v = saved("closed");
    const fs::path path = out_ / "closed.txt";
    EXPECT_EQ(export_to(v.id, path, "txt"),
              testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_LOCK_01, "folder"))));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(activity(), (std::vector<std::pair<bool, std::string>>{{false, "transcript"}}));
    mark_folder_unlocked("closed");
    EXPECT_EQ(export_to(v.id, path, "txt"), testing::resolved("null"));
    EXPECT_EQ(read(path), "Grüße aus Köln");
}

// The text commands beside transcript_export.
class text_export_commands : public transcript_export_command {
protected:
    void SetUp() override {
        transcript_export_command::SetUp();
        clipboard_ = std::make_shared<platform::MemoryClipboard>();
        platform::install_clipboard(clipboard_);
    }
    void TearDown() override {
        platform::install_clipboard(nullptr);
        transcript_export_command::TearDown();
    }
    CommandAnswer call(std::string_view name, const std::string& args) {
        return testing::answer_of(dispatcher_, std::string(name), args);
    }
    static std::string restore_args(std::string_view id, std::string_view text) {
        return "{\"id\":" + testing::json_string(id) + ",\"text\":" + testing::json_string(text) + "}";
    }
    // Entries keep the given order, and a token may occur twice, which the restore cases rely on.
    // The second field is PERSON for each of them, even for [ORT_1], so the expected answers turn
    // on the tokens alone.
    static Vorgang anonymized(std::vector<std::pair<std::string, std::string>> entries) {
        Vorgang v = dictation("x");
        Anonymized a;
        for (auto& [token, original] : entries) a.entries.push_back({token, "PERSON", original, "rule"});
        v.anonymized = std::move(a);
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }

    std::shared_ptr<platform::MemoryClipboard> clipboard_;
};

// Restoring replaces each known token in the given text and reports two lists. In the first case
// [PERSON_1] is replaced twice, [FIRMA_3] has no entry and is unknown, and [ORT_1] has an entry
// but does not occur in the text, so it is missing.
TEST_F(text_export_commands, RestorePlaceholders) {
    const Vorgang known = anonymized({{"[PERSON_1]", "Anna"}, {"[ORT_1]", "Köln"}});
    const Vorgang twice = anonymized({{"[A_1]", "alt"}, {"[ORT_1]", "Köln"}, {"[A_1]", "neu"}});
    Vorgang plain = dictation("y");
    ASSERT_TRUE(save_vorgang(plain));
    // v points at the recordings above, so these have to outlive the loop. missing goes by entry,
    // not by token: twice stores [A_1] two times, and a text without it lists it two times. A
    // lower-case [person_1] is left alone and not reported, while [ÄÖÜ_12] counts as a
    // placeholder.
    struct Case {
        const Vorgang* v;
        std::string_view text;
        std::string_view answer;
    } cases[] = {
        {&known, "[PERSON_1] und [PERSON_1] bei [FIRMA_3]",
         R"({"text":"Anna und Anna bei [FIRMA_3]","unknown":["[FIRMA_3]"],"missing":["[ORT_1]"]})"},
        // A later entry of one token wins; only adjacent unknown repeats merge.
        {&twice, "[A_1][B_2][B_2][C_3][B_2] [ORT_1]",
         R"({"text":"neu[B_2][B_2][C_3][B_2] Köln","unknown":["[B_2]","[C_3]","[B_2]"],"missing":[]})"},
        {&twice, "[ORT_1]", R"({"text":"Köln","unknown":[],"missing":["[A_1]","[A_1]"]})"},
        {&plain, "[A_1][A_1][B_2][A_1] [person_1] [ÄÖÜ_12]",
         R"({"text":"[A_1][A_1][B_2][A_1] [person_1] [ÄÖÜ_12]","unknown":["[A_1]","[B_2]","[A_1]","[ÄÖÜ_12]"],"missing":[]})"},
        {&plain, "", R"({"text":"","unknown":[],"missing":[]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("anonymize_restore", restore_args(c.v->id, c.text)), testing::resolved(std::string(c.answer)))
            << c.text;
    }
    EXPECT_EQ(load_vorgang(known.id)->text, known.text);
    EXPECT_EQ(call("anonymize_restore", restore_args("0193a000-0000-7000-8000-00000000dead", "x")),
              error(ErrorCode::E_DATA_01));
}

TEST_F(text_export_commands, RestoreRefusesAClosedFolder) {
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder f;
        f.id = "closed";
        f.name = "Closed";
        f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
        folders.push_back(std::move(f));
        return ListChange::Save;
    }));
    // This recording has no anonymized entries, yet the expected answer is the lock error and not
    // an empty restore.
    Vorgang v = dictation("x");
    v.folderId = "closed";
    ASSERT_TRUE(save_vorgang(v));
    EXPECT_EQ(call("anonymize_restore", restore_args(v.id, "[A_1]")),
              testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_LOCK_01, "folder"))));
}

TEST_F(text_export_commands, CopyTextPutsPlainAndHtml) {
    // The same markup goes out in two forms. The plain text loses the ** marks but keeps the
    // dashes and line breaks; the HTML turns them into strong, ul and li.
    ASSERT_EQ(call("copy_text", R"({"text":"**Fett** und mehr\n- eins\n- zwei"})"), testing::resolved("null"));
    EXPECT_EQ(clipboard_->text(), "Fett und mehr\n- eins\n- zwei");
    std::optional<std::string> html;
    for (const auto& item : clipboard_->items()) {
        if (item.target == "text/html") html = std::string(item.data.begin(), item.data.end());
    }
    EXPECT_EQ(html, "<p><strong>Fett</strong> und mehr</p><ul><li>eins</li><li>zwei</li></ul>");
    clipboard_->fail_writes(true);
    EXPECT_EQ(call("copy_text", R"({"text":"x"})"), error(ErrorCode::E_INSERT_02));
    EXPECT_EQ(call("copy_text", "{}"),
              testing::rejected(testing::json_string(
                  "invalid args `text` for command `copy_text`: command copy_text missing required key text")));
}

TEST_F(text_export_commands, ExportTxtWritesTheBytesAsTheyAre) {
    const fs::path path = out_ / "note.txt";
    // The old content is 25 bytes long and the new text 17, so a tail left over from the old file
    // would show in the comparison.
    std::ofstream(path) << "a much longer old content";
    const std::string text = "**Fett**\r\nZeile\n\n";
    platform::grant_dialog_answer(platform::DialogKind::Files, path);
    ASSERT_EQ(call("export_txt", "{\"path\":" + testing::json_string(path.string()) + ",\"text\":" +
                                     testing::json_string(text) + "}"),
              testing::resolved("null"));
    EXPECT_EQ(read(path), text);
    EXPECT_FALSE(fs::exists(path.string() + ".part"));

    // Failures drop their detail and leave the file as it was.
    const auto export_txt = [&](const fs::path& p, bool grant) {
        if (grant) platform::grant_dialog_answer(platform::DialogKind::Files, p);
        return call("export_txt", "{\"path\":" + testing::json_string(p.string()) + ",\"text\":\"neu\"}");
    };
    platform::testing::fail_export_part_writes(true);
    EXPECT_EQ(export_txt(path, true), error(ErrorCode::E_EXPORT_01));
    platform::testing::fail_export_part_writes(false);
    EXPECT_EQ(read(path), text);
    EXPECT_EQ(export_txt(out_ / "missing" / "a.txt", true), error(ErrorCode::E_EXPORT_01));
    EXPECT_EQ(export_txt(out_ / "ungranted.txt", false), error(ErrorCode::E_EXPORT_01));
    EXPECT_FALSE(fs::exists(out_ / "ungranted.txt"));
    EXPECT_EQ(activity(), (std::vector<std::pair<bool, std::string>>{
                              {false, "txt"}, {false, "txt"}, {false, "txt"}, {true, "txt"}}));
}

// A fault deep in any export still leaves its failed activity entry, and the
// next export of the same kind runs as usual.
TEST_F(text_export_commands, AnExportThatThrowsIsAFailedActivityEntry) {
    const Vorgang v = saved();
    // One argument builder serves three commands. export_txt has no title or aiGenerated argument,
    // so the extra keys must not get its call rejected.
    const auto text_args = [](const fs::path& p) {
        return "{\"path\":" + testing::json_string(p.string()) +
               R"(,"title":"Köln","text":"Grüße","aiGenerated":false})";
    };
    const struct {
        std::string_view command;
        std::string_view detail;
        std::function<std::string(const fs::path&)> args;
    } cases[] = {
        {"export_txt", "txt", text_args},
        {"export_docx", "docx", text_args},
        {"export_eml", "eml", text_args},
        {"transcript_export", "transcript",
         [&](const fs::path& p) {
             return "{\"id\":" + testing::json_string(v.id) + ",\"path\":" + testing::json_string(p.string()) +
                    R"(,"options":{"format":"txt","timestamps":false,"speakers":false}})";
         }},
    };
    // The entries of one kind of export, oldest first.
    const auto entries_of = [](std::string_view detail) {
        // Unlike activity(), this keeps the order of the log, because the check below is that the
        // failure comes before the success. Filtering by detail separates the cases, which share
        // one log.
        std::vector<bool> out;
        EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
            for (const auto& e : entries) {
                if (e.detail == detail) out.push_back(e.success);
            }
        }));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command));
        const fs::path path = out_ / (std::string(c.detail) + ".out");
        std::ofstream(path) << "keep me";
        platform::grant_dialog_answer(platform::DialogKind::Files, path);
        // A throw is a different fault from a reported write failure: the answer is E_APP_01,
        // where the other gives E_EXPORT_01. The switch goes off again before the checks and the
        // second call.
        platform::testing::throw_in_export_part_writes(true);
        const CommandAnswer thrown = call(c.command, c.args(path));
        platform::testing::throw_in_export_part_writes(false);
        EXPECT_EQ(thrown, error(ErrorCode::E_APP_01));
        EXPECT_EQ(read(path), "keep me");
        EXPECT_FALSE(fs::exists(path.string() + ".part"));
        EXPECT_EQ(entries_of(c.detail), std::vector<bool>{false});

        // The second call repeats the first with the fault gone, so it would show if the throw had
        // left this kind of export blocked.
        platform::grant_dialog_answer(platform::DialogKind::Files, path);
        EXPECT_EQ(call(c.command, c.args(path)), testing::resolved("null"));
        EXPECT_EQ(entries_of(c.detail), (std::vector<bool>{false, true}));
    }
}

TEST_F(text_export_commands, FileIsEncrypted) {
    std::ofstream(out_ / "a.wav") << "RIFF";
    EXPECT_EQ(call("file_is_encrypted", "{\"path\":" + testing::json_string((out_ / "a.wav").string()) + "}"),
              testing::resolved("false"));
    EXPECT_EQ(call("file_is_encrypted", "{\"path\":" + testing::json_string((out_ / "gone.ds2").string()) + "}"),
              error(ErrorCode::E_AUDIO_01));
}

TEST_F(text_export_commands, DownloadsDirAnswersAPathOrNull) {
    // The answer builders are called directly first, which covers an absent path and a failed
    // lookup without depending on the machine. An absent path becomes null, while an empty one
    // stays an empty JSON string.
    EXPECT_EQ(respond_with_path(std::optional<std::string>{})->json(), "null");
    EXPECT_EQ(respond_with_path(std::optional<std::string>("/d"))->json(), "\"/d\"");
    EXPECT_EQ(respond_with_path(fail(ErrorCode::E_APP_02)).error().code, error_code_text(ErrorCode::E_APP_02));
    EXPECT_EQ(optional_text_to_json(std::nullopt), "null");
    EXPECT_EQ(optional_text_to_json(std::string()), "\"\"");
    EXPECT_EQ(optional_text_to_json(std::string("/h/a \"b\"")), R"("/h/a \"b\"")");
    // HOME and the config folder point into the output folder, with .config left empty, so the
    // expected path is Downloads under that home. The test never creates that folder; the command
    // names the path all the same.
    const fs::path home = out_ / "home";
    fs::create_directories(home / ".config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    EXPECT_EQ(call("downloads_dir", "{}"), testing::resolved(testing::json_string((home / "Downloads").string())));
}

}  // namespace
}  // namespace dovar::commands
