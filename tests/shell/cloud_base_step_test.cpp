// Setup step 13 with the program's own cloud-base hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dovar/shell/app_main.hpp"
#include "shell_support.h"

namespace dovar::shell {
namespace {

using namespace testing_support;

class cloud_base_step : public ShellTest {};

TEST_F(cloud_base_step, the_grant_follows_the_configured_cloud_and_an_invalid_one_adds_none) {
    const ShellHooks hooks = program_shell_hooks();
    ASSERT_TRUE(hooks.resolve_cloud_base);
    {
        ScopedEnv env("DOVAR_CLOUD_BASE", "http://127.0.0.1:8123");
        auto grant = cloud_base_grant(hooks.resolve_cloud_base);
        ASSERT_TRUE(grant);
        ASSERT_TRUE(grant->has_value());
        EXPECT_EQ((*grant)->id, "cloud-base");
        EXPECT_EQ((*grant)->url_patterns, std::vector<std::string>{"http://127.0.0.1:8123/*"});
    }

    // Stays set to the end of the test, so the setup run below meets the same rejected base as the
    // direct call.
    ScopedEnv env("DOVAR_CLOUD_BASE", "http://example.test/");
    auto none = cloud_base_grant(hooks.resolve_cloud_base);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "E-ACCOUNT-07");
    // The step fails without a grant and setup goes on with step 14.
    app_.steps.cloud_base_permission = [&hooks](StepContext& c) {
        return add_cloud_base_grant(c.shell, hooks.resolve_cloud_base);
    };
    // Leaves its own journal entry, which proves that step 14 really ran and was not just
    // announced.
    app_.steps.account_task = [this](StepContext&) -> Status {
        journal_.add("fill 14");
        return {};
    };
    auto shell = make_shell();
    ASSERT_TRUE(app_setup(*shell, app_));
    const auto entries = journal_.entries();
    const auto at13 = std::ranges::find(entries, "step 13");
    ASSERT_NE(at13, entries.end());
    // Three entries counted from "step 13" are needed before at13 + 1 and at13 + 2 may be read.
    ASSERT_GE(entries.end() - at13, 3);
    EXPECT_EQ(*(at13 + 1), "step 14");
    EXPECT_EQ(*(at13 + 2), "fill 14");
}

}  // namespace
}  // namespace dovar::shell
