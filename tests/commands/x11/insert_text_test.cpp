// insert_text through the dispatcher into a real GTK entry in an X server of
// its own (run_session.sh): the clipboard through GTK on a loop thread
// standing in for the UI main thread, keystrokes through XTest.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../../dictation/support/child_process.h"
#include "../../dictation/support/gtk_main_loop.h"
#include "../support/command_fixture.hpp"
#include "dovar/commands/entry_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/keystrokes.hpp"
#include "support/test_paths.h"

namespace dovar::commands {
namespace {

using namespace std::chrono_literals;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;
using test::ChildProcess;

// Adds the entry commands to the base dispatcher, so the tests run the same path as a call from
// the interface.
class insert_text : public testing::CommandFixture {
protected:
    insert_text() : CommandFixture("dovar-insert-text") {}
    void SetUp() override {
        CommandFixture::SetUp();
        ASSERT_TRUE(register_entry_commands(d_));
    }

    // A paste target of this window class, started and given the focus.
    static std::unique_ptr<ChildProcess> focused_target(const char* window_class) {
        // The window class is chosen by the test because the command treats some classes, such as
        // "xterm", as terminals.
        auto target = std::make_unique<ChildProcess>(std::vector<std::string>{DOVAR_PASTE_TARGET, "--class", window_class});
        EXPECT_TRUE(target->wait_for("ready", 10s));
        // Both --sync flags make xdotool wait, first for a visible window and then for the focus;
        // without them the keystrokes could go out before the target can receive them.
        const std::string focus =
            std::string("xdotool search --sync --onlyvisible --classname ") + window_class + " windowfocus --sync";
        EXPECT_EQ(std::system(focus.c_str()), 0);
        return target;
    }
    std::optional<CommandAnswer> insert(const std::string& text) {
        return call("insert_text", R"({"text":)" + testing::json_string(text) + "}");
    }
    // Builds the expected rejection from the same error code but with the specific reason as its
    // message, since E_INSERT_03 stands for more than one reason.
    static CommandAnswer refused(std::string_view message_key) {
        AppError e = app_error(ErrorCode::E_INSERT_03);
        e.message = tr(message_key);
        return testing::rejected(serialize_app_error(e));
    }
};

TEST_F(insert_text, the_text_arrives_and_the_action_is_logged) {
    auto target = focused_target("paste-target");
    EXPECT_EQ(insert("hello"), testing::resolved("null"));
    EXPECT_TRUE(target->wait_for("text: hello", 5s));
    EXPECT_EQ(ui_actions(), Strings{"entry.insert_again"});
}

TEST_F(insert_text, the_length_rule_counts_without_the_trailing_line_break) {
    auto target = focused_target("paste-target");
    const std::string longest(20000, 'x');
    // 20000 characters and a line break make 20001, yet the text is accepted because the final
    // break is not counted.
    EXPECT_EQ(insert(longest + "\n"), testing::resolved("null"));
    EXPECT_EQ(target->wait_for("text:", 5s), "text: " + longest);
    // Also 20001 characters, but the last one is a letter, so the limit applies.
    EXPECT_EQ(insert(longest + "y"), refused("native.insert.too_long"));
    // The refused call is logged as well.
    EXPECT_EQ(ui_actions(), (Strings{"entry.insert_again", "entry.insert_again"}));
}

TEST_F(insert_text, two_lines_into_a_terminal_are_refused) {
    auto target = focused_target("xterm");
    EXPECT_EQ(insert("echo a\necho b"), refused("native.insert.terminal"));
    // The wait has to run out for the check to pass, so the test takes at least these 500 ms.
    EXPECT_EQ(target->wait_for("text:", 500ms), std::nullopt);
}

TEST_F(insert_text, without_trust_nothing_is_pasted_but_the_action_is_logged) {
    auto target = focused_target("paste-target");
    const auto real = platform::keystrokes();
    auto fake = std::make_shared<platform::FakeKeystrokes>();
    fake->set_trusted(false);
    // Replaces the keystrokes for the whole process; the real ones go back right after the call
    // and before any check.
    platform::install_keystrokes(fake);
    const auto answer = insert("hello");
    platform::install_keystrokes(real);
    EXPECT_EQ(answer, testing::rejected(testing::error_json(ErrorCode::E_INSERT_01)));
    // Neither the fake nor the real window may have seen a paste.
    EXPECT_TRUE(fake->presses().empty());
    EXPECT_EQ(target->wait_for("text:", 500ms), std::nullopt);
    EXPECT_EQ(ui_actions(), Strings{"entry.insert_again"});
}

}  // namespace
}  // namespace dovar::commands

// Has its own main because the GTK loop must be registered as a test environment before the tests
// run; GoogleTest takes ownership of that object.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dovar::test::GtkMainLoop);
    return RUN_ALL_TESTS();
}
