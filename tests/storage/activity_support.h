#pragma once
// Shared by the activity tests: a private data folder with "profil", a fake
// clock for the log, and direct access to the sealed file.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "storage_fixture.h"
#include "store_labels.h"
#include "../support/time_zone.h"

namespace dovar::storage::testing {

// 2024-12-15T12:00:00Z
inline constexpr std::uint64_t kNoonUtc = 1'734'264'000'000;

using TzGuard = test_support::TimeZoneScope;

class ActivityTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // The folders the start-up makes: the log's and the diagnostics'.
        std::filesystem::create_directories(root() / "profil");
        std::filesystem::create_directories(root() / "diagnose");
        reset_activity_log();
        clock_.set_ms(kNoonUtc);
        set_activity_clock(&clock_);
    }
    void TearDown() override {
        reset_activity_log();
        StorageTest::TearDown();
    }

    // A fresh process as far as the log is concerned, on the test's clock.
    void restart() {
        reset_activity_log();
        set_activity_clock(&clock_);
    }

    static void write_plaintext(std::string_view json, std::string_view label = labels::kActivityLog) {
        ASSERT_TRUE(write_sealed_file(activity_log_path(), as_bytes(json), label).has_value());
    }
    static std::string plaintext() {
        auto plain = read_sealed_file(activity_log_path(), labels::kActivityLog);
        if (!plain) return "<" + plain.error().message + ">";
        return std::string(plain->begin(), plain->end());
    }
    static std::string file_bytes() {
        std::ifstream in(activity_log_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::vector<ActivityEntry> stored() {
        auto entries = read_activity_log_file();
        EXPECT_TRUE(entries.has_value());
        return entries ? *entries : std::vector<ActivityEntry>{};
    }
    // What the cache holds now, loading it when needed.
    static std::vector<ActivityEntry> cached() {
        std::vector<ActivityEntry> out;
        const auto status =
            view_activity_log_cached([&](const ActivityLogEntries& e) { out.assign(e.begin(), e.end()); });
        EXPECT_TRUE(status.has_value());
        return out;
    }

    static ActivityEntry entry(std::string id, ActivityKind kind, std::uint64_t at, bool success = true,
                               std::optional<std::string> detail = std::nullopt, bool account = false,
                               bool sent = false) {
        return ActivityEntry{std::move(id), kind, success, at, std::move(detail), account, sent};
    }
    static void write_entries(const std::vector<ActivityEntry>& entries) {
        write_plaintext("{\"entries\":" + write_activity_log_json(entries) + "}");
    }

    FakeClock clock_;
};

}  // namespace dovar::storage::testing
