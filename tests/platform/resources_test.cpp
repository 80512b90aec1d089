// Where the program finds its resources: the installed share folder beside
// "bin" first, else the folder it was started from.

#include "dovar/platform/resources.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

TEST(Resources, InstalledShareFolderFirstThenTheProgramsOwnFolder) {
    std::string tmpl = (fs::temp_directory_path() / "dovar-resources-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    const fs::path exe = root / "bin" / "dovar-voice";
    fs::create_directories(exe.parent_path());

    // Only the build-folder form: the file beside the program (found or not).
    EXPECT_EQ(resource_file("resources/selftest.wav", exe), root / "bin" / "resources" / "selftest.wav");

    const fs::path installed = root / "share" / "dovar-voice" / "resources" / "selftest.wav";
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "RIFF";
    EXPECT_EQ(resource_file("resources/selftest.wav", exe), installed);

    // The running program always has a folder.
    EXPECT_TRUE(resource_file("resources/selftest.wav").has_value());
    fs::remove_all(root);
}

}  // namespace
}  // namespace dovar::platform
