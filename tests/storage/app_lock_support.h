/*
 * Puts time, the shell and the owner's consent under a test's control and reads back what the lock
 * code did. LockTest hands its clock, authentication and note-taking cache drops to the program's
 * global hooks in SetUp and withdraws them in TearDown, so one test's state does not reach the
 * next. The recording handle is created there too but not installed: a test that expects events
 * calls install_handle first. Results come back as the order of slots run, the emitted events, and
 * the diagnostics and activity files parsed from disk.
 */
#pragma once
// Shared by the lock, wipe and uninstall tests: a fake clock for the lock, a
// recording shell handle, a scripted owner authentication, slots that note
// when they run, and readers of the diagnostics and activity files.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/owner_auth.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/cache_drop_testing.hpp"
#include "dovar/storage/cleanup.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "storage_fixture.h"

namespace dovar::storage {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in dovar::storage and not in
// the testing namespace below. A failed comparison then prints the step as JSON.
inline void PrintTo(const CleanupStep& s, std::ostream* out) { *out << json::to_json(s); }

}  // namespace dovar::storage

namespace dovar::storage::testing {

namespace fs = std::filesystem;

struct Emitted {
    std::string label;  // "*" for every web view
    std::string event;
    std::string payload;
};

class RecordingHandle final : public platform::AppHandle {
public:
    void emit_all(std::string_view event, std::string_view payload) override { add("*", event, payload); }
    void emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
        add(label, event, payload);
    }
    void show_main_window() override { ++shown; }
    void request_exit(int code) override { exits.push_back(code); }

    // Returns a copy made under the mutex, so a test can index into it while other threads go on
    // emitting.
    std::vector<Emitted> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const Emitted& e) { return e.event == event; }));
    }

    std::atomic<int> shown{0};
    std::vector<int> exits;

private:
    void add(std::string_view label, std::string_view event, std::string_view payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(label), std::string(event), std::string(payload)});
    }
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

// An owner authentication that answers from a script, or from `answer`.
class FakeOwnerAuth final : public platform::OwnerAuth {
public:
    bool available() override { return is_available.load(); }
    Status authenticate(std::string_view reason, MonotonicTime deadline) override {
        {
            // The inner block releases the mutex before `answer` runs, so a scripted answer may
            // wait, or read `reasons` itself, without a deadlock.
            std::lock_guard lock(mutex);
            reasons.emplace_back(reason);
            deadlines.push_back(deadline);
        }
        ++prompts;
        // A set `answer` takes precedence and next_ok is then ignored. Refused prompts have been
        // counted and noted by this point as well.
        if (answer) return answer(deadline);
        return next_ok ? Status{} : fail(ErrorCode::E_LOCK_02);
    }

    std::atomic<bool> is_available{true};
    bool next_ok = true;
    std::function<Status(MonotonicTime)> answer;
    std::atomic<int> prompts{0};
    std::mutex mutex;
    std::vector<std::string> reasons;
    std::vector<MonotonicTime> deadlines;
};

// Storage with a fake lock clock, a recording handle, a fake authentication
// and every slot noting its number when it runs.
class LockTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // The sub-folders that start-up creates.
        for (const char* sub :
             {"vorgaenge", "audio", "originale", "aufnahmen", "modelle", "diagnose", "profil", "index"}) {
            fs::create_directory(root() / sub);
        }
        // The clock goes in before reset_app_lock and comes out after it in TearDown, so that any
        // time the reset reads is the fake one.
        set_lock_clock(&clock_);
        reset_app_lock();
        reset_cache_drops();
        reset_activity_log();
        reset_diagnostics_writer();
        handle_ = std::make_shared<RecordingHandle>();
        auth_ = std::make_shared<FakeOwnerAuth>();
        platform::install_owner_auth(auth_);
        // Overwrites the drops that reset_cache_drops has put back, the activity log's included,
        // so in these tests a lock clears no real cache. A test that needs the real ones calls
        // reset_cache_drops again. Slot numbers start at 1.
        for (unsigned i = 1; i <= kLockCacheSlotCount; ++i) {
            set_lock_cache_drop(static_cast<LockCacheSlot>(i), [this, i] {
                std::lock_guard lock(slots_mutex_);
                slots_run_.push_back(static_cast<int>(i));
            });
        }
    }

    // The drops capture this fixture and the lock holds a pointer to clock_, so both must be let
    // go before the members are destroyed.
    void TearDown() override {
        platform::install_app_handle(nullptr);
        platform::install_owner_auth(nullptr);
        reset_cache_drops();
        reset_activity_log();
        reset_diagnostics_writer();
        reset_app_lock();
        set_lock_clock(nullptr);
        StorageTest::TearDown();
    }

    void install_handle() { platform::install_app_handle(handle_); }

    std::vector<int> slots_run() {
        std::lock_guard lock(slots_mutex_);
        return slots_run_;
    }
    void forget_slots() {
        std::lock_guard lock(slots_mutex_);
        slots_run_.clear();
    }

    // The "action" of every "ui" event in the diagnostics log, in file order.
    std::vector<std::string> ui_actions() { return diagnostic_field("ui", "action"); }

    std::vector<std::string> diagnostic_field(std::string_view type, std::string_view key) {
        std::vector<std::string> out;
        for (const auto& record : diagnostic_records()) {
            const json::Value* event = record.find("event");
            if (event == nullptr) continue;
            const json::Value* t = event->find("type");
            if (t == nullptr || t->as_string() == nullptr || *t->as_string() != type) continue;
            const json::Value* v = event->find(key);
            out.push_back(v != nullptr && v->as_string() != nullptr ? *v->as_string() : "<none>");
        }
        return out;
    }

    // Every record of every day file, parsed, files in name order.
    std::vector<json::Value> diagnostic_records() {
        std::vector<json::Value> out;
        const fs::path folder = root() / std::string(kDiagnosticsFolder);
        for (const auto& name : names_in(folder)) {
            auto records = read_day_file_records(folder / name);
            EXPECT_TRUE(records.has_value()) << name;
            // An unreadable file has already failed the test; going on still shows the records of
            // the others.
            if (!records) continue;
            for (const auto& r : *records) {
                auto v = json::parse_value(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
                EXPECT_TRUE(v.has_value());
                if (v) out.push_back(std::move(*v));
            }
        }
        return out;
    }

    std::vector<ActivityEntry> activity() {
        auto entries = read_activity_log_file();
        EXPECT_TRUE(entries.has_value());
        // A failed read marks the test as failed and yields an empty list, so callers assert the
        // size before they index.
        return entries ? *entries : std::vector<ActivityEntry>{};
    }

    // Switches the lock on with a timeout and starts unlocked at the current time.
    void lock_on(std::uint32_t minutes = 15) { apply_lock_config({true, minutes}); }

    FakeClock clock_;
    std::shared_ptr<RecordingHandle> handle_;
    std::shared_ptr<FakeOwnerAuth> auth_;

private:
    std::mutex slots_mutex_;
    std::vector<int> slots_run_;
};

// Both ends are included: slot_range(4, 9) gives six numbers. A first above last gives an empty
// list.
inline std::vector<int> slot_range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i) out.push_back(i);
    return out;
}

}  // namespace dovar::storage::testing
