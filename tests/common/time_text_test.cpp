/*
 * Checks the conversions between millisecond instants, calendar dates, date keys and RFC 3339
 * texts, mostly with tables that pair an input with its exact result. Writer and reader are tested
 * apart and then joined in a round trip, so an error made alike on both sides still meets fixed
 * values. The start of the year 10000 is the common upper limit, since dates are written with four
 * year digits. The tests of local time set the zone for one block at a time and take the present
 * from a FakeClock, which keeps them independent of the machine.
 */
#include "dovar/common/time_text.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include "../support/time_zone.h"

namespace dovar {
namespace {

// Offsets are seconds east of UTC, here 18,000 + 2,700 = 20,700. Quarter and half hours catch code
// that handles whole hours only.
constexpr std::int32_t kPlus0545 = 5 * 3600 + 45 * 60;
// The minus covers hours and minutes together: -(10,800 + 1,800) = -12,600.
constexpr std::int32_t kMinus0330 = -(3 * 3600 + 30 * 60);

// Sets TZ for the test's lifetime and puts the old value back.
using ScopedTz = test_support::TimeZoneScope;

// Day 0 is 1970-01-01 and earlier days are negative.
TEST(Calendar, DaysAndDatesRoundTrip) {
    EXPECT_EQ(civil_from_days(0), (CalendarDate{1970, 1, 1}));
    EXPECT_EQ(civil_from_days(-1), (CalendarDate{1969, 12, 31}));
    EXPECT_EQ(civil_from_days(11016), (CalendarDate{2000, 2, 29}));
    EXPECT_EQ(civil_from_days(2932896), (CalendarDate{9999, 12, 31}));
    EXPECT_EQ(civil_from_days(-719528), (CalendarDate{0, 1, 1}));
    // The range starts before the year 0 and ends after 9999, so the calendar functions must work
    // beyond what the text formats can hold. The step of 97 days lands on changing days and months
    // while keeping the loop short.
    for (std::int64_t d = -800'000; d <= 3'000'000; d += 97) {
        const CalendarDate date = civil_from_days(d);
        ASSERT_TRUE(is_valid_date(date)) << d;
        ASSERT_EQ(days_from_civil(date), d);
    }
    EXPECT_FALSE(is_valid_date({2023, 2, 29}));
    EXPECT_TRUE(is_valid_date({2024, 2, 29}));
    // 1900 can be divided by 100 but not by 400, so it is no leap year; 2000, used above, is one.
    EXPECT_FALSE(is_valid_date({1900, 2, 29}));
    EXPECT_FALSE(is_valid_date({2024, 4, 31}));
}

TEST(DayAndMonthKeys, UtcDateOfTheInstant) {
    struct Case {
        std::uint64_t ms;
        std::string_view day;
        std::string_view month;
    };
    // The pairs sit on both sides of a change of day: 86,399,999 is the last millisecond of the
    // first day and 86,400,000 the first of the next. The leap day ends the same way, one
    // millisecond before March.
    const Case cases[] = {
        {0, "1970-01-01", "1970-01"},
        {86'399'999, "1970-01-01", "1970-01"},
        {86'400'000, "1970-01-02", "1970-01"},
        {1'709'164'800'000, "2024-02-29", "2024-02"},
        {1'709'251'199'999, "2024-02-29", "2024-02"},
        {1'709'251'200'000, "2024-03-01", "2024-03"},
        {kYear10000Ms - 1, "9999-12-31", "9999-12"},
        // four digits cannot hold the year 10000: the keys of the epoch
        {kYear10000Ms, "1970-01-01", "1970-01"},
        {std::numeric_limits<std::uint64_t>::max(), "1970-01-01", "1970-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_day_key(c.ms), c.day) << c.ms;
        EXPECT_EQ(format_month_key(c.ms), c.month) << c.ms;
    }
}

TEST(Rfc3339Writer, FractionOffsetAndRange) {
    struct Case {
        std::uint64_t ms;
        std::optional<std::int32_t> offset;
        std::optional<std::string_view> text;
    };
    // Zeros at the end of the fraction are dropped, but leading ones stay: 120 ms is .12 and 7 ms
    // is .007. An offset of 0 is written as Z, just like no offset. Both the instant and the
    // shifted local time must lie before the year 10000, so kYear10000Ms is refused even with
    // -3600, where the local year would still be 9999. Offsets of a full day are refused in both
    // directions.
    const Case cases[] = {
        {0, std::nullopt, "1970-01-01T00:00:00Z"},
        {500, std::nullopt, "1970-01-01T00:00:00.5Z"},
        {120, std::nullopt, "1970-01-01T00:00:00.12Z"},
        {7, std::nullopt, "1970-01-01T00:00:00.007Z"},
        {1'700'000'000'123, std::nullopt, "2023-11-14T22:13:20.123Z"},
        {1'700'000'000'000, 0, "2023-11-14T22:13:20Z"},
        {0, kPlus0545, "1970-01-01T05:45:00+05:45"},
        {0, kMinus0330, "1969-12-31T20:30:00-03:30"},
        {1'709'164'800'500, kMinus0330, "2024-02-28T20:30:00.5-03:30"},
        // an offset with seconds is written and applied in whole minutes
        {0, 19 * 60 + 32, "1970-01-01T00:19:00+00:19"},
        {kYear10000Ms - 1, std::nullopt, "9999-12-31T23:59:59.999Z"},
        {kYear10000Ms - 1, -3600, "9999-12-31T22:59:59.999-01:00"},
        {kYear10000Ms, std::nullopt, std::nullopt},
        {kYear10000Ms, -3600, std::nullopt},
        {kYear10000Ms - 1, 3600, std::nullopt},  // the local year would be 10000
        {0, 86'400, std::nullopt},
        {0, -86'400, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = format_rfc3339(c.ms, c.offset);
        if (c.text) {
            EXPECT_EQ(got, std::string(*c.text)) << c.ms;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.ms << " gave " << got.value_or("");
        }
    }
}

TEST(Rfc3339Reader, ReadsWithOffsetAndFloorsTheFraction) {
    struct Case {
        std::string_view text;
        std::int64_t ms;
    };
    // Digits after the third are cut, not rounded: .9999 gives 999 ms. The offset is subtracted,
    // so 05:45 at +05:45 is 0. Half a second before the epoch is -1000 + 500 = -500. Second 60
    // counts as the first second of the next minute.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t00:00:00z", 0},
        {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
        {"2023-11-14T22:13:20.5Z", 1'700'000'000'500},
        {"2023-11-14T22:13:20.1239Z", 1'700'000'000'123},
        {"2023-11-14T22:13:20.9999Z", 1'700'000'000'999},
        {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123},
        {"1970-01-01T05:45:00+05:45", 0},
        {"1969-12-31T20:30:00-03:30", 0},
        {"2023-11-14T23:13:20+01:00", 1'700'000'000'000},
        {"1970-01-01T00:00:00-00:00", 0},
        {"1969-12-31T23:59:59.5Z", -500},
        {"2016-12-31T23:59:60Z", 1'483'228'800'000},  // leap second
        {"9999-12-31T23:59:59.999Z", static_cast<std::int64_t>(kYear10000Ms) - 1},
        {"0000-01-01T00:00:00Z", -62'167'219'200'000},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

// The whole text has to match, with no spaces, sign or rest around it. The offset is required and
// needs its colon, and seconds end at 60, which the reader takes as a leap second.
TEST(Rfc3339Reader, RefusesMalformedTexts) {
    for (std::string_view text : {
             "",
             "2023-11-14",
             "2023-11-14T22:13:20",
             "2023-11-14 22:13:20Z",
             "2023-11-14T22:13Z",
             "2023-11-14T22:13:20.Z",
             "2023-11-14T22:13:20,5Z",
             "2023-11-14T22:13:20+0100",
             "2023-11-14T22:13:20+01",
             "2023-11-14T22:13:20+01:00:00",
             "2023-11-14T22:13:20+24:00",
             "2023-11-14T22:13:20+01:60",
             "2023-11-14T22:13:20Zjunk",
             " 2023-11-14T22:13:20Z",
             "2023-11-14T22:13:20Z ",
             "+2023-11-14T22:13:20Z",
             "23-11-14T22:13:20Z",
             "2023-1-14T22:13:20Z",
             "2023-02-29T00:00:00Z",
             "2023-13-01T00:00:00Z",
             "2023-00-10T00:00:00Z",
             "2023-11-00T00:00:00Z",
             "2023-11-14T24:00:00Z",
             "2023-11-14T22:60:00Z",
             "2023-11-14T22:13:61Z",
             "2023-11-14T22:13:2xZ",
         }) {
        EXPECT_EQ(parse_rfc3339_ms(text), std::nullopt) << text;
    }
}

TEST(Rfc3339, WrittenTextsReadBack) {
    // The last instant lies one day before the limit, because an offset of +14 hours would
    // otherwise push the local year to 10000 and leave nothing to read back.
    for (std::uint64_t ms : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1'700'000'000'120},
                             kYear10000Ms - 86'400'000}) {
        for (std::int32_t offset : {0, kPlus0545, kMinus0330, 14 * 3600, -12 * 3600}) {
            const auto text = format_rfc3339(ms, offset);
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(parse_rfc3339_ms(*text), static_cast<std::int64_t>(ms)) << *text;
        }
    }
}

TEST(LocalTime, OffsetFollowsTheZoneAtTheInstant) {
    const std::uint64_t january = 1'704'110'400'000;  // 2024-01-01T12:00:00Z
    const std::uint64_t july = 1'719'835'200'000;     // 2024-07-01T12:00:00Z
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(local_utc_offset_seconds_at(january), 0);
    }
    {
        // In a POSIX TZ string the sign is reversed: "NPT-5:45" is a zone 5:45 ahead of UTC.
        ScopedTz tz("NPT-5:45");
        EXPECT_EQ(local_utc_offset_seconds_at(january), kPlus0545);
        FakeClock clock(july);
        EXPECT_EQ(local_utc_offset_seconds(clock), kPlus0545);
    }
    {
        // Summer time runs from the last Sunday of March to the last Sunday of October. January
        // and July must differ, which shows that the offset belongs to the given instant and not
        // to the present.
        ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(local_utc_offset_seconds_at(january), 3600);
        EXPECT_EQ(local_utc_offset_seconds_at(july), 7200);
    }
}

// 20:00 UTC is already 01:45 on the 10th at +5:45, but 16:30 on the 9th at -3:30. At 02:00 UTC on
// the 10th the western zone still shows 22:30 on the 9th, while offset 0 gives the 10th.
TEST(LocalTime, TodayIsTheLocalCalendarDate) {
    FakeClock clock(1'710'014'400'000);  // 2024-03-09T20:00:00Z
    {
        ScopedTz tz("NPT-5:45");
        EXPECT_EQ(local_date_today(clock), (CalendarDate{2024, 3, 10}));
    }
    {
        ScopedTz tz("XYZ3:30");
        EXPECT_EQ(local_date_today(clock), (CalendarDate{2024, 3, 9}));
        clock.set_ms(1'710'036'000'000);  // 2024-03-10T02:00:00Z
        EXPECT_EQ(local_date_today(clock), (CalendarDate{2024, 3, 9}));
    }
    EXPECT_EQ(calendar_date_of(1'710'036'000'000, 0), (CalendarDate{2024, 3, 10}));
}

}  // namespace
}  // namespace dovar
