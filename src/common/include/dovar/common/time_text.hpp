#pragma once
// Calendar arithmetic and the text forms of times: UTC day and month keys,
// RFC 3339, the local UTC offset.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"

namespace dovar {

// 10000-01-01T00:00:00Z: the first instant a four-digit year cannot write.
inline constexpr std::uint64_t kYear10000Ms = 253'402'300'800'000;

// A date of the proleptic Gregorian calendar.
struct CalendarDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    auto operator<=>(const CalendarDate&) const = default;
};

struct DateTime {
    CalendarDate date;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned millisecond = 0;
    auto operator<=>(const DateTime&) const = default;
};

// Days since 1970-01-01 and back.
CalendarDate civil_from_days(std::int64_t days) noexcept;
std::int64_t days_from_civil(const CalendarDate& date) noexcept;
bool is_valid_date(const CalendarDate& date) noexcept;

// Milliseconds since the epoch (negative before 1970) broken down, UTC.
DateTime date_time_from_ms(std::int64_t epoch_ms) noexcept;

// "YYYY-MM-DD" and "YYYY-MM" of the UTC date; the year 10000 and later give
// the keys of 1970-01-01.
std::string format_day_key(std::uint64_t epoch_ms);
std::string format_month_key(std::uint64_t epoch_ms);

// The offset from UTC, in seconds east, of the system's local time zone at
// the given instant (from tm_gmtoff); none when it cannot be determined.
std::optional<std::int32_t> local_utc_offset_seconds_at(std::uint64_t epoch_ms);
// The same at the clock's current time.
std::optional<std::int32_t> local_utc_offset_seconds(const Clock& clock = system_clock());

// The calendar date of an instant shifted by an offset (seconds east).
CalendarDate calendar_date_of(std::uint64_t epoch_ms, std::int32_t offset_seconds) noexcept;
// Today in the local time zone; the UTC date when the offset is unknown.
CalendarDate local_date_today(const Clock& clock = system_clock());

// RFC 3339: "YYYY-MM-DDTHH:MM:SS", the milliseconds as a fraction with its
// trailing zeros removed (none when zero), then "Z" when the offset is absent
// or zero, else "+HH:MM" / "-HH:MM". The offset is taken in whole minutes.
// None when the instant is at or beyond kYear10000Ms, when the shifted time
// falls outside the years 0000..9999, or when the offset is a day or more.
std::optional<std::string> format_rfc3339(std::uint64_t epoch_ms,
                                          std::optional<std::int32_t> offset_seconds = std::nullopt);

// Reads an RFC 3339 date-time ("T" or "t", "Z", "z" or ±HH:MM, an optional
// fraction of any length floored to milliseconds) as milliseconds since the
// epoch, negative before 1970. None when it is malformed or names no real
// date or time.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) noexcept;

}  // namespace dovar
