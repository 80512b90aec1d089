/*
 * Pins down when the app lock closes, how its file is understood at start, and what a lock sets
 * off. Time moves only through the fixture's clock_, so limits are checked to the nanosecond
 * without waiting. Asking is_app_locked changes nothing a user would see; dropping caches,
 * recording and emitting belong to the watcher's tick and to lock_now, and the tests check that
 * the two never report the same lock twice. Most watcher tests call idle_lock_watcher_start and
 * then tick by hand; one drives the whole loop through a fake sleep.
 */
#include "dovar/storage/app_lock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_lock_support.h"
#include "dovar/common/bytes.hpp"
#include "dovar/storage/lock_commands.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::storage {
namespace {

using namespace std::chrono_literals;
using testing::LockTest;
using testing::slot_range;
namespace fs = std::filesystem;

constexpr auto kMinute = std::chrono::minutes(1);

class app_lock_idle : public LockTest {};

// The limit itself still counts as open: 15 minutes are 900 s, and the lock closes only when the
// idle time is greater than that.
TEST_F(app_lock_idle, UnlockedAtExactlyTheTimeoutAndLockedOneNanosecondLater) {
    lock_on(15);
    clock_.advance(900s);
    EXPECT_FALSE(is_app_locked());
    clock_.advance_monotonic(1ns);
    EXPECT_TRUE(is_app_locked());
    EXPECT_TRUE(is_app_locked()) << "stays locked";
    // The check itself neither drops caches nor records anything.
    EXPECT_TRUE(slots_run().empty());
    EXPECT_TRUE(ui_actions().empty());
}

TEST_F(app_lock_idle, StoredTimeoutsAreUsedAsTheyStand) {
    struct Case {
        std::uint32_t minutes;
        std::chrono::nanoseconds still_open;
    };
    // Zero is neither "never" nor replaced by a default: the program is open in the very instant
    // of the unlock and closed one nanosecond later.
    for (const Case c : {Case{0, 0ns}, Case{90, 90 * kMinute}, Case{5, 5 * kMinute}}) {
        SCOPED_TRACE(c.minutes);
        ASSERT_TRUE(write_lock_state({true, c.minutes}));
        load_lock_state();
        EXPECT_TRUE(is_app_locked()) << "the lock is on at start";
        // Loading leaves the program locked, so the idle time under test starts with this unlock.
        mark_app_unlocked();
        clock_.advance_monotonic(c.still_open);
        EXPECT_FALSE(is_app_locked());
        clock_.advance_monotonic(1ns);
        EXPECT_TRUE(is_app_locked());
    }
}

// The first touch comes at minute 4, so at minute 8 only 4 of the 5 minutes are used. Two minutes
// later 6 have passed, and a touch must no longer open what has run out; only an authenticated
// unlock does.
TEST_F(app_lock_idle, LockTouchRenewsOnlyWhileUnlocked) {
    lock_on(5);
    clock_.advance(4 * kMinute);
    lock_touch();
    clock_.advance(4 * kMinute);
    EXPECT_FALSE(is_app_locked()) << "the touch restarted the idle time";

    clock_.advance(2 * kMinute);
    lock_touch();  // too late: the idle time has run out
    EXPECT_TRUE(is_app_locked());
    clock_.advance(1 * kMinute);
    auth_->next_ok = true;
    ASSERT_TRUE(lock_unlock());
    clock_.advance(5 * kMinute);
    EXPECT_FALSE(is_app_locked()) << "the idle time counts from the unlock";
    clock_.advance_monotonic(1ns);
    EXPECT_TRUE(is_app_locked());
}

TEST_F(app_lock_idle, WithTheLockOffNothingEverLocks) {
    // Relies on the reset in SetUp, which leaves the lock off.
    LockState s = lock_state();
    EXPECT_FALSE(s.enabled);
    clock_.advance(std::chrono::hours(24 * 365));
    EXPECT_FALSE(is_app_locked());
    // Even with unlocked cleared behind its back, off means not locked.
    mark_app_locked();
    EXPECT_FALSE(is_app_locked());
}

// ---- The lock file ------------------------------------------------------------

class app_lock_file : public LockTest {
protected:
    fs::path file() const { return root() / "sperre.bin"; }
    // Writes the bytes unsealed, for files that cannot be opened as a sealed store.
    void put(std::string_view bytes) {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void seal(std::string_view plain) {
        // A fatal assert in a helper ends just the helper: the failure is recorded, but the
        // calling test carries on.
        ASSERT_TRUE(write_sealed_file(file(), as_bytes(plain), labels::kAppLock));
    }
};

// With nothing there, or a folder in its place, the lock is off. A file that is there but can't be
// opened or parsed means on with 15 minutes, so damage to the file never leaves the program open.
TEST_F(app_lock_file, MissingOrFolderMeansOffAndUnreadableMeansLocked) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool enabled;
        std::uint32_t minutes;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, false, 15},
        {"folder", [&] { fs::create_directory(file()); }, false, 15},
        {"empty", [&] { put(""); }, true, 15},
        {"garbled", [&] { put(std::string(64, '\x5a')); }, true, 15},
        {"foreign key",
         [&] {
             // Sealed as off with 60 minutes: if the file could still be read, the case would show
             // those values instead of on and 15.
             seal(R"({"enabled":false,"timeoutMinutes":60})");
             // Another installation's key: the data key is replaced.
             ASSERT_TRUE(delete_keychain_secret(KeychainItem::DataKey));
         },
         true, 15},
        {"other label",
         [&] { ASSERT_TRUE(write_sealed_file(file(), as_bytes(R"({"enabled":false,"timeoutMinutes":60})"),
                                             labels::kActivityLog)); },
         true, 15},
        {"not json", [&] { seal("enabled"); }, true, 15},
        {"missing key", [&] { seal(R"({"enabled":false})"); }, true, 15},
        {"repeated key", [&] { seal(R"({"enabled":false,"enabled":false,"timeoutMinutes":5})"); }, true, 15},
        {"stored off", [&] { seal(R"({"enabled":false,"timeoutMinutes":60})"); }, false, 60},
        {"unknown key ignored", [&] { seal(R"({"timeoutMinutes":90,"extra":[1],"enabled":true})"); }, true, 90},
        {"array form", [&] { seal("[true,0]"); }, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(file(), ec);
        // Keeps a data key held in memory from the round before out of this one; the foreign key
        // case removes it from the keychain.
        clear_key_cache();
        c.make();
        // Leave whatever the last load set behind.
        apply_lock_config({!c.enabled, c.minutes + 1});
        // The state now holds the opposite of what is expected. For "stored off" that is on with
        // 61 minutes, so a load that did nothing could not pass.
        load_lock_state();
        const LockStatus status = current_lock_status();
        EXPECT_EQ(status.enabled, c.enabled);
        EXPECT_EQ(status.locked, c.enabled) << "the program starts locked exactly when the lock is on";
        EXPECT_EQ(status.timeoutMinutes, c.minutes);
        EXPECT_TRUE(fs::exists(file()) || std::string_view(c.name) == "missing") << "the file is left as it is";
    }
}

TEST_F(app_lock_file, WrittenCompactUnderTheLockLabel) {
    ASSERT_TRUE(write_lock_state({true, 60}));
    // Reads the raw text instead of calling load_lock_state, which would also accept other key
    // orders and extra keys.
    auto plain = read_sealed_file(file(), labels::kAppLock);
    ASSERT_TRUE(plain);
    EXPECT_EQ(as_text(*plain), R"({"enabled":true,"timeoutMinutes":60})");
}

TEST_F(app_lock_file, StatusJsonHasTheKeysInOrder) {
    // The initialiser is positional: available, enabled, locked, timeoutMinutes. Reordering the
    // members of LockStatus would silently change what this checks.
    EXPECT_EQ(lock_status_json({true, true, false, 15}),
              R"({"available":true,"enabled":true,"locked":false,"timeoutMinutes":15})");
    EXPECT_EQ(lock_status_json({}), R"({"available":false,"enabled":false,"locked":false,"timeoutMinutes":15})");
}

// ---- The watcher ----------------------------------------------------------------

class app_lock_watcher : public LockTest {};

TEST_F(app_lock_watcher, OneTickAfterTheTimeoutReportsTheLockOnce) {
    install_handle();
    auth_->is_available = true;
    lock_on(15);
    // Started while unlocked, so the later lock is a change the watcher has to report.
    idle_lock_watcher_start();
    clock_.advance(900s);
    idle_lock_watcher_tick();
    EXPECT_TRUE(slots_run().empty()) << "not yet over";

    clock_.advance_monotonic(1ns);
    idle_lock_watcher_tick();
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.timeout"});
    // A timeout runs the slots from 1 to 15 in ascending order, once each.
    EXPECT_EQ(slots_run(), slot_range(1, 15));
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, ActivityKind::app_locked);
    EXPECT_TRUE(entries[0].success);
    EXPECT_EQ(entries[0].detail, "timeout");
    const auto events = handle_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "*");
    EXPECT_EQ(events[0].event, "lock-changed");
    EXPECT_EQ(events[0].payload, R"({"available":true,"enabled":true,"locked":true,"timeoutMinutes":15})");

    clock_.advance(10s);
    idle_lock_watcher_tick();
    EXPECT_EQ(slots_run().size(), 15u) << "a lock is reported once";
    EXPECT_EQ(handle_->count("lock-changed"), 1u);
    EXPECT_EQ(activity().size(), 1u);
}

// Whichever caller asks first after the timeout finds the program locked, but asking reports
// nothing. The tick must therefore go by whether this lock was reported, not by whether it found
// the timeout itself.
TEST_F(app_lock_watcher, ReportsAlsoWhenAnotherCheckNoticedTheTimeoutFirst) {
    install_handle();
    lock_on(5);
    idle_lock_watcher_start();
    clock_.advance(6 * kMinute);
    // The command gate and worker threads all ask at once; one report follows.
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i) askers.emplace_back([] {
        for (int k = 0; k < 100; ++k) EXPECT_TRUE(is_app_locked());
    });
    // Joined before the tick, so the lock has certainly been noticed elsewhere by then.
    for (auto& t : askers) t.join();
    idle_lock_watcher_tick();
    idle_lock_watcher_tick();
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.timeout"});
    EXPECT_EQ(handle_->count("lock-changed"), 1u);
}

// Being locked at start is not a change. The watcher starts after the load and takes the locked
// state as already known, so two hours later there is still nothing to report.
TEST_F(app_lock_watcher, AProgramThatStartsLockedReportsNothing) {
    install_handle();
    ASSERT_TRUE(write_lock_state({true, 15}));
    load_lock_state();
    idle_lock_watcher_start();
    idle_lock_watcher_tick();
    clock_.advance(std::chrono::hours(2));
    idle_lock_watcher_tick();
    EXPECT_TRUE(is_app_locked());
    EXPECT_TRUE(slots_run().empty());
    EXPECT_TRUE(ui_actions().empty());
    EXPECT_TRUE(handle_->events().empty());
}

TEST_F(app_lock_watcher, WithTheLockOffItNeverRecords) {
    install_handle();
    idle_lock_watcher_start();
    for (int i = 0; i < 5; ++i) {
        clock_.advance(std::chrono::hours(1));
        idle_lock_watcher_tick();
    }
    EXPECT_TRUE(slots_run().empty());
    EXPECT_TRUE(ui_actions().empty());
    EXPECT_TRUE(activity().empty());
    EXPECT_TRUE(handle_->events().empty());
}

TEST_F(app_lock_watcher, TheLoopSleepsTenSecondsARound) {
    install_handle();
    lock_on(5);
    std::vector<std::chrono::nanoseconds> sleeps;
    // Five minutes pass in 31 rounds of 10 s; the lock falls in round 31.
    idle_lock_watcher([&](std::chrono::nanoseconds d) {
        // 30 rounds make 300 s, exactly the limit and still open; round 31 reaches 310 s and
        // locks.
        sleeps.push_back(d);
        clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        // Returning false ends the loop. Calls 1 to 40 return true and call 41 false, hence 41
        // sleeps; the rounds after the lock show that it isn't reported again.
        return sleeps.size() <= 40;
    });
    EXPECT_EQ(sleeps.size(), 41u);
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 10s; }));
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.timeout"});
    EXPECT_EQ(handle_->count("lock-changed"), 1u);
}

TEST_F(app_lock_watcher, EmitsNothingWithoutTheShellsHandle) {
    lock_on(5);
    idle_lock_watcher_start();
    clock_.advance(6 * kMinute);
    idle_lock_watcher_tick();
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.timeout"});
    // Installed only after the tick: an event without a handle is lost, not kept for later, while
    // the diagnostics record is written all the same.
    install_handle();
    EXPECT_TRUE(handle_->events().empty());
}

// ---- Locking at once ------------------------------------------------------------------

class app_lock_now : public LockTest {};

// Slots 4 to 9 are dropped even though nothing can lock, so the command still clears those caches
// for a user without the lock.
TEST_F(app_lock_now, WithTheLockOffRunsSlotsFourToNineAndRecordsOnlyLockNow) {
    install_handle();
    const LockStatus status = lock_now();
    EXPECT_FALSE(status.locked);
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(slots_run(), slot_range(4, 9));
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.now"});
    EXPECT_TRUE(activity().empty());
    EXPECT_TRUE(handle_->events().empty());
}

// Slots 4 to 9 run twice: first the part that lock_now does in any case, then the full pass from 1
// to 15 that belongs to a lock. The watcher must treat this lock as reported, or its next tick
// would add a "lock.timeout" and a second event.
TEST_F(app_lock_now, WithTheLockOnRecordsOneLockAndTheWatcherAddsNothing) {
    install_handle();
    lock_on(15);
    idle_lock_watcher_start();
    const LockStatus status = lock_now();
    EXPECT_TRUE(status.locked);
    EXPECT_TRUE(status.enabled);
    auto expected = slot_range(4, 9);
    const auto all = slot_range(1, 15);
    expected.insert(expected.end(), all.begin(), all.end());
    EXPECT_EQ(slots_run(), expected);
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, ActivityKind::app_locked);
    EXPECT_EQ(entries[0].detail, "manual");
    EXPECT_EQ(handle_->count("lock-changed"), 1u);

    clock_.advance(10s);
    idle_lock_watcher_tick();
    clock_.advance(std::chrono::hours(1));
    idle_lock_watcher_tick();
    EXPECT_EQ(activity().size(), 1u);
    EXPECT_EQ(handle_->count("lock-changed"), 1u);
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"lock.now"});
}

// ---- The registry ----------------------------------------------------------------

class app_lock_caches : public LockTest {};

TEST_F(app_lock_caches, EmptySlotsAreSkippedAndADropMayReplaceItsOwnSlot) {
    // An empty function empties a slot; this removes the drops that SetUp filled in.
    for (unsigned i = 1; i <= kLockCacheSlotCount; ++i) set_lock_cache_drop(static_cast<LockCacheSlot>(i), {});
    EXPECT_FALSE(lock_cache_drop_filled(LockCacheSlot::templates));
    int ran = 0;
    // No registry lock is held while a drop runs: it may touch the registry.
    set_lock_cache_drop(LockCacheSlot::templates, [&] {
        // This drop replaces its own slot while it is still running, so the registry must not
        // destroy the function it is calling.
        ++ran;
        set_lock_cache_drop(LockCacheSlot::templates, {});
        set_lock_cache_drop(LockCacheSlot::knowledge, [&] { ran += 10; });
    });
    clear_caches_on_lock();
    // The drop adds 1 and fills knowledge, which comes later in the order and runs in the same
    // pass for 10 more: slots are looked up when their turn comes. In the second pass templates is
    // empty and knowledge alone adds 10, which gives 21.
    EXPECT_EQ(ran, 11);
    clear_caches_on_lock();
    EXPECT_EQ(ran, 21);
}

TEST_F(app_lock_caches, NoDropRunsWithTheLockStateHeld) {
    lock_on(15);
    std::vector<bool> answered;
    // is_app_locked takes the state mutex; it would deadlock if a drop ran under it.
    for (unsigned i = 1; i <= kLockCacheSlotCount; ++i)
        set_lock_cache_drop(static_cast<LockCacheSlot>(i), [&] { answered.push_back(is_app_locked()); });
    (void)lock_now();
    // Six from slots 4 to 9, then fifteen from the full pass. The last answer is true because the
    // state is set to locked before that pass has ended.
    EXPECT_EQ(answered.size(), 6u + 15u);
    EXPECT_TRUE(answered.back());
}

TEST_F(app_lock_caches, SlotOneDropsTheActivityLogCache) {
    // Puts back the program's own drops, which SetUp had replaced with note-taking ones.
    testing::reset_cache_drops();
    EXPECT_TRUE(lock_cache_drop_filled(LockCacheSlot::activity_log));
    record_activity(ActivityKind::app_opened, true);
    // The file changes behind the cache; only a dropped cache sees it.
    ASSERT_TRUE(write_sealed_file(activity_log_path(), as_bytes("[]"), labels::kActivityLog));
    std::size_t cached = 0;
    ASSERT_TRUE(view_activity_log_cached([&](const ActivityLogEntries& e) { cached = e.size(); }));
    // Still the one recorded entry, although the file now holds an empty list. Without this step
    // the 0 below would not prove that the drop did anything.
    EXPECT_EQ(cached, 1u);
    clear_caches_on_lock();
    ASSERT_TRUE(view_activity_log_cached([&](const ActivityLogEntries& e) { cached = e.size(); }));
    EXPECT_EQ(cached, 0u);
}

}  // namespace
}  // namespace dovar::storage
