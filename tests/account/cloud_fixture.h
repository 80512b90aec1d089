/*
 * Builds the surroundings that account code needs out of fakes, so that a test can read back what
 * the code did. CloudTest puts its fakes into process-wide hooks when it is constructed and takes
 * them out when it is destroyed, so two such tests cannot run at the same time in one process. A
 * test calls sign_in, drives the account code and then looks at the recorded requests, the stored
 * session, the diagnostics events and the activity log.
 */
#pragma once
// A signed-in installation against the fake cloud: its own data folder and
// secret store, a fake clock, a recording app handle and shell.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../support/diagnostics_events.h"
#include "../support/fake_cloud.h"
#include "../support/run_task.h"
#include "../support/stub_shell.h"
#include "../support/temp_data_folder.h"
#include "dovar/account/account_state.hpp"
#include "dovar/account/session.hpp"
#include "dovar/account/slots.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::account::testing {

// In milliseconds and a whole number of seconds, so the division by 1000 for request timestamps
// gives exactly 1,766,000,000.
inline constexpr std::uint64_t kNow = 1'766'000'000'000;

// Keeps emitted events under a lock, because they may arrive on a thread other than the test's.
// Events for one window and for all windows land in the same list without their target, so a test
// cannot tell them apart.
class RecordingHandle final : public platform::AppHandle {
public:
    void emit_all(std::string_view event, std::string_view payload) override {
        const std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    void emit_to(std::string_view, std::string_view event, std::string_view payload) override {
        // No lock is taken here: emit_all locks the same mutex, which is not recursive, so holding
        // it already would deadlock.
        emit_all(event, payload);
    }
    void show_main_window() override {}
    void request_exit(int) override {}

    // Returns copies in order of arrival, so the result stays valid while further events are
    // recorded.
    std::vector<std::pair<std::string, std::string>> named(std::string_view name) {
        const std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : events) {
            if (e.first == name) out.push_back(e);
        }
        return out;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

class NotifyingShell final : public test_support::StubShell {
public:
    // Reports success after recording, so the caller goes on as if the notification had been
    // shown.
    Status show_notification(std::string_view title, std::string_view body) override {
        const std::lock_guard lock(mutex);
        notifications.emplace_back(title, body);
        return {};
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> notifications;
};

using test_support::optional_task;
using test_support::run_task;

// These caches and the signed-in flag live as long as the process. CloudTest resets them both on
// the way in and on the way out, so a test neither starts from another's session nor leaves its
// own behind.
inline void reset_account_caches() {
    drop_session_cache();
    drop_account_state_cache();
    storage::testing::reset_activity_log();
    storage::testing::reset_diagnostics_writer();
    storage::cloud_signed_in.store(false);
}

class CloudTest : public ::testing::Test {
protected:
    CloudTest() : folder_("dovar-cloud"), clock_(kNow) {
        std::filesystem::create_directories(folder_.data() / storage::kDiagnosticsFolder);
        reset_account_caches();
        set_account_clock(&clock_);
        set_account_shell(&shell_);
        platform::install_app_handle(handle_);
        // Defaults are published before the update below, so the installation id is added to known
        // values and not to what an earlier test left. That update is checked with EXPECT because
        // the fatal assertions cannot be used in a constructor.
        storage::publish_settings(storage::default_settings());
        EXPECT_TRUE(storage::update_settings([](storage::Settings& s) { s.installationId = "installation-1"; }));
    }
    ~CloudTest() override {
        // The clock and shell hooks hold pointers to members, which are destroyed after this body,
        // so the hooks are cleared first. The wipe callback is cleared too, in case a test
        // installed one.
        set_wipe_local_sync_state({});
        platform::install_app_handle(nullptr);
        set_account_shell(nullptr);
        set_account_clock(nullptr);
        reset_account_caches();
    }

    // A session in the store (not the cache) and the signed-in state
    // against the fake.
    void sign_in(std::uint64_t expires_ms, std::string access = "access-0", std::string refresh = "refresh-0") {
        // The fatal assertions in this helper leave only the helper; the calling test goes on.
        Session session;
        session.accessToken.assign(access);
        session.accessExpiresMs = expires_ms;
        session.refreshToken.assign(refresh);
        session.deviceId = "device-1";
        session.scope = "sync profile";
        ASSERT_TRUE(save_cloud_session(session));
        AccountState state;
        state.deviceId = "device-1";
        state.lastDeviceId = "device-1";
        state.signedInMs = kNow - 1000;
        // Tokens are tied to this address: when the state names another cloud, requests are
        // refused with E-ACCOUNT-04.
        state.cloudApp = cloud_.base_url();
        ASSERT_TRUE(save_account_state(state));
        storage::cloud_signed_in.store(true);
    }

    // Looks in the secret store itself, so a session that survives merely in the cache does not
    // count.
    std::optional<std::string> stored_session() const {
        return folder_.secrets()->peek("Dovar Ziror", "cloud-session");
    }

    // The folder name is spelled out here, while the constructor creates the folder through
    // kDiagnosticsFolder; the two have to agree or the event readers look in the wrong place.
    std::vector<std::string> ui_actions() const { return test_support::ui_actions(folder_.data() / "diagnose"); }
    std::vector<json::Value> network_events() const {
        std::vector<json::Value> out;
        for (auto& e : test_support::diagnostics_events(folder_.data() / "diagnose")) {
            if (test_support::event_text(e, "type") == "network") out.push_back(e);
        }
        return out;
    }

    std::vector<storage::ActivityEntry> activity() const {
        std::vector<storage::ActivityEntry> out;
        // The entries are copied while the callback runs, so the result does not depend on how
        // long the viewed log lives.
        EXPECT_TRUE(storage::view_activity_log_cached(
            [&](const storage::ActivityLogEntries& entries) { out.assign(entries.begin(), entries.end()); }));
        return out;
    }

    test_support::TempDataFolder folder_;
    FakeClock clock_;
    NotifyingShell shell_;
    std::shared_ptr<RecordingHandle> handle_ = std::make_shared<RecordingHandle>();
    test_support::FakeCloud cloud_;
};

}  // namespace dovar::account::testing
