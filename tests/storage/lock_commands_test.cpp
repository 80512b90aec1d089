/*
 * Calls the lock commands with a clock moved by hand and a scripted owner authentication, then
 * compares their effects: the returned status, the sealed file, the activity entries, the UI
 * actions and the events. The app locks by idle time, so advancing the clock stands in for
 * waiting. Unlocking asks the owner only while the app is locked. Configuring asks only when the
 * lock is switched on, and a refused prompt or a failed write leaves both the file and the state
 * in memory as they were.
 */
#include "dovar/storage/lock_commands.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <thread>

#include "app_lock_support.h"
#include "dovar/common/texts.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::storage {
namespace {

using namespace std::chrono_literals;
using testing::LockTest;
namespace fs = std::filesystem;

class lock_commands : public LockTest {
protected:
    // The language is fixed because the tests compare the text of the prompts, and the handle must
    // be in place before a command sends an event.
    void SetUp() override {
        LockTest::SetUp();
        set_ui_language("en");
        install_handle();
    }

    // The lock on and the app locked, as after a start with the lock on.
    void start_locked(std::uint32_t minutes = 15) {
        // Goes through the file as a real start does: loading a configuration with the lock on
        // begins in the locked state.
        ASSERT_TRUE(write_lock_state({true, minutes}));
        load_lock_state();
        ASSERT_TRUE(is_app_locked());
    }

    fs::path file() const { return root() / "sperre.bin"; }

    // Gives nothing when there is no file, which is how the default configuration is stored. A
    // file that cannot be opened or parsed also marks the test as failed, so it is not mistaken
    // for the default.
    std::optional<app_lock::Config> stored() {
        if (!fs::exists(file())) return std::nullopt;
        auto plain = read_sealed_file(file(), labels::kAppLock);
        EXPECT_TRUE(plain);
        if (!plain) return std::nullopt;
        auto parsed = json::from_text<app_lock::Config>(as_text(*plain));
        EXPECT_TRUE(parsed);
        return parsed ? std::optional(*parsed) : std::nullopt;
    }

    std::vector<ActivityKind> kinds() {
        std::vector<ActivityKind> out;
        for (const auto& e : activity()) out.push_back(e.kind);
        return out;
    }
};

TEST_F(lock_commands, UnlockWhileNotLockedShowsNoPrompt) {
    const auto status = lock_unlock();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->locked);
    EXPECT_EQ(auth_->prompts, 0);
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.unlock"});
    // The event is sent and the action recorded even though nothing changed; only the activity
    // entry depends on the app having been locked.
    EXPECT_EQ(handle_->count("lock-changed"), 1u);
    EXPECT_TRUE(activity().empty()) << "activity only when the app was locked";
}

TEST_F(lock_commands, UnlockWithTheOwnerAuthenticated) {
    start_locked();
    const auto status = lock_unlock();
    ASSERT_TRUE(status);
    // The fields are available, enabled, locked and the timeout in minutes, in the order of the
    // JSON payload below.
    EXPECT_EQ(*status, (LockStatus{true, true, false, 15}));
    ASSERT_EQ(auth_->reasons.size(), 1u);
    EXPECT_EQ(auth_->reasons[0], "unlock Dovar Ziror");
    // The clock stands still unless a test moves it, so the deadline can be compared exactly.
    EXPECT_EQ(auth_->deadlines[0], clock_.monotonic() + 180s);
    EXPECT_EQ(kinds(), std::vector{ActivityKind::app_unlocked});
    EXPECT_TRUE(activity()[0].success);
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.unlock"});
    const auto events = handle_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"available":true,"enabled":true,"locked":false,"timeoutMinutes":15})");
    EXPECT_EQ(respond_lock_status(status), lock_status_json(*status));
}

TEST_F(lock_commands, RefusedUnlocksLeaveTheAppLockedWithAnUnlockFailedEntry) {
    struct Case {
        const char* name;
        bool available;
        std::function<Status(MonotonicTime)> answer;
        std::string_view code;
        int prompts;
    };
    // The second case answers with E_APP_01, which comes out as E-LOCK-02, while E-LOCK-03 keeps
    // its code. The unavailable case needs no answer, since the prompt is never reached and its
    // count stays 0.
    const std::vector<Case> cases = {
        {"cancelled", true, [](MonotonicTime) -> Status { return fail(ErrorCode::E_LOCK_02); }, "E-LOCK-02", 1},
        {"other failure mapped", true, [](MonotonicTime) -> Status { return fail(ErrorCode::E_APP_01); },
         "E-LOCK-02", 1},
        {"unavailable", false, nullptr, "E-LOCK-03", 0},
        {"gone away", true, [](MonotonicTime) -> Status { return fail(ErrorCode::E_LOCK_03); }, "E-LOCK-03", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_locked();
        auth_->is_available = c.available;
        auth_->answer = c.answer;
        auth_->prompts = 0;
        // Entries pile up over the rounds, so each round compares with the count at its own start.
        const std::size_t before = activity().size();
        const auto events_before = handle_->events().size();

        const auto status = lock_unlock();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code, c.code);
        EXPECT_EQ(status.error(), app_error(c.code == "E-LOCK-02" ? ErrorCode::E_LOCK_02 : ErrorCode::E_LOCK_03))
            << "no detail";
        EXPECT_EQ(respond_lock_status(status).error().code, c.code);
        EXPECT_EQ(auth_->prompts, c.prompts);
        EXPECT_TRUE(is_app_locked());
        const auto entries = activity();
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back().kind, ActivityKind::unlock_failed);
        EXPECT_FALSE(entries.back().success);
        EXPECT_EQ(entries.back().detail, std::nullopt);
        EXPECT_EQ(handle_->events().size(), events_before) << "no event";
    }
    EXPECT_TRUE(ui_actions().empty()) << "no lock.unlock when refused";
}

TEST_F(lock_commands, APromptLeftUnansweredForThreeMinutesFails) {
    start_locked();
    // Tells the test that the prompt is open and its deadline taken. If the clock moved before
    // that, the deadline would lie 179 seconds later and the prompt would not end when expected.
    std::promise<void> asked;
    auth_->answer = [&](MonotonicTime deadline) -> Status {
        asked.set_value();
        while (clock_.monotonic() < deadline) std::this_thread::sleep_for(1ms);
        return fail(ErrorCode::E_LOCK_02);
    };
    auto result = std::async(std::launch::async, [] { return lock_unlock(); });
    asked.get_future().wait();
    clock_.advance(179s);
    // One second is left, so the prompt must still be open. These 20 ms are real time, enough for
    // the 1 ms polling loop to notice a deadline that came too early.
    EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
    // Now 180 seconds have passed. The loop runs while the time is less than the deadline, so it
    // ends exactly on it.
    clock_.advance(1s);
    const auto status = result.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, "E-LOCK-02");
    EXPECT_TRUE(is_app_locked());
    EXPECT_EQ(kinds(), std::vector{ActivityKind::unlock_failed});
}

TEST_F(lock_commands, TwoUnlocksAtOnceShowTwoPrompts) {
    start_locked();
    // Each answer waits here until the other prompt is open too. If unlocks ran one after the
    // other, the first would wait for good and the test would hang.
    std::barrier both(2);
    auth_->answer = [&](MonotonicTime) -> Status {
        both.arrive_and_wait();  // neither prompt waits for the other to end
        return {};
    };
    auto a = std::async(std::launch::async, [] { return lock_unlock(); });
    auto b = std::async(std::launch::async, [] { return lock_unlock(); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(auth_->prompts, 2);
    EXPECT_FALSE(is_app_locked());
    // Both prompts opened while the app was locked, so both unlocks leave an entry, although one
    // of them finishes when the app is already open.
    EXPECT_EQ(kinds(), (std::vector{ActivityKind::app_unlocked, ActivityKind::app_unlocked}));
}

TEST_F(lock_commands, ConfigureRefusesOtherTimeoutsWithoutPromptOrWrite) {
    // Values below, between and above the timeouts 5, 15 and 60 that the other tests use, up to
    // the largest 32-bit number.
    for (const std::uint32_t minutes : {0u, 1u, 10u, 30u, 90u, 4'294'967'295u}) {
        SCOPED_TRACE(minutes);
        const auto status = lock_configure(true, minutes);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), app_error(ErrorCode::E_APP_03));
    }
    EXPECT_EQ(auth_->prompts, 0);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(lock_config(), (app_lock::Config{false, 15}));
    EXPECT_TRUE(ui_actions().empty());
}

TEST_F(lock_commands, SwitchingOnAsksTheOwnerAndStartsUnlocked) {
    // Three idle hours are far more than the new 60 minutes. If switching on did not restart the
    // idle time, the app would be locked at once.
    clock_.advance(3h);
    const auto status = lock_configure(true, 60);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (LockStatus{true, true, false, 60}));
    ASSERT_EQ(auth_->reasons.size(), 1u);
    EXPECT_EQ(auth_->reasons[0], "turn on the app lock for Dovar Ziror");
    EXPECT_EQ(stored(), (app_lock::Config{true, 60}));
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.enable"});
    EXPECT_TRUE(activity().empty());
    EXPECT_TRUE(handle_->events().empty()) << "the answer carries the new state";
    clock_.advance(60min);
    EXPECT_FALSE(is_app_locked()) << "the idle time starts at the change";
    // Exactly 60 idle minutes still count as in use; one nanosecond more locks.
    clock_.advance_monotonic(1ns);
    EXPECT_TRUE(is_app_locked());
}

TEST_F(lock_commands, ChangingTheTimeoutOfARunningLockNeedsNoPromptAndRestartsTheIdleTime) {
    ASSERT_TRUE(lock_configure(true, 15));
    // Fourteen idle minutes fit into the old timeout but not into the new one of five, so keeping
    // the old idle time would lock the app as soon as the change is made.
    clock_.advance(14min);
    // Switching on has already asked once; the count starts again so that it covers only the
    // change of timeout.
    auth_->prompts = 0;
    const auto status = lock_configure(true, 5);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (LockStatus{true, true, false, 5}));
    EXPECT_EQ(auth_->prompts, 0);
    clock_.advance(5min);
    EXPECT_FALSE(is_app_locked());
    EXPECT_EQ(stored(), (app_lock::Config{true, 5}));
}

TEST_F(lock_commands, SwitchingOffStoresTheDefaultAsNoFile) {
    ASSERT_TRUE(lock_configure(true, 15));
    const auto off = lock_configure(false, 15);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, (LockStatus{true, false, false, 15}));
    // Off with 15 minutes equals the default, so the file is removed instead of written.
    EXPECT_FALSE(fs::exists(file()));
    load_lock_state();
    EXPECT_EQ(lock_config(), (app_lock::Config{false, 15})) << "a restart starts with the lock off";

    ASSERT_TRUE(lock_configure(false, 60));
    EXPECT_EQ(stored(), (app_lock::Config{false, 60})) << "off with another timeout is written";
    EXPECT_EQ(auth_->prompts, 1) << "only switching on asks";
    EXPECT_EQ(ui_actions(), (std::vector<std::string>{"lock.enable", "lock.disable", "lock.disable"}));

    // Removing a file that is not there, or cannot be removed, is not visible.
    fs::remove(file());
    // A folder with something inside now stands at the file's path, so a plain remove fails, and
    // the command must still succeed.
    fs::create_directories(file() / "inside");
    EXPECT_TRUE(lock_configure(false, 15));
}

TEST_F(lock_commands, FailedAuthenticationOrWriteChangesNothing) {
    auth_->next_ok = false;
    auto refused = lock_configure(true, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-LOCK-02");
    auth_->is_available = false;
    refused = lock_configure(true, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-LOCK-03");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(activity().empty()) << "configure records no unlock_failed";

    auth_->is_available = true;
    auth_->next_ok = true;
    ASSERT_TRUE(lock_configure(true, 15));
    // Lets time pass, so an idle time restarted by the failed change would show as a different
    // lastActivity.
    clock_.advance(10min);
    const LockState before = lock_state();
    store().fail_always(platform::SecretStoreError::Unavailable);
    // With the key still cached the file could be sealed without the store, and the write would
    // not fail as planned.
    clear_key_cache();
    const auto failed = lock_configure(true, 60);
    // The store must work again before stored() is called below, since opening the file needs the
    // key that was dropped from the cache.
    store().fail_always(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "E-APP-04");
    const LockState after = lock_state();
    EXPECT_EQ(after.timeoutMinutes, before.timeoutMinutes);
    EXPECT_EQ(after.lastActivity, before.lastActivity) << "the idle time was not restarted";
    EXPECT_EQ(stored(), (app_lock::Config{true, 15})) << "the file is unchanged";
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.enable"});
}

TEST_F(lock_commands, TouchWhileLockedChangesNothing) {
    start_locked(5);
    lock_touch();
    clock_.advance(1min);
    lock_touch();
    EXPECT_TRUE(is_app_locked()) << "a touch never unlocks";
    ASSERT_TRUE(lock_unlock());
    // Nine minutes pass after the unlock, but only five after the touch, which is still within the
    // timeout. Without the touch the app would be locked here.
    clock_.advance(4min);
    lock_touch();
    clock_.advance(5min);
    EXPECT_FALSE(is_app_locked());
}

TEST_F(lock_commands, StatusOfALockedAppWithoutAuthentication) {
    start_locked();
    auth_->is_available = false;
    // The app still reports itself as enabled and locked when the owner cannot be authenticated;
    // only the first field changes.
    EXPECT_EQ(lock_status(), (LockStatus{false, true, true, 15}));
    // Asking for the status is a plain read: it sends no event and records no action.
    EXPECT_TRUE(handle_->events().empty());
    EXPECT_TRUE(ui_actions().empty());
}

}  // namespace
}  // namespace dovar::storage
