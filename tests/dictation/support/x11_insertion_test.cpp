// Insertion into a real GTK program in its own X server (run_session.sh):
// the clipboard through GTK on a loop thread of this test standing in for
// the UI main thread, keystrokes through XTest, the focus from the X server.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <thread>

#include "child_process.h"
#include "gtk_main_loop.h"
#include "dovar/common/texts.hpp"
#include "dovar/dictation/insertion.hpp"

namespace dovar::dictation {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

ChildProcess start_target(const char* window_class) {
    return ChildProcess({DOVAR_PASTE_TARGET, "--class", window_class});
}

TEST(X11Insertion, TextArrivesAndTheEarlierClipboardIsBack) {
    ASSERT_TRUE(platform::accessibility_trusted());
    ChildProcess target = start_target("paste-target");
    ASSERT_TRUE(target.wait_for("ready", 10s));

    // Nothing has the focus yet: the target is brought to the front first.
    auto report = insert_into_focused_app("hello", target.pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_TRUE(report->reactivated);
    EXPECT_EQ(platform::focused_apps()->focused_app_title(), "paste-target");
    EXPECT_TRUE(target.wait_for("text: hello", 5s));

    target.send("clip");
    EXPECT_EQ(target.wait_for("clip-text:", 5s), "clip-text: earlier");
    EXPECT_EQ(target.wait_for("image:", 5s), "image: same");
}

TEST(X11Insertion, TerminalGetsOneLineThroughControlShiftV) {
    ChildProcess target = start_target("xterm");
    ASSERT_TRUE(target.wait_for("ready", 10s));
    ASSERT_EQ(std::system("xdotool search --sync --onlyvisible --classname xterm windowfocus --sync"), 0);
    ASSERT_EQ(platform::focused_apps()->focused_app_pid(), target.pid());

    auto refused = insert_into_focused_app("echo a\necho b", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-INSERT-03");
    EXPECT_EQ(refused.error().message, tr("native.insert.terminal"));
    EXPECT_EQ(target.wait_for("text:", 500ms), std::nullopt);

    // Plain Ctrl+V does nothing in this window, as in a terminal.
    auto report = insert_into_focused_app("echo one\n", target.pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_FALSE(report->reactivated);
    EXPECT_EQ(target.wait_for("text:", 5s), "text: echo one");
}

}  // namespace
}  // namespace dovar::dictation

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dovar::test::GtkMainLoop);
    return RUN_ALL_TESTS();
}
