// Insertion into a real GTK program in its own X server and a D-Bus session
// without the accessibility bus (run_session.sh --no-accessibility), as on a
// plain X11 desktop: the clipboard through GTK on a loop thread of this test
// standing in for the UI main thread, keystrokes through XTest, the focus
// from the X server. Nothing tells whether the paste reached a text field.

#include <chrono>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "gtk_main_loop.h"
#include "test_window_process.h"
#include "dovar/common/texts.hpp"
#include "dovar/dictation/insertion.hpp"
#include "support/test_paths.h"

namespace dovar::dictation {
namespace {

using namespace std::chrono_literals;
using test::TestWindow;

TEST(X11Insertion, TextArrivesUncheckedAndTheEarlierClipboardIsBack) {
    ASSERT_TRUE(platform::accessibility_trusted());
    TestWindow target({DOVAR_PASTE_TARGET, "--class", "paste-target"});
    ASSERT_TRUE(target.shown());

    // Nothing has the focus yet: the target is brought to the front first.
    auto report = insert_into_focused_app("hello", target.pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_TRUE(report->reactivated);
    EXPECT_FALSE(report->verified);
    EXPECT_EQ(platform::focused_apps()->focused_app_title(), "paste-target");
    EXPECT_EQ(platform::focused_apps()->focused_element().state, platform::FocusedElementState::Unavailable);
    EXPECT_EQ(platform::focused_apps()->focused_char_count(), std::nullopt);
    EXPECT_TRUE(target.wait_for("text: hello", 5s));

    // The restore may still be queued on a busy machine's GTK loop when the
    // text arrives: the earlier clipboard has to come back, not at once.
    std::optional<std::string> clip;
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        clip = target.clipboard_text();
        if (clip == "clip-text: earlier") break;
    }
    EXPECT_EQ(clip, "clip-text: earlier");
    target.send("image");
    EXPECT_EQ(target.wait_for("image:", 5s), "image: same");
}

TEST(X11Insertion, TerminalGetsOneLineThroughControlShiftV) {
    TestWindow target({DOVAR_PASTE_TARGET, "--class", "xterm"});
    ASSERT_TRUE(target.shown());
    ASSERT_TRUE(target.focus("entry"));

    auto refused = insert_into_focused_app("echo a\necho b", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-INSERT-03");
    EXPECT_EQ(refused.error().message, tr("native.insert.terminal"));

    // Plain Ctrl+V does nothing in this window, as in a terminal; the first
    // text it sees is this one, not the refused lines.
    auto report = insert_into_focused_app("echo one\n", target.pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_FALSE(report->reactivated);
    EXPECT_FALSE(report->verified);
    EXPECT_EQ(target.wait_for("text:", 5s), "text: echo one");
}

}  // namespace
}  // namespace dovar::dictation

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dovar::test::GtkMainLoop);
    return RUN_ALL_TESTS();
}
