// Insertion checked through the accessibility bus: a real GTK program in its
// own X server and D-Bus session (run_session.sh), whose session bus starts
// at-spi-bus-launcher when the first program asks for the accessibility bus.
// The clipboard, the keystrokes and the bus run on a loop thread of this
// test standing in for the UI main thread.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gtk_main_loop.h"
#include "test_window_process.h"
#include "dovar/common/texts.hpp"
#include "dovar/dictation/insertion.hpp"
#include "dovar/platform/focused_app.hpp"
#include "support/test_paths.h"

namespace dovar::dictation {
namespace {

using namespace std::chrono_literals;
using test::TestWindow;

class AtspiInsertion : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::accessibility_trusted());
        target_.emplace(std::vector<std::string>{DOVAR_ATSPI_TARGET});
        ASSERT_TRUE(target_->shown());
    }

    void focus(const std::string& widget) { ASSERT_TRUE(target_->focus(widget)); }
    std::optional<std::string> clipboard_text() { return target_->clipboard_text(); }

    std::optional<TestWindow> target_;
};

TEST_F(AtspiInsertion, TheEntryIsVerifiedByItsGrowingCount) {
    focus("entry");
    const platform::FocusedElement element = platform::focused_apps()->focused_element();
    ASSERT_EQ(element.state, platform::FocusedElementState::Found);
    EXPECT_EQ(element.role, "AXTextField");
    EXPECT_EQ(platform::focused_apps()->focused_char_count(), 0);

    auto report = insert_into_focused_app("hello", target_->pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_TRUE(report->verified);
    EXPECT_FALSE(report->reactivated);
    EXPECT_TRUE(target_->wait_for("text: hello", 5s));
    EXPECT_EQ(platform::focused_apps()->focused_char_count(), 5);
    EXPECT_EQ(clipboard_text(), "clip-text: earlier");
}

TEST_F(AtspiInsertion, AButtonIsNoTextFieldAndNothingIsPasted) {
    focus("button");
    EXPECT_EQ(platform::focused_apps()->focused_element().role, "AXButton");
    auto refused = insert_into_focused_app("hello", target_->pid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-INSERT-03");
    // Refused before the paste: the clipboard still holds what the user had,
    // and the next text the window sees is the next insertion's.
    EXPECT_EQ(clipboard_text(), "clip-text: earlier");
    focus("entry");
    ASSERT_TRUE(insert_into_focused_app("after", target_->pid()));
    EXPECT_EQ(target_->wait_for("text:", 5s), "text: after");
}

// A password field is a secure text field, which takes text like any other.
TEST_F(AtspiInsertion, APasswordEntryTakesTheTextAsASecureField) {
    focus("password");
    EXPECT_EQ(platform::focused_apps()->focused_element().role, "AXSecureTextField");
    auto report = insert_into_focused_app("secret", target_->pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_TRUE(report->verified);
    EXPECT_TRUE(target_->wait_for("password: 6 chars", 5s));
}

// Focus on something without a text interface: the count is unknown, so the
// paste goes out unverified and is no error.
TEST_F(AtspiInsertion, AnElementWithoutTextIsNotVerified) {
    focus("canvas");
    const platform::FocusedElement element = platform::focused_apps()->focused_element();
    ASSERT_EQ(element.state, platform::FocusedElementState::Found);
    EXPECT_EQ(platform::focused_apps()->focused_char_count(), std::nullopt);
    auto report = insert_into_focused_app("hello", target_->pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_FALSE(report->verified);
}

// An application that is not on the bus (its toolkit bridge turned off, as
// Qt and Chromium programs are by default): the paste goes out unchecked.
TEST_F(AtspiInsertion, AnApplicationOffTheBusGetsTheTextUnchecked) {
    TestWindow off_bus({"/usr/bin/env", "NO_AT_BRIDGE=1", DOVAR_ATSPI_TARGET, "--class", "off-bus"});
    ASSERT_TRUE(off_bus.shown());
    ASSERT_TRUE(off_bus.focus("entry"));
    EXPECT_EQ(platform::focused_apps()->focused_element().state, platform::FocusedElementState::Unavailable);
    EXPECT_EQ(platform::focused_apps()->focused_char_count(), std::nullopt);

    auto report = insert_into_focused_app("plain", off_bus.pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_FALSE(report->verified);
    EXPECT_EQ(off_bus.wait_for("text:", 5s), "text: plain");
}

// A terminal emulator on the bus counts as a terminal whatever its window
// class: one line goes in through Ctrl+Shift+V, several are refused.
TEST_F(AtspiInsertion, ATerminalElementGetsOneLineThroughControlShiftV) {
    focus("terminal");
    EXPECT_TRUE(platform::focused_app_is_terminal(*platform::focused_apps()));
    auto refused = insert_into_focused_app("echo a\necho b", target_->pid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, tr("native.insert.terminal"));

    auto report = insert_into_focused_app("echo one\n", target_->pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_TRUE(report->verified);
    EXPECT_TRUE(target_->wait_for("terminal: echo one", 5s));
}

// The focus went to another window during processing: the target comes back
// to the front and its entry is checked there.
TEST_F(AtspiInsertion, TheTargetIsBroughtBackWhenTheFocusMoved) {
    focus("entry");
    TestWindow other({DOVAR_ATSPI_TARGET, "--class", "other-window"});
    ASSERT_TRUE(other.shown());
    ASSERT_TRUE(other.focus("button"));

    auto report = insert_into_focused_app("back", target_->pid());
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_TRUE(report->reactivated);
    EXPECT_TRUE(target_->wait_for("text: back", 5s));
}

}  // namespace
}  // namespace dovar::dictation

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dovar::test::GtkMainLoop);
    return RUN_ALL_TESTS();
}
