/*
 * Checks that exports go only where a dialog answer allows. grant_dialog_answer() records a path
 * as a file or a folder answer. open_export_target() then opens the file itself for writing, while
 * open_export_part() writes beside it and replaces the target on commit(). A file grant is used up
 * by the open it permits; a folder grant keeps serving files directly inside the folder. The data
 * folder, links and paths with ".." are refused even when granted.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/export_target_testing.hpp"
#include <sys/stat.h>

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test an out folder for exports and a data folder that must stay closed to them.
class ExportTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("dovar-export-" + std::to_string(::getpid()));
        // Process ids come round again, so a folder left by a run that was cut short is cleared
        // first.
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "out");
        set_data_folder(root_ / "data");
    }
    void TearDown() override {
        clear_data_folder();
        fs::remove_all(root_);
    }
    // A missing file reads as an empty string, the same as an empty one, so absence has to be
    // checked with fs::exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path root_;
};

TEST_F(ExportTargetTest, GrantedPathIsWrittenOnce) {
    const fs::path target = root_ / "out" / "log.csv";
    grant_dialog_answer(DialogKind::Files, target);
    auto file = open_export_target(target);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->write_all("abc", 3).has_value());
    ASSERT_TRUE(file->close().has_value());
    EXPECT_EQ(read(target), "abc");
    // The grant is used up.
    EXPECT_FALSE(open_export_target(target).has_value());
}

TEST_F(ExportTargetTest, RefusedTargetsTouchNothing) {
    // The link is made while its target does not exist yet, which symbolic links allow; the next
    // line creates victim with the text to protect.
    fs::create_symlink(root_ / "out" / "victim", root_ / "out" / "link");
    std::ofstream(root_ / "out" / "victim") << "keep";
    const fs::path cases[] = {
        root_ / "out" / "ungranted.csv",                // no dialog returned it
        root_ / "out" / ".." / "out" / "dotdot.csv",    // ".." component
        root_ / "data" / "inside.csv",                  // inside the data folder
        root_ / "data" / "sub" / ".." / "x.csv",        // ".." into the data folder
        root_ / "out" / "link",                         // symbolic link as target
        fs::path("relative.csv"),                       // not absolute
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The first case stays without a grant. The others get one, so their refusal comes from
        // the path itself and not from a missing answer.
        if (i != 0) grant_dialog_answer(DialogKind::Files, cases[i]);
        const auto result = open_export_target(cases[i]);
        ASSERT_FALSE(result.has_value()) << cases[i];
        EXPECT_EQ(result.error().code, "E-APP-02");
        EXPECT_NE(result.error().message.find("permission denied"), std::string::npos) << result.error().message;
    }
    EXPECT_EQ(read(root_ / "out" / "victim"), "keep");
    EXPECT_FALSE(fs::exists(root_ / "out" / "ungranted.csv"));
    EXPECT_FALSE(fs::exists(root_ / "out" / "dotdot.csv"));
    EXPECT_FALSE(fs::exists(root_ / "data" / "inside.csv"));
}

TEST_F(ExportTargetTest, PartReplacesTheTargetOnlyOnCommit) {
    const fs::path target = root_ / "out" / "t.txt";
    std::ofstream(target) << "old";
    grant_dialog_answer(DialogKind::Files, target);
    auto part = open_export_part(target);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    // The suffix is added to the whole name, so t.txt gives t.txt.part and not t.part.
    EXPECT_EQ(part->part_path(), root_ / "out" / "t.txt.part");
    ASSERT_TRUE(part->write_all("new", 3).has_value());
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(read(part->part_path()), "new");
    ASSERT_TRUE(part->commit().has_value());
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(fs::exists(root_ / "out" / "t.txt.part"));
    // Created with the usual permissions for new files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The umask can only be read by setting it, hence the change to 0 and back above. With a umask
    // of 022 this expects 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // A committed handle cannot commit again; the grant was used up.
    EXPECT_FALSE(part->commit().has_value());
    EXPECT_FALSE(open_export_part(target).has_value());
}

TEST_F(ExportTargetTest, UncommittedOrFailedPartsLeaveTheTargetAsItWas) {
    const fs::path target = root_ / "out" / "keep.txt";
    std::ofstream(target) << "keep";
    grant_dialog_answer(DialogKind::Files, target);
    {
        // The handle ends with this block without a commit, and its destruction has to remove the
        // part.
        auto part = open_export_part(target);
        ASSERT_TRUE(part.has_value());
        ASSERT_TRUE(part->write_all("half", 4).has_value());
    }
    EXPECT_EQ(read(target), "keep");
    EXPECT_FALSE(fs::exists(root_ / "out" / "keep.txt.part"));

    grant_dialog_answer(DialogKind::Files, target);
    auto part = open_export_part(target);
    ASSERT_TRUE(part.has_value());
    testing::fail_export_part_writes(true);
    const auto written = part->write_all("x", 1);
    // The switch goes off before the assertions, since a failing ASSERT leaves the test at once
    // and would leave it on.
    testing::fail_export_part_writes(false);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, "E-APP-02");
    part = ExportPart();  // dropped: the part goes
    EXPECT_EQ(read(target), "keep");
    EXPECT_FALSE(fs::exists(root_ / "out" / "keep.txt.part"));

    // A missing folder is the I/O error, not a refusal.
    grant_dialog_answer(DialogKind::Files, root_ / "nope" / "x.txt");
    const auto missing = open_export_part(root_ / "nope" / "x.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), app_error_from_io(std::error_code(ENOENT, std::system_category())));
}

TEST_F(ExportTargetTest, RefusedPartsTouchNothing) {
    fs::create_symlink(root_ / "out" / "victim", root_ / "out" / "link");
    // Writing the part through this link would overwrite victim, so the part's own path matters as
    // well as the target's.
    fs::create_symlink(root_ / "out" / "victim", root_ / "out" / "linked.txt.part");
    std::ofstream(root_ / "out" / "victim") << "keep";
    const fs::path cases[] = {
        root_ / "out" / "ungranted.csv",
        root_ / "out" / ".." / "out" / "dotdot.csv",
        root_ / "data" / "inside.csv",
        root_ / "out" / "link",        // the target is a link
        root_ / "out" / "linked.txt",  // its part is a link
        fs::path("relative.csv"),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (i != 0) grant_dialog_answer(DialogKind::Files, cases[i]);
        const auto result = open_export_part(cases[i]);
        ASSERT_FALSE(result.has_value()) << cases[i];
        EXPECT_NE(result.error().message.find("permission denied"), std::string::npos) << result.error().message;
    }
    EXPECT_EQ(read(root_ / "out" / "victim"), "keep");
    // linked.txt.part is not in this list because the test itself made it; what must not appear is
    // its target linked.txt.
    for (const char* name : {"ungranted.csv.part", "dotdot.csv.part", "linked.txt"}) {
        EXPECT_FALSE(fs::exists(root_ / "out" / name)) << name;
    }
    EXPECT_FALSE(fs::exists(root_ / "data" / "inside.csv.part"));
}

}  // namespace
}  // namespace dovar::platform

namespace dovar::platform {
namespace {

class FolderGrantTest : public ExportTargetTest {};

TEST_F(FolderGrantTest, FilesDirectlyInsideAGrantedFolder) {
    const fs::path folder = root_ / "out" / "chosen";
    fs::create_directories(folder / "sub");
    // Granted with a trailing slash but used without one below: both spellings must name the same
    // folder.
    grant_dialog_answer(DialogKind::Folder, fs::path(folder.string() + "/"));
    // Neither this answer nor the next one opens anything: a relative folder is refused, and so is
    // the data folder even when chosen.
    grant_dialog_answer(DialogKind::Folder, "relative/folder");
    grant_dialog_answer(DialogKind::Folder, root_ / "data");
    // A chosen folder that is a link to the data folder, and a save answer through it.
    fs::create_directory_symlink(root_ / "data", root_ / "out" / "to-data");
    grant_dialog_answer(DialogKind::Folder, root_ / "out" / "to-data");
    grant_dialog_answer(DialogKind::Files, root_ / "out" / "to-data" / "saved.docx");
    // Two rounds show that an export does not use up a folder grant; the second also replaces the
    // a.docx of the first.
    for (int round = 0; round < 2; ++round) {
        auto part = open_export_part(folder / "a.docx");
        ASSERT_TRUE(part) << round;
        ASSERT_TRUE(part->write_all("x", 1));
        ASSERT_TRUE(part->commit());
    }
    EXPECT_TRUE(open_export_target(folder / "b.csv"));
    // victim does not exist in this test, so the link dangles; a write through it would create
    // victim, which is checked at the end.
    fs::create_symlink(root_ / "out" / "victim", folder / "link.docx");
    // sub/../a.docx would resolve to the allowed a.docx but is refused for its dots; sub/a.docx is
    // one level too deep, and the last two reach the data folder through a link.
    const fs::path refused[] = {folder / "sub" / "a.docx", folder / "sub" / ".." / "a.docx", folder / "..",
                                folder, root_ / "out" / "a.docx", root_ / "data" / "a.docx",
                                folder / "link.docx", fs::path("relative/folder/a.docx"),
                                root_ / "out" / "to-data" / "settings.json", root_ / "out" / "to-data" / "saved.docx"};
    for (const fs::path& p : refused) {
        EXPECT_FALSE(open_export_part(p)) << p;
        EXPECT_FALSE(open_export_target(p)) << p;
    }
    EXPECT_FALSE(fs::exists(folder / "sub" / "a.docx"));
    EXPECT_FALSE(fs::exists(root_ / "data" / "a.docx"));
    EXPECT_FALSE(fs::exists(root_ / "data" / "settings.json"));
    EXPECT_FALSE(fs::exists(root_ / "data" / "saved.docx"));
    EXPECT_FALSE(fs::exists(root_ / "out" / "victim"));
}

// A folder dialog's folder serves one whole-folder export; a file dialog's
// answer never does, and a folder answer is no file grant.
TEST_F(FolderGrantTest, AChosenFolderIsUsedOnceAsAnExportFolder) {
    const fs::path folder = root_ / "out" / "vault";
    fs::create_directories(folder);
    grant_dialog_answer(DialogKind::Files, root_ / "out" / "file-chosen");
    EXPECT_FALSE(take_dialog_folder_grant(root_ / "out" / "file-chosen"));
    grant_dialog_answer(DialogKind::Folder, folder);
    // This call and the next two fail without using up the folder grant, so the later take with a
    // trailing slash still succeeds.
    EXPECT_FALSE(take_dialog_grant(folder));
    EXPECT_FALSE(take_dialog_folder_grant(root_ / "out"));
    EXPECT_FALSE(take_dialog_folder_grant("out/vault"));
    EXPECT_TRUE(take_dialog_folder_grant(fs::path(folder.string() + "/")));
    EXPECT_FALSE(take_dialog_folder_grant(folder));
    // Files inside it stay writable after the folder's use.
    EXPECT_TRUE(open_export_target(folder / "note.md"));
}

}  // namespace
}  // namespace dovar::platform
