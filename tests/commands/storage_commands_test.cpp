/*
 * Checks the storage commands in two ways: first what they register, then how they answer. The
 * registration test uses a bare dispatcher and compares names, arguments and logged actions with a
 * table. The other test sends JSON calls through the shared fixture's dispatcher, so argument
 * decoding and the command bodies are both covered, along with the exact text of most answers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands_support.h"
#include "support/command_fixture.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/storage_commands.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answers;
using testing::json_string;
using testing::make_call;
using testing::rejected;
using testing::resolved;

TEST(dispatch_registrations, storage_commands_match_the_table) {
    Dispatcher d;
    ASSERT_TRUE(register_storage_commands(d));
    const std::map<std::string_view, std::vector<ArgInfo>> expected = {
        {"activity_list", {{"filter", ArgPresence::Required}}},
        {"activity_export_csv", {{"path", ArgPresence::Required}, {"filter", ArgPresence::Required}}},
        {"lock_unlock", {}},
        {"lock_configure", {{"enabled", ArgPresence::Required}, {"timeoutMinutes", ArgPresence::Required}}},
        {"data_wipe", {}},
        {"uninstall_run", {}},
    };
    testing::expect_registered(d, expected);
    EXPECT_EQ(d.registered_ui_action("activity_export_csv"), "activity.export");
    EXPECT_EQ(d.registered_ui_action("lock_unlock"), "") << "the lock bodies write their own";
    // Registering again on the same dispatcher must report failure, so a command cannot be quietly
    // replaced.
    EXPECT_FALSE(register_storage_commands(d)) << "registered once";
}

class dispatch_storage : public testing::CommandFixture {
protected:
    // The base class goes first, because it prepares the data folder and resets the stores the
    // commands work on.
    void SetUp() override {
        CommandFixture::SetUp();
        ASSERT_TRUE(register_storage_commands(d_));
    }
};

TEST_F(dispatch_storage, bodies_answer_through_the_dispatcher) {
    // A new data folder has no activity, so an empty filter gives an empty list.
    EXPECT_EQ(call("activity_list", R"({"filter":{}})"), resolved("[]"));
    EXPECT_EQ(call("activity_list", "{}"),
              rejected(json_string("invalid args `filter` for command `activity_list`: command activity_list missing "
                                   "required key filter")));
    // 30 is a valid u32 and reaches the body, which refuses it with an application error; the -1
    // below already fails while the arguments are decoded and gets a plain text message. 60 is
    // accepted.
    EXPECT_EQ(call("lock_configure", R"({"enabled":false,"timeoutMinutes":30})"),
              rejected(testing::error_json(ErrorCode::E_APP_03)));
    EXPECT_EQ(call("lock_configure", R"({"enabled":false,"timeoutMinutes":-1})"),
              rejected(json_string("invalid args `timeoutMinutes` for command `lock_configure`: invalid value: "
                                   "integer `-1`, expected u32")));
    auto status = call("lock_configure", R"({"enabled":false,"timeoutMinutes":60})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->json, R"({"available":false,"enabled":false,"locked":false,"timeoutMinutes":60})")
        << "no owner authentication is installed here";
    // A target no save dialog granted.
    auto exported = call("activity_export_csv", R"({"path":")" + (root_ / "a.csv").string() + R"(","filter":{}})");
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->kind, platform::CommandAnswer::Kind::Rejected);
    // Only the code is looked for, so the rest of the error's wording can change without breaking
    // this test.
    EXPECT_NE(exported->json.find("E-APP-02"), std::string::npos) << exported->json;
}

}  // namespace
}  // namespace dovar::commands
