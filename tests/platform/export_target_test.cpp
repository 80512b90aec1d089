#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/export_target.hpp"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

class ExportTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("dovar-export-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "out");
        set_data_folder(root_ / "data");
    }
    void TearDown() override {
        clear_data_folder();
        fs::remove_all(root_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path root_;
};

TEST_F(ExportTargetTest, GrantedPathIsWrittenOnce) {
    const fs::path target = root_ / "out" / "log.csv";
    grant_dialog_path(target);
    auto file = open_export_target(target);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->write_all("abc", 3).has_value());
    ASSERT_TRUE(file->close().has_value());
    EXPECT_EQ(read(target), "abc");
    // The grant is used up.
    EXPECT_FALSE(open_export_target(target).has_value());
}

TEST_F(ExportTargetTest, RefusedTargetsTouchNothing) {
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
        if (i != 0) grant_dialog_path(cases[i]);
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

}  // namespace
}  // namespace dovar::platform
