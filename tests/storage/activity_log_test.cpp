#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity_support.h"
#include "dovar/common/uuid.hpp"
#include "dovar/storage/activity_export.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::storage::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

constexpr std::uint64_t kDayMs = 86'400'000;

class activity_log : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        reset_diagnostics_writer();
        cloud_signed_in.store(false);
    }
    void TearDown() override {
        cloud_signed_in.store(false);
        ActivityTest::TearDown();
    }

    static std::vector<std::string> ids_of(const std::vector<ActivityEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.id);
        return out;
    }
    static std::vector<std::string> kinds_of(const std::vector<ActivityEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.emplace_back(activity_kind_name(e.kind));
        return out;
    }
    // "ui" actions written to today's diagnostics file.
    std::vector<std::string> diagnostics_actions() const {
        std::vector<std::string> out;
        auto records = read_day_file_records(root() / kDiagnosticsFolder / diagnostics_day_file_name(clock_.now_ms()));
        if (!records) return out;
        for (const auto& r : *records) {
            const std::string text(r.begin(), r.end());
            const auto at = text.find("\"action\":\"");
            if (at != std::string::npos) {
                out.push_back(text.substr(at + 10, text.find('"', at + 10) - at - 10));
            }
        }
        return out;
    }
};

TEST_F(activity_log, StoresCompactJsonInRecordingOrderEvenWhenTheClockGoesBack) {
    record_activity(ActivityKind::app_opened, true);
    clock_.set_ms(kNoonUtc - 60'000);  // set back between two entries
    record_activity(ActivityKind::unlock_failed, false, "x");

    const std::string id = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    EXPECT_THAT(plaintext(),
                MatchesRegex("\\{\"entries\":\\[\\{\"id\":\"" + id +
                             "\",\"kind\":\"app_opened\",\"success\":true,\"occurredMs\":1734264000000,"
                             "\"detail\":null,\"account\":false,\"sent\":false\\},"
                             "\\{\"id\":\"" +
                             id +
                             "\",\"kind\":\"unlock_failed\",\"success\":false,\"occurredMs\":1734263940000,"
                             "\"detail\":\"x\",\"account\":false,\"sent\":false\\}\\]\\}"));
    // The list is the reverse of the recording order, not sorted by time.
    EXPECT_THAT(kinds_of(collect_activity_entries({})), ElementsAre("unlock_failed", "app_opened"));
}

TEST_F(activity_log, CleansTheDetail) {
    const struct {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    } cases[] = {
        {std::string(100, 'a'), std::string(80, 'a')},
        {"line\none\ttab\r", "lineonetab"},
        {"", ""},
        {std::nullopt, std::nullopt},
        // Characters, not bytes; C1 controls and DEL go too.
        {[] {
             std::string s;
             for (int i = 0; i < 90; ++i) s += "\xC3\xA4";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 80; ++i) s += "\xC3\xA4";
             return s;
         }()},
        {"a\u0085b\u007Fc\u009F", "abc"},
        // Skipped characters do not count towards the 80.
        {std::string(10, '\n') + std::string(80, 'b') + "c", std::string(80, 'b')},
    };
    for (const auto& c : cases) {
        record_activity(ActivityKind::export_created, true,
                        c.given ? std::optional<std::string_view>(*c.given) : std::nullopt);
    }
    const auto entries = stored();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(entries[i].detail, cases[i].stored) << i;
    }
    // "" and absent stay apart in the file.
    EXPECT_NE(plaintext().find("\"detail\":\"\","), std::string::npos);
    EXPECT_NE(plaintext().find("\"detail\":null,"), std::string::npos);
}

TEST_F(activity_log, KeepsTheNewest20000) {
    std::vector<ActivityEntry> old;
    for (std::size_t i = 0; i < kActivityMaxEntries - 1; ++i) {
        old.push_back(entry("old-" + std::to_string(i), ActivityKind::app_opened, kNoonUtc - 1000));
    }
    write_entries(old);

    record_activity(ActivityKind::app_closed, true);  // the 20,000th: all kept
    auto entries = stored();
    ASSERT_EQ(entries.size(), kActivityMaxEntries);
    EXPECT_EQ(entries.front().id, "old-0");

    record_activity(ActivityKind::app_locked, true, "manual");  // the 20,001st: the oldest goes
    entries = stored();
    ASSERT_EQ(entries.size(), kActivityMaxEntries);
    EXPECT_EQ(entries.front().id, "old-1");
    EXPECT_EQ(entries[kActivityMaxEntries - 2].kind, ActivityKind::app_closed);
    EXPECT_EQ(entries.back().kind, ActivityKind::app_locked);
}

TEST_F(activity_log, DropsEntriesOlderThan90DaysAtTheSave) {
    const std::uint64_t now = kNoonUtc;
    write_entries({
        entry("too-old", ActivityKind::app_opened, now - kActivityMaxAgeMs - 1),
        entry("just-kept", ActivityKind::app_opened, now - kActivityMaxAgeMs),
        entry("future", ActivityKind::app_opened, now + kDayMs),  // a clock set back later
        entry("recent", ActivityKind::app_opened, now - 1),
    });
    // Reading does not prune; the save does, with the time of saving.
    EXPECT_EQ(cached().size(), 4u);
    record_activity(ActivityKind::app_closed, true);
    EXPECT_THAT(ids_of(stored()), ElementsAre("just-kept", "future", "recent", ::testing::_));

    ActivityLogEntries list = {entry("a", ActivityKind::app_opened, 5)};
    prune_activity_log(list, 1000);  // now below 90 days: the cutoff is 0
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(activity_log, RecordsOneSuccessfulRenewalPerLocalDay) {
    // Each zone's local midnight of 2024-12-16, in UTC.
    const struct {
        const char* tz;
        std::uint64_t midnight;
    } zones[] = {
        {"<+14>-14", 1'734'256'800'000},  // 2024-12-15T10:00:00Z
        {"<-12>12", 1'734'350'400'000},   // 2024-12-16T12:00:00Z
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        restart();
        std::filesystem::remove(activity_log_path());
        TzGuard tz(z.tz);

        clock_.set_ms(z.midnight - kDayMs - 1);
        record_activity(ActivityKind::token_refreshed, true);  // the day before yesterday: no bearing
        clock_.set_ms(z.midnight - 3 * 3'600'000);
        record_activity(ActivityKind::token_refreshed, true);  // recorded: yesterday's is older
        clock_.set_ms(z.midnight - 1);
        record_activity(ActivityKind::app_opened, true);
        record_activity(ActivityKind::token_refreshed, true);  // same local day: dropped
        clock_.set_ms(z.midnight);
        record_activity(ActivityKind::token_refreshed, true);  // the next local day: recorded
        clock_.set_ms(z.midnight + 1);
        activity_report_wake().take();
        const std::string before = file_bytes();
        record_activity(ActivityKind::token_refreshed, true);  // dropped: no write, no wake-up
        EXPECT_EQ(file_bytes(), before);
        record_activity(ActivityKind::token_refreshed, false);  // failures always count
        record_activity(ActivityKind::token_refreshed, false);

        const auto entries = stored();
        std::vector<std::pair<std::uint64_t, bool>> got;
        for (const auto& e : entries) {
            if (e.kind == ActivityKind::token_refreshed) got.emplace_back(e.occurredMs, e.success);
        }
        EXPECT_THAT(got, ElementsAre(std::pair{z.midnight - kDayMs - 1, true},
                                     std::pair{z.midnight - 3 * 3'600'000, true}, std::pair{z.midnight, true},
                                     std::pair{z.midnight + 1, false}, std::pair{z.midnight + 1, false}));
    }
}

TEST_F(activity_log, UnreadableFileReadsAsEmptyAndIsReplaced) {
    const std::string good = R"({"id":"a","kind":"app_opened","success":true,"occurredMs":1)";
    const struct {
        const char* name;
        std::string plaintext;
        std::string_view label = labels::kActivityLog;
    } cases[] = {
        {"unknown kind", R"({"entries":[{"id":"a","kind":"app_exploded","success":true,"occurredMs":1}]})"},
        {"kind object form", R"({"entries":[{"id":"a","kind":{"app_opened":null},"success":true,"occurredMs":1}]})"},
        {"duplicate key", R"({"entries":[)" + good + R"(,"id":"b"}]})"},
        {"duplicate unknown key", R"({"entries":[)" + good + R"(,"x":1,"x":2}]})"},
        {"negative time", R"({"entries":[{"id":"a","kind":"app_opened","success":true,"occurredMs":-1}]})"},
        {"fractional time", R"({"entries":[{"id":"a","kind":"app_opened","success":true,"occurredMs":1.5}]})"},
        {"missing id", R"({"entries":[{"kind":"app_opened","success":true,"occurredMs":1}]})"},
        {"trailing text", R"({"entries":[]} x)"},
        {"two roots", R"({"entries":[]}{})"},
        {"array root of two", R"([[],[]])"},
        {"no entries key", R"({"items":[]})"},
        {"not json", "\x01\x02"},
        {"another store's label", R"({"entries":[]})", labels::kAudioManifest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        write_plaintext(c.plaintext, c.label);
        EXPECT_TRUE(collect_activity_entries({}).empty());
        record_activity(ActivityKind::app_opened, true);
        const auto entries = stored();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].kind, ActivityKind::app_opened);
    }
    // Not sealed at all.
    restart();
    std::ofstream(activity_log_path(), std::ios::binary | std::ios::trunc) << "plain bytes, not sealed";
    EXPECT_TRUE(collect_activity_entries({}).empty());
    record_activity(ActivityKind::app_closed, true);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(activity_log, FileFollowsTheCacheThroughPrunesChangesAndReloads) {
    // A log whose oldest entries expire a few at every save, with changes made
    // through actions, a clock set back, and a reload in between; the file must
    // always be the canonical text of the expected entries.
    const std::string pad(60, 'x');  // details stay below the 80 kept characters
    ActivityLogEntries model;
    const std::uint64_t first = kNoonUtc - kActivityMaxAgeMs + 60'000;
    for (int i = 0; i < 1000; ++i) {
        model.push_back(entry("p" + std::to_string(i), ActivityKind::app_opened, first + i * 60'000ull, true,
                              "p" + std::to_string(i) + pad));
    }
    write_entries({model.begin(), model.end()});

    auto check = [&](int step) {
        SCOPED_TRACE(step);
        const auto entries = stored();
        EXPECT_EQ(plaintext(), "{\"entries\":" + write_activity_log_json(entries) + "}");
        ASSERT_EQ(entries.size(), model.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            ASSERT_EQ(entries[i].detail, model[i].detail) << i;
            ASSERT_EQ(entries[i].sent, model[i].sent) << i;
            ASSERT_EQ(entries[i].occurredMs, model[i].occurredMs) << i;
        }
    };
    auto record = [&](const std::string& detail) {
        record_activity(ActivityKind::export_created, true, detail);
        model.push_back(entry("", ActivityKind::export_created, clock_.now_ms(), true, detail));
        prune_activity_log(model, clock_.now_ms());
    };
    auto mark_newest_sent = [&](bool save) {
        ASSERT_TRUE(load_activity_log_cached([&](ActivityLogEntries& entries) {
                        entries.back().sent = true;
                        if (save) {
                            EXPECT_TRUE(save_activity_log().has_value());
                        }
                        entries[entries.size() - 2].sent = true;  // after the save: kept for the next one
                    }).has_value());
        model.back().sent = true;
        if (save) prune_activity_log(model, clock_.now_ms());
        model[model.size() - 2].sent = true;
    };

    for (int step = 0; step < 40; ++step) {
        clock_.advance(std::chrono::minutes(30));  // 30 of the first entries expire per save
        if (step == 22) {
            clock_.set_ms(clock_.now_ms() - 2 * 3'600'000);  // set back: this entry expires out of order later
            record("back" + pad);
            clock_.set_ms(clock_.now_ms() + 2 * 3'600'000);
        }
        if (step == 25) mark_newest_sent(false);
        if (step == 30) mark_newest_sent(true);
        if (step == 32) drop_activity_log_cache();
        record("r" + std::to_string(step) + pad);
        check(step);
    }
}

TEST_F(activity_log, ReadsEveryAcceptedFormAndWritesItBackCanonically) {
    write_plaintext(
        R"( [ [ {"sent":true,"kind":"brain_enabled","occurredMs":7,"other":[1],"success":false,"id":"o","account":true},)"
        R"(["a","brain_deleted",true,8,"d",true,false],)"
        R"(["b","sign_in",true,9],)"
        R"({"id":"c","kind":"sign_out","success":true,"occurredMs":10,"detail":null} ] ] )");
    EXPECT_EQ(cached(), (std::vector<ActivityEntry>{
                            entry("o", ActivityKind::brain_enabled, 7, false, std::nullopt, true, true),
                            entry("a", ActivityKind::brain_deleted, 8, true, "d", true, false),
                            entry("b", ActivityKind::sign_in, 9),
                            entry("c", ActivityKind::sign_out, 10),
                        }));
    clock_.set_ms(20);
    record_activity(ActivityKind::app_opened, true);
    EXPECT_THAT(plaintext(), ::testing::StartsWith(
                                 R"({"entries":[{"id":"o","kind":"brain_enabled","success":false,"occurredMs":7,)"
                                 R"("detail":null,"account":true,"sent":true},{"id":"a","kind":"brain_deleted",)"));
    EXPECT_EQ(stored().size(), 5u);
}

TEST_F(activity_log, ReadFailureLeavesTheFileAndKeepsNewEntriesUntilALoadSucceeds) {
    const struct {
        const char* name;
        std::function<void(platform::MemorySecretStore&, bool)> fault;
    } faults[] = {
        {"I/O error",
         [](platform::MemorySecretStore&, bool on) {
             set_activity_read_fault(on ? std::optional(app_error_from_io(std::make_error_code(std::errc::io_error)))
                                        : std::nullopt);
         }},
        {"keychain unusable",
         [](platform::MemorySecretStore& keys, bool on) {
             clear_key_cache();
             keys.fail_always(on ? std::optional(platform::SecretStoreError::Unavailable) : std::nullopt);
         }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        restart();
        write_entries(
            {entry("f1", ActivityKind::app_opened, kNoonUtc - 2), entry("f2", ActivityKind::app_closed, kNoonUtc - 1)});
        const std::string before = file_bytes();

        f.fault(store(), true);
        cloud_signed_in.store(true);
        record_activity(ActivityKind::app_locked, true, "manual");
        cloud_signed_in.store(false);
        record_activity(ActivityKind::app_unlocked, true);
        EXPECT_FALSE(activity_report_wake().take());  // nothing saved, nothing to report
        EXPECT_FALSE(read_activity_log_file().has_value());
        EXPECT_TRUE(collect_activity_entries({}).empty());
        EXPECT_FALSE(release_unsent_account_entries().has_value());
        EXPECT_EQ(file_bytes(), before);

        f.fault(store(), false);
        record_activity(ActivityKind::app_opened, true);
        const auto entries = stored();
        EXPECT_THAT(kinds_of(entries),
                    ElementsAre("app_opened", "app_closed", "app_locked", "app_unlocked", "app_opened"));
        EXPECT_EQ(entries[0].id, "f1");
        // The release reached the waiting entry too.
        EXPECT_FALSE(entries[2].account);
    }
}

TEST_F(activity_log, WaitingEntriesReachTheFileOnTheNextLoadOfAnyUser) {
    write_entries({entry("f1", ActivityKind::app_opened, kNoonUtc - 1)});
    set_activity_read_fault(app_error_from_io(std::make_error_code(std::errc::io_error)));
    cloud_signed_in.store(true);
    record_activity(ActivityKind::app_locked, true, "timeout");
    set_activity_read_fault(std::nullopt);

    EXPECT_THAT(kinds_of(collect_activity_entries({})), ElementsAre("app_locked", "app_opened"));
    EXPECT_THAT(kinds_of(stored()), ElementsAre("app_opened", "app_locked"));
    // A due entry that reached the file wakes the account task.
    EXPECT_TRUE(activity_report_wake().take());
}

TEST_F(activity_log, FailedSaveLogsWriteFailedKeepsTheEntryAndDoesNotWake) {
    cloud_signed_in.store(true);
    std::filesystem::remove_all(root() / "profil");
    record_activity(ActivityKind::app_locked, true, "timeout");
    EXPECT_FALSE(activity_report_wake().take());
    EXPECT_FALSE(std::filesystem::exists(activity_log_path()));
    EXPECT_THAT(diagnostics_actions(), ElementsAre("activity.write_failed"));
    EXPECT_EQ(cached().size(), 1u);

    std::filesystem::create_directories(root() / "profil");
    record_activity(ActivityKind::app_unlocked, true);
    EXPECT_TRUE(activity_report_wake().take());
    EXPECT_THAT(kinds_of(stored()), ElementsAre("app_locked", "app_unlocked"));
    EXPECT_THAT(diagnostics_actions(), ElementsAre("activity.write_failed"));
}

TEST_F(activity_log, WakesOnlyForReportedKindsRecordedWhileSignedIn) {
    for (std::size_t k = 0; k < kActivityKindCount; ++k) {
        const auto kind = static_cast<ActivityKind>(k);
        for (const bool signed_in : {false, true}) {
            cloud_signed_in.store(signed_in);
            record_activity(kind, k % 2 == 0);
            const bool reported = k <= 4 || k == 7 || k >= 11;
            EXPECT_EQ(activity_report_wake().take(), signed_in && reported) << activity_kind_name(kind);
            EXPECT_EQ(stored().back().account, signed_in);
        }
    }
    // Signing in later does not make an earlier entry an account entry.
    cloud_signed_in.store(false);
    record_activity(ActivityKind::app_locked, true, "manual");
    cloud_signed_in.store(true);
    record_activity(ActivityKind::sign_in, true);
    EXPECT_FALSE(activity_report_wake().take());
    EXPECT_FALSE(stored()[stored().size() - 2].account);
}

TEST_F(activity_log, ReportWakeIsRememberedOnce) {
    ActivityReportWake wake;
    wake.raise();
    wake.raise();
    EXPECT_TRUE(wake.wait_for(0ms));
    EXPECT_FALSE(wake.wait_for(20ms));  // two raises ended one wait

    std::thread raiser([&] {
        std::this_thread::sleep_for(20ms);
        wake.raise();
    });
    EXPECT_TRUE(wake.wait_for(10s));
    raiser.join();
    EXPECT_FALSE(wake.take());
}

TEST_F(activity_log, ReleasesOnlyUnsentAccountEntries) {
    write_entries({
        entry("as", ActivityKind::app_opened, 1, true, std::nullopt, true, true),
        entry("a", ActivityKind::app_opened, 2, true, std::nullopt, true, false),
        entry("s", ActivityKind::app_opened, 3, true, std::nullopt, false, true),
        entry("-", ActivityKind::app_opened, 4, true, std::nullopt, false, false),
    });
    clock_.set_ms(10);
    ASSERT_TRUE(release_unsent_account_entries().has_value());
    std::vector<std::pair<bool, bool>> flags;
    for (const auto& e : stored()) flags.emplace_back(e.account, e.sent);
    EXPECT_THAT(flags, ElementsAre(std::pair{true, true}, std::pair{false, false}, std::pair{false, true},
                                   std::pair{false, false}));
    // Nothing left to change: no save.
    const std::string before = file_bytes();
    ASSERT_TRUE(release_unsent_account_entries().has_value());
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(activity_log, SavesOnlyUnderTheLockAndReadsTheFileOnlyWhenNotLoaded) {
    const auto outside = save_activity_log();
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().code, "E-APP-01");

    record_activity(ActivityKind::app_opened, true);
    ASSERT_TRUE(load_activity_log_cached([](ActivityLogEntries& entries) {
                    entries.front().sent = true;
                    EXPECT_TRUE(save_activity_log().has_value());
                }).has_value());
    EXPECT_TRUE(stored().front().sent);

    // The cache answers until it is dropped; then the file is read again.
    write_entries({entry("other", ActivityKind::sign_out, kNoonUtc)});
    EXPECT_THAT(kinds_of(collect_activity_entries({})), ElementsAre("app_opened"));
    drop_activity_log_cache();
    EXPECT_THAT(ids_of(collect_activity_entries({})), ElementsAre("other"));
}

TEST_F(activity_log, ConcurrentRecordsAllArriveWithDistinctIds) {
    set_activity_clock(nullptr);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) record_activity(ActivityKind::export_created, true, "txt");
        });
    }
    for (auto& t : threads) t.join();
    const auto entries = stored();
    ASSERT_EQ(entries.size(), std::size_t{kThreads * kEach});
    std::set<std::string> ids;
    for (const auto& e : entries) {
        const auto uuid = parse_uuid(e.id, UuidForm::Hyphenated);
        ASSERT_TRUE(uuid.has_value()) << e.id;
        EXPECT_EQ(uuid->version(), 7u);
        ids.insert(e.id);
    }
    EXPECT_EQ(ids.size(), entries.size());
}

}  // namespace
}  // namespace dovar::storage::testing
