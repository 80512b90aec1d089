/*
 * Signs an installation in against a test server and gives its account a vault with this device as
 * a member. Construction resets the process-wide account state, sets the clock and settings, and
 * only then signs in, because that step uses them and the running server's address. The destructor
 * body withdraws the clock pointer and drops the caches before the members themselves are
 * destroyed.
 */
#pragma once
// A signed-in installation against the test sync server: its own data
// folder and secret store, a fake account clock and a vault on the server.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <optional>
#include <string>
#include <utility>

#include "../support/run_task.h"
#include "../support/sync_server/sync_server.h"
#include "../support/sync_server_process.h"
#include "../support/temp_data_folder.h"
#include "dovar/account/account_state.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::sync_test {

inline constexpr std::uint64_t kCloudNow = 1'766'000'000'000;

using test_support::optional_task;
using test_support::run_task;

class SyncServerTest : public ::testing::Test {
protected:
    SyncServerTest() : folder_("dovar-sync-server"), clock_(kCloudNow) {
        account::drop_session_cache();
        account::drop_account_state_cache();
        account::set_account_clock(&clock_);
        storage::publish_settings(storage::default_settings());
        EXPECT_TRUE(storage::update_settings([](storage::Settings& s) { s.installationId = "installation-1"; }));
        sign_in();
        // Vault at epoch 1 with a quota of UINT64_MAX, so no test meets the limit unless it lowers
        // it.
        server_.put_vault("account-1", test_support::SyncVault{"vault-1", 1, "", false, UINT64_MAX});
        server_.add_member("account-1", test_support::SyncMember{"device", "device-1", "pk-1", "Laptop", {}}, 1,
                           "wrapped-1");
    }
    ~SyncServerTest() override {
        account::set_account_clock(nullptr);
        account::drop_session_cache();
        account::drop_account_state_cache();
    }

    // A separate void method because ASSERT_TRUE returns from its function, which a constructor
    // does not permit.
    void sign_in() { ASSERT_TRUE(test_support::sign_in_test_device(server_.base_url(), kCloudNow)); }

    void set_strict_offline(bool on) {
        ASSERT_TRUE(storage::update_settings([on](storage::Settings& s) { s.strictOffline = on; }));
    }

    // Requests to a route ("PUT /blob/…" paths start with the prefix).
    std::size_t count(std::string_view method, std::string_view prefix) const {
        std::size_t n = 0;
        // Adds the condition as 0 or 1; both method and prefix must match.
        for (const auto& r : server_.requests()) n += r.method == method && r.target.starts_with(prefix);
        return n;
    }

    test_support::TempDataFolder folder_;
    FakeClock clock_;
    test_support::SyncServer server_;
};

}  // namespace dovar::sync_test
