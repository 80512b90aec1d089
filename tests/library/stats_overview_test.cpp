/*
 * Checks the figures computed from statistics rows: speaking rate, growth, hours and money saved,
 * month history, heat map, applications and streak. A table of cases passes hand-made rows to
 * compute_stats_overview with a fixed present, so the dates and limits can be worked out by hand.
 * The month helpers are then tested alone, and a last test goes through the stored files, where
 * the word totals come from the statistics and the number of recordings from the index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "dovar/common/time_text.hpp"
#include "dovar/library/statistics.hpp"
#include "library_fixture.h"

namespace dovar {
namespace {

constexpr std::uint64_t kDay = 86'400'000;

// Milliseconds since the epoch for a UTC date, at noon unless an hour is given. Noon keeps a row
// well inside its day; the tests of a month's edge pass 23 or 0 instead. The cast needs dates from
// 1970 on, as earlier ones would wrap around.
std::uint64_t at(std::int64_t year, unsigned month, unsigned day, unsigned hour = 12) {
    return static_cast<std::uint64_t>(days_from_civil({year, month, day})) * kDay + hour * 3'600'000ull;
}

// Every case sees this as the present: noon on 15 June 2025. The expected months and days below
// depend on it.
const std::uint64_t kNow = at(2025, 6, 15);

// A finished dictation by hotkey with the given figures. Speech defaults to 0 seconds, so a row
// adds nothing to the speaking rate unless a case asks for it.
IndexEntry row(std::string id, std::uint64_t created_ms, std::uint64_t words, double speech = 0) {
    IndexEntry r;
    r.id = std::move(id);
    r.origin = VorgangOrigin::Hotkey;
    r.status = VorgangStatus::Done;
    r.createdMs = created_ms;
    r.words = words;
    r.speechSeconds = speech;
    return r;
}

// Marks a row as inserted into an application. It works on its own copy, and without a bundle the
// row has just the name.
IndexEntry inserted_into(IndexEntry r, std::string app, std::optional<std::string> bundle = {}) {
    r.inserted = true;
    r.targetApp = std::move(app);
    r.targetBundle = std::move(bundle);
    return r;
}

// One row set and the checks on its overview. The name is also used to find the two cases whose
// rows are filled in later, so renaming one of those means changing the loop too.
struct OverviewCase {
    const char* name;
    std::vector<IndexEntry> rows;
    std::function<void(const StatsOverview&)> check;
};

TEST(stats_overview, FiguresOfTheCases) {
    std::vector<IndexEntry> thirteen_months;
    for (unsigned m = 0; m < 13; ++m) {
        // Seven months fall in 2024 and six in 2025: m = 6 gives 2024-12 and m = 7 gives 2025-01.
        const std::int64_t year = m < 7 ? 2024 : 2025;
        const unsigned month = m < 7 ? 6 + m : m - 6;  // 2024-06 … 2025-06
        IndexEntry r = row("m" + std::to_string(m), at(year, month, 3), 10);
        // The hours rise by one a month, so a figure tells which month it came from: July 2024 has
        // 2 hours and June 2025 has 13.
        r.durationSeconds = 3600.0 * (m + 1);
        thirteen_months.push_back(r);
    }
    IndexEntry file_row = row("f", kNow, 5);
    file_row.origin.reset();
    file_row.kind = VorgangKind::File;
    IndexEntry dictation_row = row("d", kNow, 7);
    dictation_row.origin.reset();
    IndexEntry app_row = row("a", kNow, 2);
    app_row.origin = VorgangOrigin::App;

    const std::vector<OverviewCase> cases = {
        {"no rows",
         {},
         [](const StatsOverview& o) {
             EXPECT_EQ(o, StatsOverview{});
             // Optional figures are written as null and fractional ones as 0.0, while counts stay
             // plain integers.
             EXPECT_EQ(write_stats_overview_json(o),
                       "{\"totalWords\":0,\"wordsThisMonth\":0,\"wordsLastMonth\":0,\"growthPercent\":null,"
                       "\"wpm\":null,\"fasterThanPercent\":null,\"correctionsTotal\":0,\"wordsCorrected\":0,"
                       "\"fillersRemoved\":0,\"dictionaryFixes\":0,\"books\":0.0,\"wordsByOrigin\":{},"
                       "\"month\":{\"words\":0,\"audioHours\":0.0,\"typingHours\":0.0,\"assistantHours\":0.0,"
                       "\"dovarHours\":0.0,\"savedVsAssistantHours\":0.0,\"savedVsTypingHours\":0.0,"
                       "\"savedEur\":0.0},\"monthHistory\":[],\"heatmap\":[],\"byApp\":[],\"streakDays\":0,"
                       "\"vorgaenge\":0}");
         }},
        {"rows without words are left out",
         {row("z", kNow, 0, 500)},
         [](const StatsOverview& o) { EXPECT_EQ(o, StatsOverview{}); }},
        {"179 s of speech", {row("a", kNow, 300, 179)}, [](const StatsOverview& o) { EXPECT_FALSE(o.wpm); }},
        {"180 s of speech: exactly 100 wpm",
         {row("a", kNow, 300, 180)},
         [](const StatsOverview& o) {
             // 300 words in 3 minutes. One second less of speech, as in the case before, gives no
             // rate at all.
             EXPECT_EQ(o.wpm, 100.0);
             EXPECT_EQ(o.fasterThanPercent, 50.0);
         }},
        {"below 100 wpm",
         {row("a", kNow, 299, 180)},
         [](const StatsOverview& o) {
             // 299 / 3 = 99.67, rounded to one decimal. Below 100 there is no comparison.
             EXPECT_EQ(o.wpm, 99.7);
             EXPECT_FALSE(o.fasterThanPercent);
         }},
        {"124 wpm", {row("a", kNow, 372, 180)}, [](const StatsOverview& o) { EXPECT_EQ(o.fasterThanPercent, 93.0); }},
        {"far above 100 wpm",
         {row("a", kNow, 30'000, 180)},
         [](const StatsOverview& o) {
             // 30,000 words in 3 minutes. The percentage stops at 99.9 and does not reach 100.
             EXPECT_EQ(o.wpm, 10'000.0);
             EXPECT_EQ(o.fasterThanPercent, 99.9);
         }},
        {"30 words last month, 45 this month",
         {row("l", at(2025, 5, 31, 23), 30), row("t", at(2025, 6, 1, 0), 45)},
         [](const StatsOverview& o) {
             // The two rows lie one hour apart on either side of midnight, at 23:00 on 31 May and
             // 0:00 on 1 June. Growth is (45 - 30) / 30 = 50 percent; without words last month
             // there is nothing to divide by, so the next case expects no value.
             EXPECT_EQ(o.wordsLastMonth, 30u);
             EXPECT_EQ(o.wordsThisMonth, 45u);
             EXPECT_EQ(o.growthPercent, 50.0);
         }},
        {"nothing last month", {row("t", kNow, 45)}, [](const StatsOverview& o) { EXPECT_FALSE(o.growthPercent); }},
        {"nothing this month",
         {row("l", at(2025, 5, 2), 30)},
         [](const StatsOverview& o) { EXPECT_EQ(o.growthPercent, -100.0); }},
        {"one inserted dictation",
         {inserted_into(row("a", kNow, 10), "Mail")},
         [](const StatsOverview& o) { EXPECT_TRUE(o.byApp.empty()); }},
        {"two into one application",
         {inserted_into(row("b", kNow, 10), "Mail"), inserted_into(row("a", kNow, 30), "Mail", "com.apple.mail")},
         [](const StatsOverview& o) {
             // Rows are joined by the application's name. The first has no bundle, so it is taken
             // from the second; the words add up to 10 + 30.
             ASSERT_EQ(o.byApp.size(), 1u);
             EXPECT_EQ(o.byApp[0], (AppUsage{"Mail", "com.apple.mail", 40, 2, 100.0}));
         }},
        {"two applications",
         {inserted_into(row("a", kNow, 1), "Pages", "p2"), inserted_into(row("b", kNow, 2), "Mail"),
          inserted_into(row("c", kNow, 1), "Pages", "p3"), row("d", kNow, 50)},
         [](const StatsOverview& o) {
             // The list appears from two inserted rows in total, not per application: Mail has a
             // single one here. The 50 words of the row that was not inserted count for no
             // application, so the shares are 2 of 4 words each.
             ASSERT_EQ(o.byApp.size(), 2u);
             EXPECT_EQ(o.byApp[0], (AppUsage{"Mail", std::nullopt, 2, 1, 50.0}));  // equal words: name order
             EXPECT_EQ(o.byApp[1], (AppUsage{"Pages", "p2", 2, 2, 50.0}));
             EXPECT_EQ(o.byApp[0].share + o.byApp[1].share, 100.0);
         }},
        {"six applications",
         {},  // filled below
         [](const StatsOverview& o) {
             // The rows hold 10 to 15 words for App0 to App5. The five largest stay, in falling
             // order, and App0 drops out.
             ASSERT_EQ(o.byApp.size(), 5u);
             EXPECT_EQ(o.byApp[0].name, "App5");
             EXPECT_EQ(o.byApp[4].name, "App1");
         }},
        {"thirteen months", thirteen_months,
         [](const StatsOverview& o) {
             // Twelve months are kept, so the oldest, 2024-06, falls away.
             ASSERT_EQ(o.monthHistory.size(), 12u);
             EXPECT_EQ(o.monthHistory.front().first, "2024-07");
             EXPECT_EQ(o.monthHistory.back().first, "2025-06");
             // Two hours of audio: 8 assistant hours less the program's time for 10 words.
             EXPECT_EQ(o.monthHistory.front().second, std::round((8.0 - 10.0 / 200.0 / 60.0) * 35 * 100) / 100);
             EXPECT_EQ(o.month.words, 10u);
             EXPECT_DOUBLE_EQ(o.month.audioHours, 13.0);
             // Four assistant hours for each hour of audio: 13 * 4.
             EXPECT_DOUBLE_EQ(o.month.assistantHours, 52.0);
             EXPECT_EQ(o.heatmap.size(), 3u);  // April, May and June lie within 84 days
         }},
        {"words today and the two days before",
         {row("a", kNow, 1), row("b", kNow - kDay, 1), row("c", kNow - 2 * kDay, 1), row("d", kNow - 4 * kDay, 1)},
         [](const StatsOverview& o) {
             // The gap on 12 June ends the streak after the 15th, 14th and 13th. The row of 11
             // June still shows in the heat map, which lists the oldest day first.
             EXPECT_EQ(o.streakDays, 3u);
             ASSERT_EQ(o.heatmap.size(), 4u);
             EXPECT_EQ(o.heatmap.front().first, "2025-06-11");
         }},
        {"none today, yesterday and the day before",
         {row("a", kNow - kDay, 1), row("b", kNow - 2 * kDay, 1)},
         [](const StatsOverview& o) { EXPECT_EQ(o.streakDays, 2u); }},
        {"none today or yesterday",
         {row("a", kNow - 2 * kDay, 1)},
         [](const StatsOverview& o) { EXPECT_EQ(o.streakDays, 0u); }},
        {"origin fallback",
         {file_row, dictation_row, app_row},
         [](const StatsOverview& o) {
             // Without an origin the kind decides: a file counts as file, a dictation as hotkey.
             // The result is ordered by name.
             const std::vector<std::pair<std::string, std::uint64_t>> expected = {
                 {"app", 2}, {"file", 5}, {"hotkey", 7}};
             EXPECT_EQ(o.wordsByOrigin, expected);
         }},
        {"a time in the year 10000",
         {row("far", kYear10000Ms + 5, 4)},
         [](const StatsOverview& o) {
             // A time past the last four-digit year is filed under 1970-01 in the history, and it
             // enters neither the heat map nor the current month.
             ASSERT_EQ(o.monthHistory.size(), 1u);
             EXPECT_EQ(o.monthHistory[0].first, "1970-01");
             EXPECT_TRUE(o.heatmap.empty());
             EXPECT_EQ(o.wordsThisMonth, 0u);
         }},
        {"heat map starts 84 days back",
         {row("in", kNow - 84 * kDay, 3), row("out", kNow - 85 * kDay, 3)},
         [](const StatsOverview& o) {
             // 84 days before 15 June is 23 March, which still counts; the day before it does not.
             ASSERT_EQ(o.heatmap.size(), 1u);
             EXPECT_EQ(o.heatmap[0], (std::pair<std::string, std::uint64_t>{"2025-03-23", 3}));
         }},
        {"corrections and books",
         {},  // filled below
         [](const StatsOverview& o) {
             // The seven counters hold 1 to 7, so a sum shows which of them went in: all of them
             // for the total of 28, but 3, 4 and 7 for the words corrected.
             EXPECT_EQ(o.correctionsTotal, 1u + 2 + 3 + 4 + 5 + 6 + 7);
             EXPECT_EQ(o.wordsCorrected, 3u + 4 + 7);
             EXPECT_EQ(o.fillersRemoved, 2u);
             EXPECT_EQ(o.dictionaryFixes, 1u);
             // 150,000 words make 1.5 books, so one book stands for 100,000 words.
             EXPECT_EQ(o.books, 1.5);
             EXPECT_EQ(o.totalWords, 150'000u);
         }},
    };
    // A copy, because the table is const and two of the cases get their rows here.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "six applications") {
            for (int i = 0; i < 6; ++i) {
                c.rows.push_back(inserted_into(row("r" + std::to_string(i), kNow, 10 + i), "App" + std::to_string(i)));
            }
        }
        if (std::string_view(c.name) == "corrections and books") {
            IndexEntry r = row("c", kNow, 150'000);
            r.corrections = {1, 2, 3, 4, 5, 6};
            r.modelCorrections = 7;
            c.rows.push_back(r);
        }
        c.check(compute_stats_overview(c.rows, 0, kNow));
    }
}

TEST(stats_overview, MonthFiguresAndHelpers) {
    IndexEntry r = row("a", kNow, 12'000);
    r.durationSeconds = 7200;
    r.processingMs = 1'800'000;
    const StatsMonth m = stats_month(std::vector<IndexEntry>{r});
    EXPECT_EQ(m.words, 12'000u);
    EXPECT_DOUBLE_EQ(m.audioHours, 2.0);
    // 12,000 words in 5 hours means typing at 40 words a minute.
    EXPECT_DOUBLE_EQ(m.typingHours, 5.0);
    EXPECT_DOUBLE_EQ(m.assistantHours, 8.0);
    // Half an hour of processing plus one hour for 12,000 words at 200 a minute.
    EXPECT_DOUBLE_EQ(m.dovarHours, 1.5);
    // 8.0 assistant hours less 1.5. Against typing, the 2 hours of audio come off as well: 5.0 -
    // 2.0 - 1.5 = 1.5.
    EXPECT_DOUBLE_EQ(m.savedVsAssistantHours, 6.5);
    EXPECT_DOUBLE_EQ(m.savedVsTypingHours, 1.5);
    // 6.5 hours saved against the assistant, at 35 an hour.
    EXPECT_EQ(m.savedEur, 227.5);
    // The first moment of July already lies outside June.
    const auto june = rows_of_month(std::vector<IndexEntry>{r, row("b", at(2025, 7, 1, 0), 1)}, "2025-06");
    ASSERT_EQ(june.size(), 1u);
    EXPECT_EQ(june[0].id, "a");
    EXPECT_EQ(faster_than_percent(100.0), 50.0);
    EXPECT_FALSE(faster_than_percent(99.9));
}

class stats_overview_store : public library_test::LibraryTest {};

TEST_F(stats_overview_store, ADeletedRecordingCountsUntilTheReset) {
    FakeClock clock(kNow);
    Vorgang a = dictation("drei Wörter hier", kNow), b = dictation("zwei Wörter", kNow);
    ASSERT_TRUE(save_vorgang(a));
    ASSERT_TRUE(save_vorgang(b));
    ASSERT_TRUE(delete_recording_data(a.id));
    auto before = build_stats_overview(clock);
    ASSERT_TRUE(before.has_value());
    // 3 + 2 words: the deleted recording still counts here, while the number of recordings has
    // gone down to the one left.
    EXPECT_EQ(before->totalWords, 5u);
    EXPECT_EQ(before->vorgaenge, 1u);

    ASSERT_TRUE(reset_statistics());
    EXPECT_EQ(statistics_text(), "{}");
    drop_statistics_cache();
    auto after = build_stats_overview(clock);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->totalWords, 0u);  // the file exists: no rebuild from the index
    EXPECT_EQ(after->vorgaenge, 1u);
    EXPECT_EQ(statistics_text(), "{}");

    // The statistics file is still readable, but the overview also needs the index for the number
    // of recordings, so the call fails as a whole.
    std::ofstream(index_path()) << "damaged";
    EXPECT_EQ(build_stats_overview(clock).error().code, "E-APP-03");
}

}  // namespace
}  // namespace dovar
