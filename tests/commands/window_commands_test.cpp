/*
 * Runs diagnostics_view, diagnostics_export and show_main through the dispatcher and checks both
 * their answers and the records the calls leave behind. The fixture publishes settings with a
 * fixed installation id and registers the commands; a test then calls them by name and reads the
 * effects back through a further diagnostics_view call or from the activity log. The two
 * diagnostics commands log their own action before they run, so expected counts and sequence
 * numbers include the calls of the test itself. The app handle and the export fault switch live
 * outside the fixture object, which is why teardown resets them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands_support.h"
#include "support/command_fixture.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/window_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/export_target_testing.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answers;
using testing::make_call;

// Stands in for the application: it counts the requests to show the main window and drops the
// other calls.
class CountingHandle final : public platform::AppHandle {
public:
    void emit_all(std::string_view, std::string_view) override {}
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override { ++shown; }
    void request_exit(int) override {}
    // Atomic, so the count is well defined whichever thread runs the command.
    std::atomic<int> shown{0};
};

class window_commands : public testing::CommandFixture {
protected:
    window_commands() : CommandFixture("dovar-window") {}

    void SetUp() override {
        CommandFixture::SetUp();
        // Changes one field in a copy of the current settings, so the other values stay as they
        // were.
        storage::Settings settings = storage::get_current_settings();
        // Must match the literal that the 2000-line test expects at the end of the answer.
        settings.installationId = "0190c1f3-0000-7000-8000-000000000001";
        ASSERT_TRUE(storage::publish_settings(settings));
        ASSERT_TRUE(register_window_commands(d_));
    }
    // Undoes the process-wide switches even when a test returned early at a failed ASSERT, and
    // does so before the base fixture is taken down.
    void TearDown() override {
        platform::testing::throw_in_export_target_opens(false);
        platform::install_app_handle(nullptr);
        CommandFixture::TearDown();
    }

    // A failed ASSERT leaves this helper, not the calling test, which then goes on with fewer
    // records.
    static void log_records(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(storage::log_diagnostic_event(storage::UiEvent{"view.overview"}));
    }

    // Reports a failed parse with EXPECT because ASSERT needs a void function; the caller then
    // goes on with a default value.
    static json::Value parse(const std::string& text) {
        auto v = json::parse_value(text);
        EXPECT_TRUE(v.has_value()) << text;
        return v ? std::move(*v) : json::Value();
    }

    // A missing key or a value that is no number gives the largest 64-bit number, which matches
    // none of the expected values. Two such records in a row also fail the check for consecutive
    // numbers, since the largest value plus 1 wraps to 0.
    static std::uint64_t u64(const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m != nullptr && m->as_number() != nullptr ? m->as_number()->u : ~std::uint64_t{0};
    }

    // The action of a record's event.
    static std::string action_of(const json::Value& record) {
        // Each step down is checked for null, so a record without an event or an action gives an
        // empty text and a readable mismatch instead of a crash.
        const json::Value* event = record.find("event");
        const json::Value* action = event != nullptr ? event->find("action") : nullptr;
        return action != nullptr && action->as_string() != nullptr ? *action->as_string() : "";
    }

    static std::vector<storage::ActivityEntry> activity() {
        std::vector<storage::ActivityEntry> out;
        // The entries are lent to the callback by reference, so they are copied out for use after
        // the call.
        EXPECT_TRUE(storage::view_activity_log_cached(
            [&](const storage::ActivityLogEntries& entries) { out.assign(entries.begin(), entries.end()); }));
        return out;
    }
};

TEST_F(window_commands, registrations_match_the_table) {
    // The count is exact, so a command added to the registration has to be added to this test too.
    EXPECT_EQ(d_.registered_count(), 3u);
    for (std::string_view name : {"diagnostics_view", "diagnostics_export", "show_main"}) {
        EXPECT_EQ(d_.registered_kind(name), CommandKind::Sync) << name;
    }
    const auto args = d_.registered_args("diagnostics_export");
    // Copied into a vector because the comparison needs a type with operator==.
    EXPECT_EQ(std::vector<ArgInfo>(args.begin(), args.end()), (std::vector<ArgInfo>{{"path", ArgPresence::Required}}));
    EXPECT_EQ(d_.registered_ui_action("diagnostics_view"), "diag.view");
    EXPECT_EQ(d_.registered_ui_action("diagnostics_export"), "diag.download");
    EXPECT_EQ(d_.registered_ui_action("show_main"), "");
    // SetUp has already registered the commands on this dispatcher, so the second attempt must
    // report failure.
    EXPECT_FALSE(register_window_commands(d_)) << "registered once";
}

TEST_F(window_commands, view_answers_the_newest_2000_of_2500_with_the_whole_chain) {
    log_records(2499);  // this call's "diag.view" is the 2,500th
    const auto answer = call("diagnostics_view");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->kind, platform::CommandAnswer::Kind::Json) << answer->json;
    // Matched on the raw text, like the ending below, because the order of the fields is part of
    // what is checked.
    ASSERT_TRUE(answer->json.starts_with(R"({"lines":[)")) << "keys in order";
    const auto view = parse(answer->json);
    const auto& lines = *view.find("lines")->as_array();
    ASSERT_EQ(lines.size(), 2000u);
    // The newest 2000 of 2500 start at 2500 - 2000 + 1 = 501.
    EXPECT_EQ(u64(lines.front(), "seq"), 501u);
    EXPECT_EQ(u64(lines.back(), "seq"), 2500u);
    // With the first and last number fixed above, steps of exactly 1 rule out gaps, repeats and a
    // wrong order.
    for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(u64(lines[i], "seq"), u64(lines[i - 1], "seq") + 1);
    EXPECT_EQ(action_of(lines.back()), "diag.view");
    const json::Value& chain = *view.find("chain");
    // The chain result covers the 500 records left out of the lines as well.
    EXPECT_EQ(u64(chain, "lines"), 2500u);
    EXPECT_TRUE(chain.find("ok")->as_bool() != nullptr && *chain.find("ok")->as_bool());
    EXPECT_TRUE(answer->json.ends_with(R"(,"installation":"0190c1f3-0000-7000-8000-000000000001"})"));
}

TEST_F(window_commands, a_short_log_comes_whole_with_this_calls_event_last) {
    log_records(10);
    const auto answer = call("diagnostics_view");
    ASSERT_TRUE(answer);
    const auto view = parse(answer->json);
    const auto& lines = *view.find("lines")->as_array();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(u64(lines.front(), "seq"), 1u);
    // Index 9 is the tenth and last record written by log_records; the view's own record follows
    // it.
    EXPECT_EQ(action_of(lines[9]), "view.overview");
    EXPECT_EQ(action_of(lines.back()), "diag.view");
}

TEST_F(window_commands, an_unreadable_log_is_the_answer) {
    // A line that is not base64 breaks the read; the view answers its error.
    log_records(1);
    // Appends to whatever files the folder holds, so the test needs no file name. The valid record
    // stays in front, and the view must still answer with a rejection instead of the part it could
    // read.
    for (const auto& e : fs::directory_iterator(root_ / "diagnose")) {
        std::ofstream(e.path(), std::ios::app) << "not base64!\n";
    }
    const auto answer = call("diagnostics_view");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, platform::CommandAnswer::Kind::Rejected);
    EXPECT_NE(answer->json.find("E-APP-03"), std::string::npos) << answer->json;
}

TEST_F(window_commands, a_failed_export_answers_its_error_and_logs_a_failed_export) {
    // This path is never granted as a dialog answer, so the export must refuse it whether or not
    // the folder can be written.
    const fs::path ungranted = fs::temp_directory_path() / "dovar-ungranted.age";
    // This one is granted below, but its parent folder is never created, so the failure comes from
    // the file system.
    const fs::path unwritable = root_.parent_path() / (root_.filename().string() + "-missing") / "dovar.age";
    platform::grant_dialog_answer(platform::DialogKind::Files, unwritable);
    for (const fs::path& target : {ungranted, unwritable}) {
        SCOPED_TRACE(target.string());
        const auto answer = call("diagnostics_export", R"({"path":")" + target.string() + R"("})");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, platform::CommandAnswer::Kind::Rejected);
        EXPECT_NE(answer->json.find("\"code\":\"E-APP-02\""), std::string::npos) << answer->json;
        // A refused export must not leave an empty or partial file behind.
        EXPECT_FALSE(fs::exists(target));
    }
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.kind, storage::ActivityKind::export_created);
        EXPECT_FALSE(e.success);
        EXPECT_EQ(e.detail, "diagnostics");
    }
    // Both calls logged their action before the body ran.
    const auto view = parse(call("diagnostics_view")->json);
    const auto& lines = *view.find("lines")->as_array();
    // Two failed exports plus the record of the view that reads them make 3.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(action_of(lines[0]), "diag.download");
    EXPECT_EQ(action_of(lines[1]), "diag.download");
}

// A fault once the target is checked ends the call with E-APP-01 and a failed
// entry; the chosen file stays as it was, and the next export writes it.
TEST_F(window_commands, a_throwing_export_answers_E_APP_01_and_logs_a_failed_export) {
    // Lies beside the fixture's folder and not inside it, so the test removes the file itself.
    const fs::path target = root_.parent_path() / (root_.filename().string() + "-diag.age");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the export runs.
    std::ofstream(target) << "keep me";
    // Grants the path anew for each call, so the second export does not depend on whether the
    // first one used up the grant.
    const auto export_to = [&] {
        platform::grant_dialog_answer(platform::DialogKind::Files, target);
        return call("diagnostics_export", R"({"path":)" + testing::json_string(target.string()) + "}");
    };
    platform::testing::throw_in_export_target_opens(true);
    const auto thrown = export_to();
    // Switched off before anything is compared, so the second export meets no fault.
    platform::testing::throw_in_export_target_opens(false);
    EXPECT_EQ(thrown, testing::rejected(testing::error_json(ErrorCode::E_APP_01)));
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    EXPECT_EQ(export_to(), testing::resolved("null"));
    // "keep me" is 7 bytes long, so a larger file shows that the export replaced it.
    EXPECT_GT(fs::file_size(target), 7u);
    fs::remove(target);
    std::vector<std::pair<bool, std::string>> seen;
    for (const auto& e : activity()) {
        EXPECT_EQ(e.kind, storage::ActivityKind::export_created);
        seen.emplace_back(e.success, e.detail.value_or(""));
    }
    // The order counts: the failed attempt comes first, then the successful one.
    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>{{false, "diagnostics"}, {true, "diagnostics"}}));
}

TEST_F(window_commands, show_main_brings_the_window_forward_also_while_locked) {
    auto handle = std::make_shared<CountingHandle>();
    // The test keeps its own share of the handle to read the counter after the calls.
    platform::install_app_handle(handle);
    EXPECT_EQ(call("show_main"), testing::resolved("null"));
    EXPECT_EQ(handle->shown.load(), 1);

    Answers answers;
    auto c = make_call("show_main", "main", "{}", answers.resolver_for(0));
    // The predicate answers true for the locked state, and the gate must still pass show_main on
    // to the dispatcher.
    EXPECT_TRUE(lock_gate(c, [&](CommandCall& inner) { return d_.dispatch(inner); }, [] { return true; }));
    EXPECT_EQ(answers.wait(0), testing::resolved("null"));
    // One request from the plain call and one through the gate make 2.
    EXPECT_EQ(handle->shown.load(), 2);
}

}  // namespace
}  // namespace dovar::commands
