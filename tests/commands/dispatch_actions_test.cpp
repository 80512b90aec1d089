/*
 * Checks when a command's UI action is recorded relative to reading its arguments and running its
 * body. One command is registered with an action and called twice: the first call fails on its
 * arguments, the second reaches a body that fails. The body copies the recorded list on entry, so
 * the test can tell an entry written beforehand from one written afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands_support.h"
#include "support/command_fixture.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"

namespace dovar::commands {
namespace {

class dispatch_actions : public testing::CommandFixture {};

TEST_F(dispatch_actions, written_after_the_arguments_and_before_the_body) {
    Dispatcher d;
    std::vector<std::string> seen_at_body;
    ASSERT_TRUE(d.register_sync(
        "settings_save", args(Arg<json::Value>{"next"}),
        [&](const json::Value&) -> Outcome {
            seen_at_body = ui_actions();
            return std::unexpected(app_error(ErrorCode::E_APP_02));
        },
        {.ui_action = "settings.save"}));
    testing::Answers answers;
    // An empty object lacks the required key next, so dispatch answers without running the body
    // and still returns true.
    auto rejected_call = testing::make_call("settings_save", "main", "{}", answers.resolver_for(0));
    ASSERT_TRUE(d.dispatch(rejected_call));
    EXPECT_TRUE(ui_actions().empty()) << "a call rejected for its arguments leaves no event";

    auto failing = testing::make_call("settings_save", "main", R"({"next":{}})", answers.resolver_for(1));
    ASSERT_TRUE(d.dispatch(failing));
    EXPECT_EQ(seen_at_body, std::vector<std::string>{"settings.save"});
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"settings.save"}) << "written whatever the outcome";
}

}  // namespace
}  // namespace dovar::commands
