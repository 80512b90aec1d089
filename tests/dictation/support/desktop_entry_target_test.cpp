// Target detection by desktop entry: real windows in their own X server
// matched against entries in a private XDG folder, by application id,
// StartupWMClass, desktop id and executable, each program scanned once.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "dovar/dictation/insertion.hpp"
#include "dovar/platform/desktop_entry.hpp"
#include "dovar/platform/focused_app.hpp"
#include "support/test_paths.h"

namespace dovar::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

// Set by main before the tests run. XDG_DATA_HOME points at its "home" folder, which is why
// entries go under home/applications.
fs::path g_xdg;

// The id becomes the file name and thereby the desktop id; the lines are appended to the group
// header and need their own newlines.
void write_entry(const std::string& id, const std::string& lines) {
    const fs::path file = g_xdg / "home/applications" / (id + ".desktop");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\nType=Application\n" << lines;
}

// Each case can match by one route only: the published application id, then StartupWMClass, then
// the desktop id with case ignored ("Fixture-Three" finds fixture-three), and last the executable,
// for a class that no entry knows.
TEST(DesktopEntryTarget, WindowsAreMatchedInOrderAndScannedOnce) {
    const struct {
        std::vector<std::string> args;
        const char* bundle;
    } cases[] = {
        {{"--app-id", "org.example.Fixture"}, "org.example.Fixture"},
        {{"--class", "fixture-wm"}, "org.example.WmOnly"},
        {{"--class", "Fixture-Three"}, "fixture-three"},
        {{"--class", "nothing-matches"}, "org.example.ByExec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        std::vector<std::string> argv{DOVAR_APP_ID_TARGET};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess target(argv);
        ASSERT_EQ(target.wait_for("ready", 10s), "ready");
        // The search waits for a visible window of this process, and windowfocus --sync returns
        // once the focus has moved, so the detection below does not race the window manager or the
        // X server.
        const std::string focus =
            "xdotool search --sync --onlyvisible --pid " + std::to_string(target.pid()) + " --class . windowfocus --sync";
        ASSERT_EQ(std::system(focus.c_str()), 0);
        // Confirms the focus first, so that a mismatch further down comes from the matching and
        // not from a wrong window.
        ASSERT_EQ(platform::focused_apps()->focused_app_pid(), target.pid());

        // Read before the first detection: the two detections together may raise the counter by
        // exactly one.
        const std::size_t scans = platform::desktop_entry_scans();
        const TargetApp first = detect_target_app();
        EXPECT_EQ(first.bundle, c.bundle);
        EXPECT_EQ(first.pid, target.pid());
        EXPECT_EQ(platform::remembered_app_path(c.bundle),
                  g_xdg / "home/applications" / (std::string(c.bundle) + ".desktop"));
        EXPECT_EQ(detect_target_app(), first);
        EXPECT_EQ(platform::desktop_entry_scans(), scans + 1) << "the second detection reads no entry";
    }
}

// Uses a fake focus source, so no window is needed. The display name has to come from the entry's
// Name line, because none is supplied with the focused program.
TEST(DesktopEntryTarget, NameComesFromTheEntryWithoutATitle) {
    platform::FakeFocusedApps apps;
    apps.set_focused(77, std::nullopt, platform::WindowClass{"fixture-wm", "fixture-wm"});
    EXPECT_EQ(detect_target_app(apps), (TargetApp{"WmOnly Name", "org.example.WmOnly", 77}));

    apps.set_focused(78, std::nullopt, platform::WindowClass{"unknown-program", "Unknown"});
    EXPECT_EQ(detect_target_app(apps), (TargetApp{std::nullopt, std::nullopt, 78}));
    // Taken after the first failed lookup, which may scan; the repeated lookup must leave the
    // counter as it is.
    const std::size_t scans = platform::desktop_entry_scans();
    EXPECT_EQ(detect_target_app(apps), (TargetApp{std::nullopt, std::nullopt, 78}));
    EXPECT_EQ(platform::desktop_entry_scans(), scans) << "unknown programs are remembered too";
}

}  // namespace
}  // namespace dovar::dictation

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-entries-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dovar::dictation::g_xdg = tmpl;
    // Before GIO reads them; no system entry takes part.
    ::setenv("XDG_DATA_HOME", (dovar::dictation::g_xdg / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dovar::dictation::g_xdg / "share").c_str(), 1);
    using dovar::dictation::write_entry;
    write_entry("org.example.Fixture", "Name=Fixture\nExec=true\nIcon=org.example.Fixture\n");
    write_entry("org.example.WmOnly", "Name=WmOnly Name\nExec=true\nStartupWMClass=fixture-wm\n");
    write_entry("fixture-three", "Name=Three\nExec=true\n");
    // The only entry whose Exec names the test window's program. The others run "true", so they
    // cannot win the executable match by accident.
    write_entry("org.example.ByExec", std::string("Name=By Exec\nExec=") + DOVAR_APP_ID_TARGET + " --class x\n");
    // The result is kept so that the folder can be removed before returning.
    const int result = RUN_ALL_TESTS();
    // With an error code, remove_all reports a failed cleanup here instead of throwing, and the
    // test result stands.
    std::error_code ignored;
    std::filesystem::remove_all(dovar::dictation::g_xdg, ignored);
    return result;
}
