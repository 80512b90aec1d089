// transcript_export through the dispatcher: the written files, the refusals
// and failures, and the activity entry of each call.

#include <gtest/gtest.h>

#include <fstream>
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
#include "dovar/platform/export_target_testing.hpp"
#include "dovar/processing/transcript_render.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;

constexpr std::string_view kFormats[] = {"txt", "srt", "vtt", "docx", "pdf", "md"};

class transcript_export_command : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_ui_language("en");
        storage::testing::reset_activity_log();
        folder_unlock_state().reset_for_testing();
        out_ = root().parent_path() / (root().filename().string() + "-out");
        fs::create_directories(out_);
        ASSERT_TRUE(register_export_commands(dispatcher_));
    }
    void TearDown() override {
        platform::testing::fail_export_part_writes(false);
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_activity_log();
        fs::remove_all(out_);
        LibraryTest::TearDown();
    }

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
    CommandAnswer export_to(std::string_view id, const fs::path& path, std::string_view format,
                            bool grant = true) {
        if (grant) platform::grant_dialog_path(path);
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
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    Dispatcher dispatcher_;
    fs::path out_;
};

TEST_F(transcript_export_command, RegisteredAsyncWithItsAction) {
    testing::expect_registered(dispatcher_,
                               {{"transcript_export",
                                 {{"id", ArgPresence::Required},
                                  {"path", ArgPresence::Required},
                                  {"options", ArgPresence::Required}}}},
                               std::map<std::string_view, std::string_view>{{"transcript_export", "entry.transcript_export"}});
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
    EXPECT_EQ(activity(), (std::vector<std::pair<bool, std::string>>(6, {true, "transcript"})));
}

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
        platform::testing::fail_export_part_writes(true);
        EXPECT_EQ(export_to(v.id, path, format), error(ErrorCode::E_EXPORT_01)) << format;
        platform::testing::fail_export_part_writes(false);
        EXPECT_EQ(read(path), "existing bytes") << format;
        EXPECT_FALSE(fs::exists(path.string() + ".part")) << format;
    }
}

TEST_F(transcript_export_command, ClosedFolderIsRefused) {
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

}  // namespace
}  // namespace dovar::commands
