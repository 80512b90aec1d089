// Dates a refined text may not invent, and the comparison helpers.

#include "dovar/text/date_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "dovar/common/texts.hpp"

namespace dovar::text {
namespace {

using Texts = std::vector<std::string>;

// Local time of the whole suite: Berlin, with its daylight-saving changes.
class DateGuard : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        if (old != nullptr) saved_ = old;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Epoch milliseconds of a UTC date and time.
std::uint64_t utc_ms(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<std::uint64_t>(timegm(&tm)) * 1000;
}

}  // namespace

void PrintTo(const DateKey& k, std::ostream* os) { *os << int{k.day} << "." << int{k.month} << "."; }
void PrintTo(const DateMatch& m, std::ostream* os) {
    PrintTo(m.key, os);
    *os << " '" << m.text << "'";
}

namespace {

Texts texts_of(const std::vector<DateMatch>& dates) {
    Texts out;
    for (const DateMatch& d : dates) out.push_back(d.text);
    return out;
}

TEST_F(DateGuard, ExtractsDatesPatternByPattern) {
    struct Case {
        std::string text;
        std::vector<DateMatch> dates;
    };
    const std::vector<Case> cases = {
        {"am 3.5. und 03.05.2026", {{{3, 5}, "3.5."}, {{3, 5}, "03.05.2026"}}},
        {"am 3. 5. 26 oder 1.1. 2020", {{{3, 5}, "3. 5. 26"}, {{1, 1}, "1.1. 2020"}}},
        {"31.02.", {{{31, 2}, "31.02."}}},  // the month's length is not checked
        {"25/12/2024", {{{25, 12}, "25/12/2024"}}},
        {"12/25/2024", {}},  // read day first: month 25
        {"2024-05-03", {{{3, 5}, "2024-05-03"}}},
        {"2024-13-01", {}},
        {"5. März und 7 Jänner", {{{5, 3}, "5. März"}, {{7, 1}, "7 Jänner"}}},
        {"March 5th, May 1 and June 22nd", {{{5, 3}, "March 5th"}, {{1, 5}, "May 1"}, {{22, 6}, "June 22nd"}}},
        {"märz 5 und 5 märz", {}},      // month names are case-sensitive
        {"32.1. 0.5. 1.0.", {}},        // day and month ranges
        {"Version 1.2.3", {{{1, 2}, "1.2."}}},  // a year needs two digits, so "3" is left out
        {"١٢.٠٥.", {}},                 // other scripts' digits match "\d" but are no numbers
        // Pattern order, not text order: dotted dates first, then the rest.
        {"May 2 oder 1.3.", {{{1, 3}, "1.3."}, {{2, 5}, "May 2"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_dates(c.text), c.dates) << c.text;
}

TEST_F(DateGuard, InventedDates) {
    struct Case {
        std::string input, output;
        Texts invented;
    };
    const std::vector<Case> cases = {
        {"Treffen am 3.5.", "Treffen am 03.05.2026", {}},
        {"seit 1.1.2020", "seit 1.1.2021", {}},  // the year is ignored
        {"am 5. März", "on March 5th", {}},
        {"Termin", "Termin am 31.02.", {"31.02."}},
        {"Termin", "am 12/25/2024 oder 2024-13-01", {}},
        {"Termin", "märz 5", {}},
        {"am 1.2.", "am 1.2., 2.2. und nochmal 2.2.", {"2.2.", "2.2."}},  // repeats reported
        {"", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(find_invented_dates(c.input, c.output, {}), c.invented) << c.output;
}

TEST_F(DateGuard, RelativeDaysFromNowAndRecording) {
    const std::uint64_t recorded = utc_ms(2025, 12, 14, 9, 0);
    const std::uint64_t now = utc_ms(2025, 12, 15, 9, 0);

    using Keys = std::vector<DateKey>;
    EXPECT_EQ(relative_day_dates("Heute", now, recorded), (Keys{{15, 12}, {14, 12}}));
    EXPECT_EQ(relative_day_dates("Gestern", now, recorded), (Keys{{14, 12}, {13, 12}}));
    EXPECT_EQ(relative_day_dates("yesterday and TODAY, today", now, std::nullopt), (Keys{{15, 12}, {14, 12}}));
    EXPECT_EQ(relative_day_dates("heutelein, gestrig", now, recorded), Keys{});
    EXPECT_EQ(relative_day_dates("gestern", 1000, std::nullopt), (Keys{{1, 1}}));  // stops at the epoch

    const auto invented = [&](std::string_view input, std::string_view output) {
        return find_invented_dates(input, output, relative_day_dates(input, now, recorded));
    };
    EXPECT_EQ(invented("Heute", "14.12. und 15.12."), Texts{});
    EXPECT_EQ(invented("Heute", "13.12."), Texts{"13.12."});
    EXPECT_EQ(invented("Gestern", "13.12. und 14.12."), Texts{});
    EXPECT_EQ(invented("Gestern", "15.12."), Texts{"15.12."});
}

// A recording at 23:30 in winter refined in summer: the day is the one of the
// recording's own offset (+1), not of the offset at refinement time (+2).
TEST_F(DateGuard, RecordingAcrossADaylightSavingChange) {
    const std::uint64_t recorded = utc_ms(2025, 1, 14, 22, 30);  // 23:30 CET
    const std::uint64_t now = utc_ms(2025, 7, 15, 8, 0);         // 10:00 CEST
    EXPECT_EQ(local_day_month(recorded), (DateKey{14, 1}));
    EXPECT_EQ(local_day_month(now), (DateKey{15, 7}));
    EXPECT_EQ(check_invented_dates("heute", "Notiz vom 14.01.", now, recorded).value(), "Notiz vom 14.01.");
    EXPECT_FALSE(check_invented_dates("heute", "Notiz vom 15.01.", now, recorded).has_value());

    // And the other way: 00:30 CEST on 1 October is still 30 September in UTC.
    EXPECT_EQ(local_day_month(utc_ms(2025, 9, 30, 22, 30)), (DateKey{1, 10}));
    // The clock change itself: 02:30 CET after the change back.
    EXPECT_EQ(local_day_month(utc_ms(2025, 10, 26, 1, 30)), (DateKey{26, 10}));
}

TEST_F(DateGuard, LocalDayMonthBounds) {
    EXPECT_EQ(local_day_month(0), (DateKey{1, 1}));  // 01:00 in Berlin
    const std::uint64_t last = 253'402'300'799'999;   // 9999-12-31 23:59:59.999 UTC
    EXPECT_EQ(local_day_month(last), (DateKey{1, 1}));  // already 10000 in Berlin, but a date all the same
    EXPECT_EQ(local_day_month(last + 1), (DateKey{1, 1}));
    EXPECT_EQ(local_day_month(UINT64_MAX), (DateKey{1, 1}));
    EXPECT_EQ(local_day_month(utc_ms(9999, 12, 30, 12, 0)), (DateKey{30, 12}));
}

TEST_F(DateGuard, CheckAnswersWithTheGuardError) {
    const std::uint64_t now = utc_ms(2025, 12, 15, 9, 0);
    EXPECT_EQ(check_invented_dates("Termin am 3.5.", "Termin am 3.5.2026", now, std::nullopt).value(),
              "Termin am 3.5.2026");
    const auto refused = check_invented_dates("Termin", "Termin am 4.5.", now, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "E-GUARD-01");
    EXPECT_EQ(refused.error().message, tr("native.errors.E-GUARD-01"));
    EXPECT_EQ(refused.error(), app_error(ErrorCode::E_GUARD_01));
    EXPECT_EQ(refused.error().message.find("4.5."), std::string::npos);  // the dates are not part of it
}

TEST_F(DateGuard, WordOfPair) {
    EXPECT_TRUE(contains_word_of_pair("bis heute.", "heute", "today"));
    EXPECT_TRUE(contains_word_of_pair("(today)", "heute", "today"));
    EXPECT_FALSE(contains_word_of_pair("heutelein", "heute", "today"));
    EXPECT_FALSE(contains_word_of_pair("Heute", "heute", "today"));  // compared as written
    EXPECT_TRUE(contains_word_of_pair("x\xffheute\xff", "heute", "today"));
    EXPECT_FALSE(contains_word_of_pair("", "", ""));
}

TEST_F(DateGuard, DigitRunsAndPieces) {
    EXPECT_EQ(extract_digit_runs("a1b22c333"), (Texts{"1", "22", "333"}));
    EXPECT_EQ(extract_digit_runs("12٣45 0"), (Texts{"12", "45", "0"}));  // other digits end a run
    EXPECT_EQ(split_lowercase_pieces("Hallo (Welt)!\u00A0OK"), (Texts{"hallo", "welt", "ok"}));
    EXPECT_EQ(split_lowercase_pieces("  – ÄRGER … «Straße» "), (Texts{"ärger", "straße"}));
    EXPECT_EQ(split_lowercase_pieces("a-b c.d"), (Texts{"a-b", "c.d"}));

    std::size_t pos = 0;
    EXPECT_EQ(next_lowercase_piece("Eins , Zwei", pos), "eins");
    EXPECT_EQ(next_lowercase_piece("Eins , Zwei", pos), "zwei");
    EXPECT_EQ(next_lowercase_piece("Eins , Zwei", pos), std::nullopt);
}

TEST_F(DateGuard, IllFormedEmptyAndBlank) {
    const std::uint64_t now = utc_ms(2025, 12, 15, 9, 0);
    for (const std::string text : {"", " \t\n\u00A0", "\xff\xc3", "3.\xff" "5.", "\xe2\x82" "5. März\xf0"}) {
        const auto dates = extract_dates(text);
        EXPECT_TRUE(relative_day_dates(text, now, now).empty()) << testing::PrintToString(text);
        EXPECT_EQ(check_invented_dates(text, text, now, now).value(), text);
        EXPECT_TRUE(find_invented_dates(text, text, {}).empty());
        EXPECT_TRUE(extract_digit_runs(text).size() <= 2);
        for (const std::string& piece : split_lowercase_pieces(text)) EXPECT_FALSE(piece.empty());
        if (text.find("März") != std::string::npos) {
            EXPECT_EQ(texts_of(dates), Texts{"5. März"});
        }
    }
    EXPECT_EQ(split_lowercase_pieces("\xff" "ab\xff"), Texts{"ab"});
}

}  // namespace
}  // namespace dovar::text
