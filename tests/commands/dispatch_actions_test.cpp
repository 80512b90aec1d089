#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;

// The UI action events of today's diagnostics file, in order.
std::vector<std::string> ui_actions() {
    const fs::path day = data_path("diagnose") / storage::diagnostics_day_file_name(system_clock().now_ms());
    std::vector<std::string> out;
    auto records = storage::read_day_file_records(day);
    if (!records) return out;
    for (const auto& r : *records) {
        auto value = json::parse_value(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
        if (!value) continue;
        const json::Value* event = value->find("event");
        if (event == nullptr) event = &*value;
        const json::Value* type = event->find("type");
        const json::Value* action = event->find("action");
        if (type != nullptr && type->is_string() && *type->as_string() == "ui" && action != nullptr) {
            out.push_back(*action->as_string());
        }
    }
    return out;
}

class dispatch_actions : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovar-commands-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        set_data_folder(root_);
        fs::create_directories(root_ / "diagnose");
        platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
        storage::clear_key_cache();
        storage::testing::reset_diagnostics_writer();
    }
    void TearDown() override {
        storage::clear_key_cache();
        platform::install_secret_store(nullptr);
        clear_data_folder();
        storage::testing::reset_diagnostics_writer();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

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
