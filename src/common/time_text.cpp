/*
 * Converts between epoch milliseconds, calendar dates and RFC 3339 text; the C library is asked
 * only for the local offset. Both directions go through a count of days since 1970-01-01, with
 * civil_from_days() and days_from_civil() as inverses. Formatting adds the offset and then reads
 * the result as if it were UTC, while parsing subtracts it. Day and month keys use UTC.
 */
#include "dovar/common/time_text.hpp"

#include <time.h>


namespace dovar {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// C++ division rounds toward zero, which would put -1 ms on day 0; this gives day -1. With a
// positive b, a - q * b then lies in 0 to b - 1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

void put2(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// v must lie in 0 to 9999; 2024 is written as 20 and 24.
void put4(std::string& out, std::int64_t v) {
    put2(out, static_cast<unsigned>(v / 100));
    put2(out, static_cast<unsigned>(v % 100));
}

std::string date_key(std::uint64_t epoch_ms, bool with_day) {
    // A time past the four-digit years gives the key of 1970-01-01, which keeps the fixed width.
    if (epoch_ms >= kYear10000Ms) epoch_ms = 0;
    const CalendarDate d = civil_from_days(static_cast<std::int64_t>(epoch_ms / kMsPerDay));
    std::string out;
    out.reserve(10);
    put4(out, d.year);
    out.push_back('-');
    put2(out, d.month);
    if (with_day) {
        out.push_back('-');
        put2(out, d.day);
    }
    return out;
}

// Fixed-width unsigned decimal field at text[pos..pos+width).
bool read_digits(std::string_view text, std::size_t pos, std::size_t width, unsigned& value) noexcept {
    // value is written only on success; a field that runs past the end fails before any character
    // is read.
    if (pos + width > text.size()) return false;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    value = v;
    return true;
}

}  // namespace

CalendarDate civil_from_days(std::int64_t days) noexcept {
    // The era-based conversion of H. Hinnant's "chrono-compatible low-level date algorithms".
    const std::int64_t z = days + 719468;
    // An era is 400 years or 146097 days, counted from 1 March of year 0, so a leap day comes last
    // in its year. Day 0 gives z 719468, era 4 and doe 135080.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing, so the last day of a leap year does
    // not spill into the next. For doe 135080 this is (135080 - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, so 0 is March and 11 February. Day 0 has doy 306 and mp 10,
    // which gives 1 January.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the year that began the March before: 369 + 1600 + 1 = 1970.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The date must be valid, as nothing is checked here. 1970-01-01 counts as month 10 of year 1969:
// doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(const CalendarDate& date) noexcept {
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = date.month;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool is_valid_date(const CalendarDate& date) noexcept {
    // The month test has to come first, because days_in_month() uses the month as an index.
    return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

DateTime date_time_from_ms(std::int64_t epoch_ms) noexcept {
    // Rounding down keeps in_day non-negative: -1 ms is day -1 with 86399999 ms, so 1969-12-31
    // 23:59:59.999.
    const std::int64_t days = floor_div(epoch_ms, kMsPerDay);
    const std::int64_t in_day = epoch_ms - days * kMsPerDay;
    DateTime t;
    t.date = civil_from_days(days);
    t.hour = static_cast<unsigned>(in_day / 3'600'000);
    t.minute = static_cast<unsigned>(in_day / 60'000 % 60);
    t.second = static_cast<unsigned>(in_day / 1000 % 60);
    t.millisecond = static_cast<unsigned>(in_day % 1000);
    return t;
}

std::string format_day_key(std::uint64_t epoch_ms) { return date_key(epoch_ms, true); }
std::string format_month_key(std::uint64_t epoch_ms) { return date_key(epoch_ms, false); }

// The offset is the one in force at the given moment, daylight saving included, in seconds east of
// UTC; it is empty if the time cannot be converted.
std::optional<std::int32_t> local_utc_offset_seconds_at(std::uint64_t epoch_ms) {
    const auto t = static_cast<time_t>(epoch_ms / 1000);
    // localtime_r need not look at TZ again by itself; tzset makes a changed
    // zone take effect.
    tzset();
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::optional<std::int32_t> local_utc_offset_seconds(const Clock& clock) {
    return local_utc_offset_seconds_at(clock.now_ms());
}

CalendarDate calendar_date_of(std::uint64_t epoch_ms, std::int32_t offset_seconds) noexcept {
    // 23:30 UTC with an offset of 3600 becomes 00:30, so the date is the next day.
    const std::int64_t shifted = static_cast<std::int64_t>(epoch_ms) + std::int64_t{offset_seconds} * 1000;
    return date_time_from_ms(shifted).date;
}

CalendarDate local_date_today(const Clock& clock) {
    // One clock reading serves both offset and date, so they cannot fall on different sides of a
    // zone change. An unknown offset counts as UTC.
    const std::uint64_t now = clock.now_ms();
    return calendar_date_of(now, local_utc_offset_seconds_at(now).value_or(0));
}

std::optional<std::string> format_rfc3339(std::uint64_t epoch_ms, std::optional<std::int32_t> offset_seconds) {
    if (epoch_ms >= kYear10000Ms) return std::nullopt;
    const std::int32_t offset = offset_seconds.value_or(0);
    if (offset <= -86'400 || offset >= 86'400) return std::nullopt;
    // The text can show only whole minutes, and the time is shifted by the same cut value, so both
    // still name the same moment: 3629 s becomes 60 minutes.
    const std::int32_t offset_min = offset / 60;
    const DateTime t = date_time_from_ms(static_cast<std::int64_t>(epoch_ms) + std::int64_t{offset_min} * 60'000);
    // The offset can carry a time late in 9999 into year 10000, which four digits cannot hold.
    if (t.date.year < 0 || t.date.year > 9999) return std::nullopt;

    std::string out;
    out.reserve(29);
    put4(out, t.date.year);
    out.push_back('-');
    put2(out, t.date.month);
    out.push_back('-');
    put2(out, t.date.day);
    out.push_back('T');
    put2(out, t.hour);
    out.push_back(':');
    put2(out, t.minute);
    out.push_back(':');
    put2(out, t.second);
    if (t.millisecond != 0) {
        char frac[4] = {static_cast<char>('0' + t.millisecond / 100), static_cast<char>('0' + t.millisecond / 10 % 10),
                        static_cast<char>('0' + t.millisecond % 10), '\0'};
        // Trailing zeros are dropped: 120 ms gives ".12", 5 ms gives ".005". The loop ends because
        // at least one digit is not zero.
        std::size_t len = 3;
        while (frac[len - 1] == '0') --len;
        out.push_back('.');
        out.append(frac, len);
    }
    // An absent offset and one of less than a minute are both written as Z.
    if (offset_min == 0) {
        out.push_back('Z');
    } else {
        const unsigned a = static_cast<unsigned>(offset_min < 0 ? -offset_min : offset_min);
        out.push_back(offset_min < 0 ? '-' : '+');
        put2(out, a / 60);
        out.push_back(':');
        put2(out, a % 60);
    }
    return out;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) noexcept {
    // date-fullyear "-" date-month "-" date-mday "T" time-hour ":" time-minute ":" time-second
    unsigned year, month, day, hour, minute, second;
    // The length test precedes every direct index into s, and the order of the conditions keeps it
    // so.
    if (!read_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, month) || s[7] != '-' ||
        !read_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !read_digits(s, 11, 2, hour) ||
        s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' || !read_digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    const CalendarDate date{year, month, day};
    // A leap second (60) is allowed and counts into the next minute.
    if (!is_valid_date(date) || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::size_t pos = 19;
    unsigned ms = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the third are read but dropped, not rounded: ".1239" gives 123.
            if (pos - start < 3) ms = ms * 10 + static_cast<unsigned>(s[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0) return std::nullopt;
        // Short fractions are scaled up: ".5" is read as 5 and becomes 500.
        for (std::size_t k = digits; k < 3; ++k) ms *= 10;
    }

    // A zone is required; a text that ends after the seconds or the fraction is refused.
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_s = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        unsigned oh, om;
        if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_s = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Nothing may follow the zone, not even a space.
    if (pos != s.size()) return std::nullopt;

    // Local time minus offset gives UTC: 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600 s.
    const std::int64_t secs = days_from_civil(date) * 86'400 + hour * 3600 + minute * 60 + second - offset_s;
    // Milliseconds count forward before 1970 too: 1969-12-31T23:59:59.5Z is -1000 + 500 = -500.
    return secs * 1000 + ms;
}

}  // namespace dovar
