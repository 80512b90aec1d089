// The export folder check: what a front-end or the synced state names must
// not lead into the data folder, however it is spelt.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "dovar/knowledge/export_folder.hpp"
#include "dovar/platform/export_target.hpp"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;

// Each test gets two real directories: the data folder from the base fixture and a fresh one
// outside it. Both paths are made canonical, so a symlink in the temporary path cannot upset the
// comparisons with resolved results.
class ExportFolder : public KnowledgeTest {
protected:
    void SetUp() override {
        KnowledgeTest::SetUp();
        // mkdtemp writes the random name over the six X characters in place, so it needs this
        // writable string; outside_ can only be read from it afterwards.
        std::string tmpl = (fs::temp_directory_path() / "export-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        outside_ = fs::canonical(tmpl);
        data_ = fs::canonical(folder_.root());
        fs::create_directories(data_ / "wissen");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(outside_, ec);
        KnowledgeTest::TearDown();
    }
    fs::path outside_;
    fs::path data_;
};

TEST_F(ExportFolder, WaysIntoTheDataFolderAreRefused) {
    fs::create_directory_symlink(data_, outside_ / "to-data");
    // With outside_ at /tmp/E this climbs from /tmp/E/x to E, to /tmp and to the root, then
    // descends into the data folder. The directory x is not created, so the ".." parts follow a
    // name that does not exist.
    const std::string escape = (outside_ / "x" / ".." / ".." / ".." / fs::path(data_).lexically_relative("/")).string();
    const std::string cases[] = {
        "relative/folder",
        data_.string(),
        (data_ / "wissen").string(),
        (data_ / "new" / "deeper").string(),
        (outside_ / "to-data").string(),
        (outside_ / "to-data" / "wissen" / "later").string(),
        "/" + fs::path(outside_).lexically_relative("/").string() + "/../../" +
            fs::path(data_).lexically_relative("/").string(),
        escape,
        "",
    };
    for (const auto& path : cases) {
        // The grant is given even for these paths, so a refusal comes from the location and not
        // from a missing dialog answer.
        platform::grant_dialog_answer(platform::DialogKind::Folder, path);
        const auto checked = check_export_folder(path, ExportGrant::Required);
        ASSERT_FALSE(checked) << path << " -> " << checked->string();
        EXPECT_EQ(checked.error().code, "E-BRAIN-04") << path;
        EXPECT_FALSE(check_export_folder(path, ExportGrant::NotAsked)) << path;
    }
}

// Resolution follows links in the existing part and appends the rest: alias/new/sub becomes
// vault/new/sub.
TEST_F(ExportFolder, GrantedFoldersResolveLinksAndKeepMissingParts) {
    fs::create_directories(outside_ / "vault");
    fs::create_directory_symlink(outside_ / "vault", outside_ / "alias");
    struct Case {
        fs::path given;
        fs::path resolved;
    } cases[] = {
        {outside_ / "vault", outside_ / "vault"},
        {outside_ / "alias", outside_ / "vault"},
        {outside_ / "alias" / "new" / "sub", outside_ / "vault" / "new" / "sub"},
        {outside_ / "a" / ".." / "vault" / ".", outside_ / "vault"},
    };
    for (const auto& c : cases) {
        platform::grant_dialog_answer(platform::DialogKind::Folder, c.given);
        const auto checked = check_export_folder(c.given.string(), ExportGrant::Required);
        ASSERT_TRUE(checked) << c.given;
        EXPECT_EQ(*checked, c.resolved) << c.given;
    }
    // A grant is used up, and one that was never given does not count.
    EXPECT_FALSE(check_export_folder((outside_ / "vault").string(), ExportGrant::Required));
    EXPECT_TRUE(check_export_folder((outside_ / "vault").string(), ExportGrant::NotAsked));
    // The third case named vault/new/sub, yet checking it must not create a directory.
    EXPECT_FALSE(fs::exists(outside_ / "vault" / "new"));  // nothing is made
}

}  // namespace
}  // namespace dovar::knowledge::test
