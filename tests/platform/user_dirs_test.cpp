// The Downloads folder: from xdg-user-dirs, else the home folder. Each test
// runs in a process of its own, so GLib's cached home folder is this test's.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dovar/platform/user_dirs.hpp"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

class downloads_dir_test : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("dovar-home-" + std::to_string(::getpid()));
        fs::create_directories(home_ / ".config");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path home_;
};

TEST_F(downloads_dir_test, NamedByUserDirs) {
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    testing::reload_user_dirs();
    EXPECT_EQ(downloads_dir(), home_ / "Téléchargements");
}

TEST_F(downloads_dir_test, WithoutUserDirsTheHomeFolder) {
    testing::reload_user_dirs();
    EXPECT_EQ(downloads_dir(), home_ / "Downloads");
}

TEST_F(downloads_dir_test, WithoutHomeTheUserDatabase) {
    ::unsetenv("HOME");
    testing::reload_user_dirs();
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_TRUE(entry != nullptr && entry->pw_dir != nullptr);
    EXPECT_EQ(downloads_dir(), fs::path(entry->pw_dir) / "Downloads");
}

}  // namespace
}  // namespace dovar::platform
