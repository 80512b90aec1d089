/*
 * Runs the account commands by name with JSON argument text and compares each answer with what the
 * account state functions produce for the same moment. Requests that need the cloud go to a fake
 * GraphQL endpoint, and page openings go to a recording opener instead of a desktop browser.
 * Several tests also read the state back from disk, since an answer alone does not show that a
 * command saved anything. The steps inside a test share one account state and one list of opened
 * addresses, so their order matters.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "../commands/commands_support.h"
#include "account_fakes.h"
#include "cloud_fixture.h"
#include "dovar/account/device_code.hpp"
#include "dovar/commands/account_commands.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/platform/desktop_open_testing.hpp"

namespace dovar::account {
namespace {

using commands::Dispatcher;
using commands::testing::answer_of;
using commands::testing::error_json;
using commands::testing::rejected;
using commands::testing::resolved;
using testing::CloudTest;
using testing::GraphqlFake;
using testing::kNow;
using testing::remote_device;

class AccountCommands : public CloudTest {
protected:
    // Member initializers run before this body, so opener_ already exists when it is installed.
    // The check is an EXPECT because the fatal ASSERT macros return from the function, which a
    // constructor does not allow.
    AccountCommands() {
        EXPECT_TRUE(commands::register_account_commands(dispatcher_));
        platform::install_uri_opener(opener_);
    }
    // Uninstalls the opener so that it does not stay in use for a later test.
    ~AccountCommands() override { platform::install_uri_opener(nullptr); }

    // Builds the view at the moment of the call, so after a command that changes state it must be
    // called once the command has finished.
    std::string view_json() { return write_account_status(build_account_status()); }

    Dispatcher dispatcher_;
    std::shared_ptr<platform::testing::RecordingUriOpener> opener_ =
        std::make_shared<platform::testing::RecordingUriOpener>();
    GraphqlFake graphql_{cloud_};
};

// The final map pairs three device commands with dotted names; the test of the asynchronous
// commands looks for two of these names in ui_actions().
TEST_F(AccountCommands, RegistersTheTwelveCommands) {
    commands::testing::expect_registered(
        dispatcher_,
        {{"account_sign_in", {{"register", commands::ArgPresence::Required}}},
         {"account_sign_out", {}},
         {"account_sync", {}},
         {"account_devices", {}},
         {"account_device_rename", {{"id", commands::ArgPresence::Required}, {"name", commands::ArgPresence::Required}}},
         {"account_device_block",
          {{"id", commands::ArgPresence::Required},
           {"wipe", commands::ArgPresence::Required},
           {"notMe", commands::ArgPresence::Required}}},
         {"account_device_unblock", {{"id", commands::ArgPresence::Required}}},
         {"account_status", {}},
         {"account_sign_in_cancel", {}},
         {"account_new_device_dismiss", {{"id", commands::ArgPresence::Required}}},
         {"account_blocked_dismiss", {}},
         {"account_open_web", {{"page", commands::ArgPresence::Required}}}},
        std::map<std::string_view, std::string_view>{{"account_device_rename", "account.device_rename"},
                                                     {"account_device_block", "account.device_block"},
                                                     {"account_device_unblock", "account.device_unblock"}});
}

TEST_F(AccountCommands, RespondAccountStatus) {
    const AccountStatus view = build_account_status();
    auto answer = commands::respond_account_status(view);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->json(), write_account_status(view));
    auto key = storage::load_installation_signing_key();
    ASSERT_TRUE(key);
    // The fingerprint in the view is the device code of the installation's public signing key,
    // worked out here separately from the view.
    EXPECT_NE(answer->json().find("\"fingerprint\":\"" + device_code(key->public_key()) + "\""), std::string::npos);

    // An error passed in place of a view has to come out unchanged, detail text included.
    const AppError error = app_error_with_detail(ErrorCode::E_ACCOUNT_06, "no");
    auto failed = commands::respond_account_status(std::unexpected(error));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error);
    EXPECT_EQ(answer_of(dispatcher_, "account_status", "{}"), resolved(view_json()));
}

TEST_F(AccountCommands, DismissCommandsRewriteTheFileAndAnswerTheView) {
    sign_in(kNow + 3'600'000);
    DeviceView a;
    a.id = "a";
    DeviceView b;
    b.id = "b";
    // Both flags start as true, so the cases can show that dismissing the block clears the two
    // together.
    ASSERT_TRUE(modify_account_state([&](AccountState& s) {
        s.newDevices = {a, b};
        s.blocked = true;
        s.wiped = true;
    }));
    const auto file = folder_.data() / "profil/konto.bin";
    struct Case {
        std::string command;
        std::string args;
        std::vector<std::string> left;
        bool blocked;
    };
    // The cases run in order on the same state. The first removes "a" and leaves "b", the unknown
    // id "zzz" changes nothing, and the third clears the block. The fourth repeats it to show that
    // dismissing twice is no error.
    const Case cases[] = {
        {"account_new_device_dismiss", R"({"id":"a"})", {"b"}, true},
        {"account_new_device_dismiss", R"({"id":"zzz"})", {"b"}, true},
        {"account_blocked_dismiss", "{}", {"b"}, false},
        {"account_blocked_dismiss", "{}", {"b"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + c.args);
        // With the file gone, its presence after the command proves a write, even in the cases
        // that change nothing. Device "b" is still expected afterwards, so the command has to work
        // from the state in memory.
        std::filesystem::remove(file);
        // The answer is stored first because the order in which a call's arguments are evaluated
        // is not fixed, and view_json() must see the state after the command.
        const auto answer = answer_of(dispatcher_, c.command, c.args);
        EXPECT_TRUE(std::filesystem::exists(file));
        // Without this the load could return the state in memory and say nothing about the file.
        drop_account_state_cache();
        const AccountState state = load_account_state();
        std::vector<std::string> left;
        for (const auto& d : state.newDevices) left.push_back(d.id);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(state.blocked, c.blocked);
        // Compared with c.blocked on purpose: wiped has no column of its own because it follows
        // the block.
        EXPECT_EQ(state.wiped, c.blocked);
        EXPECT_EQ(answer, resolved(view_json()));
    }
    EXPECT_EQ(answer_of(dispatcher_, "account_new_device_dismiss", "{}").kind, platform::CommandAnswer::Kind::Rejected);
}

TEST_F(AccountCommands, OpensTheWebAppsPages) {
    for (const std::string page : {"data", "activity", "security", "devices", "profile"}) {
        // For "data" the pieces join to {"page":"data"}.
        EXPECT_EQ(answer_of(dispatcher_, "account_open_web", R"({"page":")" + page + "\"}"), resolved("null"));
    }
    std::vector<std::string> expected;
    for (const std::string page : {"data", "activity", "security", "devices", "profile"}) {
        expected.push_back(cloud_.base_url() + "/app/" + page);
    }
    EXPECT_EQ(opener_->opened(), expected);

    // A page outside the five above is refused by name, before any address is opened.
    EXPECT_EQ(answer_of(dispatcher_, "account_open_web", R"({"page":"settings"})"),
              rejected(error_json(ErrorCode::E_APP_03)));
    opener_->fail_opens(true);
    EXPECT_EQ(answer_of(dispatcher_, "account_open_web", R"({"page":"data"})"),
              rejected(error_json(ErrorCode::E_ACCOUNT_02)));
    opener_->fail_opens(false);

    ::setenv("DOVAR_CLOUD_BASE", "https://cloud.example.org", 1);
    // Strict offline is switched on together with a cloud address outside this machine, and
    // opening a page there is refused.
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.strictOffline = true; }));
    EXPECT_EQ(answer_of(dispatcher_, "account_open_web", R"({"page":"data"})"),
              rejected(error_json(ErrorCode::E_NET_01)));
    ::setenv("DOVAR_CLOUD_BASE", "http://example.org", 1);
    // Strict offline is still on, yet the answer is E_ACCOUNT_07 and not E_NET_01, so an
    // unacceptable cloud address is reported ahead of the offline rule.
    EXPECT_EQ(answer_of(dispatcher_, "account_open_web", R"({"page":"data"})"),
              rejected(error_json(ErrorCode::E_ACCOUNT_07)));
    ::setenv("DOVAR_CLOUD_BASE", cloud_.base_url().c_str(), 1);
    // Five pages plus one failed open make 6. The unknown page, the offline refusal and the http
    // address add nothing.
    EXPECT_EQ(opener_->opened().size(), expected.size() + 1);  // the failed open counted once
}

// Cancelling with no sign-in under way is no error.
TEST_F(AccountCommands, SignInCancelAnswersNull) {
    EXPECT_EQ(answer_of(dispatcher_, "account_sign_in_cancel", "{}"), resolved("null"));
    EXPECT_FALSE(sign_in_pending());
}

TEST_F(AccountCommands, AsynchronousCommandsAnswerThroughTheDispatcher) {
    sign_in(kNow + 3'600'000);
    const std::string created = *format_rfc3339(kNow + 5000);
    // The device is created 5000 after kNow, and the sync below is expected to report it as new.
    graphql_.devices = "[" + remote_device("d1", "desktop", created, created) + "]";
    // Makes the fake answer an unblock with {"data":{"unblockDevice":null}}, which the command
    // turns into null.
    graphql_.mutations = {{"unblockDevice", "null"}};

    const auto synced = answer_of(dispatcher_, "account_sync", "{}");
    EXPECT_EQ(synced.kind, platform::CommandAnswer::Kind::Json);
    EXPECT_NE(synced.json.find("\"newDevices\":[{\"id\":\"d1\""), std::string::npos) << synced.json;
    const auto listed = answer_of(dispatcher_, "account_devices", "{}");
    EXPECT_TRUE(listed.json.starts_with("[{\"id\":\"d1\",\"kind\":\"desktop\"")) << listed.json;
    EXPECT_EQ(answer_of(dispatcher_, "account_device_unblock", R"({"id":"d1"})"), resolved("null"));
    // The arguments lack the required "notMe", so the command is rejected and, as the count below
    // shows, no block action is recorded.
    EXPECT_EQ(answer_of(dispatcher_, "account_device_block", R"({"id":"d1","wipe":false})").kind,
              platform::CommandAnswer::Kind::Rejected);
    const auto actions = ui_actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "account.device_unblock"), 1);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "account.device_block"), 0);

    const auto signed_out = answer_of(dispatcher_, "account_sign_out", "{}");
    EXPECT_TRUE(signed_out.json.starts_with(R"({"signedIn":false,"pending":false,)")) << signed_out.json;
    // Signed out, the refresh fails with the token's error and writes nothing.
    EXPECT_EQ(answer_of(dispatcher_, "account_sync", "{}"), rejected(error_json(ErrorCode::E_ACCOUNT_04)));
}

}  // namespace
}  // namespace dovar::account
